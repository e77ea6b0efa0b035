// The terminate service's release of the driver libraries: the BrekD driver's print hooks
// are taken back first, then each held library goes.
#include <initializer_list>

#include "core/debug_trace.h"
#include "core/slave_dlls.h"
#include "core/slave_system.h"

namespace {

using SetDovelPrintfFn = DovelPrintfFn (*)(DovelPrintfFn print, DovelPromptFn prompt);

}  // namespace

void SIFreeSlaveDlls() {
    if (auto set = reinterpret_cast<SetDovelPrintfFn>(SIDriverSymbol(SIDriver::BrekD, "SetDovelPrintf")))
        set(nullptr, nullptr);
    SIClearDovelHooks();
    for (SIDriver d : {SIDriver::BrekD, SIDriver::VCI, SIDriver::Corvex}) SIReleaseDriver(d);
    SIForgetDriverSlaves();
}
