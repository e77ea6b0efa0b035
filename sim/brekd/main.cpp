// brekd_sim: a BrekD multiplexer on a pseudo-terminal, with the shared slave model behind its
// frames. Prints the device path and the line side channel; runs until standard input ends.
//   brekd_sim [--sio] [--echo] [--answer HEX]...
//   --sio     the older SIO slave (ready byte 0xE5)
//   --echo    written bytes come back on read, instead of the slave model
//   --answer  a slave program that sends these result bytes and ends; one per signal start
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/brekd/brekd_sim.h"
#include "sim/brekd/model_backend.h"

namespace {

bool parse_hex(const char* s, sim::Bytes* out) {
    size_t n = std::strlen(s);
    if (n == 0 || n % 2 != 0) return false;
    for (size_t i = 0; i < n; i += 2) {
        char pair[3] = {s[i], s[i + 1], 0};
        char* end = nullptr;
        long v = std::strtol(pair, &end, 16);
        if (*end != '\0') return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    BrekdSimConfig config;
    static BrekdSimModel model;
    bool echo = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sio") == 0) {
            config.ready_byte = 0xE5;
        } else if (std::strcmp(argv[i], "--echo") == 0) {
            echo = true;
        } else if (std::strcmp(argv[i], "--answer") == 0 && i + 1 < argc) {
            sim::Bytes answer;
            if (!parse_hex(argv[++i], &answer)) {
                std::fprintf(stderr, "brekd_sim: bad hex bytes '%s'\n", argv[i]);
                return 2;
            }
            sim::Bytes program = sim::req::Result(answer);
            sim::Bytes end = sim::req::End();
            program.insert(program.end(), end.begin(), end.end());
            model.model.add_program(program);
        } else {
            std::fprintf(stderr, "usage: brekd_sim [--sio] [--echo] [--answer HEX]...\n");
            return 2;
        }
    }
    BrekdSimBackend backend = brekd_sim_model_backend(&model);
    if (!echo) config.backend = &backend;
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
    std::lock_guard<std::mutex> g(model.mu);
    std::printf("slave commands:");
    for (uint8_t c : model.model.command_codes()) std::printf(" %u", c);
    std::printf("\n");
    return 0;
}
