// The library's own trace lines, forwarded to the network driver library's log when it loads.
#pragma once
#include <cstdarg>

#include "platform/dynlib.h"

using DovelPrintfFn = int (*)(const char* format, va_list args);
using DovelPromptFn = void (*)(const char* format, va_list args);

// The network driver library ("QORNVCI.DLL"), shared with the slave binding, which frees it.
extern DynLib g_si_vci_module;

int SIDebugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The lines of initialisation and the request engine; a build that writes none drops them.
int SIEngineTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
DovelPrintfFn SIGetDovelPrintf();
DovelPromptFn SIGetDovelPrompt();
// Forgets the kept print and prompt exports (the driver libraries are being freed); the
// lookups stay done, so tracing does not load the library again.
void SIClearDovelHooks();

constexpr int kDebugPrintfBuffer = 1000;
