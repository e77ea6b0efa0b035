// brekd_sim: a BrekD multiplexer on a pseudo-terminal. Prints the device path and the line
// side channel; runs until standard input ends.
//   brekd_sim [--sio]   (--sio: the older SIO slave, ready byte 0xE5)
#include <cstdio>
#include <cstring>

#include "sim/brekd/brekd_sim.h"

int main(int argc, char** argv) {
    BrekdSimConfig config;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--sio") == 0) config.ready_byte = 0xE5;
    BrekdSim* sim = brekd_sim_start(config);
    if (sim == nullptr) {
        std::fprintf(stderr, "brekd_sim: cannot open a pseudo-terminal\n");
        return 1;
    }
    std::printf("device %s\nlines %s\n", brekd_sim_device(sim), brekd_sim_lines_path(sim));
    std::printf("export QORN_COM1=%s QORN_COM1_LINES=%s\n", brekd_sim_device(sim), brekd_sim_lines_path(sim));
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    brekd_sim_stop(sim);
    return 0;
}
