// Simulated board hardware behind the kernel-device stand-in: up to two ISA boards (reached
// through DEVida and DECIO), up to two PCI cards (vorkcpci) and the PC-card module (IMEpc).
// Each board has six module slots with an 8192-byte DPR, a register file, the presence counter
// that steps on every read, and (ISA) the switch-matrix chip on its test-access port.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/device.h"
#include "sim/boards/module_sim.h"
#include "sim/boards/tap_sim.h"

struct SimModule {
    bool present = false;
    uint8_t dpr[8192] = {};
};

struct SimBoard {
    bool present = false;
    uint32_t window = 0;        // physical DPR window the driver reports
    uint16_t io_base = 0;       // PCI: I/O base in the card information
    bool order_bit = false;     // PCI: bit 3 of register 26
    uint8_t irq = 5;            // the driver's interrupt answer
    bool counter_stuck = false; // presence counter that does not step
    uint8_t regs[32] = {};
    uint8_t counter = 0;
    SimModule modules[6];
    uint32_t releases[6] = {};  // times each module's run line went from hold to run
    int mapped = -1;            // module shown in the window
    DeviceWindow* memory = nullptr;
    TapSim tap;
    std::vector<std::pair<uint16_t, uint8_t>> reg_writes;  // (register, value) in order
};

struct SimControl {
    std::string device;
    uint32_t code;
    std::vector<uint8_t> in;
    std::vector<uint8_t> data;  // caller bytes the device read or wrote
    bool ok;
};

struct SimPcCard {
    bool present = false;          // the socket holds a card
    uint32_t status = 0x80;        // socket status once the BIOS window is set up
    int marker_offset = -1;        // where the BIOS window holds the neutral marker; -1 nowhere
    DeviceWindow* memory = nullptr;
    DeviceWindow* bios = nullptr;
    uint8_t regs[16] = {};
    uint32_t releases = 0;
    std::vector<std::pair<uint16_t, uint8_t>> reg_writes;
};

class BoardSim {
public:
    BoardSim();
    ~BoardSim();
    BoardSim(const BoardSim&) = delete;
    BoardSim& operator=(const BoardSim&) = delete;

    SimBoard isa[2];
    SimBoard pci[2];
    SimPcCard pc;
    std::set<std::pair<std::string, uint32_t>> failing;  // (device, code) that fail
    bool pci_info_other_index = false;  // the card information answers another index
    std::vector<SimControl> log;
    bool keep_log = true;  // a long-running simulator keeps none

    // Registers the named devices ("vorkcpci", "DEVida", "DECIO", "IMEpc").
    void install(const std::vector<std::string>& devices);
    void fail(const std::string& device, uint32_t code) { failing.insert({device, code}); }
    // A module's DPR as the module sees it.
    uint8_t* module_dpr(SimBoard& b, int slot);
    // Controls of one device, in order.
    std::vector<SimControl> controls(const std::string& device) const;

    // Runs the module model of a slot of a board, or of the PC card, on a thread of its own;
    // it serves `model` until the simulator goes.
    ModuleSim* run_module(SimBoard& b, int slot, sim::SlaveModel* model);
    ModuleSim* run_pc_module(sim::SlaveModel* model);
    void stop_modules();
    // Held by every device control and every step of a module model.
    std::mutex& lock() { return lock_; }

    // Used by the device handlers.
    bool control(const std::string& device, DeviceCall* call, uint32_t code, const uint8_t* in, uint32_t in_length,
                 uint8_t* out, uint32_t out_length, uint32_t* returned);

private:
    std::vector<std::string> installed_;
    std::mutex lock_;  // devices served to other processes answer on threads of their own
    std::vector<std::unique_ptr<ModuleSim>> module_models_;
};
