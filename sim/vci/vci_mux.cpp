#include "sim/vci/vci_mux.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace vcimux {

namespace {

// Command bytes as the multiplexer knows them.
constexpr uint8_t kSlaveWrite = 3, kSlaveRead = 4, kSlaveIoctl = 7, kLineSet = 9, kLineGet = 10;
constexpr uint8_t kBrakeA = 45, kBrakeB = 60;
constexpr uint8_t kBoot = 0x14;  // {command, 4 configuration bytes}: start the loaded firmware
constexpr uint8_t kFormat = 0x50, kDelete = 0x51, kDir = 0x52, kWrite = 0x53, kCheck = 0x56, kInfo = 0x5A,
                  kCdbOpen = 0x5E, kCdbFrame = 0x5F;
constexpr uint8_t kStOk = 0, kStNotFound = 1, kStNoRoom = 3;
// A directory entry: name at 0, type at 12, attribute at 21, version at 26 and check at 30, the
// last two four bytes each.
constexpr size_t kEntry = 34;
constexpr uint8_t kPowerDown = 0xA0;

// Low byte first: 0x34, 0x12 reads as 0x1234. Neither reader checks a length, so callers make sure
// the bytes are there.
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
void wr16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void wr32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
std::string lower(std::string s) {
    // std::tolower needs a value in the unsigned char range; a negative char would be undefined
    // behaviour.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
// A name field {n, name with its zero}; empty when it is not all there yet.
bool name_at(const Bytes& in, size_t at, std::string* name, size_t* end) {
    // Both outputs are written only on success. A field at index 1 with length 4 occupies bytes 1
    // to 5, so end becomes 6.
    if (in.size() < at + 1) return false;
    size_t n = in[at];
    if (in.size() < at + 1 + n) return false;
    const char* p = reinterpret_cast<const char*>(in.data() + at + 1);
    *name = std::string(p, strnlen(p, n));
    *end = at + 1 + n;
    return true;
}

}  // namespace

void Mux::reply(std::initializer_list<uint8_t> head, const Bytes& tail) {
    out_.insert(out_.end(), head.begin(), head.end());
    out_.insert(out_.end(), tail.begin(), tail.end());
}

uint32_t Mux::used() const {
    uint32_t u = 0;
    for (const FlashFile& f : flash) u += static_cast<uint32_t>(f.data.size());
    return u;
}

// Names match without regard to case. The pointer holds only until flash is next changed.
FlashFile* Mux::find(const std::string& name) {
    for (FlashFile& f : flash)
        if (lower(f.name) == lower(name)) return &f;
    return nullptr;
}

// Resets just the stream state; flash, the slave model and the counters survive. Clearing phase_
// matters, because otherwise the first commands of the new connection would be swallowed as the
// rest of an unfinished file.
void Mux::NewConnection() {
    in_.clear();
    out_.clear();
    last_sent_ = 0;
    phase_ = Phase::None;
    remaining_ = 0;
    incoming_ = FlashFile{};
}

Bytes Mux::Transfer(const Bytes& request, Faults& f) {
    ++transfers;
    Bytes out;
    if (request.size() < 4) {
        ++errors;
        wr16(out, 0);
        wr16(out, 0);
        return out;
    }
    size_t n = std::min<size_t>(rd16(request.data()), request.size() - 4);
    size_t stored = rd16(request.data() + 2) & 0x7FFF;
    // What the host kept of the last reply is gone; the rest goes again.
    size_t drop = std::min({stored, last_sent_, out_.size()});
    out_.erase(out_.begin(), out_.begin() + static_cast<long>(drop));
    size_t accept = std::min<size_t>(n, f.accept_limit);
    in_.insert(in_.end(), request.begin() + 4, request.begin() + 4 + static_cast<long>(accept));
    parse(f);
    size_t m = std::min<size_t>(out_.size(), f.response_limit);
    last_sent_ = m;
    requests.push_back({static_cast<uint16_t>(n), rd16(request.data() + 2), static_cast<uint16_t>(m)});
    wr16(out, static_cast<uint16_t>(m + static_cast<size_t>(std::max(f.count_excess, 0))));
    wr16(out, static_cast<uint16_t>(accept + static_cast<size_t>(std::max(f.accept_excess, 0))));
    out.insert(out.end(), out_.begin(), out_.begin() + static_cast<long>(m));
    if (f.power_down) out.push_back(kPowerDown);
    return out;
}

void Mux::parse(Faults& f) {
    for (;;) {
        if (phase_ != Phase::None) {
            size_t k = std::min<size_t>(remaining_, in_.size());
            incoming_.data.insert(incoming_.data.end(), in_.begin(), in_.begin() + static_cast<long>(k));
            in_.erase(in_.begin(), in_.begin() + static_cast<long>(k));
            remaining_ -= static_cast<uint32_t>(k);
            if (remaining_ > 0) return;
            if (phase_ == Phase::File) {
                FlashFile* old = find(incoming_.name);
                uint32_t room = f.capacity - std::min(f.capacity, used() - (old != nullptr ? static_cast<uint32_t>(old->data.size()) : 0u));
                if (incoming_.data.size() > room) {
                    reply({kWrite, kStNoRoom});
                } else {
                    if (old != nullptr) *old = incoming_;
                    else flash.push_back(incoming_);
                    written.push_back(incoming_.name);
                    reply({kWrite, kStOk});
                }
            } else {
                FlashFile* cdb = find(cdb_name_);
                if (cdb != nullptr) cdb->data.insert(cdb->data.end(), incoming_.data.begin(), incoming_.data.end());
                if (auto it = dso_ecus.find(frames.back()); it != dso_ecus.end()) model.cache_ecu(it->second);
                reply({kCdbFrame, kStOk});
            }
            phase_ = Phase::None;
            incoming_ = FlashFile{};
            continue;
        }
        if (in_.empty()) return;
        uint8_t c = in_[0];
        bool done;
        if (c == kSlaveWrite || c == kSlaveRead || c == kSlaveIoctl || c == kLineSet || c == kLineGet)
            done = slave_command(f);
        else if (c == kBrakeA || c == kBrakeB) {
            done = in_.size() >= 3;
            if (done) {
                commands.push_back(c);
                in_.erase(in_.begin(), in_.begin() + 3);
            }
        } else if (c == kBoot) {
            done = in_.size() >= 5;
            if (done) {
                commands.push_back(c);
                ++boots;
                in_.erase(in_.begin(), in_.begin() + 5);
                reply({f.boot_echo, f.boot_status});
            }
        } else if (c >= 0x50 && c <= 0x5F)
            done = flash_command(f);
        else {
            ++errors;
            in_.erase(in_.begin());
            done = true;
        }
        if (!done) return;
    }
}

bool Mux::slave_command(Faults& f) {
    if (in_.size() < 4) return false;
    size_t len = rd16(in_.data() + 2);
    if (in_.size() < 4 + len) return false;
    uint8_t c = in_[0];
    Bytes data(in_.begin() + 4, in_.begin() + 4 + static_cast<long>(len));
    in_.erase(in_.begin(), in_.begin() + 4 + static_cast<long>(len));
    commands.push_back(c);
    Bytes tail;
    uint8_t status = 0;
    switch (c) {
    case kSlaveWrite:
        model.FromMaster(data.data(), data.size());
        break;
    case kSlaveRead: {
        size_t want = data.size() >= 2 ? rd16(data.data()) : 0;
        if (want > 0 && model.Pending() >= want && (f.hold_reads == nullptr || !f.hold_reads())) {
            tail.resize(want);
            model.ToMaster(tail.data(), want);
            tail.resize(want > f.short_reads ? want - f.short_reads : 0);
        } else {
            status = 1;  // nothing yet
        }
        break;
    }
    case kSlaveIoctl: {
        uint8_t sub = data.empty() ? 0xFF : data[0];
        ioctls.push_back(data);
        size_t back = 0;
        switch (sub) {
        case 0: {
            intptr_t args[2] = {data.size() >= 3 ? rd16(data.data() + 1) : 0, 0};
            model.Ioctl(6, args);
            back = 1;
            break;
        }
        case 1: case 3: case 4: case 5: case 6: case 19: back = 1; break;
        case 11: back = 14; break;
        case 13: {
            size_t want = data.size() >= 2 ? data[1] : 0;
            back = want > f.block_short ? want - f.block_short : 0;
            break;
        }
        case 14: case 17: back = 4; break;
        default: break;
        }
        tail.assign(back, 0);
        if (sub == 1) tail[0] = f.ignition;
        if (sub == 0 && f.flush_busy != 0) {
            tail[0] = 1;
            if (f.flush_busy > 0) --f.flush_busy;
        }
        if (auto it = f.sub_reply.find(sub); it != f.sub_reply.end()) tail = it->second;
        if (f.status_sub == sub) {
            status = f.sub_status;
            if (!f.status_with_data) tail.clear();
        }
        break;
    }
    case kLineSet:
        if (data.size() >= 2 && data[0] < 10) line_bytes[data[0]] = data[1];
        break;
    case kLineGet:
        tail.push_back(!data.empty() && data[0] < 10 ? line_bytes[data[0]] : 0);
        break;
    default: break;
    }
    Bytes head = {f.slave_echo != 0 ? f.slave_echo : c, status};
    wr16(head, static_cast<uint16_t>(tail.size()));
    out_.insert(out_.end(), head.begin(), head.end());
    out_.insert(out_.end(), tail.begin(), tail.end());
    return true;
}

bool Mux::flash_command(const Faults& f) {
    uint8_t c = in_[0];
    // Length of the command, 1 unless a case sets more. Bytes are removed only at the bottom, so
    // an early return false keeps the whole command for the next try.
    size_t end = 1;
    std::string name;
    switch (c) {
    case kFormat:
        flash.clear();
        ++formats;
        reply({kFormat, kStOk});
        break;
    case kDelete: {
        if (!name_at(in_, 1, &name, &end)) return false;
        auto it = std::find_if(flash.begin(), flash.end(), [&](const FlashFile& x) { return lower(x.name) == lower(name); });
        uint8_t st = kStNotFound;
        if (it != flash.end()) {
            flash.erase(it);
            deleted.push_back(name);
            st = kStOk;
        }
        reply({kDelete, st});
        break;
    }
    case kDir: {
        Bytes body;
        for (const FlashFile& x : flash) {
            Bytes e(kEntry, 0);
            // At most 11 name bytes and 8 type bytes are copied into the zeroed entry, so each
            // text keeps a closing zero.
            std::memcpy(e.data(), x.name.c_str(), std::min<size_t>(x.name.size(), 11));
            std::memcpy(e.data() + 12, x.type.c_str(), std::min<size_t>(x.type.size(), 8));
            e[21] = x.attribute;
            for (int i = 0; i < 4; ++i) e[26 + i] = static_cast<uint8_t>(x.version >> (8 * i));
            for (int i = 0; i < 4; ++i) e[30 + i] = static_cast<uint8_t>(x.check >> (8 * i));
            body.insert(body.end(), e.begin(), e.end());
        }
        body.insert(body.end(), f.directory_extra, 0xEE);
        // A failed directory read sends no body, not even the stray bytes just added.
        if (f.directory_status != 0) body.clear();
        Bytes head = {kDir, f.directory_status};
        wr16(head, static_cast<uint16_t>(body.size()));
        out_.insert(out_.end(), head.begin(), head.end());
        out_.insert(out_.end(), body.begin(), body.end());
        break;
    }
    case kWrite: {
        // Layout: command, length at 1, version at 5, attribute at 9, name field from 10. The size
        // test covers the fixed part before it is read.
        if (in_.size() < 11 || !name_at(in_, 10, &name, &end)) return false;
        incoming_ = FlashFile{name, "", in_[9], rd32(in_.data() + 5), 0, {}};
        remaining_ = rd32(in_.data() + 1);
        // No reply yet: parse sends it once remaining_ bytes have arrived.
        phase_ = Phase::File;
        break;
    }
    case kCheck: reply({kCheck, f.integrity_status}); break;
    case kInfo: {
        Bytes tail;
        wr32(tail, f.capacity);
        wr32(tail, f.capacity - std::min(f.capacity, used()));
        reply({kInfo, kStOk}, tail);
        break;
    }
    case kCdbOpen: {
        if (in_.size() < 15 || !name_at(in_, 14, &name, &end)) return false;
        // Opening replaces a CDB of the same name with an empty one, so the frames that follow
        // build it from nothing.
        FlashFile cdb{name, "qorn", 0, rd32(in_.data() + 5), rd32(in_.data() + 9), {}};
        if (FlashFile* old = find(name)) *old = cdb;
        else flash.push_back(cdb);
        // The name is kept rather than a pointer, because adding or deleting files can move the
        // entries of flash.
        cdb_name_ = name;
        ++cdb_opens;
        reply({kCdbOpen, kStOk});
        break;
    }
    case kCdbFrame: {
        if (in_.size() < 9) return false;
        frames.push_back(rd32(in_.data() + 1));
        remaining_ = rd32(in_.data() + 5);
        incoming_ = FlashFile{};
        phase_ = Phase::Frame;
        end = 9;
        break;
    }
    default:
        ++errors;
        break;
    }
    commands.push_back(c);
    in_.erase(in_.begin(), in_.begin() + static_cast<long>(end));
    return true;
}

}  // namespace vcimux
