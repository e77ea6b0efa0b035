// libFuzzer target: the request road on the virtual clock. SIInitialise opens "BREKD 2",
// whose stand-in driver beside the target hands its operations to a scripted slave over the
// slave model; then signals and services run until they end.
// Input: byte 0 bit 0 picks the road. 0: the fixed CDB, and the rest of the input is what the
// slave sends (requests, statuses, lengths) after each program start. 1: the rest is a CDB
// image (its word sum made right) run against the model's answers.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/cdb_image.h"
#include "platform/dynlib.h"
#include "platform/seams_control.h"
#include "qorn/qorn.h"
#include "sim/slave/scripted_slave.h"
#include "sim/slave/slave_model.h"
#include "tests/slave/fake_forward.h"
#include "tools/cdb_writer/cdb_writer.h"

namespace {

sim::ScriptedSlave* g_slave = nullptr;
sim::SlaveModel* g_model = nullptr;
std::string g_fixed;
std::string g_mutated;

int fwd_boot(int) { return g_slave->boot(); }
int fwd_write(int, const uint8_t* d, int n) { return g_slave->write(d, n); }
int fwd_read(int, uint8_t* b, int n) { return g_slave->read(b, n); }
int fwd_ioctl(int, int code, va_list ap) {
    intptr_t args[2] = {};
    for (int i = 0; i < sim::ScriptedSlave::ioctl_arg_words(code); ++i) args[i] = va_arg(ap, intptr_t);
    return g_slave->ioctl(code, args);
}
int fwd_reboot(int) { return g_slave->reboot(); }
FakeForward g_forward = {fwd_boot, fwd_write, fwd_read, fwd_ioctl, fwd_reboot};

cdbw::SignalItem program(uint16_t number) {
    cdbw::SignalItem s;
    s.w20 = number;
    s.w22 = 4;
    s.data.assign(4, uint8_t(0xC0 + number));
    return s;
}

cdbw::Cdb fixed_cdb() {
    cdbw::Cdb c;
    c.series_names = {"S0"};
    c.cards.resize(1);
    c.cards[0].ecu_entries[0] = {2, 0};
    c.cards[0].ecu_entries[1] = {1, 0};
    c.cards[0].ecu_entries[2] = {1, 0};
    for (int p = 0; p < 4; ++p) c.cards[0].local_sizes.push_back({16 | 16 << 16, 16 | 16 << 16});
    cdbw::Ecu m;
    m.name = "MOTOR";
    m.size_af = 100;
    m.signals = {{"RPM", {program(1)}}, {"TEMP", {program(2)}}};
    cdbw::Ecu g;
    g.name = "GATE";
    g.size_af = 100;
    g.signals = {{"ID", {program(1)}}};
    cdbw::Ecu b;
    b.name = "BODY";
    b.size_af = 100;
    b.signals = {{"DOOR", {program(1)}}};
    c.ecus = {m, g, b};
    c.gateway_table = true;
    c.nets = {{0xFFFF, 1, 2}};
    return c;
}

int finish(int r) {
    for (int i = 0; r > 0 && i < 2000; ++i) r = SISignal(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    return r;
}

void run_signal(const char* ecu, const char* sig) {
    uint8_t buf[64];
    uint16_t len = sizeof buf;
    int r = finish(SISignal(0, 1, ecu, sig, buf, &len, nullptr, 0));
    if (r == 0 && len > sizeof buf && len != 0xFFFF) {
        // The length reports the full answer; only the capacity was written.
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Held for the whole run, so that the coverage counters of loaded libraries stay mapped.
    const void* anchor = reinterpret_cast<const void*>(&fwd_boot);
    dynlib_load_beside("QORNVersion.DLL", anchor);
    DynLib driver = dynlib_load_beside("QORNBrekD.DLL", anchor);
    if (driver == nullptr) std::abort();
    auto** forward = static_cast<FakeForward**>(dynlib_symbol(driver, "fake_forward"));
    if (forward == nullptr) std::abort();
    *forward = &g_forward;
    std::string tmp = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp";
    std::string base = tmp + "/qorn-request-road-" + std::to_string(std::random_device{}());
    g_fixed = base + "-fixed.cdb";
    g_mutated = base + "-fuzz.cdb";
    cdbw::WriteFile(g_fixed, cdbw::BuildFile(fixed_cdb()));
    std::atexit([] {
        std::remove(g_fixed.c_str());
        std::remove(g_mutated.c_str());
    });
    seams_clock_virtual(true, 5000);
    seams_clock_yield_step(50);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    sim::SlaveModel model;
    sim::ScriptedSlave slave(0);
    slave.attach(&model);
    slave.script_ioctl(SI_IOCTL_7, {1});  // ignition on
    g_slave = &slave;
    g_model = &model;
    const bool mutated_cdb = data[0] & 1;
    std::string path = g_fixed;
    if (mutated_cdb) {
        std::vector<uint8_t> file(cdbw::kPreamble, 0);
        file.insert(file.end(), data + 1, data + size);
        uint8_t* img = file.data() + cdbw::kPreamble;
        size_t n = size - 1;
        if (n >= 4) {
            uint32_t v = 493;
            std::memcpy(img, &v, 4);
        }
        if (n >= cdbw::kChecksumWord + 4) cdbw::FixChecksum(img, n);
        cdbw::WriteFile(g_mutated, file);
        path = g_mutated;
        for (int i = 0; i < 4; ++i) {
            sim::Bytes p = sim::req::Result({1, 2, 3});
            sim::Bytes end = sim::req::End();
            p.insert(p.end(), end.begin(), end.end());
            model.add_program(p);
        }
    } else {
        // What the slave sends after each start: the input, then an end.
        sim::Bytes p(data + 1, data + size);
        sim::Bytes end = sim::req::End();
        p.insert(p.end(), end.begin(), end.end());
        model.add_program(p);
        model.add_program(p);
    }
    uint32_t index = 0;
    if (SIInitialise(&index, 1, path.c_str(), "BREKD 2") == 0) {
        std::vector<std::string> ecus;
        CdbSgFindInitialise();
        for (const char* e; ecus.size() < 3 && (e = CdbSgFind()) != nullptr;) ecus.emplace_back(e);
        if (!mutated_cdb) ecus = {"MOTOR", "BODY"};
        for (const std::string& ecu : ecus) {
            std::vector<std::string> sigs;
            CdbSignalFindInitialise(ecu.c_str());
            for (const char* s; sigs.size() < 2 && (s = CdbSignalFind()) != nullptr;) sigs.emplace_back(s);
            for (const std::string& s : sigs) run_signal(ecu.c_str(), s.c_str());
        }
        const char* text = nullptr;
        SIService(0, 1, 308, &text);
        uint8_t status[32] = {};
        SIService(0, 1, 305, status);
        SIService(0, 1, 4, intptr_t{0});
    }
    g_slave = nullptr;
    g_model = nullptr;
    return 0;
}
