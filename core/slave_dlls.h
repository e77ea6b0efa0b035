// The slave driver libraries: one process-wide handle each, bound by file and export name.
#pragma once
#include "shared/slave_io.h"

enum class SIDriver { BrekD, VCI, Corvex };

// Resolves the named exports, in order, into out[]. The library is loaded beside ours unless
// it is held already. 0, or -192 when the library or an export is missing; a library that
// this call loaded is then released and its handle forgotten.
int SIBindDriver(SIDriver driver, const char* const names[], void* out[], int count);
// An optional export of a held library; null when the library is not held or lacks it.
void* SIDriverSymbol(SIDriver driver, const char* name);
// The BrekT opener keeps the Ventrosil ioctl for the terminate service.
void SIKeepBrekTTerminateHook(SlaveIoctlFn ioctl);
// Frees a held driver library (tracing "Free <file>") and forgets its handle.
void SIReleaseDriver(SIDriver driver);
// After the libraries went: no slave of theirs may be called again.
void SIForgetDriverSlaves();
