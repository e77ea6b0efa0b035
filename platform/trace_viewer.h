// The trace viewer window's stand-in: a datagram socket in a folder only this user can reach
// ($QORN_TRACEWIN names the socket itself; else $XDG_RUNTIME_DIR/qorn-tracewin; else
// <tmp>/qorn-<uid>/tracewin). "The window exists" means a viewer has bound the socket. One
// datagram per line: u32 tag, u32 length (little-endian), then the text without its zero.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t kTraceWinTag = 0x6E697774;  // the bytes "twin"
using TraceViewer = intptr_t;                  // 0: no viewer

// FindWindow("TRACEWIN"): a handle when a viewer is bound, else 0.
TraceViewer trace_viewer_find();
// SendMessage(WM_COPYDATA): 1 when the viewer took the line, 0 otherwise. Never blocks long.
int trace_viewer_send(TraceViewer viewer, uint32_t tag, const void* data, uint32_t length);
// Forgets a handle (a viewer that went away).
void trace_viewer_release(TraceViewer viewer);
// The socket path in use; false when no private folder could be had.
bool trace_viewer_path(char* out, size_t cap);

// The viewer's side (the viewer tool and tests): bind the socket, receive lines.
// A receiver handle, or 0 on failure; 0 too while another viewer holds the socket.
intptr_t trace_viewer_bind();
// Receives one line into buf (NUL-terminated, cut to cap-1); returns the length the line
// announced, or -1 when nothing arrived within timeout_ms.
int trace_viewer_receive(intptr_t receiver, uint32_t* tag, char* buf, size_t cap, int timeout_ms);
void trace_viewer_unbind(intptr_t receiver);
