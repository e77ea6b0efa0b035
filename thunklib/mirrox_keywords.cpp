// The older build's slave keywords: no Corvex card, the Palvo board with its own driver, the
// network multiplexers without a reboot operation, and the texts that name each slave.
#include "core/error_text.h"
#include "core/slave_dlls.h"
#include "core/slave_openers.h"
#include "thunklib/mirrox_profile.h"
#include "thunklib/palvo_driver.h"

namespace {

// boot, write, read, ioctl; no reboot operation.
int bind_vci(slave_io* d) {
    static constexpr const char* names[] = {"SlaveVCIBoot", "SlaveVCIWrite", "SlaveVCIRead", "SlaveVCIIoctl"};
    void* f[4] = {};
    if (int rc = SIBindDriver(d, SIDriver::VCI, names, f, 4); rc != SI_OK) return rc;
    d->boot = reinterpret_cast<SlaveBootFn>(f[0]);
    d->write = reinterpret_cast<SlaveWriteFn>(f[1]);
    d->read = reinterpret_cast<SlaveReadFn>(f[2]);
    d->ioctl = reinterpret_cast<SlaveIoctlFn>(f[3]);
    return SI_OK;
}

constexpr SIPalvoOps kPalvoOps = {PalvoChannelBoot, PalvoRingWrite, PalvoRingRead, PalvoIoctl};

int open_palvo(const char* p, slave_io** descriptor) { return SIOpenPalvo(p, descriptor, kPalvoOps); }

// No print hooks go to the BrekD driver.
int open_brekd(const char* p, slave_io** descriptor) { return SIOpenBrekD(p, descriptor, false); }

// The flash-cache name stays the CDB's file name for every slave. The VCI slave is unit 4000;
// its port field holds only a port given with the address (0 leaves the driver's own).
int open_vci(const char* p, slave_io** descriptor) {
    return SIOpenNetwork(p, descriptor, {true, 'V', kCdbNameChars, bind_vci, 0, 4000});
}
// The same network library as VCI (SIBindDriver holds it once, whichever opens it first).
int open_ventrosil(const char* p, slave_io** descriptor) {
    return SIOpenNetwork(p, descriptor, {false, 'V', kCdbNameChars, bind_vci});
}

// First a Ventrosil slave; after its boot answered 99, the same descriptor as a BrekD slave.
int open_brekt(const char* p, slave_io** descriptor) {
    if (*descriptor != nullptr) return open_brekd(p, descriptor);
    return SIOpenBrekTNetwork(p, descriptor, open_ventrosil);
}

constexpr SISlaveKeyword kSlaveKeywords[] = {
    {"COM", SIOpenCom},
    {"SIO", SIOpenSio},
    {"BREKA", SIOpenBrekA},
    {"BREKC", SIOpenBrekC},
    {"BREKD", open_brekd},
    {"Palvo", open_palvo},
    {"PV", open_palvo},
    {"VCI", open_vci},
    {"Ventrosil", open_ventrosil},
    {"BrekW", open_ventrosil},
    {"BrekT", open_brekt},
    {nullptr, nullptr},
};

}  // namespace

const SISlaveKeyword* SISlaveKeywords() { return kSlaveKeywords; }

SIOpenerFn SISwitchOpener() { return open_brekt; }

void MirroxFillPalvoOps(slave_io* d) { SIApplyPalvoOps(d, kPalvoOps); }

SlaveBootFn SIPalvoBoot() { return kPalvoOps.boot; }

const char* SINetworkSlaveText(uint32_t type) { return type == 'V' ? "VCI-OSTREL" : nullptr; }
