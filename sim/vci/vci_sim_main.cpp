// qorn_vcisim: the simulated network multiplexer as a program.
//   qorn_vcisim [--address 127.0.0.1] [--port 4000] [--debug-port 4002] [--seconds 60]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/socket.h"
#include "sim/vci/vci_sim.h"

int main(int argc, char** argv) {
    VciSimOptions options;
    uint32_t seconds = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        const char* key = argv[i];
        const char* value = argv[i + 1];
        if (std::strcmp(key, "--address") == 0) {
            if (!socket_parse_ipv4(value, &options.address) || (options.address >> 24) != 127) {
                std::fprintf(stderr, "qorn_vcisim: a loopback address (127.x.y.z) is expected\n");
                return 2;
            }
        } else if (std::strcmp(key, "--port") == 0) {
            options.control_port = static_cast<uint16_t>(std::strtoul(value, nullptr, 10));
        } else if (std::strcmp(key, "--debug-port") == 0) {
            options.debug_port = static_cast<uint16_t>(std::strtoul(value, nullptr, 10));
        } else if (std::strcmp(key, "--seconds") == 0) {
            seconds = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        } else {
            std::fprintf(stderr, "qorn_vcisim: unknown option %s\n", key);
            return 2;
        }
    }
    if (seconds == 0 || seconds > 3600) seconds = 60;
    options.lifetime_ms = seconds * 1000;
    VciSim* sim = vci_sim_start(options);
    if (sim == nullptr) {
        std::fprintf(stderr, "qorn_vcisim: cannot listen on the ports\n");
        return 1;
    }
    std::printf("qorn_vcisim: listening for %u s\n", seconds);
    std::fflush(stdout);
    clock_sleep_ms(seconds * 1000);
    vci_sim_stop(sim);
    return 0;
}
