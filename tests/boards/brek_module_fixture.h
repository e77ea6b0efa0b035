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
    // Releases the module and downloads an operating code of `words` words.
    int16_t Boot(size_t bytes = 64) {
        {
            std::lock_guard<std::mutex> g(lock);
            running = 1;
        }
        if (own_thread) {
            // Each host access reaches the memory whole, between two steps of the module, as a
            // word access does on the board: a step never reads half of an index the host writes.
            current_ = this;
            ctx.dpr = nullptr;
            ctx.read = [](BrekModuleContext*, void* buffer, uint16_t offset, uint16_t count) {
                std::lock_guard<std::mutex> g(current_->lock);
                std::memcpy(buffer, current_->dpr.data() + offset, count);
            };
            ctx.write = [](BrekModuleContext*, const void* data, uint16_t offset, uint16_t count) {
                std::lock_guard<std::mutex> g(current_->lock);
                std::memcpy(current_->dpr.data() + offset, data, count);
            };
        }
        module.start(own_thread);
        GpdFirmware image = make_image({{0x8000, pattern(bytes)}});
        int16_t r = BrekLoadOperatingCode(&ctx, image);
        FreeGpdFirmware(&image);
        return r;
    }

    std::vector<uint8_t> dpr = std::vector<uint8_t>(8192, 0);
    std::mutex lock;
    uint32_t running = 0;  // the module's release count; 0 held
    bool own_thread = false;  // the module on a thread of its own, virtual time paced by its steps
    sim::SlaveModel model;
    ModuleSim module{&model, &lock, [this] { return dpr.data(); }, [this] { return running; }};
    BrekModuleContext ctx{};
    static inline ModuleBench* current_ = nullptr;  // the bench whose memory the access hooks reach
};

}  // namespace brek_test
