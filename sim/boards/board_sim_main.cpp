// qorn_boardsim: the simulated boards for a library in another process. Serves the board
// devices on sockets in $QORN_DEVICE_DIR until standard input ends.
//   qorn_boardsim [--pci SLOTS] [--isa SLOTS] [--isa2 SLOTS] [--pccard] [--marker] [--chip48]
//                 [--until-gone FILE] [--answer HEX]...
//   SLOTS     the module slots that hold a module, e.g. 013; each runs the module model
//   --answer  a slave program of the first module that sends these result bytes and ends; one
//             per signal start. At the end the slave commands it received are printed.
//   --pci     a PCI card (device vorkcpci); --isa, --isa2 ISA boards (devices DEVida and DECIO)
//   --pccard  the PC-card module (device IMEpc); --marker puts the neutral marker in its BIOS area
//   --chip48  the small matrix chip on the ISA boards
//   --until-gone  run until FILE no longer exists instead of until standard input ends
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "sim/boards/board_sim.h"

namespace {

bool fill(SimBoard* b, const char* slots) {
    b->present = true;
    for (const char* p = slots; *p != '\0'; ++p) {
        if (*p < '0' || *p > '5') return false;
        b->modules[*p - '0'].present = true;
    }
    return true;
}

int usage() {
    std::fprintf(stderr, "usage: qorn_boardsim [--pci SLOTS] [--isa SLOTS] [--isa2 SLOTS] [--pccard] [--marker] [--chip48] "
                 "[--until-gone FILE] [--answer HEX]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    static BoardSim sim;
    sim.keep_log = false;
    std::vector<std::string> devices;
    std::string until_gone;
    // One slave model per module; the first module takes the answers.
    static sim::SlaveModel models[8];
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--pci" && has_value) {
            if (!fill(&sim.pci[0], argv[++i])) return usage();
            devices.push_back("vorkcpci");
        } else if ((a == "--isa" || a == "--isa2") && has_value) {
            if (!fill(&sim.isa[a == "--isa" ? 0 : 1], argv[++i])) return usage();
        } else if (a == "--pccard") {
            sim.pc.present = true;
            devices.push_back("IMEpc");
        } else if (a == "--marker") {
            sim.pc.marker_offset = 0x100;
        } else if (a == "--until-gone" && has_value) {
            until_gone = argv[++i];
        } else if (a == "--answer" && has_value) {
            sim::Bytes program;
            if (!sim::req::AnswerProgram(argv[++i], &program)) return usage();
            models[0].add_program(program);
        } else if (a == "--chip48") {
            sim.isa[0].tap.id = sim.isa[1].tap.id = 0x689F;
        } else {
            return usage();
        }
    }
    if (sim.isa[0].present || sim.isa[1].present) devices.insert(devices.end(), {"DEVida", "DECIO"});
    if (std::getenv("QORN_DEVICE_DIR") == nullptr) {
        std::fprintf(stderr, "qorn_boardsim: QORN_DEVICE_DIR names no folder\n");
        return 1;
    }
    sim.install(devices);
    int used = 0;
    for (SimBoard* b : {&sim.pci[0], &sim.isa[0], &sim.isa[1]})
        for (int k = 0; k < 6 && used < 7; ++k)
            if (b->present && b->modules[k].present) sim.run_module(*b, k, &models[used++]);
    if (sim.pc.present) sim.run_pc_module(&models[used++]);
    std::vector<DeviceServer*> servers;
    for (const std::string& d : devices) {
        DeviceServer* s = device_serve(d.c_str());
        if (s == nullptr) {
            std::fprintf(stderr, "qorn_boardsim: cannot serve %s\n", d.c_str());
            return 1;
        }
        servers.push_back(s);
        std::printf("serving %s\n", d.c_str());
    }
    std::fflush(stdout);
    if (until_gone.empty()) {
        while (std::getchar() != EOF) {
        }
    } else {
        std::error_code ec;
        while (std::filesystem::exists(until_gone, ec)) clock_sleep_ms(50);
    }
    for (DeviceServer* s : servers) device_serve_stop(s);
    sim.stop_modules();
    if (used > 0) {
        std::printf("slave commands:");
        for (uint8_t c : models[0].command_codes()) std::printf(" %u", c);
        std::printf("\n");
    }
    return 0;
}
