// The trace routine every library compiles in: one line to the trace viewer as a copy-data
// message tagged "twin", with the text length without its terminating zero.
#pragma once
#include <cstdarg>
#include <cstddef>

#include "platform/trace_viewer.h"

struct TraceWinHandle {
    TraceViewer viewer;  // once found, serves the whole process
    bool looked;         // a lookup was made (for routines that look only once)
};

enum class TraceWinLookup {
    UntilFound,  // look again on every line until the viewer exists
    Once,        // look once and keep the result, found or not
};

// Sends a text; 0 when no viewer took it.
int TraceWinSend(TraceWinHandle* h, TraceWinLookup lookup, const char* text, size_t length);
// Formats printf-style into buf (cut to cap - 1 characters) and sends it; 0 without viewer.
int TraceWinVFormat(TraceWinHandle* h, TraceWinLookup lookup, char* buf, size_t cap, const char* format,
                    va_list args);
