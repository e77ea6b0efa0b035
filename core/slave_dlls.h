// The slave driver libraries: one process-wide handle each, bound by file and export name.
#pragma once
#include "shared/slave_io.h"

enum class SIDriver { BrekD, VCI, Corvex };

// Resolves the named exports for descriptor d, in order, into out[], and records that d holds
// a driver library's operations. The library is loaded beside ours unless it is held already.
// 0, or -192 when the library or an export is missing (-75 when memory ran out); a library
// that this call loaded is then released and its handle forgotten.
int SIBindDriver(const slave_io* d, SIDriver driver, const char* const names[], void* out[], int count);
// An optional export of a held library; null when the library is not held or lacks it.
void* SIDriverSymbol(SIDriver driver, const char* name);
// The BrekT opener keeps the Ventrosil ioctl for the terminate service.
void SIKeepBrekTTerminateHook(SlaveIoctlFn ioctl);
// Frees a held driver library (tracing "Free <file>") and forgets its handle.
void SIReleaseDriver(SIDriver driver);
// After the libraries went: no slave or channel they served may be called again.
void SIForgetDriverSlaves();
