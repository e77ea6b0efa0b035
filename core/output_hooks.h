// The library's output hooks, debug level and trace routines.
#pragma once
#include <cstdint>

#include "qorn/qorn.h"

using SIBootMessageFn = int (*)(const char* format, ...);

struct SIOutputState {
    SIErrorOutputFn error;      // null: no error output
    SIMessageOutputFn message;  // copied into each channel at its set-up
    SIDebugOutputFn debug;
    SIBootMessageFn boot_message;
    int debug_level;
    uint32_t host_flag;  // copied into every slave descriptor
};

extern SIOutputState g_si_output;

// Installs the defaults, as at library load.
void SIInstallDefaultHooks();

int TraceWinPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void SIDefaultErrorOutput(int code, const char* text);
void SIDefaultMessageOutput(int slave_index, const char* text);
int SIBootMessageOutput(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Calls the error hook when one is installed.
void SIReportError(int code, const char* text);

// The local time "dd.mm.yy-hh:mm:ss.mmm" in one static buffer.
const char* SITimeStamp();
// Shows the formatted text in the prompt box ("QORN-Prompt", OK and Cancel) and traces it.
int SIPrompt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Buffer sizes of the routines (a longer line is cut to fit).
constexpr int kTraceWinPrintfBuffer = 500;
constexpr int kBootMessageBuffer = 300;
constexpr int kPromptBuffer = 300;
