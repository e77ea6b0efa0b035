// The older build's slave keywords: no Corvex card, the Palvo board with its own driver, the
// network multiplexers without a reboot operation, and the texts that name each slave.
#include <cstdio>

#include "core/error_text.h"
#include "core/slave_dlls.h"
#include "core/slave_openers.h"
#include "thunklib/mirrox_profile.h"
#include "thunklib/palvo_driver.h"

namespace {

constexpr uint32_t kSioSlaveId = 0x55;

// boot, write, read, ioctl; no reboot operation.
int bind_vci(slave_io* d) {
    static constexpr const char* names[] = {"SlaveVCIBoot", "SlaveVCIWrite", "SlaveVCIRead", "SlaveVCIIoctl"};
    void* f[4] = {};
    if (int rc = SIBindDriver(SIDriver::VCI, names, f, 4); rc != SI_OK) return rc;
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

// The flash-cache name stays the CDB's file name for every slave.
int open_vci(const char* p, slave_io** descriptor) {
    return SIOpenNetwork(p, descriptor, {true, 'V', kCdbNameChars, bind_vci});
}
// The network library is bound once and held: a second open takes no second load count that
// the terminate service would never give back.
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

void MirroxFillPalvoOps(slave_io* d) {
    d->boot = kPalvoOps.boot;
    d->write = kPalvoOps.write;
    d->read = kPalvoOps.read;
    d->ioctl = kPalvoOps.ioctl;
    d->reboot = nullptr;
}

int SISlaveDescriptionOf(int slave_index, const char** text) {
    static char buf[64];
    const slave_io* d = SISlaveAt(slave_index);
    if (d == nullptr || text == nullptr) return SI_ERR_NOT_READY;
    const unsigned long com = d->port & 0xFF;
    buf[0] = '\0';
    if (d->boot == kPalvoOps.boot)
        std::snprintf(buf, sizeof buf, "Palvo at 0x%lx%s", static_cast<unsigned long>(d->port),
                      d->mux_mode == 1 ? ", TUQ-Mux" : "");
    else if (SIIsSlaveless(d)) std::snprintf(buf, sizeof buf, "Slaveless on COM%lu", com);
    else if (d->type == 'C') std::snprintf(buf, sizeof buf, "BrekC-OSTREL");
    else if (d->type == 'A') std::snprintf(buf, sizeof buf, "BrekA-OSTREL");
    else if (d->type == 'S' && ((d->port >> 8) & 0xFF) == kSioSlaveId) std::snprintf(buf, sizeof buf, "SIO on COM%lu", com);
    else if (d->type == 'S' || d->type == 'D') std::snprintf(buf, sizeof buf, "BrekD-OSTREL on COM%lu", com);
    else if (d->type == 'V') std::snprintf(buf, sizeof buf, "VCI-OSTREL");
    *text = buf;
    return SI_OK;
}
