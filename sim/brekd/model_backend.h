// The BrekD simulator's backend over the shared slave model: write frames feed the model the
// master's bytes, read frames take its answer bytes, and the control sub-commands that stand
// for the library's ioctls reach the model's ioctl.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>

#include "sim/brekd/brekd_sim.h"
#include "sim/slave/slave_model.h"

struct BrekdSimModel {
    sim::SlaveModel model;
    std::mutex mu;         // the simulator's thread holds it for each call into the model
    uint8_t ignition = 1;  // control 0x03: 0 ignition off
    uint8_t cable = 0;     // control 0x20: the cable code
    std::map<uint32_t, uint16_t> dso_ecus;  // DSO target address -> the ECU whose tables it holds
};

BrekdSimBackend brekd_sim_model_backend(BrekdSimModel* m);
