// The terminate service's release of the driver libraries: the network driver first, then
// the BrekD driver; no export is called before.
#include "core/slave_dlls.h"
#include "core/slave_system.h"

void SIFreeSlaveDlls() {
    SIReleaseDriver(SIDriver::VCI);
    SIReleaseDriver(SIDriver::BrekD);
    SIForgetDriverSlaves();
}
