// The numbered control operations of the Ventrosil slave: most are subcommands of the slave
// ioctl command; a failing one closes the connection.
#include <cstdint>
#include <cstring>

#include "drivers/ventrosil/vci_ioctl.h"

#include "drivers/ventrosil/vci_control.h"
#include "drivers/ventrosil/vci_device.h"
#include "drivers/ventrosil/vci_exports.h"
#include "drivers/ventrosil/vci_threads.h"
#include "drivers/ventrosil/vci_trace.h"
#include "platform/clock.h"
#include "platform/wait.h"

namespace {

constexpr int kUnknownCode = -2009;
constexpr int kCableRefused = -5005;
constexpr uint8_t kSifsIoctl = 7;
constexpr uint8_t kSifsLineSet = 9;
constexpr uint8_t kSifsLineGet = 10;
constexpr int kLineBytes = 10;
constexpr uint32_t kFlushTimeoutMs = 5000;
// The block length travels as one byte, so it must stay below 256.
constexpr int kBlockMax = 240;
// The buffers in sub and into are sized by it: sub takes at most 14 argument bytes and into at
// most 14 reply bytes.
constexpr int kPinBlock = 14;

struct Args {
    intptr_t a0, a1;
};

// The driver whose connection the running call serves (the calls come from the host's thread).
const VciIoctlTarget* g_target = nullptr;

// The common tail: an error closes the connection and stays as the exports' answer.
int tail(int rc) {
    // Values from 0 up pass unchanged. An error is moved down by 10000, so -708 becomes -10708,
    // and is kept in last_error, which later calls return while there is no slave record.
    if (rc >= 0) return rc;
    g_target->close();
    *g_target->last_error = rc - kVciShift;
    return rc - kVciShift;
}

// One slave command of the table: 0 when the multiplexer carried it out and answered with
// exactly the reply bytes the command has. A status (the command was not carried out) or a
// reply of another length is no answer: -14, so that nothing stale or short passes for a
// result.
int command(VciSlaveRecord* s, uint8_t code, const uint8_t* tx, int n, uint8_t* rx, int reply_length) {
    int got = 0;
    int r = SlaveCommand(s, n, code, tx, rx, reply_length, &got);
    if (r < 0) return r;
    if (r > 0 || got != reply_length) {
        VciTrace("HELP, command %x answered status %d with %d of %d bytes\n", code, r, got, reply_length);
        return kVciErrResponse;
    }
    return 0;
}

int sub(VciSlaveRecord* s, uint8_t subcommand, const void* args, int n, uint8_t* rx, int reply_length) {
    uint8_t tx[1 + kPinBlock];
    tx[0] = subcommand;
    if (n > 0) std::memcpy(tx + 1, args, static_cast<size_t>(n));
    return command(s, kSifsIoctl, tx, 1 + n, rx, reply_length);
}

// Subcommands with one reply byte: the byte when the command succeeded, else the error.
int reply_byte(VciSlaveRecord* s, uint8_t subcommand) {
    uint8_t b = 0;
    int r = sub(s, subcommand, nullptr, 0, &b, 1);
    return r == 0 ? b : tail(r);
}

int flush(VciSlaveRecord* s, int count) {
    VciTrace("SLAVE_FLUSH %d\n", count);
    uint8_t arg[2] = {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)};
    uint32_t start = clock_ms();
    IdleWait w{};
    for (;;) {
        uint8_t b = 0;
        int r = sub(s, 0, arg, 2, &b, 1);
        if (r != 0) return tail(r);
        VciTrace("SLAVE_FLUSH loop %x\n", b);
        // The answer is tested before the clock, so at least one poll is made and a 0 that comes
        // at the deadline still counts as done.
        if (b == 0) return 0;
        if (clock_ms() - start >= kFlushTimeoutMs) {
            VciTrace("HELP, timeout awaiting flush\n");
            return tail(kVciErrTimeout);
        }
        wait_idle(&w);
    }
}

// Blocks of the third ring into the caller's buffer: 1 all read, 0 nothing more came.
int read_blocks(VciSlaveRecord* s, uint8_t* buffer, int length) {
    // Nothing to read is a success even with a null buffer. A bad argument gets the shifted code
    // without going through tail, so the connection stays open; the other argument checks in these
    // functions do the same.
    if (length <= 0) return 1;
    if (buffer == nullptr) return kVciErrParameter - kVciShift;
    for (int done = 0; done < length;) {
        // 600 bytes are read as 240, 240 and 120. A timeout ends the read with 0 and leaves the
        // connection open, while other errors go through tail.
        int n = length - done < kBlockMax ? length - done : kBlockMax;
        uint8_t arg = static_cast<uint8_t>(n);
        int r = sub(s, 13, &arg, 1, buffer + done, n);
        if (r == kVciErrTimeout) return 0;
        if (r != 0) return tail(r);
        done += n;
    }
    return 1;
}

int line_switch(VciSlaveRecord* s, int pin, int option, int* status) {
    s->exports_active.store(0);
    int rc = VciSwitchLines(s, pin, option, status);
    VciActivateExports(s);
    return rc;
}

int set_mux(VciSlaveRecord* s, const uint8_t* req, int* status_out) {
    if (req == nullptr) return kVciErrParameter - kVciShift;
    uint8_t type = req[0], pin1 = req[1], token = req[2];
    VciTrace("SLAVE_SET_MUX type=%02x pin+1=%02x tok=%02x\n", type, pin1, token);
    int mapped = VciMapPin(pin1);
    if (mapped < 0) return kVciErrParameter - kVciShift;
    int status = 0;
    // No line is switched when the low four bits of type are 2, as in 0x12, or when no pin is
    // given. The status then stays 0 and the slave still gets subcommand 6.
    if ((type & 0x0F) != 2 && pin1 != kVciPinNone) {
        if (int rc = line_switch(s, mapped, type, &status)) return tail(rc);
    }
    // Written before the subcommand, so the caller has the line status even if that command then
    // fails.
    if (status_out != nullptr) *status_out = status;
    VciTrace(".. status=%d\n", status);
    uint8_t args[4] = {type, pin1, token, static_cast<uint8_t>(VciBoot()->cable_type)};
    uint8_t b = 0;
    return tail(sub(s, 6, args, 4, &b, 1));
}

int set_master_mux_pin(VciSlaveRecord* s, int pin, int option) {
    int status = 0;
    int mapped = 0;
    // Pin 0, or a pin mapped to 0, switches nothing, but the slave is still told a status of 0.
    if (pin != 0) {
        mapped = VciMapPin(pin);
        if (mapped < 0) return kVciErrParameter - kVciShift;
        if (mapped != 0) {
            if (int rc = line_switch(s, mapped, option, &status)) return tail(rc);
        }
    }
    VciTrace("SLAVE_SET_MASTER_MUX_PIN callback, pin=%d, option=%02x, status=%d\n", mapped, option, status);
    uint8_t arg = static_cast<uint8_t>(status), b = 0;
    return tail(sub(s, 19, &arg, 1, &b, 1));
}

struct CableKind {
    const char* name;
    uint32_t accepted;  // bit per cable type below 32
    bool high;          // 81 and 82 accepted too
};

int cable_check(int requested) {
    static constexpr CableKind kinds[] = {
        {"C_ANY", 0, false},
        {"C_38", 1u << 0 | 1u << 3 | 1u << 4, false},
        {"C_14", 1u << 2 | 1u << 3 | 1u << 4, false},
        {"C_4", 1u << 4, false},
        {"C_OBD2", 1u << 1 | 1u << 3 | 1u << 4 | 1u << 16, true},
    };
    // Requests outside 1 to 4 use the first row, which accepts every cable.
    const CableKind& k = requested >= 1 && requested <= 4 ? kinds[requested] : kinds[0];
    int cable = VciBoot()->cable_type;
    VciTrace("Check cable type, requested=%s, connected=%d\n", k.name, cable);
    if (&k == &kinds[0]) return 0;
    // Types below 32 are looked up as bits, and the limit keeps the shift within the mask; 81 and
    // 82 do not fit there and need the high flag. A request of 2 with cable 4 finds bit 4 set and
    // gives 0, while a request of 3 with cable 3 gives -5005.
    bool ok = (cable < 32 && (k.accepted >> cable & 1u) != 0) || (k.high && (cable == 81 || cable == 82));
    return ok ? 0 : kCableRefused;
}

template <typename T>
int with_value(VciSlaveRecord* s, uint8_t subcommand, T value) {
    uint8_t b[sizeof(T)];
    // The type T fixes how many bytes are sent, low byte first: 0x1234 as uint16_t goes as 34 12.
    for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    return tail(sub(s, subcommand, b, sizeof b, nullptr, 0));
}

int into(VciSlaveRecord* s, uint8_t subcommand, void* out, int n) {
    if (out == nullptr) return kVciErrParameter - kVciShift;
    uint8_t buf[kPinBlock] = {};
    int r = sub(s, subcommand, nullptr, 0, buf, n);
    // The caller's memory is written only after success, so a failed read leaves it as it was.
    if (r == 0) std::memcpy(out, buf, static_cast<size_t>(n));
    return tail(r);
}

int measure(VciSlaveRecord* s, uint16_t* out, bool vbatt) {
    if (out == nullptr) return kVciErrParameter - kVciShift;
    s->exports_active.store(0);
    int rc = vbatt ? SIVCIVBatt(s, out) : SIVCIVKLine(s, 2, out);
    VciActivateExports(s);
    return tail(rc);
}

int ioctl(int code, Args a) {
    const VciIoctlTarget* g = g_target;
    if (code == 30) return cable_check(static_cast<int>(a.a0));
    if (code == 43) {
        if (a.a1 == 0) return kVciErrParameter - kVciShift;
        *reinterpret_cast<const char**>(a.a1) = vci::SlaveErrorText(static_cast<int>(a.a0));
        return 0;
    }
    VciSlaveRecord* s = g->slave;
    if (s == nullptr) return *g->last_error;
    VciActivateExports(s);
    switch (code) {
    case 1: {
        if (a.a0 < 0 || a.a0 >= kLineBytes) return 0;
        uint8_t tx[2] = {static_cast<uint8_t>(a.a0), static_cast<uint8_t>(a.a1)};
        return tail(command(s, kSifsLineSet, tx, 2, nullptr, 0));
    }
    case 2: {
        // A failed read is an error, never a line byte of 0.
        uint8_t tx = static_cast<uint8_t>(a.a0), b = 0;
        int r = command(s, kSifsLineGet, &tx, 1, &b, 1);
        return r == 0 ? b : tail(r);
    }
    case 3: case 4: case 16: case 18: return 0;
    case 6: return flush(s, static_cast<int>(a.a0));
    case 7: case 11: return reply_byte(s, code == 7 ? 1 : 3);
    case 10: {
        uint8_t arg = a.a0 != 0 ? 0 : 90;
        return tail(sub(s, 2, &arg, 1, nullptr, 0));
    }
    case 12: {
        uint8_t b = 0;
        int r = sub(s, 3, nullptr, 0, &b, 1);
        if (r == 0 && b != 0) r = sub(s, 4, nullptr, 0, &b, 1);
        return tail(r);
    }
    case 17: return reply_byte(s, 5);
    case 19: return read_blocks(s, reinterpret_cast<uint8_t*>(a.a0),
                                static_cast<int>(a.a1));
    case 20: return into(s, 14, reinterpret_cast<void*>(a.a0), 4);
    case 21: return measure(s, reinterpret_cast<uint16_t*>(a.a0), false);
    case 22: return measure(s, reinterpret_cast<uint16_t*>(a.a0), true);
    case 27: return set_mux(s, reinterpret_cast<const uint8_t*>(a.a0), reinterpret_cast<int*>(a.a1));
    case 28: return with_value<uint16_t>(s, 8, static_cast<uint16_t>(a.a0));
    case 29: {
        uint8_t b[3] = {static_cast<uint8_t>(a.a0), static_cast<uint8_t>(a.a0 >> 8), static_cast<uint8_t>(a.a1)};
        return tail(sub(s, 9, b, 3, nullptr, 0));
    }
    case 32: return into(s, 11, reinterpret_cast<void*>(a.a0), kPinBlock);
    case 33: {
        if (a.a0 == 0) return kVciErrParameter - kVciShift;
        return tail(sub(s, 10, reinterpret_cast<const void*>(a.a0), kPinBlock, nullptr, 0));
    }
    case 34: {
        if (a.a0 == 0) return kVciErrParameter - kVciShift;
        std::memcpy(reinterpret_cast<void*>(a.a0), &VciBoot()->device.serial_number, 4);
        return 0;
    }
    case 35: return with_value<uint32_t>(s, 15, static_cast<uint32_t>(a.a0));
    case 36: {
        s->exports_active.store(0);
        return tail(VciLoadDsoFrame(s, g->firmware_path, static_cast<int>(a.a0)));
    }
    case 37: return set_master_mux_pin(s, static_cast<int>(a.a0), static_cast<int>(a.a1));
    case 38: g->close(); return 0;
    case 39: return with_value<uint16_t>(s, 16, static_cast<uint16_t>(a.a0));
    case 40: return with_value<uint8_t>(s, 37, static_cast<uint8_t>(a.a0));
    case 41: return into(s, 17, reinterpret_cast<void*>(a.a0), 4);
    case 44: g->terminate(); return 0;
    default: return kUnknownCode;
    }
}

}  // namespace

int VciIoctlOn(const VciIoctlTarget* target, int code, intptr_t a0, intptr_t a1) {
    // The helpers reach close and last_error through g_target, so it has to be set before ioctl
    // runs, and two calls must not overlap.
    g_target = target;
    return ioctl(code, Args{a0, a1});
}
