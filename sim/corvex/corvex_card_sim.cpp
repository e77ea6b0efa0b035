#include "sim/corvex/corvex_card_sim.h"

#include <chrono>
#include <cstring>

#include "shared/slave_io.h"

namespace {

// The card's own map of its shared RAM and of the controls its kernel driver serves.
constexpr uint32_t kCtlInfo = 0x800020E8, kCtlMap = 0x80002200, kCtlUnmap = 0x800021C0, kCtlPort = 0x80002004;
constexpr uint32_t kRegProcessor = 18;
constexpr uint8_t kStop = 254, kGo = 255;
constexpr size_t kMemory = 8192;
constexpr size_t kUpWrite = 0, kUpRead = 2, kUpData = 4;
constexpr size_t kDownWrite = 1024, kDownRead = 1026, kDownData = 1028;
constexpr size_t kAuxWrite = 2048, kAuxRead = 2050, kAuxData = 2052;
constexpr size_t kRingBytes = 1020;
constexpr size_t kIgnition = 3166, kAlive = 3082, kCommand = 3173, kParam = 3174, kFirmwareArea = 3178;
constexpr size_t kBoxLength = 0, kBoxAddress = 2, kBoxAddressNot = 6, kBoxCheck = 10, kBoxWrite = 14, kBoxRead = 16,
                 kBoxInfo = 18, kBoxRing = 20;
constexpr uint16_t kRingWords = 1024;
constexpr uint8_t kAnswerRequest = 10, kRequestResult = 5;
// The commands the firmware knows.
const std::set<uint8_t> kKnownCommands = {1, 4, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 20};

enum : int { kOff, kHeld, kLoader, kLoaderDone, kFirmware };

struct PortRequest {  // {u32 register, pointer-sized address of the byte, u32 count}
    uint32_t reg;
    intptr_t address;
    uint32_t count;
} __attribute__((packed));


}  // namespace

static bool dispatch(void* context, DeviceCall* call, uint32_t code, const uint8_t* in, uint32_t in_length,
                     uint8_t* out, uint32_t out_length, uint32_t* returned) {
    return static_cast<CorvexCardSim*>(context)->control(call, code, in, in_length, out, out_length, returned);
}

CorvexCardSim::CorvexCardSim() {
    memory_ = device_window_create(kMemory);
}

CorvexCardSim::~CorvexCardSim() {
    uninstall();
    device_window_destroy(memory_);
}

void CorvexCardSim::install() {
    if (installed_) return;
    installed_ = true;
    stop_ = false;
    device_register("brekv0", dispatch, this);
    thread_ = std::thread([this] { run(); });
}

void CorvexCardSim::uninstall() {
    if (!installed_) return;
    device_unregister("brekv0");
    stop_ = true;
    thread_.join();
    installed_ = false;
    plain();
}

bool CorvexCardSim::script_reads(size_t offset, const std::vector<uint8_t>& values) {
    if (!installed_ || values.empty()) return false;
    // The loop's next round sees the halt, after whatever step it is in.
    halt_ = true;
    halted_ = false;
    while (!halted_) std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (device_window_script_reads(memory_, offset, values.data(), values.size())) return true;
    halt_ = false;
    return false;
}

void CorvexCardSim::plain() {
    device_window_plain(memory_);
    no_ram_ = false;
    halt_ = false;
}

uint8_t* CorvexCardSim::window() { return device_window_data(memory_); }
uint8_t CorvexCardSim::byte(size_t at) { return __atomic_load_n(window() + at, __ATOMIC_ACQUIRE); }
void CorvexCardSim::set_byte(size_t at, uint8_t v) { __atomic_store_n(window() + at, v, __ATOMIC_RELEASE); }
uint16_t CorvexCardSim::get16(size_t at) {
    return __atomic_load_n(reinterpret_cast<uint16_t*>(window() + at), __ATOMIC_ACQUIRE);
}
void CorvexCardSim::put16(size_t at, uint16_t v) {
    __atomic_store_n(reinterpret_cast<uint16_t*>(window() + at), v, __ATOMIC_RELEASE);
}
uint32_t CorvexCardSim::get32(size_t at) { return get16(at) | static_cast<uint32_t>(get16(at + 2)) << 16; }
void CorvexCardSim::put32(size_t at, uint32_t v) {
    put16(at, static_cast<uint16_t>(v));
    put16(at + 2, static_cast<uint16_t>(v >> 16));
}

void CorvexCardSim::third_ring_put(const std::vector<uint8_t>& data) {
    // Straight into the ring: the test calls this while the firmware runs.
    size_t w = 4u * byte(kAuxWrite);
    for (size_t i = 0; i < data.size(); ++i) set_byte(kAuxData + (w + i) % kRingBytes, data[i]);
    size_t d = (data.size() + 3) & ~size_t{3};
    set_byte(kAuxWrite, static_cast<uint8_t>(((w + d) % kRingBytes) / 4));
}

bool CorvexCardSim::control(DeviceCall* call, uint32_t code, const uint8_t* in, uint32_t in_length, uint8_t* out,
                            uint32_t out_length, uint32_t* returned) {
    switch (code) {
        case kCtlInfo: {
            if (in_length < 4 || out_length < in_length) return false;
            uint32_t index = 0;
            std::memcpy(&index, in, 4);
            if (!present || index != 0) return false;
            std::memcpy(out, in, in_length);
            if (returned != nullptr) *returned = in_length;
            return true;
        }
        case kCtlMap: {
            if (out_length < sizeof(intptr_t)) return false;
            intptr_t a = map_fails ? 0 : device_call_map(call, memory_);
            if (a != 0) maps++;
            // No RAM answers at the first cells: they read as all ones and keep nothing.
            if (a != 0 && presence_fails && phase_ == kOff && !no_ram_) {
                std::memset(window(), 0xFF, 4);
                no_ram_ = device_window_drop_writes(memory_, 0, 4);
            }
            std::memcpy(out, &a, sizeof a);
            return true;
        }
        case kCtlUnmap: {
            if (in_length < sizeof(intptr_t)) return false;
            intptr_t a = 0;
            std::memcpy(&a, in, sizeof a);
            if (device_call_unmap(call, a)) maps--;
            if (no_ram_) {
                device_window_plain(memory_);
                no_ram_ = false;
            }
            return true;
        }
        case kCtlPort: {
            if (in_length < sizeof(PortRequest)) return false;
            PortRequest rq{};
            std::memcpy(&rq, in, sizeof rq);
            uint8_t v = 0;
            uint32_t reg = rq.reg;
            if (rq.count != 1 || !device_call_read(call, rq.address, &v, 1)) return false;
            {
                std::lock_guard<std::mutex> g(mu);
                reg_writes.push_back({reg, v});
            }
            if (reg == kRegProcessor && v == kStop) {
                firmware_running = false;
                phase_ = kHeld;
            } else if (reg == kRegProcessor && v == kGo && phase_ == kHeld) {
                release_pending_ = true;
            }
            return true;
        }
        default: return false;
    }
}

void CorvexCardSim::start_loader() {
    std::vector<uint8_t> image(window(), window() + kMemory);
    {
        std::lock_guard<std::mutex> g(mu);
        loaded_image = image;
        loader_runs++;
    }
    sum_ = 0;
    in_segment_ = false;
    if (!announce) {
        phase_ = kOff;
        return;
    }
    size_t m = mailbox;
    for (size_t at : {kBoxLength, kBoxCheck, kBoxCheck + 2, kBoxWrite, kBoxRead}) put16(m + at, 0);
    put16(m + kBoxInfo, 0x0301);
    announce_rounds_ = bad_complement_rounds;
    bool bad = bad_complement || announce_rounds_ > 0;
    put16(2, bad ? static_cast<uint16_t>(mailbox) : static_cast<uint16_t>(~mailbox));
    put16(0, mailbox);
    phase_ = kLoader;
}

void CorvexCardSim::loader_step() {
    size_t m = mailbox;
    // A late announcement becomes valid once its rounds have passed.
    if (announce_rounds_ > 0 && --announce_rounds_ == 0 && !bad_complement)
        put16(2, static_cast<uint16_t>(~static_cast<uint16_t>(mailbox)));
    if (stall_ring) return;
    uint16_t length = get16(m + kBoxLength), wr = get16(m + kBoxWrite), rd = get16(m + kBoxRead);
    if (!in_segment_) {
        if (length != 0) {
            if (wr == rd) return;
            uint32_t a = get32(m + kBoxAddress);
            if (get32(m + kBoxAddressNot) != ~a) return;
            in_segment_ = true;
            remaining_ = length;
            current_ = CorvexSimSegment{a, {}};
        } else if (wr != rd) {
            uint32_t check = get32(m + kBoxCheck);
            bool wrong;
            {
                std::lock_guard<std::mutex> g(mu);
                sum_matched = check == ~sum_;
                wrong = wrong_sum || loader_runs <= bad_loads;
            }
            put32(m + kBoxCheck, wrong ? sum_ + 1 : sum_);
            phase_ = kLoaderDone;
            return;
        } else {
            return;
        }
    }
    while (remaining_ > 0 && rd != wr && rd < kRingWords) {
        uint16_t w = get16(m + kBoxRing + 2u * rd);
        sum_ += w;
        current_.words.push_back(w);
        rd = static_cast<uint16_t>((rd + 1) % kRingWords);
        --remaining_;
    }
    put16(m + kBoxRead, rd);
    if (remaining_ == 0) {
        {
            std::lock_guard<std::mutex> g(mu);
            segments.push_back(current_);
        }
        in_segment_ = false;
        put16(m + kBoxLength, 0);
    }
}

void CorvexCardSim::firmware_step() {
    if (!alive_stuck) set_byte(kAlive, static_cast<uint8_t>(byte(kAlive) + 1));
    std::lock_guard<std::mutex> g(mu);
    // Card command: one the card does not know is never acknowledged.
    uint8_t c = byte(kCommand);
    bool unknown = c != 0 && kKnownCommands.count(c) == 0;
    if (unknown) {
        if (c != refusing_) refused.push_back(c);
        refusing_ = c;
    } else {
        refusing_ = 0;
    }
    if (c != 0 && !unknown && silent_commands.count(c) == 0) {
        CorvexSimCommand cmd{c, {byte(kParam), byte(kParam + 1), byte(kParam + 2), byte(kParam + 3)}};
        commands.push_back(cmd);
        auto put = [&](std::initializer_list<uint8_t> r) {
            size_t i = 0;
            for (uint8_t b : r) set_byte(kParam + i++, b);
        };
        switch (c) {
            case 1: put({0x22, 0x01}); break;
            case 4: put({1, 2, 3, 4}); break;
            case 7: {
                intptr_t args[2] = {reinterpret_cast<intptr_t>(cmd.params), 0};
                model.Ioctl(SLAVE_SET_MUX, args);
                break;
            }
            case 8: put({0x17}); break;
            case 13: put({0xB0, 0xB1, 0xB2, 0xB3}); break;
            case 14: {
                uint32_t v = 0;
                std::memcpy(&v, cmd.params, 4);
                intptr_t args[1] = {static_cast<intptr_t>(v)};
                model.Ioctl(SI_IOCTL_35, args);
                break;
            }
            case 19: put({0x41, 0x42, 0x43, 0x44}); break;
            default: break;
        }
        set_byte(kCommand, 0);
    }
    // Host to card: whole 4-byte units; what follows the end of a command in its unit is fill.
    size_t w = 4u * byte(kDownWrite), r = 4u * byte(kDownRead);
    while (r != w && w < kRingBytes && r < kRingBytes) {
        size_t before = model.commands().size();
        bool fill = false;
        for (size_t i = 0; i < 4; ++i) {
            if (fill) continue;
            uint8_t b = byte(kDownData + r + i);
            model.FromMaster(&b, 1);
            if (model.commands().size() != before) fill = true;
        }
        r = (r + 4) % kRingBytes;
        set_byte(kDownRead, static_cast<uint8_t>(r / 4));
    }
    // Card to host: a result request goes as one piece (header, counts, data), every other
    // piece as a 4-byte unit; each piece is padded to whole units.
    size_t n = model.Pending();
    if (n > 0) {
        std::vector<uint8_t> more(n);
        model.ToMaster(more.data(), n);
        to_host_.insert(to_host_.end(), more.begin(), more.end());
    }
    while (to_host_.size() >= 4) {
        size_t piece = 4;
        if (to_host_[0] == kAnswerRequest && to_host_[2] == kRequestResult) {
            if (to_host_.size() < 8) break;
            piece = 8 + (to_host_[4] | to_host_[5] << 8);
        }
        if (to_host_.size() < piece) break;
        size_t d = (piece + 3) & ~size_t{3};
        size_t uw = 4u * byte(kUpWrite), ur = 4u * byte(kUpRead);
        size_t room = uw >= ur ? ur + kRingBytes - uw - 4 : ur - uw - 4;
        if (room < d) break;
        for (size_t i = 0; i < d; ++i) set_byte(kUpData + (uw + i) % kRingBytes, i < piece ? to_host_[i] : 0);
        set_byte(kUpWrite, static_cast<uint8_t>(((uw + d) % kRingBytes) / 4));
        to_host_.erase(to_host_.begin(), to_host_.begin() + static_cast<long>(piece));
    }
    if (bad_ring_position != 0) set_byte(kUpWrite, bad_ring_position);
}

void CorvexCardSim::run() {
    while (!stop_) {
        halted_ = halt_.load();
        if (halted_) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        if (release_pending_.exchange(false)) start_loader();
        switch (phase_.load()) {
            case kLoader: loader_step(); break;
            case kLoaderDone: {
                size_t m = mailbox;
                if (get16(m + kBoxWrite) == get16(m + kBoxRead)) {
                    for (size_t i = 0; i < kFirmwareArea; ++i) set_byte(i, 0);
                    set_byte(kIgnition, 1);
                    to_host_.clear();
                    phase_ = kFirmware;
                    firmware_running = true;
                }
                break;
            }
            case kFirmware: firmware_step(); break;
            default: break;
        }
        if (void (*t)() = tick.load()) t();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}
