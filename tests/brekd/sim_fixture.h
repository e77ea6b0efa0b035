// A BrekD simulator on COM1 for one test, with a driver context on its port.
#pragma once
#include <gtest/gtest.h>

#include "drivers/brekd/sio_connect.h"
#include "drivers/brekd/sio_context.h"
#include "drivers/brekd/sio_link.h"
#include "drivers/brekd/sio_port.h"
#include "platform/seams_control.h"
#include "sim/brekd/brekd_sim.h"

constexpr int kSimCom = 1;

struct SimPort {
    BrekdSim* sim = nullptr;
    SioContext* ctx = nullptr;

    void start(const BrekdSimConfig& config = {}, uint8_t slave_id = kSioIdBrekD) {
        sim = brekd_sim_start(config);
        ASSERT_NE(sim, nullptr);
        brekd_sim_export_env(sim, kSimCom);
        ctx = SioContextNew(kSimCom, slave_id, 0);
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(SioOpen32(ctx, 'n', 8, 1), 0);
    }
    void stop() {
        seams_clock_virtual(false);
        if (ctx != nullptr) {
            ctx->ready_wait_ms = 50;  // a stopped or silent simulator does not hold the close
            SioContextFree(ctx);
        }
        brekd_sim_stop(sim);
        ctx = nullptr;
        sim = nullptr;
    }
    BrekdSimKnobs& knobs() { return *brekd_sim_knobs(sim); }
    BrekdSimStats& stats() { return *brekd_sim_stats(sim); }
};
