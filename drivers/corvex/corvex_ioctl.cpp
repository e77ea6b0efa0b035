// The Corvex column of the slave ioctl codes: line and status bytes of the card window, card
// commands with their parameter area, and the controller readings.
#include <cstdarg>
#include <cstring>
#include <new>

#include "drivers/corvex/corvex_proto.h"
#include "drivers/corvex/corvex_state.h"
#include "platform/clock.h"
#include "shared/slave_error_text.h"

using namespace corvex_proto;

namespace {

// Serves the slave ioctl codes for one open card. SlaveCorvexIoctl takes two pointer-sized
// arguments, answers the error text and cable checks without a card, passes network cards on to
// CorvexNetworkIoctl and gives the rest to card_ioctl. There a code reads or writes a window byte,
// runs a card command, or takes a voltage from the power controller through ReadAnalogValue.
// Commands share one parameter area for input and result, so a result has to be fetched before the
// next command is prepared. Card, cable type and controller status are shared through g_corvex.
constexpr int kNoCard = -31;
constexpr int kNotAcknowledged = -191;
constexpr int kWrongCable = -5005;
constexpr int kLineChannel = 1;
constexpr uint32_t kLowLineMv = 2000;
constexpr int kStableReads = 10, kStableCount = 5;
constexpr size_t kParams = offsetof(FirmwareWindow, params);

struct Args {
    intptr_t a0, a1;
};

void put_params(CorvexCard* card, const void* data, size_t n) { DprWriteBlock(data, card, n, kParams); }
void get_params(CorvexCard* card, void* data, size_t n) { DprReadBlock(data, card, n, kParams); }

// Parameters, then the command; its result bytes are read once it cleared.
int command(CorvexCard* card, uint8_t cmd, const void* in = nullptr, size_t in_n = 0, void* out = nullptr,
            size_t out_n = 0) {
    if (in_n != 0) put_params(card, in, in_n);
    // A command that is not acknowledged returns before the read, so the caller's output keeps the
    // value it was given beforehand.
    if (!DprCommand(card, cmd)) return kNotAcknowledged;
    if (out_n != 0) get_params(card, out, out_n);
    return 0;
}

// Sends the low 16 bits of the argument and drops the rest: 0x12345 goes out as 0x2345.
int value16(CorvexCard* card, uint8_t cmd, intptr_t a0) {
    uint16_t v = static_cast<uint16_t>(a0);
    return command(card, cmd, &v, sizeof v);
}

// Returns the byte once five reads in a row agree, within at most eleven reads. Reads of 3, 3, 7,
// 7, 7, 7, 7 restart the count at the first 7 and return 7 after the seventh read. If the byte
// never settles, the last value read is returned, with no sign that it was unstable.
int stable_status11(CorvexCard* card) {
    constexpr size_t at = offsetof(FirmwareWindow, status11);
    uint8_t current = DprByte(card, at);
    int count = 1;
    for (int i = 0; i < kStableReads && count < kStableCount; ++i) {
        uint8_t b = DprByte(card, at);
        if (b == current) {
            ++count;
        } else {
            current = b;
            count = 1;
        }
    }
    return current;
}

// The line voltage is the power controller's reading of the diagnosis line, as the mux
// switching reads it. The card's command table has no request that switches a measurement on
// or off, and its transport channel 0 is never set up: the card is sent nothing for it.
int line_voltage(uint32_t* value) { return ReadAnalogValue(value, kLineChannel); }

// The top bit of the first record byte asks for a line check. The command then goes out twice:
// with the bit set before the voltage is read, and with it cleared afterwards. A low line is no
// error: the call returns 0 and reports 2 through status_out.
int set_mux(CorvexCard* card, const uint8_t* rec, int* status_out) {
    if (rec == nullptr) return kNoCard;
    CorvexTraceOut("SLAVE_SET_MUX type=%02x pin+1=%02x tok=%02x\n", rec[0], rec[1], rec[2]);
    // A copy, so clearing the top bit later leaves the caller's record as it was.
    uint8_t p[4] = {rec[0], rec[1], rec[2], 0};
    int status = 0;
    if ((p[0] & 0x80) != 0) {
        if (command(card, kCmdMux, p, sizeof p) != 0) return kNotAcknowledged;
        clock_sleep_ms(20);
        for (int i = 0; i < 5; ++i) {
            uint32_t v = 0;
            int rc = ReadAnalogValue(&v, kLineChannel);
            if (rc != 0) return rc + SLAVE_ERROR_BASE;
            // The limit itself counts as low: 2000 gives 2 and 2001 gives 0. One high reading ends
            // the loop, so 2 is reported only when all five readings were low.
            status = v <= kLowLineMv ? 2 : 0;
            CorvexTraceOut(".. VKLine %d\n", static_cast<int>(v));
            if (status == 0) break;
        }
        p[0] &= 0x7F;
    }
    if (command(card, kCmdMux, p, sizeof p) != 0) return kNotAcknowledged;
    if (status_out != nullptr) *status_out = status;
    return 0;
}

// Compares the request with the type CorvexCableType stored last; nothing is measured here.
// Requests 1 to 4 pick a row, any other value accepts every cable. With type 3 connected, request
// 2 (C_14) returns 0 and request 3 (C_4) returns kWrongCable. Type 7, which CableTypeOfLevels
// gives for unlisted levels, is in no row and fails all four.
int cable_check(intptr_t requested) {
    struct Row {
        const char* name;
        std::initializer_list<int> accepted;
    };
    static const Row rows[] = {{"C_38", {0, 3, 4}}, {"C_14", {2, 3, 4}}, {"C_4", {4}}, {"C_OBD2", {1, 3, 4, 16, 81, 82}}};
    int connected = g_corvex.cable_type;
    if (requested < 1 || requested > 4) {
        CorvexTraceOut("Check cable type, requested=C_ANY, connected=%d\n", connected);
        return 0;
    }
    const Row& row = rows[requested - 1];
    CorvexTraceOut("Check cable type, requested=%s, connected=%d\n", row.name, connected);
    for (int t : row.accepted)
        if (t == connected) return 0;
    return kWrongCable;
}

// Moves the block through the parameter area in pieces of four bytes, the last one shorter if need
// be: a size of 10 would go as 4, 4 and 2. No offset goes with a piece, so the pieces must keep
// their order. After an error in a read, the pieces already fetched stay in the caller's buffer.
int block(CorvexCard* card, uint8_t* data, bool write) {
    if (data == nullptr) return kNoCard;
    DprCommand(card, kCmdBlockStart);
    for (int at = 0; at < kBlockBytes; at += 4) {
        size_t n = kBlockBytes - at < 4 ? static_cast<size_t>(kBlockBytes - at) : 4u;
        int rc = write ? command(card, kCmdBlockWrite, data + at, n) : command(card, kCmdBlockRead, nullptr, 0, data + at, n);
        if (rc != 0) return rc;
    }
    return 0;
}

int card_ioctl(CorvexCard* card, int code, Args a) {
    switch (code) {
        case SI_IOCTL_1:
            // Line indices come from the caller: only 0 to 9 reach the window.
            if (a.a0 >= 0 && a.a0 < kLineBytes)
                DprSetByte(card, offsetof(FirmwareWindow, line) + static_cast<size_t>(a.a0), static_cast<uint8_t>(a.a1));
            return 0;
        case SI_IOCTL_2:
            if (a.a0 >= 0 && a.a0 < kLineBytes) return DprByte(card, offsetof(FirmwareWindow, line) + static_cast<size_t>(a.a0));
            return 0;
        case SI_IOCTL_3: case SI_IOCTL_4: case SI_IOCTL_16: return 0;
        case SLAVE_FLUSH:
            if (a.a0 > 0) CorvexRingSkip(card, static_cast<size_t>(a.a0));
            return 0;
        case SI_IOCTL_7: return DprByte(card, offsetof(FirmwareWindow, status7));
        case SI_IOCTL_10: DprSetByte(card, offsetof(FirmwareWindow, flag10), a.a0 == 0 ? 90 : 0); return 0;
        case SI_IOCTL_11: return stable_status11(card);
        case SI_IOCTL_12: {
            int v = stable_status11(card);
            if (v != 0) {
                for (int i = 0; i < 10; ++i) {
                    if (DprByte(card, offsetof(FirmwareWindow, status11)) == 0) break;
                    DprSetByte(card, offsetof(FirmwareWindow, status11), 0);
                }
            }
            return v;
        }
        case SI_IOCTL_17: {
            uint8_t b = 0;
            int rc = command(card, kCmdRead17, nullptr, 0, &b, 1);
            return rc != 0 ? rc : b;
        }
        case SI_IOCTL_18: return DprByte(card, offsetof(FirmwareWindow, status18));
        case SI_IOCTL_19:
            if (a.a0 == 0 || a.a1 <= 0) return 0;
            return ThirdRingRead(card, reinterpret_cast<void*>(a.a0), static_cast<size_t>(a.a1)) ? 1 : 0;
        case SI_IOCTL_20: case SI_IOCTL_41: {
            uint32_t v = 0;
            int rc = command(card, code == SI_IOCTL_20 ? kCmdRead20 : kCmdRead41, nullptr, 0, &v, sizeof v);
            if (rc == 0 && a.a0 != 0) std::memcpy(reinterpret_cast<void*>(a.a0), &v, sizeof v);
            return rc;
        }
        case SI_IOCTL_21: {
            uint32_t v = 0;
            int rc = line_voltage(&v);
            if (rc < 0) {
                CorvexClose();
                return rc + SLAVE_ERROR_BASE;
            }
            if (a.a0 != 0) std::memcpy(reinterpret_cast<void*>(a.a0), &v, sizeof v);
            return 0;
        }
        case SI_IOCTL_22: {
            uint32_t v = 0;
            if (a.a0 != 0) std::memcpy(reinterpret_cast<void*>(a.a0), &v, sizeof v);
            int rc = command(card, kCmdRead22, nullptr, 0, &v, 2);
            if (rc == 0 && a.a0 != 0) std::memcpy(reinterpret_cast<void*>(a.a0), &v, sizeof v);
            return rc;
        }
        case SLAVE_SET_MUX:
            return set_mux(card, reinterpret_cast<const uint8_t*>(a.a0), reinterpret_cast<int*>(a.a1));
        case SI_IOCTL_28: return value16(card, kCmd28, a.a0);
        case SI_IOCTL_29: {
            uint8_t p[3] = {static_cast<uint8_t>(a.a0), static_cast<uint8_t>(a.a0 >> 8), static_cast<uint8_t>(a.a1)};
            return command(card, kCmd29, p, sizeof p);
        }
        case SI_IOCTL_32: return block(card, reinterpret_cast<uint8_t*>(a.a0), false);
        case SI_IOCTL_33: return block(card, reinterpret_cast<uint8_t*>(a.a0), true);
        case SI_IOCTL_34: {
            if (a.a0 == 0) return kNoCard;
            auto* out = reinterpret_cast<uint8_t*>(a.a0);
            int sec = WaitPicDll(&g_corvex.security_status);
            // Without a device record there is no serial number to hand out.
            if (sec != 0) {
                std::memset(out, 0, 3);
                return sec;
            }
            std::memcpy(out, g_corvex.pic_record + 18, 3);
            return 0;
        }
        case SI_IOCTL_35: {
            uint32_t v = static_cast<uint32_t>(a.a0);
            return command(card, kCmd35, &v, sizeof v);
        }
        case SLAVE_SET_MASTER_MUX_PIN: {
            uint32_t v = 0;
            // A failed reading counts as a high line.
            uint8_t status = ReadAnalogValue(&v, kLineChannel) == 0 && v <= kLowLineMv ? 2 : 0;
            return command(card, kCmdMasterPin, &status, 1);
        }
        case SIOCLOSEB: case SI_IOCTL_44: CorvexClose(); return 0;
        case SI_IOCTL_39: return value16(card, kCmd39, a.a0);
        case SI_IOCTL_40: return value16(card, kCmd40, a.a0);
        default: return SLAVE_ERR_UNSUPPORTED;
    }
}

}  // namespace

// Both arguments are fetched before the code is looked at, so callers must pass two pointer-sized
// values even for codes that use none.
extern "C" __attribute__((visibility("default"))) int SlaveCorvexIoctl(int, int code, ...) {
    va_list ap;
    va_start(ap, code);
    Args a{va_arg(ap, intptr_t), va_arg(ap, intptr_t)};
    va_end(ap);
    if (code == SI_IOCTL_43) {
        // The error number is cut to 16 bits before the lookup; the address of the text is stored
        // where a1 points.
        if (a.a1 != 0) *reinterpret_cast<const char**>(a.a1) = SlaveErrorText(static_cast<int16_t>(a.a0));
        return 0;
    }
    if (code == SI_IOCTL_30) return cable_check(a.a0);
    CorvexCard* card = g_corvex.card;
    if (card == nullptr) return kNoCard;
    if (card->kind == kKindNetwork) {
        // The close closes the connection and stops its threads before the host frees the
        // driver; the rest reach the multiplexer as they do through the Ventrosil driver.
        if (code == SIOCLOSEB || code == SI_IOCTL_44) {
            CorvexClose();
            return 0;
        }
        // This driver loads no DSO frames.
        if (code == SLAVE_DSO_LOAD) return SLAVE_ERR_UNSUPPORTED;
        // The caller's buffer holds three bytes; no security controller gives a serial number.
        if (code == SI_IOCTL_34) {
            if (a.a0 == 0) return kNoCard;
            std::memset(reinterpret_cast<void*>(a.a0), 0, 3);
            return kCorvexErrNoPicRecord;
        }
        // The host calls through a C interface, so a failed allocation is turned into an error
        // code and does not leave as an exception.
        try {
            return CorvexNetworkIoctl(code, a.a0, a.a1);
        } catch (const std::bad_alloc&) {
            return -2 + SLAVE_ERROR_BASE;
        }
    }
    return card_ioctl(card, code, a);
}
