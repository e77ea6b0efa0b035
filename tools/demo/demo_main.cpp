// The demo: loads QORN by file name from beside this program, as a diagnosis program does,
// initialises it with a CDB file and a slaveless slave, and shows what the CDB holds.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/dynlib.h"
#include "qorn/qorn.h"
#include "tools/cli/cli_args.h"

namespace {

// The caller states the full function pointer type and nothing checks it against the export, so a
// changed signature in the library must be changed by hand at the matching call in main.
template <typename Fn>
Fn resolve(DynLib lib, const char* name) {
    return reinterpret_cast<Fn>(dynlib_symbol(lib, name));
}

void print_error(int code, const char* text) { std::printf("  error hook: %d %s\n", code, text); }

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("usage: qorn_demo CDB-FILE SLAVE-STRING\nShows what the CDB holds: cards, ECUs, signals.\n");
            return 0;
        }
        if (argv[i][0] == '-' && argv[i][1] != '\0') cli_usage_error("qorn_demo", "unknown option %s", argv[i]);
    }
    if (argc != 3) cli_usage_error("qorn_demo", "needs a CDB file and a slave string");
    // Beside this program in the build folder; bin/../lib/qorn in the installed layout.
    DynLib qorn = dynlib_load_beside("QORN.DLL", reinterpret_cast<const void*>(&main));
    char dir[4096];
    // The second place is tried only when the first load failed and the program's folder is known.
    // From /opt/q/bin the path becomes /opt/q/bin/../lib/qorn/QORN.so.
    if (qorn == nullptr && dynlib_module_dir(reinterpret_cast<const void*>(&main), dir, sizeof dir))
        qorn = dynlib_load_path((std::string(dir) + "/../lib/qorn/QORN.so").c_str());
    if (qorn == nullptr) {
        std::fprintf(stderr, "qorn_demo: cannot load QORN: %s\n", dynlib_last_error());
        return 1;
    }
    auto initialise = resolve<int (*)(uint32_t*, int, const char*, const char*)>(qorn, "SIInitialise");
    auto set_error = resolve<SIErrorOutputFn (*)(SIErrorOutputFn)>(qorn, "SISetErrorOutputFn");
    auto cards = resolve<uint16_t (*)()>(qorn, "CdbCards");
    auto ecu_first = resolve<void (*)()>(qorn, "CdbSgFindInitialise");
    auto ecu_next = resolve<const char* (*)()>(qorn, "CdbSgFind");
    auto sig_first = resolve<void (*)(const char*)>(qorn, "CdbSignalFindInitialise");
    auto sig_next = resolve<const char* (*)()>(qorn, "CdbSignalFind");
    auto token = resolve<int16_t (*)(const char*, const char*, uint16_t*, uint16_t*)>(qorn, "CdbSignalToken");
    auto soft_text = resolve<const char* (*)(const SlaveSoftError*)>(qorn, "SISlaveSoftErrorText");
    // Every pointer is tested before the first call, since calling a null one would crash midway
    // through the output.
    if (!initialise || !set_error || !cards || !ecu_first || !ecu_next || !sig_first || !sig_next || !token ||
        !soft_text) {
        std::fprintf(stderr, "qorn_demo: QORN lacks an export\n");
        dynlib_release(qorn);
        return 1;
    }
    // The hook goes in before initialise so that errors reported during that call can be printed.
    // It stays in place for the wrong file name at the end.
    set_error(print_error);
    uint32_t index = 0;
    int rc = initialise(&index, 1, argv[1], argv[2]);
    std::printf("SIInitialise(%s, \"%s\") = %d, slave index %u\n", argv[1], argv[2], rc, index);
    if (rc == 0) {
        std::printf("CDB cards: %u\n", cards());
        // Two nested walks, each started by its first call and ended by a null name. The signal
        // walk is started afresh for each ECU and runs to its end before ecu_next is called again,
        // so the ecu name must stay valid throughout the inner loop.
        ecu_first();
        while (const char* ecu = ecu_next()) {
            std::printf("ECU %s:", ecu);
            sig_first(ecu);
            while (const char* sig = sig_next()) {
                // Zeroed for each signal, so numbers from the signal before cannot show up if
                // token writes nothing.
                uint16_t e = 0, s = 0;
                token(ecu, sig, &e, &s);
                std::printf(" %s (%u/%u)", sig, e, s);
            }
            std::printf("\n");
        }
    }
    // Runs whatever initialise returned, so the sample texts are printed even when the CDB did not
    // load.
    const SlaveSoftError samples[] = {{5, 300, 255}, {16, 0, 0}};
    for (const SlaveSoftError& e : samples)
        std::printf("slave soft error %u (%u, %u): %s\n", e.code, e.a, e.b, soft_text(&e));
    std::printf("A wrong file name:\n");
    // This result is only printed and does not change the exit status.
    rc = initialise(&index, 1, "no-such.cdb", argv[2]);
    std::printf("SIInitialise(no-such.cdb) = %d\n", rc);
    // Must follow the last call through the resolved pointers, which point into the library.
    dynlib_release(qorn);
    return 0;
}
