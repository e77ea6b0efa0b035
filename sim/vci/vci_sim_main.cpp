// qorn_vcisim: the simulated network multiplexer as a program; runs until SIGINT or SIGTERM.
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/socket.h"
#include "sim/vci/vci_sim.h"
#include "tools/cli/cli_args.h"

namespace {

// Turns the command line into simulator options and a list of slave programs, starts the
// simulator, loads the programs into its model, then waits for a stop signal or the time limit and
// shuts it down. Parsing relies on cli_usage_error not returning, because the code after each such
// call uses the argument as if it were good.
constexpr char kProgram[] = "qorn_vcisim";
constexpr char kUsage[] =
    "usage: qorn_vcisim [--address 127.x.y.z] [--port N] [--debug-port N] [--seconds N] [--answer HEX]...\n"
    "Plays the Ventrosil network multiplexer on loopback TCP ports until SIGINT or SIGTERM.\n"
    "  --address A     loopback address to listen on (default 127.0.0.1)\n"
    "  --port N        control port, 1..65535 (default 4000)\n"
    "  --debug-port N  debug port, 1..65535, or 0 for none (default 4002)\n"
    "  --seconds N     stop by itself after N seconds, 1..86400\n"
    "  --answer HEX    a slave program that sends these result bytes and ends; one per signal start\n"
    "  --help          this text\n";

}  // namespace

int main(int argc, char** argv) {
    VciSimOptions options;
    long long seconds = 0;
    std::vector<sim::Bytes> programs;
    for (int i = 1; i < argc; ++i) {
        const char* key = argv[i];
        if (std::strcmp(key, "--help") == 0 || std::strcmp(key, "-h") == 0) {
            std::printf("%s", kUsage);
            return 0;
        }
        const bool known = std::strcmp(key, "--address") == 0 || std::strcmp(key, "--port") == 0 ||
                           std::strcmp(key, "--debug-port") == 0 || std::strcmp(key, "--seconds") == 0 ||
                           std::strcmp(key, "--answer") == 0;
        if (!known) cli_usage_error(kProgram, "unknown argument %s", key);
        if (i + 1 >= argc) cli_usage_error(kProgram, "%s needs a value", key);
        const char* value = argv[++i];
        if (std::strcmp(key, "--address") == 0) {
            if (!socket_parse_ipv4(value, &options.address) || (options.address >> 24) != 127)
                cli_usage_error(kProgram, "--address needs a loopback address (127.x.y.z), not '%s'", value);
        } else if (std::strcmp(key, "--port") == 0) {
            options.control_port = static_cast<uint16_t>(cli_number_arg(kProgram, key, value, 1, 65535));
        } else if (std::strcmp(key, "--debug-port") == 0) {
            options.debug_port = static_cast<uint16_t>(cli_number_arg(kProgram, key, value, 0, 65535));
        } else if (std::strcmp(key, "--answer") == 0) {
            sim::Bytes program;
            if (!sim::req::AnswerProgram(value, &program)) cli_usage_error(kProgram, "bad hex bytes '%s'", value);
            programs.push_back(program);
        } else {
            seconds = cli_number_arg(kProgram, key, value, 1, 86400);
        }
    }
    cli_stop_on_signals();
    options.lifetime_ms = seconds > 0 ? static_cast<uint32_t>(seconds * 1000) : UINT32_MAX;
    VciSim* sim = vci_sim_start(options);
    if (sim == nullptr) {
        std::fprintf(stderr, "qorn_vcisim: cannot listen on the ports\n");
        return 1;
    }
    vci_sim_mux(sim, [&](vcimux::Mux& m, vcimux::Faults&) {
        for (const sim::Bytes& p : programs) m.model.add_program(p);
        // A DSO frame written on demand puts its ECU's tables into the slave's flash cache, so
        // that the next signal of that ECU needs none.
        for (uint16_t n = 0; n < sim::kDsoEcus; ++n) m.dso_ecus[sim::kDsoTargetBase + n * sim::kDsoTargetStep] = n;
    });
    const uint32_t a = options.address;
    std::printf("qorn_vcisim: listening on %u.%u.%u.%u control port %u, debug port %u\n", a >> 24, (a >> 16) & 0xFF,
                (a >> 8) & 0xFF, a & 0xFF, options.control_port, options.debug_port);
    std::fflush(stdout);
    const uint64_t end = clock_ms64() + options.lifetime_ms;
    while (g_cli_stop == 0 && clock_ms64() < end) clock_sleep_ms(50);
    vci_sim_stop(sim);
    return 0;
}
