#include "sim/palvo/palvo_board_sim.h"

#include <cstring>

#include "platform/thread.h"
#include "platform/wait.h"

namespace {

// The board's memory map.
constexpr uint32_t kSize = 2046;
constexpr uint32_t kLoaderBoard = 2, kLoaderHost = 3, kLoaderLen = 4, kLoaderData = 16, kLoaderTotal = 2016;
constexpr uint8_t kReady = 0x55, kTaken = 0xAA, kGo = 0x81;
constexpr uint32_t kRxBoard = 4, kRxHost = 5, kRxData = 6, kRxSize = 864;
constexpr uint32_t kTxHost = 870, kTxBoard = 871, kTxData = 872, kTxSize = 600;
constexpr uint32_t kEvBoard = 1472, kEvHost = 1473, kEvData = 1474, kEvSize = 512;
constexpr uint32_t kCounter = 1996;
constexpr uint32_t kCommand = 2039, kData = 2040;

constexpr uint32_t kMapCode = 0x80002000, kUnmapCode = 0x80002004;

uint32_t round4(uint32_t n) { return (n + 3) & ~3u; }

}  // namespace

PalvoBoardSim::PalvoBoardSim(uint32_t physical_address)
    : physical_(physical_address), window_(device_window_create(kSize)) {}

PalvoBoardSim::~PalvoBoardSim() {
    stop();
    device_window_destroy(window_);
}

uint8_t* PalvoBoardSim::bytes() const { return device_window_data(window_); }
uint8_t PalvoBoardSim::get(uint32_t offset) const { return __atomic_load_n(bytes() + offset, __ATOMIC_ACQUIRE); }
void PalvoBoardSim::put(uint32_t offset, uint8_t v) { __atomic_store_n(bytes() + offset, v, __ATOMIC_RELEASE); }

void PalvoBoardSim::loader_round() {
    uint8_t host = get(kLoaderHost);
    if (host == last_host_ || loader_dead) return;
    if (stall_after_blocks >= 0 && static_cast<int>(blocks.size()) >= stall_after_blocks) return;
    last_host_ = host;
    if (host == kReady) {
        running_ = false;  // a new download resets the board's code
        put(kLoaderBoard, kReady);
    } else if (host == kTaken) {
        uint16_t n = static_cast<uint16_t>(get(kLoaderLen) | get(kLoaderLen + 1) << 8);
        if (n != 0) {
            blocks.push_back(n);
            for (uint32_t i = 0; i < n && kLoaderData + i < kLoaderTotal; ++i) code.push_back(get(kLoaderData + i));
        }
        put(kLoaderBoard, kTaken);
    } else if (host == kGo) {
        started_length = static_cast<uint16_t>(get(kLoaderTotal) | get(kLoaderTotal + 1) << 8);
        ++code_starts;
        running_ = true;
        // The code starts with empty rings.
        for (uint32_t at : {kRxBoard, kRxHost, kTxHost, kTxBoard, kEvBoard, kEvHost}) put(at, 0);
    }
}

void PalvoBoardSim::ring_round() {
    uint32_t board = get(kTxBoard) * 4u, host = get(kTxHost) * 4u;
    if (board >= kTxSize || host >= kTxSize) return;
    while (board != host) {
        sent.push_back(get(kTxData + board));
        board = (board + 1) % kTxSize;
    }
    put(kTxBoard, static_cast<uint8_t>(board / 4));
}

void PalvoBoardSim::mailbox_round() {
    uint8_t command = get(kCommand);
    if (command == 0 || mailbox_dead) return;
    commands.push_back(command);
    uint32_t data = 0;
    for (int i = 0; i < 4; ++i) data |= uint32_t{get(kData + i)} << (8 * i);
    command_data.push_back(data);
    switch (command) {
    case 4:
        for (int i = 0; i < 4; ++i) put(kData + i, static_cast<uint8_t>(long_value >> (8 * i)));
        break;
    case 7:
        long_value = 0;
        for (int i = 0; i < 4; ++i) long_value |= uint32_t{get(kData + i)} << (8 * i);
        put(kData, static_cast<uint8_t>(long_value ^ 0xFF));
        break;
    case 8: put(kData, 0x42); break;
    case 11: block_cursor_ = 0; break;
    case 12:
    case 13:
        for (int i = 0; i < 4 && block_cursor_ < 14; ++i, ++block_cursor_) {
            if (command == 12) block_store[block_cursor_] = get(kData + i);
            else put(kData + i, block_store[block_cursor_]);
        }
        break;
    default: break;
    }
    put(kCommand, 0);
}

void PalvoBoardSim::step() {
    loader_round();
    if (!running_) return;
    if (!counter_frozen) put(kCounter, static_cast<uint8_t>(get(kCounter) + 1));
    ring_round();
    mailbox_round();
}

bool PalvoBoardSim::put_ring(uint32_t base, uint32_t size, uint32_t board_at, uint32_t host_at,
                             const std::vector<uint8_t>& d) {
    uint32_t board = get(board_at) * 4u, host = get(host_at) * 4u;
    uint32_t used = board >= host ? board - host : board + size - host;
    uint32_t n = round4(static_cast<uint32_t>(d.size()));
    if (used + n >= size) return false;
    for (uint32_t i = 0; i < n; ++i) put(base + (board + i) % size, i < d.size() ? d[i] : 0xEE);
    put(board_at, static_cast<uint8_t>(((board + n) % size) / 4));
    return true;
}

bool PalvoBoardSim::put_receive(const std::vector<uint8_t>& data) {
    return put_ring(kRxData, kRxSize, kRxBoard, kRxHost, data);
}
bool PalvoBoardSim::put_event(const std::vector<uint8_t>& data) {
    return put_ring(kEvData, kEvSize, kEvBoard, kEvHost, data);
}

void PalvoBoardSim::run(PlatformThread* self, void* arg) {
    auto* sim = static_cast<PalvoBoardSim*>(arg);
    IdleWait w{};
    while (!thread_stop_requested(self)) {
        sim->step();
        wait_idle(&w);
    }
}

bool PalvoBoardSim::start() {
    if (thread_ != nullptr) return true;
    thread_ = thread_start(run, this);
    return thread_ != nullptr;
}

void PalvoBoardSim::stop() {
    if (thread_ == nullptr) return;
    thread_request_stop(thread_);
    thread_join(thread_, 10000);
    thread_ = nullptr;
}

PhysMapperSim::PhysMapperSim() { device_register("QORNMM", control, this); }
PhysMapperSim::~PhysMapperSim() { device_unregister("QORNMM"); }

bool PhysMapperSim::control(void* context, DeviceCall* call, uint32_t code, const uint8_t* in, uint32_t in_length,
                            uint8_t* out, uint32_t out_length, uint32_t* returned) {
    auto* self = static_cast<PhysMapperSim*>(context);
    if (code == kMapCode) {
        if (in_length != 8 || out_length < sizeof(intptr_t)) return false;
        uint32_t physical = 0, length = 0;
        std::memcpy(&physical, in, 4);
        std::memcpy(&length, in + 4, 4);
        self->requested.push_back(physical);
        if (self->refuse_map) return false;
        for (PalvoBoardSim* b : self->boards_) {
            if (physical != b->physical() || length > kSize) continue;
            intptr_t address = device_call_map(call, b->window());
            if (address == 0) return false;
            std::memcpy(out, &address, sizeof address);
            *returned = sizeof address;
            ++self->maps;
            return true;
        }
        return false;
    }
    if (code == kUnmapCode) {
        if (in_length != sizeof(intptr_t)) return false;
        intptr_t variable = 0, mapped = 0;
        std::memcpy(&variable, in, sizeof variable);
        if (!device_call_read(call, variable, &mapped, sizeof mapped)) return false;
        if (!device_call_unmap(call, mapped)) return false;
        ++self->unmaps;
        return true;
    }
    return false;
}
