// libFuzzer target: slave strings against the stand-in driver libraries beside the target.
// The input is one slave string, or two separated by a newline: the second is the string of
// the determination that follows a boot result of 99 (with the descriptor of the first).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/output_hooks.h"
#include "core/slave_system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string all(reinterpret_cast<const char*>(data), size);
    size_t cut = all.find('\n');
    std::string first = all.substr(0, cut);
    std::string second = cut == std::string::npos ? first : all.substr(cut + 1);

    for (const std::string* s : {&first, &second}) {
        const char* p = s->c_str();
        int saved = g_si_output.debug_level;
        if (SIParseDebugOption(&p) == 1 && (p < s->c_str() || p > s->c_str() + s->size())) __builtin_trap();
        g_si_output.debug_level = saved;
    }

    slave_io* d = nullptr;
    int rc = DetermineSlaveSystem(first.c_str(), &d);
    if ((rc == 0) != (d != nullptr)) __builtin_trap();
    if (d != nullptr) {
        // What a boot of 99 leads to: only a BrekT descriptor may be determined again.
        bool brekt = SIMadeByBrekT(d);
        slave_io* again = d;
        int rc2 = DetermineSlaveSystem(second.c_str(), &again);
        if (!brekt && rc2 == 0) __builtin_trap();
        if (again != d && again != nullptr) SIFreeSlaveDescriptor(again);
        SIFreeSlaveDescriptor(d);
    }
    SISetCdbNames(first.c_str());
    return 0;
}
