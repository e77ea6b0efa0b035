// The module side of the DPR, with the module's own offsets.
#include "sim/boards/module_sim.h"

#include <chrono>
#include <cstring>

#include "platform/seams.h"

namespace {

constexpr uint16_t kRx = 0x000, kTx = 0x400, kRingData = 4, kRingSize = 1020;
constexpr uint16_t kAlive = 0xC0A, kIgnition = 0xC5E, kCommand = 0xC65, kMailbox = 0xC66;
constexpr uint16_t kBlock = 0x1000, kBogusBlock = 0x1F00;
constexpr uint16_t kCount = 0, kAddress = 2, kComplement = 6, kSum = 10, kWrite = 14, kRead = 16, kWords = 20;
constexpr uint16_t kRingWordCount = 1024;
constexpr uint8_t kRequestTag = 10;

uint8_t ld(uint8_t* d, uint16_t at) { return __atomic_load_n(d + at, __ATOMIC_ACQUIRE); }
void st(uint8_t* d, uint16_t at, uint8_t v) { __atomic_store_n(d + at, v, __ATOMIC_RELEASE); }
// The module's processor reads and writes a word cell in one access of its width.
uint16_t ld16(uint8_t* d, uint16_t at) {
    if ((reinterpret_cast<uintptr_t>(d + at) & 1) != 0) return static_cast<uint16_t>(ld(d, at) | ld(d, at + 1) << 8);
    return __atomic_load_n(reinterpret_cast<uint16_t*>(d + at), __ATOMIC_ACQUIRE);
}
void st16(uint8_t* d, uint16_t at, uint16_t v) {
    if ((reinterpret_cast<uintptr_t>(d + at) & 1) != 0) {
        st(d, at, static_cast<uint8_t>(v));
        st(d, at + 1, static_cast<uint8_t>(v >> 8));
        return;
    }
    __atomic_store_n(reinterpret_cast<uint16_t*>(d + at), v, __ATOMIC_RELEASE);
}
// A long cell as its two words, the low one first.
uint32_t ld32(uint8_t* d, uint16_t at) { return ld16(d, at) | uint32_t(ld16(d, at + 2)) << 16; }
void st32(uint8_t* d, uint16_t at, uint32_t v) {
    st16(d, at, static_cast<uint16_t>(v));
    st16(d, at + 2, static_cast<uint16_t>(v >> 16));
}

// Length of the message at the front of the module's output, 0 while it is incomplete; a
// message that is not a request goes as it stands.
size_t message_length(const std::vector<uint8_t>& s) {
    // Requests are cut by their own length fields: with code 5 at s[2] and 3, 0 at s[4] and s[5],
    // the message is 8 + 3 = 11 bytes. A length field that has not arrived yet gives 0, and the
    // caller tries again on a later step.
    if (s.empty()) return 0;
    if (s[0] != kRequestTag) return s.size();
    if (s.size() < 4) return 0;
    size_t n = 4;
    switch (s[2]) {
        case 5: n = s.size() < 6 ? 0 : 8u + (s[4] | s[5] << 8); break;
        case 4: case 11: n = 8; break;
        case 8: n = s.size() < 8 ? 0 : 8u + 2u * s[7]; break;
        case 9: case 18: n = s.size() < 12 ? 0 : 12u + (s[10] | s[11] << 8); break;
        default: break;
    }
    return n != 0 && s.size() >= n ? n : 0;
}

}  // namespace

ModuleSim::ModuleSim(sim::SlaveModel* model, std::mutex* lock, std::function<uint8_t*()> dpr,
                     std::function<uint32_t()> run)
    : model_(model), lock_(lock), dpr_(std::move(dpr)), run_(std::move(run)), record_(16, 0) {}

// Joining here is required: destroying a std::thread that is still joinable ends the process.
ModuleSim::~ModuleSim() { stop(); }

void ModuleSim::start(bool own_thread) {
    // A second start without a stop() between does nothing.
    if (thread_.joinable() || stepped_) return;
    PlatformSeams* seams = platform_seams();
    bool virtual_clock = seams != nullptr && seams->clock_virtual.load() != 0;
    if (virtual_clock && !own_thread) {
        stepped_ = true;
        // The hook is cleared before the context changes, so a yield arriving between the stores
        // does not find an earlier hook paired with this object. The new hook takes the lock
        // itself, so the yielding side must not hold it.
        seams->clock_yield_hook.store(nullptr);
        seams->clock_yield_context.store(this);
        seams->clock_yield_hook.store([](void* context) {
            auto* m = static_cast<ModuleSim*>(context);
            std::lock_guard<std::mutex> g(*m->lock_);
            m->step();
        });
        return;
    }
    stop_ = false;
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            // The exchange consumes the stall, and the sleep comes before the lock is taken, so
            // the host can still reach the memory meanwhile.
            if (uint32_t ms = stall_once_ms.exchange(0)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            {
                std::lock_guard<std::mutex> g(*lock_);
                step();
            }
            // Counted after the lock is released; a paced yield sleeps on this count.
            steps_.fetch_add(1);
            steps_.notify_all();
            std::this_thread::yield();
        }
    });
    if (virtual_clock) {
        paced_ = true;
        seams->clock_yield_hook.store(nullptr);
        seams->clock_yield_context.store(this);
        seams->clock_yield_hook.store([](void* context) {
            auto* m = static_cast<ModuleSim*>(context);
            // A step already under way when the count is read also ends the wait. The yielding
            // caller must not hold the lock, or the thread could not finish that step.
            uint64_t seen = m->steps_.load();
            while (!m->stop_.load() && m->steps_.load() == seen) m->steps_.wait(seen);
        });
    }
}

// The hook goes first so that later yields do not wait for a stopping thread. Then stop_ is set
// before the count moves, so a yield already waiting wakes and sees the stop. Call it without the
// lock, since the join may wait for a step that needs it.
void ModuleSim::stop() {
    if (stepped_ || paced_) {
        if (PlatformSeams* seams = platform_seams()) seams->clock_yield_hook.store(nullptr);
        stepped_ = false;
        paced_ = false;
    }
    stop_ = true;
    steps_.fetch_add(1);
    steps_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// The byte is only queued here. The next operating step writes it, so a value set during reset or
// loading waits until the boot is done.
void ModuleSim::set_byte(uint16_t offset, uint8_t value) {
    std::lock_guard<std::mutex> g(*lock_);
    pokes_.push_back({offset, value});
}

// Returns 0 for unreachable memory or an offset past the end, just as for a stored 0.
uint8_t ModuleSim::byte(uint16_t offset) {
    std::lock_guard<std::mutex> g(*lock_);
    uint8_t* d = dpr_();
    return d != nullptr && offset < 8192 ? ld(d, offset) : 0;
}

std::vector<uint8_t> ModuleSim::commands() {
    std::lock_guard<std::mutex> g(*lock_);
    return commands_;
}

ModuleDownload ModuleSim::download() {
    std::lock_guard<std::mutex> g(*lock_);
    return download_;
}

std::vector<std::vector<uint8_t>> ModuleSim::mailbox_data() {
    std::lock_guard<std::mutex> g(*lock_);
    return mailbox_data_;
}

void ModuleSim::step() {
    uint8_t* d = dpr_();
    if (d == nullptr) return;
    uint32_t release = run_();
    if (release == 0) {
        release_ = 0;
        mode_ = Mode::Reset;
        return;
    }
    if (release != release_) {
        release_ = release;
        mode_ = Mode::Loader;
        block_ = faults.bogus_block ? kBogusBlock : kBlock;
        left_ = 0;
        sum_ = 0;
        header_ = false;
        download_ = ModuleDownload{};
        if (!faults.bogus_block)
            for (uint16_t i = 0; i < kWords; ++i) st(d, block_ + i, 0);
        if (!faults.no_announce) {
            st16(d, 2, static_cast<uint16_t>(~block_));
            st16(d, 0, block_);
        }
        return;
    }
    if (mode_ == Mode::Loader) loader(d);
    else operating(d);
}

void ModuleSim::refuse(const char* why) { download_.refused.push_back(why); }

// The boot loader: a segment header (word count, address, complement), its words through the
// ring, and after the last one the terminating header, ~sum and one step of the write index.
void ModuleSim::loader(uint8_t* d) {
    if (faults.no_announce || faults.bogus_block || !download_.refused.empty()) return;
    const uint16_t x = block_;
    // The write index first: whatever the host wrote before it is there once it has moved.
    uint16_t wi = ld16(d, x + kWrite), ri = ld16(d, x + kRead);
    if (left_ == 0) {
        uint16_t count = ld16(d, x + kCount);
        if (count == 0) {
            if (wi != ri) finish(d, wi, ri);
            return;
        }
        left_ = count;
        header_ = false;
    }
    if (wi == ri) return;
    if (wi >= kRingWordCount) return refuse("write index beyond the ring");
    // The header is complete once its first word has come.
    if (!header_) {
        uint32_t address = ld32(d, x + kAddress), complement = ld32(d, x + kComplement);
        if (complement != ~address) return refuse("address complement");
        download_.segments.push_back({address, {}});
        header_ = true;
    }
    std::vector<uint16_t>& words = download_.segments.back().words;
    while (ri != wi && left_ > 0) {
        uint16_t word = ld16(d, static_cast<uint16_t>(x + kWords + 2 * ri));
        sum_ += word;
        words.push_back(word);
        ri = static_cast<uint16_t>((ri + 1) % kRingWordCount);
        --left_;
        words_++;
    }
    st16(d, x + kRead, ri);
    if (left_ == 0) st16(d, x + kCount, 0);
}

// The write index stepped once with no segment open: the end of the download.
void ModuleSim::finish(uint8_t* d, uint16_t wi, uint16_t ri) {
    const uint16_t x = block_;
    if (wi != ri + 1) return refuse("index step");
    if (ld32(d, x + kAddress) != 0 || ld32(d, x + kComplement) != 0xFFFFFFFFu) return refuse("terminating header");
    if (ld32(d, x + kSum) != ~sum_) return refuse("sum announcement");
    begin_operating(d);
    st32(d, x + kSum, faults.wrong_sum ? sum_ + 1 : sum_);
    boots_++;
    mode_ = Mode::Operating;
}

void ModuleSim::begin_operating(uint8_t* d) {
    for (uint16_t ring : {uint16_t(0x000), uint16_t(0x400), uint16_t(0x800)})
        for (uint16_t i = 0; i < 4; ++i) st(d, ring + i, 0);
    st(d, kCommand, 0);
    st(d, kIgnition, 1);
    // Answers framed before this boot must not show up in the emptied receive ring.
    pending_.clear();
}

void ModuleSim::operating(uint8_t* d) {
    for (auto [at, v] : pokes_)
        if (at < 8192) st(d, at, v);
    pokes_.clear();
    // The byte wraps from 255 to 0; what counts is that it changes.
    if (!faults.alive_frozen) st(d, kAlive, ++alive_);
    // The send ring is served before the receive ring, so an answer the slave model gives at once
    // can go out in the same step.
    mailbox(d);
    send_ring(d);
    receive_ring(d);
}

void ModuleSim::mailbox(uint8_t* d) {
    uint8_t c = ld(d, kCommand);
    // A stuck mailbox leaves the command unrecorded as well as unanswered.
    if (c == 0 || faults.mailbox_stuck) return;
    std::vector<uint8_t> data(4);
    // Copied first because answers overwrite the same four bytes.
    for (uint16_t i = 0; i < 4; ++i) data[i] = ld(d, kMailbox + i);
    commands_.push_back(c);
    mailbox_data_.push_back(data);
    auto answer = [&](std::initializer_list<uint8_t> bytes) {
        uint16_t i = 0;
        for (uint8_t b : bytes) st(d, kMailbox + i++, b);
    };
    switch (c) {
        case 1: answer({0x34, 0x12}); break;
        case 4: answer({1, 2, 3, 4}); break;
        case 7: answer({mux_reply.load()}); break;
        case 8: answer({0x5A}); break;
        // Command 11 rewinds the position that 12 and 13 share and move on by 4, so reading back
        // what was written needs another 11. Past 16 bytes nothing more is copied.
        case 11: record_at_ = 0; break;
        case 12:
            for (int i = 0; i < 4 && record_at_ + i < 16; ++i) record_[record_at_ + i] = data[i];
            record_at_ += 4;
            break;
        case 13:
            for (int i = 0; i < 4 && record_at_ + i < 16; ++i) st(d, kMailbox + i, record_[record_at_ + i]);
            record_at_ += 4;
            break;
        case 17: answer({cable_flags.load()}); break;
        case 19: answer({9, 8, 7, 6}); break;
        default: break;
    }
    // Answer data first, then the command byte goes back to 0.
    st(d, kCommand, 0);
}

void ModuleSim::send_ring(uint8_t* d) {
    uint16_t w = static_cast<uint16_t>(ld(d, kTx) * 4), r = static_cast<uint16_t>(ld(d, kTx + 2) * 4);
    // An index byte of 255 gives 1020, just past the data, and the ring is left alone.
    if (w >= kRingSize || r >= kRingSize) return;
    while (r != w) {
        // A record ends inside its last unit; the rest of that unit is filler.
        for (uint16_t i = 0; i < 4; ++i) {
            uint8_t b = ld(d, kTx + kRingData + r + i);
            // Fed one byte at a time to find the record's end: a 6-byte record fills two units,
            // and its last 2 bytes are skipped once the model has nothing buffered.
            model_->FromMaster(&b, 1);
            if (model_->Buffered() == 0) break;
        }
        r = static_cast<uint16_t>((r + 4) % kRingSize);
    }
    // Moved only after the bytes are consumed, since it frees their space for the host.
    st(d, kTx + 2, static_cast<uint8_t>(r / 4));
}

void ModuleSim::receive_ring(uint8_t* d) {
    std::vector<uint8_t> stream;
    size_t n = model_->Pending();
    if (n > 0) {
        stream.resize(n);
        model_->ToMaster(stream.data(), n);
        stream_.insert(stream_.end(), stream.begin(), stream.end());
    }
    for (size_t len; (len = message_length(stream_)) != 0;) {
        pending_.insert(pending_.end(), stream_.begin(), stream_.begin() + static_cast<long>(len));
        // pending_ held whole units before, so this pads just the new message: 11 bytes become 12.
        pending_.resize((pending_.size() + 3) & ~size_t{3}, 0);
        stream_.erase(stream_.begin(), stream_.begin() + static_cast<long>(len));
    }
    if (pending_.empty()) return;
    uint16_t w = static_cast<uint16_t>(ld(d, kRx) * 4), r = static_cast<uint16_t>(ld(d, kRx + 2) * 4);
    if (w >= kRingSize || r >= kRingSize) return;
    // One unit stays unused so that a full ring differs from an empty one: w 1016 and r 0 give 0
    // free, w equal to r gives 1016. The result is not negative for whole-unit indices, so the
    // casts below hold.
    int free = r - w - 4;
    if (w >= r) free += kRingSize;
    size_t take = pending_.size() < static_cast<size_t>(free) ? pending_.size() : static_cast<size_t>(free);
    take &= ~size_t{3};
    for (size_t i = 0; i < take; ++i) st(d, static_cast<uint16_t>(kRx + kRingData + (w + i) % kRingSize), pending_[i]);
    // What did not fit stays queued for later steps.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(take));
    // Data first, then the index.
    st(d, kRx, static_cast<uint8_t>(((w + take) % kRingSize) / 4));
}
