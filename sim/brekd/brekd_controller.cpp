#include "sim/brekd/brekd_controller.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

// The bootstrap ROM's probe: a program that sends 'V' and resets the controller.
constexpr uint8_t kProbe[32] = {0xe6, 0x58, 0x56, 0x00, 0xa5, 0x5a, 0xa5, 0xa5, 0x0d, 0xff, 0xcc, 0x00, 0xcc, 0x00,
                                0xcc, 0x00, 0xcc, 0x00, 0xcc, 0x00, 0xcc, 0x00, 0xcc, 0x00, 0xcc, 0x00, 0xcc, 0x00,
                                0xcc, 0x00, 0xcc, 0x00};
constexpr size_t kBootProgram = 32;
// The area includes the 32-byte first-stage program, so the loader body that raw_byte waits for is
// 960 - 32 = 928 bytes long.
constexpr size_t kLoaderArea = 960;
constexpr uint8_t kBootProgramOk = 0x01; // the first-stage program runs and takes the loader
constexpr uint8_t kLoaderPrompt = '>';   // the echoed loader asks for segments
// Image tags (first bytes of a code's first segment): "QSIM", kind, u16 version.
constexpr char kTag[] = "QSIM";
constexpr uint8_t kKindFastLoader = 'L', kKindEchoLoader = 'E', kKindMonitor = 'M', kKindOperating = 'O',
                  kKindBootProgram = 'B';
constexpr size_t kEntry = 36, kNameField = 20;
constexpr uint16_t kRefusedNoRoom = 0x0200;

// Starts at 0xFFFF, works from the high bit down and appends no zero bits. Empty input therefore
// gives 0xFFFF, which is the answer to a closing segment without data.
uint16_t crc16(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint16_t>(p[i] << 8);
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : crc << 1;
    }
    return crc;
}

// Reflected CRC-32 of the IEEE polynomial, bit by bit, initial all ones, no final inversion:
// what the monitor keeps for an operating code over the check words of its segments.
uint32_t crc32_of(const std::vector<uint8_t>& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return crc;
}

// The top byte is widened to unsigned before the shift, because a value of 0x80 or more moved up
// by 24 would not fit a signed int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Needs 7 bytes: four of tag, one of kind, two of version with the low byte first. On false, kind
// and version are left as they were, so callers preset them. The length test comes first, which
// lets an empty vector be passed.
bool tagged(const uint8_t* p, size_t n, uint8_t* kind, uint16_t* version) {
    if (n < 7 || std::memcmp(p, kTag, 4) != 0) return false;
    *kind = p[4];
    *version = le16(p + 5);
    return true;
}

// The field need not hold a terminator: a name that fills all 20 bytes is taken whole, and the
// caller must supply at least that many readable bytes.
std::string name_of(const uint8_t* p) {
    size_t n = 0;
    while (n < kNameField && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Letter case is ignored, so "QORNGO" finds, replaces or erases the entry "QornGo".
bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

// Layout of the 36-byte record as used here: name in bytes 0 to 19, type at 22, then length at 24,
// version at 28 and check at 32, each four bytes with the low byte first.
std::string BrekdFlashEntry::name() const { return name_of(record.data()); }
uint32_t BrekdFlashEntry::length() const { return le32(record.data() + 24); }
uint32_t BrekdFlashEntry::version() const { return le32(record.data() + 28); }
uint32_t BrekdFlashEntry::check() const { return le32(record.data() + 32); }

// Spends one count of a fault knob and tells whether there was one. A failed exchange reloads v,
// so a value set by another thread in the meantime is honoured, and the count is not taken below
// zero.
bool BrekdController::take_knob(std::atomic<int>* k) {
    if (k == nullptr) return false;
    int v = k->load();
    while (v > 0)
        if (k->compare_exchange_weak(v, v - 1)) return true;
    return false;
}

void BrekdController::put16(uint16_t v) {
    mon_out.push_back(static_cast<uint8_t>(v));
    mon_out.push_back(static_cast<uint8_t>(v >> 8));
}

void BrekdController::put32(uint32_t v) {
    for (int i = 0; i < 4; ++i) mon_out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Sets the state at power-up without queuing a ready byte; only a reset or a RAM start announces
// code. The built-in entry is appended without a search for its name, so this belongs once at the
// start of a controller's life.
void BrekdController::power_on(bool running, uint16_t running_version_now) {
    flash_monitor = config.monitor_version;
    if (config.flash_operating_version != 0) {
        BrekdFlashEntry e;
        std::memcpy(e.record.data(), "QornGo", 6);
        e.record[22] = 'F';
        e.record[24] = 0x00;
        e.record[25] = 0x40;  // 16 KB
        // Stored low byte first: version 312 is 0x138, so bytes 28 to 31 become 38 01 00 00.
        for (int i = 0; i < 4; ++i) e.record[28 + i] = static_cast<uint8_t>(config.flash_operating_version >> (8 * i));
        flash.push_back(e);
    }
    if (running) {
        code = BrekdCode::Operating;
        running_version = running_version_now;
    } else if (flash_monitor != 0 || ready_byte != 0xF5) {
        // A ready byte of 0xF5 stands for a slave that starts its flash monitor; with another
        // value the operating code comes up directly, even when flash_monitor is 0.
        code = ready_byte == 0xF5 ? BrekdCode::Monitor : BrekdCode::Operating;
        running_version = ready_byte == 0xF5 ? flash_monitor : running_version_now;
    } else {
        code = BrekdCode::Off;
    }
}

void BrekdController::reset(bool bootstrap) {
    mon_in.clear();
    mon_out.clear();
    mon_phase = 0;
    start_armed = false;
    start_now = false;
    break_pending = false;
    if (bootstrap) {
        code = BrekdCode::Bootstrap;
        boot = Boot::WaitZero;
        return;
    }
    if (ready_byte == 0xF5) {
        // A BrekD starts the monitor in flash; an empty flash leaves it silent.
        if (flash_monitor == 0) {
            code = BrekdCode::Off;
            return;
        }
        code = BrekdCode::Monitor;
        running_version = flash_monitor;
    } else {
        code = BrekdCode::Operating;
    }
    send_ready();
}

void BrekdController::send_ready() {
    if (!take_knob(no_ready)) line_out.push_back(ready_byte);
}

void BrekdController::break_reset() {
    reset(false);
    // Set after the reset, which clears this flag.
    break_pending = true;
}

// Tells the caller whether the next byte should be offered to raw_byte first. With the monitor or
// operating code running, that holds only for the first byte after a BREAK.
bool BrekdController::takes_raw() const {
    return break_pending || code == BrekdCode::Off || code == BrekdCode::Bootstrap || code == BrekdCode::Loader;
}

void BrekdController::run_code(const std::vector<uint8_t>& first) {
    uint8_t kind = 0;
    uint16_t version = 0;
    if (!tagged(first.data(), first.size(), &kind, &version) || (kind != kKindMonitor && kind != kKindOperating)) {
        code = BrekdCode::Off;  // nothing runnable was loaded
        return;
    }
    ++ram_boots;
    code = kind == kKindMonitor ? BrekdCode::Monitor : BrekdCode::Operating;
    running_version = version;
    send_ready();
}

void BrekdController::start_loaded() {
    std::vector<uint8_t> first;
    // Swapping empties the member, so that a later download records its own first segment.
    first.swap(loaded_first);
    run_code(first);
}

// Returns true when the byte is used up here and false when the caller must parse it as part of a
// frame. Answers are only queued in line_out, so the caller flushes after each call.
bool BrekdController::raw_byte(uint8_t b) {
    if (break_pending) {
        break_pending = false;
        if (b != 0) return false;  // a frame for the code that started
        code = BrekdCode::Bootstrap;
        // No return here: the same 0x00 goes on into the switch, satisfies WaitZero and moves the
        // bootstrap to Program. The host does not have to send a second one.
        boot = Boot::WaitZero;
    }
    switch (code) {
        case BrekdCode::Off:
            return true;
        case BrekdCode::Bootstrap:
            switch (boot) {
                case Boot::WaitZero:
                    // The ROM takes the 0x00 silently (the host drops any answer to it anyway).
                    if (b == 0) {
                        boot = Boot::Program;
                        boot_buf.clear();
                    }
                    return true;
                case Boot::Program:
                    boot_buf.push_back(b);
                    // The ROM judges nothing before the full 32 bytes are in. The probe, a tagged
                    // boot program and anything else are then told apart by content.
                    if (boot_buf.size() < kBootProgram) return true;
                    if (std::memcmp(boot_buf.data(), kProbe, kBootProgram) == 0) {
                        ++probes;
                        line_out.push_back('V');
                        // After the 'V' further bytes are swallowed in Off, so a real download has
                        // to begin with another bootstrap reset.
                        code = BrekdCode::Off;  // the probe resets the controller
                        return true;
                    }
                    if (std::memcmp(boot_buf.data(), kTag, 4) == 0 && boot_buf[4] == kKindBootProgram) {
                        line_out.push_back(kBootProgramOk);
                        boot = Boot::LoaderBody;
                        boot_buf.clear();
                        return true;
                    }
                    code = BrekdCode::Off;  // an unknown program crashes the controller
                    return true;
                case Boot::LoaderBody: {
                    boot_buf.push_back(b);
                    if (boot_buf.size() < kLoaderArea - kBootProgram) return true;
                    uint8_t kind = 0;
                    uint16_t version = 0;
                    if (!tagged(boot_buf.data(), boot_buf.size(), &kind, &version) ||
                        (kind != kKindFastLoader && kind != kKindEchoLoader)) {
                        code = BrekdCode::Off;
                        return true;
                    }
                    ++loader_loads;
                    // The kind of loader decides the rest of the dialogue: the echoed one returns
                    // each data byte and gives no check word, the fast one stays quiet during the
                    // data and answers with a check word.
                    echoed_loader = kind == kKindEchoLoader;
                    line_out.push_back('X');
                    if (echoed_loader) line_out.push_back(kLoaderPrompt);
                    code = BrekdCode::Loader;
                    load = Load::Head;
                    seg.clear();
                    loaded_first.clear();
                    return true;
                }
            }
            return true;
        case BrekdCode::Loader:
            switch (load) {
                case Load::Head:
                    seg.push_back(b);
                    if (seg.size() < 6) return true;
                    // A head is six bytes: four for the target and two for the length, low byte
                    // first. A head ending in 00 02 announces 0x200 = 512 data bytes, so the
                    // segment is complete at 518.
                    seg_len = le16(seg.data() + 4);
                    // With the echoed loader an empty segment ends the download at once, as there
                    // is no check word to exchange.
                    if (seg_len == 0 && echoed_loader) {
                        start_loaded();
                        return true;
                    }
                    load = Load::Data;
                    // An empty segment of the fast loader has no data byte to wait for, so it
                    // falls through and its check word is answered on the last head byte.
                    if (seg_len > 0) return true;
                    [[fallthrough]];
                case Load::Data:
                    if (seg_len > 0) {
                        seg.push_back(b);
                        if (echoed_loader) line_out.push_back(b);
                        if (seg.size() < 6 + seg_len) return true;
                    }
                    // Only the first segment with data is kept, because run_code looks for the tag
                    // there. The contents of later segments are not stored.
                    if (loaded_first.empty() && seg_len > 0) loaded_first.assign(seg.begin() + 6, seg.end());
                    if (echoed_loader) {
                        seg.clear();
                        load = Load::Head;
                        return true;
                    }
                    {
                        uint16_t c = segment_answer(seg.data() + 6, seg_len);
                        line_out.push_back(static_cast<uint8_t>(c));
                        // The high byte is held back until the host sends one more byte. That
                        // byte's value is not compared with the low byte sent.
                        check_high = static_cast<uint8_t>(c >> 8);
                    }
                    load = Load::CheckEcho;
                    return true;
                case Load::CheckEcho:
                    // The host sends the low byte back before it takes the high byte.
                    line_out.push_back(check_high);
                    // The high byte is queued before start_loaded runs, so the host gets the
                    // complete check word ahead of the ready byte of the started code.
                    load = Load::Head;
                    if (seg_len == 0) {
                        start_loaded();
                    }
                    seg.clear();
                    return true;
            }
            return true;
        default:
            return false;
    }
}

uint16_t BrekdController::segment_answer(const uint8_t* data, size_t n) {
    uint16_t c = crc16(data, n);
    if (take_knob(n > 0 ? wrong_checks : wrong_closing_checks)) c ^= 0x0101;
    return c;
}

// Sums the stored lengths but leaves out the entry about to be replaced, whose space becomes free.
// With only a 16384-byte "QornGo" stored, programming "QornGo" again starts from 0 used bytes.
uint32_t BrekdController::used_bytes(const std::string& except) const {
    uint32_t n = 0;
    for (const BrekdFlashEntry& e : flash)
        if (!same_name(e.name(), except)) n += e.length();
    return n;
}

// The pointer reaches into the flash vector and is good only until an entry is added or erased.
BrekdFlashEntry* BrekdController::find(const std::string& name) {
    for (BrekdFlashEntry& e : flash)
        if (same_name(e.name(), name)) return &e;
    return nullptr;
}

// Replaces an entry of the same name in place, so names stay unique and the directory keeps its
// order; a new name goes to the end.
void BrekdController::store(const BrekdFlashEntry& e) {
    if (BrekdFlashEntry* old = find(e.name())) {
        *old = e;
        return;
    }
    flash.push_back(e);
}

void BrekdController::monitor_write(const uint8_t* p, size_t n, uint32_t now_ms) {
    mon_in.insert(mon_in.end(), p, p + n);
    mon_step(now_ms);
}

// Hands out at most wanted bytes, so out must have that much room. While an erase delay runs, all
// queued output is held back and 0 is returned.
size_t BrekdController::monitor_read(size_t wanted, uint8_t* out, uint32_t now_ms) {
    if (mon_out_ready_at != 0) {
        // The signed difference keeps working when the millisecond clock wraps: with now at
        // 0xFFFFFFF0 and the answer due at 0x11, it is -33, so the wait goes on.
        if (static_cast<int32_t>(now_ms - mon_out_ready_at) < 0) return 0;
        mon_out_ready_at = 0;
    }
    size_t n = std::min(wanted, mon_out.size());
    std::copy(mon_out.begin(), mon_out.begin() + static_cast<long>(n), out);
    mon_out.erase(mon_out.begin(), mon_out.begin() + static_cast<long>(n));
    return n;
}

int BrekdController::mon_segments() {
    for (;;) {
        if (load == Load::Head) {
            if (mon_in.size() < 6) return 0;
            seg.assign(mon_in.begin(), mon_in.begin() + 6);
            mon_in.erase(mon_in.begin(), mon_in.begin() + 6);
            seg_len = le16(seg.data() + 4);
            load = Load::Data;
        }
        if (mon_in.size() < seg_len + 2) return 0;
        seg.insert(seg.end(), mon_in.begin(), mon_in.begin() + seg_len + 2);
        mon_in.erase(mon_in.begin(), mon_in.begin() + seg_len + 2);
        load = Load::Head;
        seg_checks.insert(seg_checks.end(), seg.end() - 2, seg.end());
        seg_bytes += seg_len;
        put16(segment_answer(seg.data() + 6, seg_len));
        if (seg_is_first && seg_len > 0) {
            seg_first.assign(seg.begin() + 6, seg.begin() + 6 + seg_len);
            seg_is_first = false;
        }
        if (seg_len == 0 && le32(seg.data()) == 0) return 1;
    }
}

void BrekdController::mon_step(uint32_t now_ms) {
    auto need = [&](size_t n) { return mon_in.size() >= n; };
    auto pop = [&](uint8_t* out, size_t n) {
        std::copy(mon_in.begin(), mon_in.begin() + static_cast<long>(n), out);
        mon_in.erase(mon_in.begin(), mon_in.begin() + static_cast<long>(n));
    };
    for (;;) {
        uint8_t buf[kEntry];
        switch (mon_phase) {
            case 0: {
                if (mon_in.empty()) return;
                uint8_t c = mon_in.front();
                mon_in.pop_front();
                if (c == 0x83 && start_armed) {
                    start_armed = false;
                    start_now = true;
                    continue;
                }
                start_armed = false;
                mon_cmd = c;
                if (command_delay_ms != nullptr && command_delay_ms->load() > 0)
                    mon_out_ready_at = (now_ms + static_cast<uint32_t>(command_delay_ms->load())) | 1;
                load = Load::Head;
                seg_is_first = true;
                seg_checks.clear();
                seg_bytes = 0;
                switch (c) {
                    case 0x83: mon_phase = 1; break;
                    case 0x84:
                        mon_out.push_back(0x84);
                        put16(static_cast<uint16_t>(flash.size()));
                        for (const BrekdFlashEntry& e : flash) mon_out.insert(mon_out.end(), e.record.begin(), e.record.end());
                        break;
                    case 0x8B: mon_phase = 2; break;
                    case 0x89: mon_phase = 3; break;
                    case 0x90:
                        mon_out.push_back(0x90);
                        mon_out.push_back(0);
                        put32(config.flash_value);
                        break;
                    case 0x86: mon_out.push_back(0x86); mon_phase = 10; break;
                    case 0x80: mon_out.push_back(0x80); mon_phase = 11; break;
                    case 0x81: mon_phase = 4; break;
                    case 0x8E: mon_phase = 5; break;
                    case 0x8F: mon_phase = 6; break;
                    default: break;  // unknown commands are dropped
                }
                continue;
            }
            case 1: {  // start: the name of the code to start
                if (!need(kNameField)) return;
                pop(buf, kNameField);
                BrekdFlashEntry* e = find(name_of(buf));
                bool ok = e != nullptr && e->type() == 'F';
                mon_out.push_back(0x83);
                mon_out.push_back(ok ? 0 : 1);
                start_armed = ok;
                if (ok) running_version = static_cast<uint16_t>(e->version() % 10000);
                mon_phase = 0;
                continue;
            }
            case 2: {  // erase
                if (!need(kEntry)) return;
                pop(buf, kEntry);
                std::string name = name_of(buf);
                // The record carries the CRC-16 of its first 32 bytes at offset 32.
                if (le32(buf + 32) != crc16(buf, 32)) {
                    ++bad_records;
                    mon_out.push_back(0x8B);
                    mon_out.push_back(1);
                    mon_phase = 0;
                    continue;
                }
                auto it = std::find_if(flash.begin(), flash.end(), [&](const BrekdFlashEntry& e) { return same_name(e.name(), name); });
                if (it != flash.end()) flash.erase(it);
                ++erases;
                if (erase_delay_ms != nullptr && erase_delay_ms->load() > 0)
                    mon_out_ready_at = (now_ms + static_cast<uint32_t>(erase_delay_ms->load())) | 1;
                mon_out.push_back(0x8B);
                mon_out.push_back(0);
                mon_phase = 0;
                continue;
            }
            case 3: {  // key EEPROM: address, count, then a 0x00
                if (!need(4)) return;
                pop(buf, 4);
                int n = key_length != nullptr && key_length->load() > 0 ? key_length->load() : 32;
                if (n > 255) n = 255;
                mon_out.push_back(0x89);
                mon_out.push_back(key_status != nullptr ? static_cast<uint8_t>(key_status->load()) : 0);
                mon_out.push_back(static_cast<uint8_t>(n));
                for (int i = 0; i < n; ++i) {
                    uint8_t v = static_cast<uint8_t>(0xA0 + i);
                    if (i >= 17 && i <= 19) v = config.serial[i - 17];
                    mon_out.push_back(v);
                }
                mon_phase = 0;
                continue;
            }
            case 4:    // program image: the directory entry
            case 5: {  // program file
                if (!need(kEntry)) return;
                pop(buf, kEntry);
                std::memcpy(pending.record.data(), buf, kEntry);
                pending.record[23] = 0;
                bool room = !take_knob(no_room) &&
                            static_cast<uint64_t>(used_bytes(pending.name())) + pending.length() <= config.flash_capacity;
                if (!room) {
                    ++refusals;
                    put16(kRefusedNoRoom);
                    mon_phase = 0;
                    continue;
                }
                put16(0);
                mon_phase = mon_cmd == 0x81 ? 12 : 13;
                continue;
            }
            case 6: {  // load a named file into RAM
                if (!need(kNameField)) return;
                pop(buf, kNameField);
                if (take_knob(no_room)) {
                    ++refusals;
                    put16(kRefusedNoRoom);
                    mon_phase = 0;
                    continue;
                }
                put16(0);
                mon_phase = 13;
                continue;
            }
            case 10:
                if (mon_segments() == 0) return;
                mon_out.push_back(0);
                mon_phase = 0;
                continue;
            case 11: {
                if (mon_segments() == 0) return;
                uint8_t kind = 0;
                uint16_t version = 0;
                if (tagged(seg_first.data(), seg_first.size(), &kind, &version) && kind == kKindMonitor) {
                    flash_monitor = version;
                    ++monitor_programs;
                }
                mon_out.push_back(0);
                mon_phase = 0;
                continue;
            }
            case 12: {
                if (mon_segments() == 0) return;
                // The entry announced the image's length and the CRC-32 of its check words.
                if (pending.length() != seg_bytes || pending.check() != crc32_of(seg_checks)) {
                    ++bad_records;
                    mon_out.push_back(1);
                    mon_phase = 0;
                    continue;
                }
                store(pending);
                ++image_programs;
                mon_out.push_back(0);
                mon_phase = 0;
                continue;
            }
            case 13:  // file entries: the count
                if (!need(2)) return;
                pop(buf, 2);
                files_left = le16(buf);
                mon_phase = 14;
                continue;
            case 14:  // next entry head
                if (files_left == 0) {
                    if (mon_cmd == 0x8E) {
                        store(pending);
                        ++file_programs;
                    } else {
                        ++dso_loads;
                    }
                    mon_out.push_back(0);
                    mon_phase = 0;
                    continue;
                }
                if (!need(8)) return;
                pop(buf, 8);
                file_target = le32(buf);
                file_left = le32(buf + 4);
                if (mon_cmd == 0x8F) {
                    last_dso_target = file_target;
                    dso_targets.push_back(file_target);
                }
                mon_phase = 15;
                continue;
            case 15: {  // entry data
                size_t n = std::min<size_t>(file_left, mon_in.size());
                mon_in.erase(mon_in.begin(), mon_in.begin() + static_cast<long>(n));
                file_left -= static_cast<uint32_t>(n);
                if (file_left > 0) return;
                --files_left;
                mon_phase = 14;
                continue;
            }
            default:
                mon_phase = 0;
                continue;
        }
    }
}
