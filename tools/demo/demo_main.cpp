// The demo: loads QORN by file name from beside this program, as a diagnosis program does,
// and shows what it can do so far.
#include <cstdio>

#include "platform/dynlib.h"
#include "qorn.h"

namespace {

template <typename Fn>
Fn resolve(DynLib lib, const char* name) {
    return reinterpret_cast<Fn>(dynlib_symbol(lib, name));
}

}  // namespace

int main() {
    DynLib qorn = dynlib_load_beside("QORN.DLL", reinterpret_cast<const void*>(&main));
    if (qorn == nullptr) {
        std::fprintf(stderr, "qorn_demo: cannot load QORN: %s\n", dynlib_last_error());
        return 1;
    }
    auto soft_text = resolve<const char* (*)(const SlaveSoftError*)>(qorn, "SISlaveSoftErrorText");
    auto set_level = resolve<int (*)(int)>(qorn, "SISetDebugLevel");
    auto get_level = resolve<int (*)()>(qorn, "SIGetDebugLevel");
    if (soft_text == nullptr || set_level == nullptr || get_level == nullptr) {
        std::fprintf(stderr, "qorn_demo: QORN lacks an export\n");
        dynlib_release(qorn);
        return 1;
    }
    std::printf("QORN loaded (its load line went to the trace viewer).\n");
    const SlaveSoftError samples[] = {{5, 300, 255}, {4, 17, 0}, {16, 0, 0}, {99, 0, 0}};
    for (const SlaveSoftError& e : samples)
        std::printf("slave soft error %u (%u, %u): %s\n", e.code, e.a, e.b, soft_text(&e));
    set_level(3);
    std::printf("debug level set to %d\n", get_level());
    dynlib_release(qorn);
    std::printf("QORN unloaded (its unload line went to the trace viewer).\n");
    return 0;
}
