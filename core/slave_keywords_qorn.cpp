// This library's slave keywords: the Corvex card and the network multiplexers with their
// reboot operations, BrekT's switch to BrekD, and the text that names each configured slave.
#include "core/error_text.h"
#include "core/slave_dlls.h"
#include "core/slave_openers.h"

namespace {

// Palvo's own set, distinct from the slaveless one so that the description tells them apart
// (by the boot); its read is the placeholder read, which the engine knows moves nothing.
int palvo_boot(int, slave_io*) { return 0; }
int palvo_write(int, const uint8_t*, int) { return 0; }
int palvo_ioctl(int, int, ...) { return 0; }

// VCI and Corvex drivers: boot, reboot, write, read, ioctl.
int bind_five(SIDriver driver, const char* const (&names)[5], slave_io* d) {
    void* f[5] = {};
    if (int rc = SIBindDriver(d, driver, names, f, 5); rc != SI_OK) return rc;
    d->boot = reinterpret_cast<SlaveBootFn>(f[0]);
    d->reboot = reinterpret_cast<SlaveRebootFn>(f[1]);
    d->write = reinterpret_cast<SlaveWriteFn>(f[2]);
    d->read = reinterpret_cast<SlaveReadFn>(f[3]);
    d->ioctl = reinterpret_cast<SlaveIoctlFn>(f[4]);
    return SI_OK;
}

int bind_vci(slave_io* d) {
    static constexpr const char* names[] = {"SlaveVCIBoot", "SlaveVCIReboot", "SlaveVCIWrite", "SlaveVCIRead",
                                            "SlaveVCIIoctl"};
    return bind_five(SIDriver::VCI, names, d);
}

int bind_corvex(slave_io* d) {
    static constexpr const char* names[] = {"SlaveCorvexBoot", "SlaveCorvexReboot", "SlaveCorvexWrite",
                                            "SlaveCorvexRead", "SlaveCorvexIoctl"};
    return bind_five(SIDriver::Corvex, names, d);
}

int open_palvo(const char* p, slave_io** descriptor) {
    return SIOpenPalvo(p, descriptor, {palvo_boot, palvo_write, SIPlaceholderRead, palvo_ioctl});
}

int open_brekd(const char* p, slave_io** descriptor) { return SIOpenBrekD(p, descriptor, true); }

// The rest of the string is ignored; the library is loaded once and kept.
int open_corvex(const char*, slave_io** descriptor) {
    slave_io* d = SINewSlaveDescriptor();
    if (d == nullptr) return SI_ERR_NO_MEMORY;
    d->flash_cache = 1;
    if (int rc = bind_corvex(d); rc != SI_OK) {
        SIFreeSlaveDescriptor(d);
        return rc;
    }
    SICopyHostValues(d, g_si_slave_host.corvex_values);
    d->type = 'V';
    SISetFlashName(kShortFlashNameChars);
    *descriptor = d;
    return SI_OK;
}

int open_vci(const char* p, slave_io** descriptor) {
    return SIOpenNetwork(p, descriptor, {true, 'W', kCdbNameChars, bind_vci});
}
int open_ventrosil(const char* p, slave_io** descriptor) {
    return SIOpenNetwork(p, descriptor, {false, 'W', kShortFlashNameChars, bind_vci});
}

// First a Ventrosil slave; after its boot answered 99, the same descriptor as a BrekD slave
// that keeps the Ventrosil ioctl for the terminate service.
int open_brekt(const char* p, slave_io** descriptor) {
    if (*descriptor != nullptr) {
        if ((*descriptor)->type == 'W') SIKeepBrekTTerminateHook((*descriptor)->ioctl);
        int rc = open_brekd(p, descriptor);
        if (rc == SI_OK) SISetFlashName(kShortFlashNameChars);
        return rc;
    }
    return SIOpenBrekTNetwork(p, descriptor, open_ventrosil);
}

// In this order: the first keyword that begins the slave string wins.
constexpr SISlaveKeyword kSlaveKeywords[] = {
    {"COM", SIOpenCom},
    {"SIO", SIOpenSio},
    {"BREKA", SIOpenBrekA},
    {"BREKC", SIOpenBrekC},
    {"BREKD", open_brekd},
    {"Palvo", open_palvo},
    {"PV", open_palvo},
    {"Corvex", open_corvex},
    {"VCI", open_vci},
    {"Ventrosil", open_ventrosil},
    {"BrekW", open_ventrosil},
    {"BrekV", open_corvex},
    {"BrekT", open_brekt},
    {nullptr, nullptr},
};

}  // namespace

const SISlaveKeyword* SISlaveKeywords() { return kSlaveKeywords; }

SIOpenerFn SISwitchOpener() { return open_brekt; }

SlaveBootFn SIPalvoBoot() { return palvo_boot; }

const char* SINetworkSlaveText(uint32_t type) {
    if (type == 'W') return "Ventrosil";
    if (type == 'V') return "Corvex";
    return nullptr;
}
