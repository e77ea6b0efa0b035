// A module context on plain memory with the module model beside it, on the virtual clock.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "boards/board_boot.h"
#include "boards/board_slave_ops.h"
#include "platform/seams_control.h"
#include "sim/boards/module_sim.h"

namespace brek_test {

struct Seg {
    uint32_t address;
    std::vector<uint8_t> data;
};

// A segmented image as the firmware reader hands it out (freed with FreeGpdFirmware).
inline GpdFirmware make_image(const std::vector<Seg>& segments, bool terminate = true) {
    std::vector<Seg> all = segments;
    if (terminate) all.push_back({0, {}});
    auto** image = static_cast<uint8_t**>(std::calloc(all.size() + 1, sizeof(uint8_t*)));
    image[0] = static_cast<uint8_t*>(std::calloc(30, 1));
    image[0][6 + 12] = static_cast<uint8_t>(all.size());
    image[0][6 + 13] = static_cast<uint8_t>(all.size() >> 8);
    for (size_t i = 0; i < all.size(); ++i) {
        const Seg& s = all[i];
        auto* e = static_cast<uint8_t*>(std::calloc(6 + s.data.size() + 2, 1));
        for (int b = 0; b < 4; ++b) e[b] = static_cast<uint8_t>(s.address >> (8 * b));
        e[4] = static_cast<uint8_t>(s.data.size());
        e[5] = static_cast<uint8_t>(s.data.size() >> 8);
        if (!s.data.empty()) std::memcpy(e + 6, s.data.data(), s.data.size());
        image[i + 1] = e;
    }
    return image;
}

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

class ModuleBench : public ::testing::Test {
protected:
    void SetUp() override {
        seams_clock_virtual(true, 5000);
        seams_clock_yield_step(1);
        BrekSlaveReset();
        ctx.dpr = dpr.data();
        ASSERT_EQ(BrekGrowModuleTable(0), 0);
        g_brek_modules.entries[0] = {&ctx, 'C'};
    }
    void TearDown() override {
        module.stop();
        g_brek_modules.entries[0].module = nullptr;
        BrekSlaveReset();
        seams_clock_virtual(false);
    }
    // Releases the module (again) and downloads an operating code of `bytes` bytes.
    int16_t Boot(size_t bytes = 64, uint8_t seed = 1) { return Boot({{0x8000, pattern(bytes, seed)}}); }
    int16_t Boot(const std::vector<Seg>& segments) {
        {
            std::lock_guard<std::mutex> g(lock);
            running += 1;
        }
        module.start(own_thread);
        sent = segments;
        GpdFirmware image = make_image(segments);
        int16_t r = BrekLoadOperatingCode(&ctx, image);
        FreeGpdFirmware(&image);
        return r;
    }

    // The segments as the module's loader takes them: address and little-endian words (a last
    // odd byte is not sent, an empty segment never reaches the loader).
    std::vector<ModuleDownload::Segment> SentWords() const {
        std::vector<ModuleDownload::Segment> v;
        for (const Seg& s : sent) {
            if (s.data.size() < 2) continue;
            ModuleDownload::Segment w{s.address, {}};
            for (size_t i = 0; i + 1 < s.data.size(); i += 2)
                w.words.push_back(static_cast<uint16_t>(s.data[i] | s.data[i + 1] << 8));
            v.push_back(w);
        }
        return v;
    }

    std::vector<uint8_t> dpr = std::vector<uint8_t>(8192, 0);
    std::mutex lock;
    uint32_t running = 0;  // the module's release count; 0 held
    // The module on a thread of its own beside the host, both on the mapped memory; virtual
    // time is paced by the module's steps.
    bool own_thread = false;
    sim::SlaveModel model;
    ModuleSim module{&model, &lock, [this] { return dpr.data(); }, [this] { return running; }};
    BrekModuleContext ctx{};
    std::vector<Seg> sent;  // the segments of the last download
};

// One access of the host to a DPR reached through the context's operations (no mapping).
struct DprAccess {
    char op;  // 'W' or 'R'
    uint16_t offset, count;
    std::vector<uint8_t> bytes;
    bool covers(uint16_t at) const { return at >= offset && at < offset + count; }
};

// The module bench without a mapping: every host access goes through the context's write and
// read operations, which log it (offset, count, bytes) in order and then reach the memory. A
// read of the status latch may be scripted.
class LoggedBench : public ModuleBench {
protected:
    void SetUp() override {
        ModuleBench::SetUp();
        current_ = this;
        ctx.dpr = nullptr;
        ctx.write = [](BrekModuleContext*, const void* data, uint16_t offset, uint16_t count) {
            LoggedBench* b = current_;
            const auto* p = static_cast<const uint8_t*>(data);
            std::lock_guard<std::mutex> g(b->lock);
            b->log.push_back({'W', offset, count, std::vector<uint8_t>(p, p + count)});
            std::memcpy(b->dpr.data() + offset, data, count);
        };
        ctx.read = [](BrekModuleContext*, void* buffer, uint16_t offset, uint16_t count) {
            LoggedBench* b = current_;
            std::lock_guard<std::mutex> g(b->lock);
            if (offset == kLatch && count == 1 && !b->latch_reads.empty()) {
                b->dpr[kLatch] = b->latch_reads.front();
                b->latch_reads.erase(b->latch_reads.begin());
            }
            std::memcpy(buffer, b->dpr.data() + offset, count);
            auto* p = static_cast<uint8_t*>(buffer);
            b->log.push_back({'R', offset, count, std::vector<uint8_t>(p, p + count)});
        };
    }
    // True when the log holds accesses matching `steps` in this order (others between them).
    bool InOrder(const std::vector<std::pair<char, uint16_t>>& steps) const {
        size_t k = 0;
        for (const DprAccess& a : log)
            if (k < steps.size() && a.op == steps[k].first && a.covers(steps[k].second)) ++k;
        return k == steps.size();
    }

    // True when the first access matching `a` comes before the first one matching `b`.
    bool FirstBefore(std::pair<char, uint16_t> a, std::pair<char, uint16_t> b) const {
        for (const DprAccess& x : log) {
            if (x.op == a.first && x.covers(a.second)) return true;
            if (x.op == b.first && x.covers(b.second)) return false;
        }
        return false;
    }

    static constexpr uint16_t kLatch = 0xC61;
    std::vector<DprAccess> log;
    std::vector<uint8_t> latch_reads;  // values the latch shows to the host's next reads
    static inline LoggedBench* current_ = nullptr;  // the bench whose memory the operations reach
};

}  // namespace brek_test
