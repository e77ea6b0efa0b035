// Window cells that do not act as memory: not on this platform (the simulators that use them
// run on the Linux build).
#include "platform/device.h"

bool device_window_script_reads(DeviceWindow*, size_t, const uint8_t*, size_t) { return false; }
bool device_window_drop_writes(DeviceWindow*, size_t, size_t) { return false; }
void device_window_plain(DeviceWindow*) {}
