// libFuzzer target: qornvci.ini texts, and the %NAME% expansion of its paths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/ventrosil/vci_config.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("QORN_FUZZ_SHORT", "x", 1);
    setenv("QORN_FUZZ_LONG", std::string(300, 'L').c_str(), 1);
    setenv("QORN_FUZZ_EMPTY", "", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VciIniSettings s{};
    VciIniParseText(reinterpret_cast<const char*>(data), size, &s);
    for (const char* path : {s.log_path, s.toolkit_api_dll_dir, s.network_log_dir})
        if (std::memchr(path, 0, kIniPathMax + 1) == nullptr) __builtin_trap();

    // The expansion in place, with the text at every capacity up to a little beyond it.
    size_t n = size < 400 ? size : 400;
    for (size_t cap : {n + 1, n + 8, size_t{kIniPathMax + 1}}) {
        if (cap <= n) continue;
        std::vector<char> text(cap, '\0');
        std::memcpy(text.data(), data, n);
        text[n] = '\0';
        ExpandEnvironment(text.data(), cap);
        if (std::memchr(text.data(), 0, cap) == nullptr) __builtin_trap();
    }
    return 0;
}
