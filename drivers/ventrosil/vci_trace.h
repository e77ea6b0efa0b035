// The driver's trace print, debug log file, time stamps, process-wide permanent error and
// error texts. The trace print is called from every thread of the driver and from QORN.
#pragma once
#include <cstdarg>
#include <cstdint>

constexpr int kVciTraceBuffer = 1000;
constexpr int kVciMaxPath = 260;

// One trace line: to the debug log file when logging is on, and to the trace viewer.
int VciTraceV(const char* format, va_list args);
int VciTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Trace-and-prompt: the line goes to the trace, then to the operator in the prompt box.
int VciTraceAndPrompt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The operator prompt box of the driver ("VORK-Prompt", OK and Cancel); the answer is not used.
void VciPromptText(const char* text);

// Logging switch: on with a folder (empty: Qorn.log), or off (closes the file).
void VciLogOn(const char* path);
void VciLogOff();
// Library unload: closes the debug log and frees the lock made on first use.
void VciTraceRelease();
// The open debug log's file name; empty when none is open.
void VciLogFileName(char* out, int cap);

// "dd.mm.yy-hh:mm:ss.mmm" of the local time; the buffer belongs to the calling thread.
const char* TimestampText();
// Milliseconds since the first use of the counter.
uint32_t VciMsCounter();

// The process-wide permanent error: the first non-zero code wins, 0 clears.
void SetGlobalError(int16_t code);
int16_t GlobalError();

namespace vci {
// The driver's own error texts (code as a signed 16-bit value); never null.
const char* SlaveErrorText(int code);
// Last vendor error code of the toolkit connect, shown in the text of -751.
void SetVendorErrorCode(long code);
}  // namespace vci
