/*
 * Passes text lines to the trace viewer, finding the viewer on demand: both senders first fill the
 * caller's handle and then share one send path, which replaces a stale viewer once.
 */
#include "shared/trace_win.h"

#include <cstdio>
#include <cstring>

namespace {

bool have_viewer(TraceWinHandle* h, TraceWinLookup lookup) {
    if (h->viewer != 0) return true;
    if (lookup == TraceWinLookup::Once && h->looked) return false;
    h->looked = true;
    h->viewer = trace_viewer_find();
    return h->viewer != 0;
}

// A viewer that was found and then went away (closed, or started anew) is looked for once more.
int send_line(TraceWinHandle* h, const char* text, size_t length) {
    if (trace_viewer_send(h->viewer, kTraceWinTag, text, static_cast<uint32_t>(length)) != 0) return 1;
    trace_viewer_release(h->viewer);
    h->viewer = trace_viewer_find();
    // Under Once the handle now stays empty for good, since looked is already set.
    if (h->viewer == 0) return 0;
    return trace_viewer_send(h->viewer, kTraceWinTag, text, static_cast<uint32_t>(length));
}

}  // namespace

int TraceWinSend(TraceWinHandle* h, TraceWinLookup lookup, const char* text, size_t length) {
    if (h == nullptr || text == nullptr || !have_viewer(h, lookup)) return 0;
    return send_line(h, text, length);
}

int TraceWinVFormat(TraceWinHandle* h, TraceWinLookup lookup, char* buf, size_t cap, const char* format,
                    va_list args) {
    if (h == nullptr || buf == nullptr || cap == 0 || format == nullptr || !have_viewer(h, lookup)) return 0;
    int n = std::vsnprintf(buf, cap, format, args);
    if (n < 0) return 0;
    // vsnprintf returns the uncut length: with cap 16 and 20 characters wanted, n is 20 and length
    // becomes 15.
    size_t length = static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
    return send_line(h, buf, length);
}
