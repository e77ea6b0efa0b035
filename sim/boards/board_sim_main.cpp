// qorn_boardsim: the simulated boards for a library in another process. Serves the board
// devices on sockets in $QORN_DEVICE_DIR until SIGINT or SIGTERM (or until a named file is
// gone); each module with a slot runs the module model in front of a slave model.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "sim/boards/board_sim.h"
#include "tools/cli/cli_args.h"

namespace {

constexpr char kProgram[] = "qorn_boardsim";
constexpr char kUsage[] =
    "usage: qorn_boardsim [--pci SLOTS] [--isa SLOTS] [--isa2 SLOTS] [--pccard] [--marker] [--chip48]\n"
    "                     [--until-gone FILE] [--answer HEX]...\n"
    "Serves simulated boards on device sockets in $QORN_DEVICE_DIR (a folder of your own; QORN\n"
    "finds them there) until SIGINT or SIGTERM, then prints the slave commands the first module\n"
    "received.\n"
    "  --pci SLOTS        a PCI BrekC card (device vorkcpci); SLOTS are the module slots 0..5 that\n"
    "                     hold a module, e.g. 0 or 013 (slave strings BREKC0, BREKC1, ...)\n"
    "  --isa SLOTS        an ISA BrekC board (devices DEVida and DECIO); --isa2 a second one\n"
    "  --pccard           the BrekA PC-card module (device IMEpc; slave string BREKA)\n"
    "  --marker           the neutral marker in the PC-card module's BIOS area\n"
    "  --chip48           the small switch-matrix chip on the ISA boards\n"
    "  --until-gone FILE  also stop once FILE no longer exists\n"
    "  --answer HEX       a slave program of the first module that sends these result bytes and\n"
    "                     ends; one per signal start\n"
    "  --help             this text\n";

void fill(SimBoard* b, const char* option, const char* slots) {
    b->present = true;
    for (const char* p = slots; *p != '\0'; ++p) {
        if (*p < '0' || *p > '5') cli_usage_error(kProgram, "%s needs module slots 0..5, not '%s'", option, slots);
        b->modules[*p - '0'].present = true;
    }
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
        if (a == "--help" || a == "-h") {
            std::printf("%s", kUsage);
            return 0;
        }
        const bool takes_value = a == "--pci" || a == "--isa" || a == "--isa2" || a == "--until-gone" || a == "--answer";
        if (takes_value && i + 1 >= argc) cli_usage_error(kProgram, "%s needs a value", a.c_str());
        if (a == "--pci") {
            fill(&sim.pci[0], "--pci", argv[++i]);
            devices.push_back("vorkcpci");
        } else if (a == "--isa" || a == "--isa2") {
            fill(&sim.isa[a == "--isa" ? 0 : 1], a.c_str(), argv[++i]);
        } else if (a == "--pccard") {
            sim.pc.present = true;
            devices.push_back("IMEpc");
        } else if (a == "--marker") {
            sim.pc.marker_offset = 0x100;
        } else if (a == "--until-gone") {
            until_gone = argv[++i];
        } else if (a == "--answer") {
            sim::Bytes program;
            if (!sim::req::AnswerProgram(argv[++i], &program)) cli_usage_error(kProgram, "bad hex bytes '%s'", argv[i]);
            models[0].add_program(program);
        } else if (a == "--chip48") {
            sim.isa[0].tap.id = sim.isa[1].tap.id = 0x689F;
        } else {
            cli_usage_error(kProgram, "unknown argument %s", a.c_str());
        }
    }
    cli_stop_on_signals();
    if (sim.isa[0].present || sim.isa[1].present) devices.insert(devices.end(), {"DEVida", "DECIO"});
    if (std::getenv("QORN_DEVICE_DIR") == nullptr) {
        std::fprintf(stderr, "qorn_boardsim: QORN_DEVICE_DIR names no folder (the folder of the device sockets)\n");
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
    std::error_code ec;
    while (g_cli_stop == 0 && (until_gone.empty() || std::filesystem::exists(until_gone, ec))) clock_sleep_ms(50);
    for (DeviceServer* s : servers) device_serve_stop(s);
    sim.stop_modules();
    if (used > 0) {
        std::printf("slave commands:");
        for (uint8_t c : models[0].command_codes()) std::printf(" %u", c);
        std::printf("\n");
    }
    return 0;
}
