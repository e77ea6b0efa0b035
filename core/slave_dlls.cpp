#include "core/slave_dlls.h"

#include "core/channel.h"
#include "core/debug_trace.h"
#include "core/output_hooks.h"
#include "core/error_text.h"
#include "core/slave_system.h"

namespace {

DynLib g_brekd_module = nullptr;
DynLib g_corvex_module = nullptr;
SlaveIoctlFn g_brekt_terminate_hook = nullptr;

struct DriverFile {
    const char* file;
    const char* free_trace;
};

constexpr DriverFile kDrivers[] = {
    {"QORNBrekD.DLL", "Free QORNBREKD.DLL\n"},
    {"QORNVCI.DLL", "Free QORNVCI.DLL\n"},  // also loaded by the trace forwarding
    {"QornCorvex.DLL", "Free QornCorvex.DLL\n"},
};

DynLib& handle_of(SIDriver d) {
    switch (d) {
        case SIDriver::BrekD: return g_brekd_module;
        case SIDriver::VCI: return g_si_vci_module;
        case SIDriver::Corvex: break;
    }
    return g_corvex_module;
}

const void* self_anchor() { return reinterpret_cast<const void*>(&SIBindDriver); }

void release_if(bool loaded_here, DynLib& h) {
    // A library held for other slaves (or the trace forwarding) stays: they still call it.
    if (!loaded_here) return;
    dynlib_release(h);
    h = nullptr;
}

}  // namespace

int SIBindDriver(const slave_io* d, SIDriver driver, const char* const names[], void* out[], int count) {
    DynLib& h = handle_of(driver);
    // A held library is reused: one load count per handle, so that freeing it unloads it.
    const bool loaded_here = h == nullptr;
    if (loaded_here) h = dynlib_load_beside(kDrivers[static_cast<int>(driver)].file, self_anchor());
    if (h == nullptr) {
        // Straight to the viewer: a forwarded line would load the network driver library for it.
        TraceWinPrintf("Cannot load %s: %s\n", kDrivers[static_cast<int>(driver)].file, dynlib_last_error());
        return SI_ERR_DLL;
    }
    for (int i = 0; i < count; ++i) {
        out[i] = dynlib_symbol(h, names[i]);
        if (out[i] != nullptr) continue;
        TraceWinPrintf("Cannot find %s() in %s\n", names[i], kDrivers[static_cast<int>(driver)].file);
        release_if(loaded_here, h);
        return SI_ERR_DLL;
    }
    // Recorded with the descriptor: whatever becomes of its type letter, its slave goes with the library.
    if (int rc = SINoteDriverOps(d); rc != SI_OK) {
        release_if(loaded_here, h);
        return rc;
    }
    return SI_OK;
}

void SIKeepBrekTTerminateHook(SlaveIoctlFn ioctl) { g_brekt_terminate_hook = ioctl; }

SlaveIoctlFn SIBrekTTerminateHook() { return g_brekt_terminate_hook; }

void* SIDriverSymbol(SIDriver driver, const char* name) { return dynlib_symbol(handle_of(driver), name); }

void SIReleaseDriver(SIDriver driver) {
    DynLib& h = handle_of(driver);
    if (h == nullptr) return;
    SIDebugPrintf("%s", kDrivers[static_cast<int>(driver)].free_trace);
    dynlib_release(h);
    h = nullptr;
}

bool SIServedByDriver(int slave_index) {
    if (slave_index < 0 || slave_index >= g_si_slaves.count) return false;
    const SISlaveEntry& e = g_si_slaves.entries[slave_index];
    return e.io != nullptr && !e.released && SIHoldsDriverOps(e.io) && e.io->ioctl != nullptr;
}

void SICloseDriverSlaves(int closed) {
    for (int i = 0; i < g_si_slaves.count; ++i)
        if (i != closed && SIServedByDriver(i)) g_si_slaves.entries[i].io->ioctl(i, SIOCLOSEB);
}

void SIForgetDriverSlaves() {
    g_brekt_terminate_hook = nullptr;
    // The operations of every slave and channel that a driver library served now point into
    // released code.
    for (int i = 0; i < g_si_slaves.count; ++i) {
        SISlaveEntry& e = g_si_slaves.entries[i];
        if (e.io != nullptr && SIHoldsDriverOps(e.io)) e.released = true;
    }
    SIForgetDriverChannels();
}
