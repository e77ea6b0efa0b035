#include "sim/palvo/palvo_board_sim.h"

#include <algorithm>
#include <cstring>

#include "platform/thread.h"
#include "shared/slave_io.h"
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
constexpr uint32_t kIgnition = 2032;  // non-zero while the vehicle's ignition is on
constexpr uint32_t kCommand = 2039, kData = 2040;

constexpr uint32_t kMapCode = 0x80002000, kUnmapCode = 0x80002004;

uint32_t round4(uint32_t n) { return (n + 3) & ~3u; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Board answers: what a piece just put in the receive ring says about the pieces after it.
constexpr uint8_t kThenNothing = 0, kThenHeader = 1, kThenResultCounts = 2, kThenTextHead = 3, kThenFormulaHead = 4;
constexpr uint8_t kTagRequest = 10, kTagStatus = 4, kTagValue = 12;
constexpr uint32_t kResultPiece = 100;  // result bytes go up in pieces of at most this many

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
        head_.clear();
        head_want_ = 4;
        payloads_.clear();
        feed_ = skip_ = 0;
        up_.clear();
        plan_.clear();
        model.Restart();
        // The code starts with empty rings.
        for (uint32_t at : {kRxBoard, kRxHost, kTxHost, kTxBoard, kEvBoard, kEvHost}) put(at, 0);
        put(kIgnition, 1);
    }
}

void PalvoBoardSim::ring_round() {
    uint32_t board = get(kTxBoard) * 4u, host = get(kTxHost) * 4u;
    if (board >= kTxSize || host >= kTxSize) return;
    while (board != host) {
        take_sent(get(kTxData + board));
        board = (board + 1) % kTxSize;
    }
    put(kTxBoard, static_cast<uint8_t>(board / 4));
    answer_round();
}

void PalvoBoardSim::take_sent(uint8_t b) {
    sent.push_back(b);
    if (feed_ > 0) {
        model.FromMaster(&b, 1);
        --feed_;
    } else if (skip_ > 0) {
        --skip_;
    } else {
        head_.push_back(b);
        if (head_.size() < head_want_) return;
        const auto length = static_cast<uint32_t>(model.RecordLength(head_.data(), head_.size()));
        if (round4(length) > head_.size()) {
            head_want_ = round4(length);
            return;
        }
        model.FromMaster(head_.data(), length);
        for (size_t n : model.RecordPayloads(head_.data())) payloads_.push_back(static_cast<uint32_t>(n));
        head_.clear();
        head_want_ = 4;
    }
    if (feed_ == 0 && skip_ == 0) next_payload();
}

void PalvoBoardSim::next_payload() {
    while (!payloads_.empty() && payloads_.front() == 0) payloads_.pop_front();
    if (payloads_.empty()) return;
    feed_ = payloads_.front();
    skip_ = round4(feed_) - feed_;
    payloads_.pop_front();
}

void PalvoBoardSim::plan_after(uint8_t then, const std::vector<uint8_t>& p) {
    auto plan = [this](uint32_t n, uint8_t next = kThenNothing) {
        if (n != 0) plan_.push_back(Piece{n, next});
    };
    switch (then) {
    case kThenHeader:
        if (p[0] == kTagStatus || p[0] == kTagValue) plan(4);
        if (p[0] != kTagRequest) return;
        switch (p[2]) {
        case 5: plan(4, kThenResultCounts); break;
        case 7: plan(8); break;
        case 8: plan(4, kThenTextHead); break;
        case 9: case 18: plan(8, kThenFormulaHead); break;
        case 4: case 10: case 11: case 16: case 17: case 22: case 23: plan(4); break;
        default: break;
        }
        return;
    case kThenResultCounts:
        for (uint32_t left = le16(&p[0]); left > 0; left -= std::min(left, kResultPiece)) plan(std::min(left, kResultPiece));
        return;
    case kThenTextHead: plan(2u * p[3]); return;
    case kThenFormulaHead: plan(le16(&p[6])); return;
    default: return;
    }
}

void PalvoBoardSim::answer_round() {
    if (size_t n = model.Pending(); n > 0) {
        std::vector<uint8_t> more(n);
        model.ToMaster(more.data(), n);
        up_.insert(up_.end(), more.begin(), more.end());
    }
    while (!hold_answers) {
        if (plan_.empty()) {
            if (up_.size() < 4) return;
            plan_.push_back(Piece{4, kThenHeader});
        }
        Piece piece = plan_.front();
        if (up_.size() < piece.length) return;
        std::vector<uint8_t> bytes(up_.begin(), up_.begin() + piece.length);
        if (!put_receive(bytes)) return;  // no room yet
        up_.erase(up_.begin(), up_.begin() + piece.length);
        plan_.pop_front();
        plan_after(piece.then, bytes);
    }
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
    case 7: {
        // The multiplexer select: the first three bytes go to the multiplexer, its reply back.
        long_value = data;
        uint8_t select[4];
        for (int i = 0; i < 4; ++i) select[i] = get(kData + i);
        uint32_t reply = 0;
        intptr_t args[2] = {reinterpret_cast<intptr_t>(select), reinterpret_cast<intptr_t>(&reply)};
        model.Ioctl(SLAVE_SET_MUX, args);
        put(kData, static_cast<uint8_t>(reply));
        break;
    }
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
