#include "platform/trace_viewer.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

// The message record every library of the system sends, in its 32-bit layout on 32-bit Windows.
static_assert(offsetof(COPYDATASTRUCT, dwData) == 0);
static_assert(offsetof(COPYDATASTRUCT, cbData) == sizeof(void*));
// With 32-bit pointers the fields lie at 0, 4 and 8; with 64-bit pointers at 0, 8 and 16, because
// of padding.
static_assert(offsetof(COPYDATASTRUCT, lpData) == 2 * sizeof(void*));
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(COPYDATASTRUCT) == 12);
#endif

namespace {

constexpr char kTitle[] = "TRACEWIN";
constexpr char kClass[] = "QornTraceWin";
// A viewer that stops pumping messages must not hold up the library for long.
constexpr UINT kSendTimeoutMs = 200;
// Bytes kept of one line; the rest is cut, though its full length is still reported.
constexpr uint32_t kMaxLine = 65536;
constexpr size_t kMaxQueued = 4096;

struct Line {
    uint32_t tag;
    // The length as sent, which can be greater than the size of text.
    uint32_t length;
    std::string text;
};

// The receiving window: a thread of its own pumps its messages.
struct Receiver {
    HANDLE thread = nullptr;
    HANDLE ready = nullptr;     // set when the window exists (or could not be made)
    HANDLE arrived = nullptr;   // set when a line was queued
    HWND window = nullptr;
    // Guards lines, which the window's thread fills and the receiving caller empties.
    CRITICAL_SECTION lock;
    std::deque<Line> lines;
};

// Queues a line; false when it cannot be kept.
bool queue_line(Receiver* r, const COPYDATASTRUCT* cds) {
    Line l;
    l.tag = static_cast<uint32_t>(cds->dwData);
    l.length = cds->cbData;
    uint32_t n = cds->cbData < kMaxLine ? cds->cbData : kMaxLine;
    if (cds->lpData != nullptr) l.text.assign(static_cast<const char*>(cds->lpData), n);
    EnterCriticalSection(&r->lock);
    bool room = r->lines.size() < kMaxQueued;
    try {
        if (room) r->lines.push_back(std::move(l));
    } catch (...) {
        room = false;
    }
    LeaveCriticalSection(&r->lock);
    if (room) SetEvent(r->arrived);
    return room;
}

// No exception may leave a window procedure: the system's frames between it and the message
// loop cannot be unwound (on 32-bit Windows the runtime would end the process).
LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_COPYDATA) {
        auto* r = reinterpret_cast<Receiver*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
        auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
        if (r == nullptr || cds == nullptr) return FALSE;
        try {
            return queue_line(r, cds) ? TRUE : FALSE;
        } catch (...) {
            return FALSE;  // no memory for the line: it is dropped, as when the queue is full
        }
    }
    if (msg == WM_CLOSE) {
        DestroyWindow(hwnd);
        return 0;
    }
    if (msg == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

DWORD WINAPI receiver_main(void* p) {
    auto* r = static_cast<Receiver*>(p);
    WNDCLASSA wc{};
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = kClass;
    RegisterClassA(&wc);  // fails harmlessly when registered already
    // A window's messages go to the thread that created it, so it must be made here and not in
    // trace_viewer_bind.
    r->window = CreateWindowExA(0, kClass, kTitle, WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
    if (r->window != nullptr) SetWindowLongPtrA(r->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(r));
    // Set on failure too, or trace_viewer_bind would wait forever.
    SetEvent(r->ready);
    if (r->window == nullptr) return 1;
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
    return 0;
}

// Also takes a half-built receiver, whose missing handles are null; the lock must already be
// initialised.
void free_receiver(Receiver* r) {
    if (r->ready != nullptr) CloseHandle(r->ready);
    if (r->arrived != nullptr) CloseHandle(r->arrived);
    if (r->thread != nullptr) CloseHandle(r->thread);
    DeleteCriticalSection(&r->lock);
    delete r;
}

}  // namespace

// The window title stands in for a path. It has 8 characters, so cap must be at least 9.
bool trace_viewer_path(char* out, size_t cap) {
    int n = std::snprintf(out, cap, "%s", kTitle);
    return n > 0 && static_cast<size_t>(n) < cap;
}

// Matches by title alone, so a viewer with another window class is found as well.
TraceViewer trace_viewer_find() { return reinterpret_cast<TraceViewer>(FindWindowA(nullptr, kTitle)); }

int trace_viewer_send(TraceViewer viewer, uint32_t tag, const void* data, uint32_t length) {
    if (viewer == 0 || (data == nullptr && length != 0)) return 0;
    HWND hwnd = reinterpret_cast<HWND>(viewer);
    // The window may have gone since trace_viewer_find returned it.
    if (!IsWindow(hwnd)) return 0;
    COPYDATASTRUCT cds{};
    cds.dwData = tag;
    cds.cbData = length;
    cds.lpData = const_cast<void*>(data);
    DWORD_PTR result = 0;
    // The call returns after the receiver has handled the message or the limit has passed. Zero
    // means no answer; otherwise result holds the window's own verdict.
    if (SendMessageTimeoutA(hwnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_ABORTIFHUNG | SMTO_BLOCK,
                            kSendTimeoutMs, &result) == 0)
        return 0;
    return result != 0 ? 1 : 0;
}

void trace_viewer_release(TraceViewer) {}  // a window handle is no resource of ours

intptr_t trace_viewer_bind() {
    // A window another viewer holds stays its own.
    if (trace_viewer_find() != 0) return 0;
    auto* r = new Receiver{};
    // Comes before the first possible free_receiver, which deletes the lock.
    InitializeCriticalSection(&r->lock);
    r->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    r->arrived = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (r->ready == nullptr || r->arrived == nullptr) {
        free_receiver(r);
        return 0;
    }
    r->thread = CreateThread(nullptr, 0, receiver_main, r, 0, nullptr);
    if (r->thread == nullptr) {
        free_receiver(r);
        return 0;
    }
    WaitForSingleObject(r->ready, INFINITE);
    if (r->window == nullptr) {
        // The thread still uses the record after setting ready, so it must end before the record
        // is freed.
        WaitForSingleObject(r->thread, INFINITE);
        free_receiver(r);
        return 0;
    }
    return reinterpret_cast<intptr_t>(r);
}

// Returns the length as sent, or -1 on time-out or bad arguments. A result above cap - 1 tells the
// caller that the text was cut.
int trace_viewer_receive(intptr_t receiver, uint32_t* tag, char* buf, size_t cap, int timeout_ms) {
    if (receiver == 0 || buf == nullptr || cap == 0) return -1;
    auto* r = reinterpret_cast<Receiver*>(receiver);
    DWORD start = GetTickCount();
    for (;;) {
        EnterCriticalSection(&r->lock);
        if (!r->lines.empty()) {
            Line l = std::move(r->lines.front());
            r->lines.pop_front();
            LeaveCriticalSection(&r->lock);
            if (tag != nullptr) *tag = l.tag;
            // Leaves room for the NUL: with cap 16, at most 15 bytes are copied.
            size_t n = l.text.size() < cap - 1 ? l.text.size() : cap - 1;
            std::memcpy(buf, l.text.data(), n);
            buf[n] = '\0';
            return static_cast<int>(l.length);
        }
        LeaveCriticalSection(&r->lock);
        DWORD waited = GetTickCount() - start;
        DWORD limit = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
        if (limit != INFINITE && waited >= limit) return -1;
        // Several arrivals may leave the event set just once, so the loop looks at the queue
        // before each wait and waits only for the time that remains.
        if (WaitForSingleObject(r->arrived, limit == INFINITE ? INFINITE : limit - waited) != WAIT_OBJECT_0)
            return -1;
    }
}

void trace_viewer_unbind(intptr_t receiver) {
    if (receiver == 0) return;
    auto* r = reinterpret_cast<Receiver*>(receiver);
    // Only the thread that created a window may destroy it, so the request is posted to it.
    PostMessageA(r->window, WM_CLOSE, 0, 0);
    WaitForSingleObject(r->thread, 5000);
    free_receiver(r);
}
