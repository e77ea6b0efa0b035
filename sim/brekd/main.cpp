// brekd_sim: a BrekD multiplexer on a pseudo-terminal, with the shared slave model behind its
// frames. Prints the device path and the line side channel, then runs until SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "sim/brekd/brekd_sim.h"
#include "sim/brekd/model_backend.h"
#include "tools/cli/cli_args.h"

namespace {

constexpr char kProgram[] = "brekd_sim";
constexpr char kUsage[] =
    "usage: brekd_sim [--sio] [--cold] [--echo] [--answer HEX]...\n"
    "Plays a BrekD multiplexer on a pseudo-terminal until SIGINT or SIGTERM. Prints the device\n"
    "and the socket of its line side channel, as the QORN_COM1 and QORN_COM1_LINES settings.\n"
    "  --sio         the older SIO slave (ready byte 0xE5)\n"
    "  --cold        empty flash: no monitor, no operating code, nothing runs\n"
    "  --echo        written bytes come back on read, instead of the slave model\n"
    "  --answer HEX  a slave program that sends these result bytes and ends; one per signal start\n"
    "  --help        this text\n"
    "At the end it prints what the controller was programmed with and the slave commands the\n"
    "model received.\n";

}  // namespace

int main(int argc, char** argv) {
    BrekdSimConfig config;
    // The backend below is built on a pointer to this model, and the simulator's thread calls into
    // it, so it has to outlive the simulator; static storage sees to that.
    static BrekdSimModel model;
    bool echo = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("%s", kUsage);
            return 0;
        } else if (std::strcmp(argv[i], "--sio") == 0) {
            config.ready_byte = 0xE5;
        } else if (std::strcmp(argv[i], "--cold") == 0) {
            // Three settings together make the cold slave: no code runs at the start, and version
            // 0 for both the monitor and the operating code stands for flash that holds neither.
            config.start_running = false;
            config.controller.monitor_version = 0;
            config.controller.flash_operating_version = 0;
        } else if (std::strcmp(argv[i], "--echo") == 0) {
            echo = true;
        } else if (std::strcmp(argv[i], "--answer") == 0) {
            // The parsing counts on this call not returning: the next lines step to argv[++i],
            // which is the null at the end of argv when --answer comes last.
            if (i + 1 >= argc) cli_usage_error(kProgram, "--answer needs hex bytes");
            sim::Bytes program;
            if (!sim::req::AnswerProgram(argv[++i], &program))
                cli_usage_error(kProgram, "bad hex bytes '%s'", argv[i]);
            // Repeated --answer options add their programs in command-line order.
            model.model.add_program(program);
        } else {
            cli_usage_error(kProgram, "unknown argument %s", argv[i]);
        }
    }
    // Comes before the simulator starts and its paths are printed, so that a script that reads
    // them and signals at once still gets the closing report.
    cli_stop_on_signals();
    // Gives each ECU number its target address, evenly spaced: 0 sits at kDsoTargetBase, 2 at
    // kDsoTargetBase + 2 * kDsoTargetStep.
    for (uint16_t n = 0; n < sim::kDsoEcus; ++n) model.dso_ecus[sim::kDsoTargetBase + n * sim::kDsoTargetStep] = n;
    BrekdSimBackend backend = brekd_sim_model_backend(&model);
    // With --echo the pointer stays null, which selects the built-in echo; the model then gets no
    // frames and its --answer programs go unused. Otherwise config points at a local of main,
    // which lives past brekd_sim_stop.
    if (!echo) config.backend = &backend;
    BrekdSim* sim = brekd_sim_start(config);
    if (sim == nullptr) {
        std::fprintf(stderr, "brekd_sim: cannot open a pseudo-terminal\n");
        return 1;
    }
    std::printf("device %s\nlines %s\n", brekd_sim_device(sim), brekd_sim_lines_path(sim));
    std::printf("export QORN_COM1=%s QORN_COM1_LINES=%s\n", brekd_sim_device(sim), brekd_sim_lines_path(sim));
    // Into a pipe stdout is fully buffered, and without the flush a reader would wait for the
    // paths until the program ends.
    std::fflush(stdout);
    while (g_cli_stop == 0) clock_sleep_ms(50);
    // Copied while the simulator still exists; the stop ends the use of sim, and the report prints
    // from this copy.
    BrekdSimFlash f = brekd_sim_flash(sim);
    brekd_sim_stop(sim);
    std::lock_guard<std::mutex> g(model.mu);
    // The monitor version is one number in hundredths: 205 prints as V2.05.
    std::printf("controller: %d probe(s), %d RAM boot(s), monitor V%d.%02d in flash (%d programmed), %d image(s) and "
                "%d file(s) programmed, %d DSO load(s)\n",
                f.probes, f.ram_boots, f.monitor_version / 100, f.monitor_version % 100, f.monitor_programs,
                f.image_programs, f.file_programs, f.dso_loads);
    for (const BrekdFlashEntry& e : f.entries)
        std::printf("flash entry %-20s type %c length %u\n", e.name().c_str(), e.type(), e.length());
    std::printf("slave commands:");
    // Codes print in decimal, so 0x1A shows as 26.
    for (uint8_t c : model.model.command_codes()) std::printf(" %u", c);
    std::printf("\n");
    return 0;
}
