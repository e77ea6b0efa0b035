// The security and power controllers, reached through their own libraries. A thread loads
// both once after each card open; the host's thread waits for the two status words.
#include <cstdio>
#include <cstring>

#include "drivers/corvex/corvex_state.h"
#include "platform/clock.h"
#include "shared/slave_error_text.h"

namespace {

// Loads the security and power controller libraries in a thread and derives the cable type from
// two analog voltages. Each library has a status word that stays at kPicPending until its load has
// ended; WaitPicDll is how other threads wait for it. The security library is released once its
// record is copied to g_corvex, while the power library stays loaded because ReadAnalogValue calls
// into it. CorvexFreePowerPic does not stop the loading thread, which writes the same fields, so
// the thread must have ended before it is called.
constexpr uint32_t kReadLimitMs = 1000;
constexpr uint32_t kRetryMs = 10;
constexpr uint32_t kWaitDllMs = 5000;
constexpr uint32_t kJoinMs = 30000;
constexpr int kChannelCableA = 8, kChannelCableB = 9;

// Only its address matters: it tells dynlib_load_beside which module the libraries lie beside.
void anchor() {}

// A controller library beside the driver first, else the system's own library folder; never
// the current folder or a search path.
DynLib load_controller(const char* name) {
    DynLib lib = dynlib_load_beside(name, reinterpret_cast<const void*>(&anchor));
    return lib != nullptr ? lib : dynlib_load_system(name);
}

// Low byte first: 01 02 03 04 gives 0x04030201. The cast keeps a top byte of 0x80 or more from
// being shifted into the sign bit of an int.
uint32_t get_u32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

using PrintFn = int (*)(const char*, ...);

void print_record(PrintFn out, const uint8_t* r) {
    // One byte longer than the field and zeroed, so a name that fills all 16 bytes still ends in a
    // null.
    char name[17] = {};
    std::memcpy(name, r, 16);
    out("UserName            : %s\n", name);
    out("UserAuthentification: %i\n", r[16]);
    out("UserClassification  : %i\n", r[17]);
    out("SerialNumber        : %.6x\n", get_u32(r + 18));
    out("AuthorizationLevel  : %i\n", r[22]);
    out("BrekName            : %c\n", r[23]);
    out("HardwareID          : %.6x\n", get_u32(r + 24));
    // The date bytes are printed as hex digits, year last: 05 11 23 at offsets 28 to 30 shows as
    // 23.11.2005.
    out("HardwareDate        : %02x.%02x.20%02x\n", r[30], r[29], r[28]);
}

// Sleeps in steps; false when the thread was asked to stop meanwhile.
bool pause(PlatformThread* self, uint32_t ms) {
    clock_sleep_ms(ms);
    return self == nullptr || !thread_stop_requested(self);
}

int LoadSecurityPic(PlatformThread* self) {
    DynLib lib = load_controller("ioSecPic.DLL");
    if (lib == nullptr) {
        CorvexTraceOut("Cannot load DLL ioSecPic.DLL\n");
        return kCorvexErrNoPicRecord;
    }
    auto fn = reinterpret_cast<ReadI2CInfoFn>(dynlib_symbol(lib, "read_I2Cinfo"));
    if (fn == nullptr) {
        CorvexTraceOut("Cannot load function read_I2Cinfo() from DLL ioSecPic.DLL\n");
        dynlib_release(lib);
        return kCorvexErrNoPicRecord;
    }
    uint8_t record[kPicRecordSize] = {};
    uint32_t start = clock_ms();
    int rc = fn(record);
    while (rc != 0) {
        CorvexTraceOut("ioSecPic.DLL read_I2Cinfo() returns error %d\n", rc);
        if (clock_ms() - start >= kReadLimitMs || !pause(self, kRetryMs)) {
            CorvexTraceOut(".. timeout on read_I2Cinfo(), error=%d\n", rc);
            dynlib_release(lib);
            return kCorvexErrNoPicRecord;
        }
        rc = fn(record);
    }
    std::memcpy(g_corvex.pic_record, record, sizeof record);
    print_record(std::printf, record);
    std::fflush(stdout);
    dynlib_release(lib);
    return 0;
}

int LoadPowerPic() {
    DynLib lib = load_controller("ioPmPic.DLL");
    if (lib == nullptr) {
        CorvexTraceOut("Cannot load DLL ioPmPic.DLL\n");
        return -791;
    }
    auto fn = reinterpret_cast<GetAnalogValueFn>(dynlib_symbol(lib, "GetAnalogValue"));
    if (fn == nullptr) {
        CorvexTraceOut("Cannot load function GetAnalogValue() from DLL ioPmPic.DLL\n");
        dynlib_release(lib);
        return -791;
    }
    g_corvex.power_lib = lib;
    g_corvex.get_analog.store(fn, std::memory_order_release);
    return 0;
}

void CorvexDllThread(PlatformThread* self, void*) {
    CorvexTraceOut("Corvex DLL thread, load security PIC DLL\n");
    // The security status is stored before the power library is touched, so a caller waiting for
    // the record does not wait for both. A status other than pending is left alone.
    if (g_corvex.security_status.load() == kPicPending)
        g_corvex.security_status.store(static_cast<int16_t>(LoadSecurityPic(self)));
    CorvexTraceOut(".. security PIC DLL status=%d\n", g_corvex.security_status.load());
    CorvexTraceOut("Corvex DLL thread, load power PIC DLL\n");
    // After a stop request the power library is not loaded and its status stays pending.
    if (g_corvex.power_status.load() == kPicPending && !thread_stop_requested(self))
        g_corvex.power_status.store(static_cast<int16_t>(LoadPowerPic()));
    CorvexTraceOut(".. power PIC DLL status=%d\n", g_corvex.power_status.load());
    CorvexTraceOut("Corvex DLL thread done\n");
}

}  // namespace

bool CorvexStartDllThread() {
    // An earlier thread is ended first, so two of them never fill the same fields.
    CorvexStopDllThread();
    g_corvex.pic_thread = thread_start(CorvexDllThread, nullptr);
    return g_corvex.pic_thread != nullptr;
}

void CorvexStopDllThread() {
    if (g_corvex.pic_thread == nullptr) return;
    thread_request_stop(g_corvex.pic_thread);
    thread_join(g_corvex.pic_thread, kJoinMs);
    g_corvex.pic_thread = nullptr;
}

void CorvexFreePowerPic() {
    // The status goes back to pending with the function: the next open loads the library
    // again instead of calling into the released one.
    g_corvex.get_analog.store(nullptr, std::memory_order_release);
    if (g_corvex.power_lib != nullptr) {
        CorvexTraceOut("Free PowerPICDLL\n");
        dynlib_release(g_corvex.power_lib);
        g_corvex.power_lib = nullptr;
    }
    g_corvex.power_status.store(kPicPending);
    // A status of 0 is kept, since the record is a copy that needs no library, and the next thread
    // then skips the read. A failure goes back to pending so that it is tried again.
    if (g_corvex.security_status.load() != 0) g_corvex.security_status.store(kPicPending);
}

// Returns the stored status, or -791 after five seconds; the status word itself stays pending
// then. The acquire load makes the record written before the status visible to the caller.
int WaitPicDll(std::atomic<int16_t>* status) {
    uint32_t start = clock_ms();
    for (;;) {
        int16_t s = status->load(std::memory_order_acquire);
        if (s != kPicPending) return s;
        if (clock_ms() - start >= kWaitDllMs) {
            CorvexTraceOut("Timeout awaiting PIC DLL\n");
            return -791;
        }
        clock_sleep_ms(kRetryMs);
    }
}

int ReadAnalogValue(uint32_t* value, int channel) {
    GetAnalogValueFn fn = g_corvex.get_analog.load(std::memory_order_acquire);
    if (fn == nullptr) return -791;
    // Held through the retries, so calls into the library never overlap; a second caller may wait
    // about a second before its own attempts start.
    LockGuard guard(g_corvex.analog_lock);
    uint32_t start = clock_ms();
    for (;;) {
        uint32_t v = 0;
        // Nonzero means success here, the reverse of read_I2Cinfo. The time limit is tested after
        // the call, so at least one attempt is made, and *value is written only on success.
        if (fn(channel, &v) != 0) {
            *value = v & 0xFFFF;
            return 0;
        }
        if (clock_ms() - start >= kReadLimitMs) return -101;
        clock_sleep_ms(kRetryMs);
    }
}

// Upper bounds belong to the lower level: 1500 gives 1, 1501 gives 2, and everything above 3500
// gives 4.
int QuantizeCableVoltage(uint32_t v) {
    if (v <= 500) return 0;
    if (v <= 1500) return 1;
    if (v <= 2500) return 2;
    if (v <= 3500) return 3;
    return 4;
}

// Level b picks the group and level a the type within it; pairs not listed give 7. Levels 1 and 1
// give 81, 2 and 2 give 16. With b at 4 the type is level a itself, so 3 and 4 give 3.
int CableTypeOfLevels(int a, int b) {
    switch (b) {
        case 1: return a == 1 ? 81 : a == 2 ? 82 : 7;
        case 2: return a == 2 ? 16 : 7;
        case 3: return a == 2 ? 6 : a == 3 ? 5 : 7;
        case 4: return a;
        default: return 7;
    }
}

// Readings of 2100 and 4000 become levels 2 and 4 and store type 2. Every failure on a local card
// returns -792 and leaves the type found earlier in place.
int CorvexCableType(CorvexCard* card) {
    if (card != nullptr && card->kind == kKindNetwork) return CorvexNetworkCableType(card);
    if (WaitPicDll(&g_corvex.power_status) != 0 || g_corvex.get_analog.load() == nullptr) return -792;
    uint32_t a = 0, b = 0;
    // A reading that failed never stands in for a voltage.
    if (ReadAnalogValue(&a, kChannelCableA) != 0 || ReadAnalogValue(&b, kChannelCableB) != 0) return -792;
    CorvexTraceOut("Cable voltage=%d %d\n", static_cast<int>(a), static_cast<int>(b));
    int la = QuantizeCableVoltage(a), lb = QuantizeCableVoltage(b);
    CorvexTraceOut(".. quantize to %d %d\n", la, lb);
    g_corvex.cable_type = static_cast<uint16_t>(CableTypeOfLevels(la, lb));
    return 0;
}

// Returns the result of the cable reading only; a missing device record is printed but does not
// change the return value. Output goes to the host's print function if one is set, otherwise to
// the trace.
int PrintDeviceInfo() {
    PrintFn out = g_corvex.print != nullptr ? g_corvex.print : CorvexTraceOut;
    // A network multiplexer has no security controller here: nothing to wait for.
    bool network = g_corvex.card != nullptr && g_corvex.card->kind == kKindNetwork;
    int sec = network ? kCorvexErrNoPicRecord : WaitPicDll(&g_corvex.security_status);
    out("Ventrosil Information:\n");
    if (sec == 0) {
        print_record(out, g_corvex.pic_record);
    } else {
        out("  Device record not available (%s)\n", SlaveErrorText(static_cast<int16_t>(sec)));
    }
    int rc = CorvexCableType(g_corvex.card);
    if (rc == 0)
        out("  CableType:            %d\n", g_corvex.cable_type);
    else
        out("  CableType could not be read (%s)\n", SlaveErrorText(static_cast<int16_t>(rc)));
    return rc;
}
