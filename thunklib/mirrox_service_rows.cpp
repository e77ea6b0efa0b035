// The older build's own service rows: its version texts, the far-text services that hand
// texts to the 16-bit tester as 16:16 pointers, the stores of host values and flags, and its
// own forms of services 18, 30 and 305. Codes 1088 to 1092 have no meaning here.
#include <cstdio>
#include <cstring>

#include "core/cdb_image.h"
#include "core/channel.h"
#include "core/error_text.h"
#include "core/library_init.h"
#include "core/output_hooks.h"
#include "core/service_request.h"
#include "core/signal_cdb.h"
#include "core/slave_ops.h"
#include "core/slave_system.h"
#include "thunklib/far_text.h"
#include "thunklib/mirrox_profile.h"

namespace {

constexpr char kLibraryVersion[] = "V3.06, 13.09.04";
constexpr char kInterfaceVersion[] = "V3.74, 05.11.05";
// Service 1286 fills 20 bytes; the BrekD driver's record of link counters holds four u32.
constexpr size_t kLinkCountsOut = 20;
constexpr size_t kLinkCountsRecord = 16;

constexpr SIServiceAnswer quiet(int code) { return SIServiceQuiet(code); }
constexpr SIServiceAnswer loud(int code) { return SIServiceLoud(code); }

SIServiceAnswer store_text(intptr_t out, const char* text) {
    return quiet(SIStoreText(out, text) ? 0 : SI_ERR_UNSUPPORTED);
}

SIServiceAnswer store_far(intptr_t out, const char* text) {
    uint32_t* p = reinterpret_cast<uint32_t*>(out);
    if (p == nullptr) return quiet(SI_ERR_UNSUPPORTED);
    *p = SIMakeFarText(text);
    return quiet(0);
}

// The slave's link counters: the driver hands out its record through ioctl 31.
SIServiceAnswer link_counters(int slave_index, intptr_t out) {
    slave_io* d = SISlaveAt(slave_index);
    if (d == nullptr || d->ioctl == nullptr) return quiet(SI_ERR_NOT_READY);
    const uint8_t* record = nullptr;
    int r = d->ioctl(slave_index, SI_IOCTL_31, reinterpret_cast<intptr_t>(&record));
    if (r != 0) return loud(r);
    auto* buf = reinterpret_cast<uint8_t*>(out);
    if (buf == nullptr) return quiet(SI_ERR_UNSUPPORTED);
    // Only what the record holds is read; the rest of the caller's 20 bytes is zero.
    std::memset(buf, 0, kLinkCountsOut);
    if (record != nullptr) std::memcpy(buf, record, kLinkCountsRecord);
    return quiet(0);
}

// Service 18: a cable that does not fit the build series marks the channel for a reboot.
SIServiceAnswer set_value_29(SIChannel* ch, intptr_t value) {
    ch->value_29 = static_cast<uint16_t>(value);
    uint16_t series = 0;
    SICdbSeriesValue(&series);
    int r = SISlaveIoctl(SI_IOCTL_30, series);
    if (r != 0) {
        ch->reboot_needed = 1;
        return loud(r);
    }
    return loud(SISlaveIoctl(SI_IOCTL_29, value, series));
}

SIServiceAnswer terminate() {
    std::fputs("SI_TERMINATE_SVC\n", stdout);
    std::fflush(stdout);
    int r = SISlaveIoctl(SIOCLOSEB);
    g_si_state = kSIStateNotReady;
    SIFreeSlaveDlls();
    return loud(r);
}

}  // namespace

void SISetSlaveDescriptorArgs(char letter, intptr_t a, intptr_t b, intptr_t c) {
    intptr_t* dest = letter == 'D' ? g_si_slave_host.brekd_values
                     : letter == 'V' ? g_si_slave_host.vci_values
                                     : nullptr;
    if (dest == nullptr) return;
    dest[0] = a;
    dest[1] = b;
    dest[2] = c;
}

void SISetDescriptorFlag() { g_si_output.host_flag = 1; }

int SIProfileServiceArgs(int code) {
    switch (code) {
        case 0: case 306: case 1280: case 1281: case 1282: case 1283: case 1286: case 1288: return 1;
        case 1284: return 2;
        case 1287: case 1290: return 3;
        case 1285: case 1289: case 1088: case 1089: case 1090: case 1091: case 1092: case SI_TERMINATE_SVC: return 0;
        default: return -1;
    }
}

bool SIProfileServiceUnready(int slave_index, int code, const intptr_t* a, SIServiceAnswer* out) {
    *out = quiet(0);
    switch (code) {
        case 0: *out = store_text(a[0], kLibraryVersion); return true;
        case 306: *out = store_text(a[0], kInterfaceVersion); return true;
        case 1280: *out = store_far(a[0], kLibraryVersion); return true;
        case 1281: *out = store_far(a[0], kInterfaceVersion); return true;
        case 1282:
        case 1283: *out = store_far(a[0], CdbVersionText()); return true;
        case 1284: *out = store_far(a[1], SIErrorText(static_cast<int>(a[0]))); return true;
        case 1285: return true;
        case 1286: *out = link_counters(slave_index, a[0]); return true;
        case 1287:
            SISetSlaveDescriptorArgs('D', a[0], a[1], a[2]);
            SISetSlaveDescriptorArgs('V', a[0], a[1], a[2]);
            return true;
        case 1288: g_si_output.boot_message = reinterpret_cast<SIBootMessageFn>(a[0]); return true;
        case 1289: SISetDescriptorFlag(); return true;
        case 1290: SISetSlaveDescriptorArgs('V', a[0], a[1], a[2]); return true;
        default: return false;
    }
}

bool SIProfileServiceReady(int, int code, const intptr_t* a, SIServiceAnswer* out) {
    *out = quiet(0);
    switch (code) {
        case 18: *out = set_value_29(g_si_cur.ch, a[0]); return true;
        case SI_TERMINATE_SVC: *out = terminate(); return true;
        case 305:
        case 1088: case 1089: case 1090: case 1091: case 1092: return true;
        default: return false;
    }
}
