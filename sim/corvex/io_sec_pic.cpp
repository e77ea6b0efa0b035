// Stand-in of the security controller library. Script in $QORN_SECPIC_SCRIPT:
//   fail=N     the first N reads after the load answer error 7
//   delay=MS   each read takes this long (real time)
//   user=TEXT, auth=N, class=N, serial=HEX, level=N, part=C, hwid=HEX, date=YYMMDD (BCD digits)
#include <cstdint>
#include <chrono>
#include <cstring>
#include <thread>

#include "sim/corvex/pic_script.h"

namespace {
int g_calls = 0;  // reads since this load
}

extern "C" __attribute__((visibility("default"))) int read_I2Cinfo(void* record) {
    auto script = picsim::read_script("QORN_SECPIC_SCRIPT");
    if (long ms = picsim::number(script, "delay", 0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (g_calls++ < picsim::number(script, "fail", 0)) return 7;
    auto* r = static_cast<uint8_t*>(record);
    std::memset(r, 0, 31);
    std::string user = script.count("user") != 0 ? script["user"] : "Workshop";
    std::memcpy(r, user.data(), user.size() < 15 ? user.size() : 15);
    r[16] = static_cast<uint8_t>(picsim::number(script, "auth", 1));
    r[17] = static_cast<uint8_t>(picsim::number(script, "class", 2));
    uint32_t serial = static_cast<uint32_t>(picsim::number(script, "serial", 0x123456, 16));
    std::memcpy(r + 18, &serial, 4);
    r[22] = static_cast<uint8_t>(picsim::number(script, "level", 3));
    r[23] = script.count("part") != 0 && !script["part"].empty() ? script["part"][0] : 'B';
    uint32_t hwid = static_cast<uint32_t>(picsim::number(script, "hwid", 0xABCDEF, 16));
    std::memcpy(r + 24, &hwid, 4);
    uint32_t date = static_cast<uint32_t>(picsim::number(script, "date", 0x110324, 16));
    r[28] = static_cast<uint8_t>(date >> 16);
    r[29] = static_cast<uint8_t>(date >> 8);
    r[30] = static_cast<uint8_t>(date);
    return 0;
}
