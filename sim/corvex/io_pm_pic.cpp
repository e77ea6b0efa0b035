// Stand-in of the power controller library. Script in $QORN_PMPIC_SCRIPT:
//   fail=N   the first N readings after the load answer false
//   C=MV     the voltage of channel C in millivolts (unset channels answer false)
#include <cstdint>
#include <string>

#include "sim/corvex/pic_script.h"

namespace {
int g_calls = 0;
}

extern "C" __attribute__((visibility("default"))) int GetAnalogValue(int channel, uint32_t* value) {
    auto script = picsim::read_script("QORN_PMPIC_SCRIPT");
    if (g_calls++ < picsim::number(script, "fail", 0)) return 0;
    long v = picsim::number(script, std::to_string(channel), -1);
    if (v < 0 || value == nullptr) return 0;
    *value = static_cast<uint32_t>(v);
    return 1;
}
