// The platform layer against the real Win32 services.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/dynlib.h"
#include "platform/file_time.h"
#include "platform/file_version.h"
#include "platform/prompt.h"
#include "platform/seams_control.h"
#include "platform/serial.h"
#include "platform/temp_dir.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/trace_viewer.h"
#include "platform/wait.h"
#include "platform/win32/prompt_win32.h"
#include "platform/win32/socket_win32.h"
#include "tests/win32/win_child.h"
#include "tests/win32/win_paths.h"

namespace {

// Any address inside this program identifies its module, so "beside" means the folder of the test
// program in the tests that pass this.
const void* anchor() { return reinterpret_cast<const void*>(&anchor); }

TEST(WinDynLib, FindsTheLibraryBesideUsWithoutRegardToCase) {
    // The extension may be left out and the case is free; each spelling has to reach the same
    // file.
    for (const char* name : {"FakeDriver.dll", "FAKEDRIVER.DLL", "fakedriver", "FakeDriver.DLL"}) {
        DynLib lib = dynlib_load_beside(name, anchor());
        ASSERT_NE(lib, nullptr) << name << ": " << dynlib_last_error();
        auto fn = reinterpret_cast<int (*)()>(dynlib_symbol(lib, "FakeDriverAnswer"));
        ASSERT_NE(fn, nullptr);
        EXPECT_EQ(fn(), 42);
        EXPECT_EQ(dynlib_symbol(lib, "NoSuchExport"), nullptr);
        // Releasing in every round matters beyond this test: LoadsCountLikeTheLoader expects the
        // library not to be loaded when it starts.
        EXPECT_EQ(dynlib_release(lib), 0);
    }
    char path[512];
    ASSERT_TRUE(dynlib_path_beside("fakedriver.dll", anchor(), path, sizeof path));
    // The file part is the name as asked for, in lower case here, not the spelling on disk.
    EXPECT_EQ(std::string(path), test_dir() + "\\fakedriver.dll");
    EXPECT_FALSE(dynlib_path_beside("fakedriver.dll", anchor(), path, 4));  // does not fit
}

// Never the current folder, never the search path: a library there is not found.
TEST(WinDynLib, RefusesFoldersAndLooksNowhereElse) {
    // The names with a separator or a drive are refused even where the path would lead to an
    // existing file. kernel32.dll is loaded in every Win32 process, so a plain LoadLibrary by that
    // name would succeed; here it must not.
    for (const char* name : {"..\\tests\\FakeDriver.dll", "sub/FakeDriver.dll", "C:\\x\\FakeDriver.dll",
                             "C:FakeDriver.dll", "NoSuchDriver.dll", "", ".dll", "kernel32.dll"}) {
        EXPECT_EQ(dynlib_load_beside(name, anchor()), nullptr) << name;
    }
    EXPECT_EQ(dynlib_load_beside(nullptr, anchor()), nullptr);
    char old[1024];
    GetCurrentDirectoryA(sizeof old, old);
    // LoadLibrary may look for a bare name in the current folder, so this puts FakeDriver.dll
    // where a fallback to the system search could find it.
    ASSERT_TRUE(SetCurrentDirectoryA(test_dir().c_str()));
    // From a module in <bin>, FakeDriver.dll of <bin>\tests (now the current folder) is not beside it.
    HMODULE qorn = LoadLibraryA((bin_dir() + "\\QORN.dll").c_str());
    ASSERT_NE(qorn, nullptr);
    // Serves only as an address inside QORN.dll, which moves the anchor to <bin>; the function is
    // not called.
    auto any_export = reinterpret_cast<const void*>(GetProcAddress(qorn, "SIGetDebugLevel"));
    EXPECT_EQ(dynlib_load_beside("FakeDriver.dll", any_export), nullptr);
    // The current folder belongs to the whole process, so it is put back for the tests that
    // follow.
    SetCurrentDirectoryA(old);
    FreeLibrary(qorn);
}

// What a loaded library imports is looked for beside it and in the system folder only: a
// dependency in the current folder or along the search path is not taken.
TEST(WinDynLib, ADependencyIsFoundBesideTheLibraryOnly) {
    const std::string deps = test_dir() + "\\deps\\";
    TempFolder lib, elsewhere;
    std::filesystem::copy_file(deps + "QornDepUser.dll", lib.path / "QornDepUser.dll");
    std::filesystem::copy_file(deps + "QornDepHelper.dll", elsewhere.path / "QornDepHelper.dll");
    char old_dir[1024];
    GetCurrentDirectoryA(sizeof old_dir, old_dir);
    const char* old_path = std::getenv("PATH");
    const std::string saved_path = old_path != nullptr ? old_path : "";
    ASSERT_TRUE(SetCurrentDirectoryA(elsewhere.path.string().c_str()));
    _putenv_s("PATH", (elsewhere.path.string() + ";" + saved_path).c_str());
    DynLib refused = dynlib_load_path(lib.file("QornDepUser.dll").c_str());
    SetCurrentDirectoryA(old_dir);
    _putenv_s("PATH", saved_path.c_str());
    EXPECT_EQ(refused, nullptr) << "took the dependency from the current folder or the path";
    if (refused != nullptr) dynlib_release(refused);
    EXPECT_EQ(GetModuleHandleA("QornDepHelper.dll"), nullptr);
    // Beside it, the dependency is found; a path of its own folder works as well.
    std::filesystem::copy_file(deps + "QornDepHelper.dll", lib.path / "QornDepHelper.dll");
    ASSERT_TRUE(SetCurrentDirectoryA(lib.path.string().c_str()));
    DynLib user = dynlib_load_path(".\\QornDepUser.dll");
    SetCurrentDirectoryA(old_dir);
    ASSERT_NE(user, nullptr) << dynlib_last_error();
    auto value = reinterpret_cast<int (*)()>(dynlib_symbol(user, "QornDepUserValue"));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value(), 42);
    EXPECT_EQ(dynlib_release(user), 0);
}

// The system folder only: a system library loads by its name; one in the current folder, or
// beside the program, does not.
TEST(WinDynLib, SystemFolderOnly) {
    DynLib version = dynlib_load_system("VERSION.DLL");
    ASSERT_NE(version, nullptr) << dynlib_last_error();
    EXPECT_NE(dynlib_symbol(version, "GetFileVersionInfoA"), nullptr);
    EXPECT_EQ(dynlib_release(version), 0);
    char old[1024];
    GetCurrentDirectoryA(sizeof old, old);
    ASSERT_TRUE(SetCurrentDirectoryA(test_dir().c_str()));
    for (const char* name : {"FakeDriver.dll", "QORN.dll", "C:\\windows\\system32\\version.dll", ""})
        EXPECT_EQ(dynlib_load_system(name), nullptr) << name;
    SetCurrentDirectoryA(old);
}

// Two loads give one handle with a count of two. The first release leaves the library findable,
// the second unloads it, and finding it adds no count of its own, or the last lookup would still
// succeed.
TEST(WinDynLib, LoadsCountLikeTheLoader) {
    EXPECT_EQ(dynlib_find_loaded_beside("FakeDriver.dll", anchor()), nullptr);
    DynLib a = dynlib_load_beside("FakeDriver.dll", anchor());
    DynLib b = dynlib_load_beside("fakedriver.dll", anchor());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(dynlib_find_loaded_beside("FakeDriver.dll", anchor()), a);
    EXPECT_EQ(dynlib_release(a), 0);
    EXPECT_EQ(dynlib_find_loaded_beside("FakeDriver.dll", anchor()), a);
    EXPECT_EQ(dynlib_release(b), 0);
    EXPECT_EQ(dynlib_find_loaded_beside("FakeDriver.dll", anchor()), nullptr);
    EXPECT_NE(dynlib_release(nullptr), 0);
}

// The time adds up step by step: 1000 at the start, 60000 slept makes 61000, one yield of 2 makes
// 61002, and 20 idle rounds of 2 each make 61042.
TEST(WinClock, VirtualTimeMovesOnlyBySleepsAndYields) {
    seams_clock_virtual(true, 1000);
    seams_clock_yield_step(2);
    clock_sleep_ms(60000);  // a minute in no time
    EXPECT_EQ(clock_ms64(), 61000u);
    clock_yield();
    EXPECT_EQ(clock_ms(), 61002u);
    IdleWait w{};
    for (int i = 0; i < 20; ++i) wait_idle(&w);
    EXPECT_EQ(clock_ms(), 61042u);
    // The virtual time counts on from this epoch: 61042 ms after midnight is 00:01:01.042, which
    // gives the minute, second and millisecond below. The hour is not checked.
    seams_clock_epoch(1767225600000);  // 2026-01-01 00:00:00 UTC
    LocalTime t{};
    clock_local_time(&t);
    EXPECT_EQ(t.year, 2026);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.minute, 1);
    EXPECT_EQ(t.second, 1);
    EXPECT_EQ(t.millisecond, 42);
    // These settings outlast the test, so the epoch, the yield step and the real clock are put
    // back.
    seams_clock_epoch(0);
    seams_clock_yield_step(1);
    seams_clock_virtual(false);
}

TEST(WinClock, RealTimeIsTheTickCount) {
    uint32_t a = GetTickCount();
    uint32_t b = clock_ms();
    // The unsigned difference stays right when the 32-bit tick count wraps: from 0xFFFFFFF0 to 5
    // it is 21.
    EXPECT_LE(b - a, 100u);
    uint64_t before = clock_ms64();
    clock_sleep_ms(100);
    EXPECT_GE(clock_ms64() - before, 80u);  // the tick has a granularity of 10 to 16 ms
    LocalTime t{};
    clock_local_time(&t);
    SYSTEMTIME st{};
    GetLocalTime(&st);
    EXPECT_EQ(t.year, st.wYear);
    EXPECT_GE(t.month, 1);
    EXPECT_LE(t.month, 12);
}

TEST(WinThread, StopJoinEventsAndRecursiveLocks) {
    // Lives on this function's stack, so the thread must have ended before the test returns; the
    // join below sees to that.
    struct Shared {
        PlatformEvent* started;
        PlatformLock* lock;
        int rounds;
    } s{event_create(), lock_create(), 0};
    ASSERT_NE(s.started, nullptr);
    PlatformThread* t = thread_start(
        [](PlatformThread* self, void* arg) {
            auto* sh = static_cast<Shared*>(arg);
            while (!thread_stop_requested(self)) {
                {
                    LockGuard outer(sh->lock);
                    LockGuard inner(sh->lock);  // the owner may enter again
                    ++sh->rounds;
                }
                // Set in the first round only. A set in every round would make the zero-time wait
                // below succeed again and hide the auto-reset.
                if (sh->rounds == 1) event_set(sh->started);
                Sleep(1);
            }
        },
        &s);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(event_wait(s.started, 5000));
    EXPECT_FALSE(event_wait(s.started, 0));  // auto-reset
    thread_request_stop(t);
    EXPECT_TRUE(thread_join(t, 5000));
    EXPECT_GT(s.rounds, 0);
    event_set(s.started);
    // An event remembers that it was set, not how often: after two sets one wait succeeds and the
    // next times out.
    event_set(s.started);
    EXPECT_TRUE(event_wait(s.started, 0));
    EXPECT_FALSE(event_wait(s.started, 10));
    EXPECT_NE(thread_current_id(), 0u);
    EXPECT_EQ(process_id(), GetCurrentProcessId());
    event_destroy(s.started);
    lock_destroy(s.lock);
}

// A thread that outlives its join time-out frees its own record when it ends.
TEST(WinThread, AJoinThatTimesOutLeavesTheThreadToFreeItself) {
    // Static, so the lambda can use them without a capture, which it could not have as a plain
    // function pointer, and so they stay valid for a thread that outlives the join.
    static PlatformEvent* release = event_create();
    static PlatformEvent* ended = event_create();
    PlatformThread* t = thread_start(
        [](PlatformThread*, void*) {
            event_wait(release, 5000);
            event_set(ended);
        },
        nullptr);
    ASSERT_NE(t, nullptr);
    // The thread is still blocked on release, so 20 ms must run out. From here on t belongs to the
    // thread and must not be used again.
    EXPECT_FALSE(thread_join(t, 20));
    event_set(release);
    EXPECT_TRUE(event_wait(ended, 5000));
}

TEST(WinSocket, LoopbackStreamWithTimeouts) {
    constexpr uint32_t kLoopback = 0x7F000001;
    // Port 0 lets the system pick a free one, which is read back below, so the test cannot collide
    // with a port in use.
    Socket listener = socket_listen(kLoopback, 0);
    ASSERT_NE(listener, kNoSocket) << socket_last_error();
    uint16_t port = socket_local_port(listener);
    ASSERT_NE(port, 0);
    EXPECT_EQ(socket_accept(listener, 10), kNoSocket);  // nobody calling yet
    Socket c = socket_tcp_create();
    ASSERT_NE(c, kNoSocket);
    // Connecting succeeds before anyone accepts, because the system completes the connection in
    // the listener's queue. That is why one thread can play both sides.
    ASSERT_EQ(socket_connect(c, kLoopback, port, 2000), 0);
    Socket s = socket_accept(listener, 2000);
    ASSERT_NE(s, kNoSocket);
    EXPECT_EQ(socket_set_nodelay(c, true), 0);
    EXPECT_EQ(socket_wait(s, false, 10), 0);
    EXPECT_EQ(socket_send(c, "hello", 5), 5);
    EXPECT_EQ(socket_wait(s, false, 2000), 1);
    char buf[16] = {};
    EXPECT_EQ(socket_recv(s, buf, sizeof buf), 5);
    // The receive delivers five bytes without a terminator; the zeroed buffer supplies it.
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(socket_set_nonblocking(s, true), 0);
    // An empty stream and a closed one must stay distinct: would-block here, 0 after the peer has
    // shut down.
    EXPECT_EQ(socket_recv(s, buf, sizeof buf), kSocketWouldBlock);
    socket_shutdown(c);
    // A close counts as readable, so a waiting reader wakes up and learns of it from the receive.
    EXPECT_EQ(socket_wait(s, false, 2000), 1);
    EXPECT_EQ(socket_recv(s, buf, sizeof buf), 0);  // the peer closed
    socket_close(c);
    socket_close(s);
    socket_close(listener);
    // Nobody listens on the port any more.
    Socket late = socket_tcp_create();
    EXPECT_NE(socket_connect(late, kLoopback, port, 2000), 0);
    socket_close(late);
}

// Systems before Windows 7 SP1 refuse the flag that keeps a socket from child processes: the
// socket is made without it and marked afterwards.
int g_socket_calls = 0;
SOCKET WSAAPI old_system_socket(int af, int type, int protocol, LPWSAPROTOCOL_INFOW info, GROUP g, DWORD flags) {
    ++g_socket_calls;
    if ((flags & WSA_FLAG_NO_HANDLE_INHERIT) != 0) {
        WSASetLastError(WSAEINVAL);
        return INVALID_SOCKET;
    }
    return WSASocketW(af, type, protocol, info, g, flags);
}
SOCKET WSAAPI no_more_sockets(int, int, int, LPWSAPROTOCOL_INFOW, GROUP, DWORD) {
    WSASetLastError(WSAEMFILE);
    return INVALID_SOCKET;
}
int g_starts = 0;
int WSAAPI failing_start(WORD, LPWSADATA) {
    ++g_starts;
    return WSASYSNOTREADY;
}

TEST(WinSocket, ASystemThatRefusesTheNoInheritFlagStillGivesSockets) {
    ASSERT_EQ(socket_layer_start(), 0);
    g_socket_calls = 0;
    Socket s = socket_create_using(old_system_socket);
    ASSERT_NE(s, kNoSocket);
    EXPECT_EQ(g_socket_calls, 2);
    DWORD flags = 0xFF;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    socket_close(s);
    // Any other refusal is the caller's error.
    EXPECT_EQ(socket_create_using(no_more_sockets), kNoSocket);
    EXPECT_EQ(socket_last_error(), WSAEMFILE);
}

// A start of the socket layer that failed is not kept for the life of the process: the next
// use starts it. Run in a copy of this program, whose socket layer nothing has started yet.
TEST(WinSocket, AFailedStartOfTheSocketLayerIsTriedAgain) {
    ChildRun r = run_child("WinSocketChild.DISABLED_FirstStartFails", 30000);
    EXPECT_TRUE(r.ended) << r.output;
    EXPECT_EQ(r.status, 0u) << r.output;
}
TEST(WinSocketChild, DISABLED_FirstStartFails) {
    g_starts = 0;
    EXPECT_EQ(socket_layer_start_using(failing_start), -1);
    EXPECT_EQ(socket_last_error(), WSASYSNOTREADY);
    EXPECT_EQ(socket_layer_start(), 0);
    EXPECT_EQ(socket_layer_start_using(failing_start), 0) << "started: the system is not asked again";
    EXPECT_EQ(g_starts, 1);
    Socket s = socket_tcp_create();
    EXPECT_NE(s, kNoSocket);
    socket_close(s);
    // A test stands in for a system whose layer will not start this once.
    seams_socket_start_failures(1);
    EXPECT_EQ(socket_layer_start(), -1);
    EXPECT_EQ(socket_layer_start(), 0);
}

// While a listener holds its port no other socket may bind it; closed, it gives it back.
TEST(WinSocket, AListenerKeepsItsPortForItselfAndGivesItBackWhenClosed) {
    constexpr uint32_t kLoopback = 0x7F000001;
    Socket listener = socket_listen(kLoopback, 0);
    ASSERT_NE(listener, kNoSocket);
    const uint16_t port = socket_local_port(listener);
    EXPECT_EQ(socket_listen(kLoopback, port), kNoSocket);
    Socket c = socket_tcp_create();
    ASSERT_EQ(socket_connect(c, kLoopback, port, 2000), 0);
    Socket s = socket_accept(listener, 2000);
    ASSERT_NE(s, kNoSocket);
    socket_close(c);
    socket_close(s);
    socket_close(listener);
    Socket again = socket_listen(kLoopback, port);
    EXPECT_NE(again, kNoSocket) << socket_last_error();
    socket_close(again);
}

TEST(WinSocket, ParsesDottedQuadsOnly) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
    };
    for (const Case& c : {Case{"192.168.1.20", true, 0xC0A80114}, Case{"0.0.0.0", true, 0},
                          Case{"255.255.255.255", true, 0xFFFFFFFF}, Case{"256.1.1.1", false, 0},
                          Case{"1.2.3", false, 0}, Case{"1.2.3.4.5", false, 0}, Case{"1.2.3.4 ", false, 0},
                          Case{"01.2.3.4", false, 0}, Case{"a.b.c.d", false, 0}, Case{"", false, 0}}) {
        uint32_t v = 0;
        EXPECT_EQ(socket_parse_ipv4(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    EXPECT_FALSE(socket_parse_ipv4(nullptr, nullptr));
}

// Zero doubles as "no port": a failed open returns it, and the calls below answer -1 for it, while
// closing it is allowed. The first check relies on the machine having no COM250.
TEST(WinSerial, AMissingPortIsNoPortAndNullHandlesAreRefused) {
    EXPECT_EQ(serial_open(250), 0);
    EXPECT_EQ(serial_open(0), 0);
    EXPECT_EQ(serial_open(-1), 0);
    EXPECT_EQ(serial_configure(0, 115200, 0, 8, 1), -1);
    EXPECT_EQ(serial_write(0, "x", 1), -1);
    char b[4];
    EXPECT_EQ(serial_read(0, b, sizeof b), -1);
    SerialStatus st{};
    EXPECT_EQ(serial_status(0, &st), -1);
    EXPECT_EQ(serial_purge(0), -1);
    EXPECT_EQ(serial_set_line(0, kSerialDtr, true), -1);
    serial_close(0);
}

TEST(WinPrompt, AnInstalledAnswerStandsInForTheBox) {
    seams_prompt_answer(kPromptCancel);
    uint32_t before = seams_host()->prompt_count.load();
    EXPECT_EQ(prompt_ok_cancel("QORN-Prompt", "insert cable"), kPromptCancel);
    EXPECT_EQ(std::string(seams_host()->prompt_last), "insert cable");
    EXPECT_EQ(seams_host()->prompt_count.load(), before + 1);
    seams_prompt_answer(kPromptOk);
    EXPECT_EQ(prompt_ok_cancel(nullptr, nullptr, kPromptWarning), kPromptOk);
    seams_prompt_answer(0);
}

// What a message box showed, found by its caption; its button is pressed when it was found.
struct BoxSeen {
    bool found = false;
    bool icon = false;
    std::string text;
};

BOOL CALLBACK note_box_child(HWND child, LPARAM p) {
    auto* s = reinterpret_cast<BoxSeen*>(p);
    char cls[32] = {};
    GetClassNameA(child, cls, sizeof cls);
    if (_stricmp(cls, "Static") != 0 || !IsWindowVisible(child)) return TRUE;
    if ((GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
        if (SendMessageA(child, STM_GETICON, 0, 0) != 0) s->icon = true;
    } else {
        char text[256] = {};
        GetWindowTextA(child, text, sizeof text);
        s->text += text;
    }
    return TRUE;
}

BoxSeen press_when_shown(const char* caption, int button) {
    BoxSeen seen;
    HWND box = nullptr;
    // Looked at once it shows: its controls are filled in before.
    for (int i = 0; i < 500 && (box == nullptr || !IsWindowVisible(box)); ++i) {
        box = FindWindowA("#32770", caption);
        if (box == nullptr || !IsWindowVisible(box)) Sleep(10);
    }
    if (box == nullptr) return seen;
    seen.found = true;
    EnumChildWindows(box, note_box_child, reinterpret_cast<LPARAM>(&seen));
    PostMessageA(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
    return seen;
}

// Without an installed answer the operator is asked, with the buttons the prompt names and
// nothing else; the test switch of the stand-in on other systems has no say here.
TEST(WinPrompt, TheBoxAsksTheOperatorEvenWithTheStandInSwitchSet) {
    seams_prompt_answer(0);
    _putenv_s("QORN_PROMPT", "cancel");
    auto watcher = std::async(std::launch::async, [] { return press_when_shown("QORN-Prompt", IDOK); });
    EXPECT_EQ(prompt_ok_cancel("QORN-Prompt", "insert cable"), kPromptOk);
    _putenv_s("QORN_PROMPT", "");
    BoxSeen plain = watcher.get();
    ASSERT_TRUE(plain.found);
    EXPECT_EQ(plain.text, "insert cable");
    EXPECT_FALSE(plain.icon);
    // The network driver's prompt: a warning.
    watcher = std::async(std::launch::async, [] { return press_when_shown("VORK-Prompt", IDCANCEL); });
    EXPECT_EQ(prompt_ok_cancel("VORK-Prompt", "TCPRecv failed", kPromptWarning), kPromptCancel);
    BoxSeen warning = watcher.get();
    ASSERT_TRUE(warning.found);
    EXPECT_TRUE(warning.icon);
    EXPECT_EQ(warning.text, "TCPRecv failed");
}

// A box that could not be shown was answered by nobody: neither OK nor Cancel.
TEST(WinPrompt, OnlyAPressedButtonIsAnAnswer) {
    EXPECT_EQ(prompt_answer_of_box(IDOK), kPromptOk);
    EXPECT_EQ(prompt_answer_of_box(IDCANCEL), kPromptCancel);
    EXPECT_EQ(prompt_answer_of_box(0), kPromptNone);
}

// The viewer is a top-level window titled TRACEWIN that takes WM_COPYDATA.
TEST(WinTraceViewer, LinesGoAsCopyDataToTheTraceWinWindow) {
    // Needs a desktop without a running viewer, since the window is found by its title.
    EXPECT_EQ(trace_viewer_find(), 0);
    EXPECT_EQ(trace_viewer_send(0, kTraceWinTag, "x", 1), 0);
    intptr_t viewer = trace_viewer_bind();
    ASSERT_NE(viewer, 0);
    EXPECT_EQ(trace_viewer_bind(), 0);  // a second viewer is refused
    TraceViewer w = trace_viewer_find();
    ASSERT_NE(w, 0);
    EXPECT_EQ(reinterpret_cast<HWND>(w), FindWindowA(nullptr, "TRACEWIN"));
    EXPECT_EQ(trace_viewer_send(w, kTraceWinTag, "line one\n", 9), 1);
    // Sent by hand as any other program of the system would.
    const char text[] = "by hand";
    // Seven is the length of the text without its terminator, so the receiver has to add one.
    COPYDATASTRUCT cds{0x6E697774, 7, const_cast<char*>(text)};
    EXPECT_EQ(SendMessageA(reinterpret_cast<HWND>(w), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)), TRUE);
    uint32_t tag = 0;
    char buf[64];
    // Both messages were sent before the first receive, so the viewer must queue them and hand
    // them out in order.
    EXPECT_EQ(trace_viewer_receive(viewer, &tag, buf, sizeof buf, 2000), 9);
    EXPECT_EQ(tag, kTraceWinTag);
    EXPECT_STREQ(buf, "line one\n");
    // The return value is the full length, 7, although only three characters and the terminator
    // fit into 4 bytes. The remainder is dropped, as the time-out of the next receive shows.
    EXPECT_EQ(trace_viewer_receive(viewer, &tag, buf, 4, 2000), 7);  // cut to the buffer
    EXPECT_STREQ(buf, "by ");
    EXPECT_EQ(trace_viewer_receive(viewer, &tag, buf, sizeof buf, 20), -1);
    trace_viewer_unbind(viewer);
    // The old handle now names a destroyed window; sending to it reports 0 and does not block.
    EXPECT_EQ(trace_viewer_send(w, kTraceWinTag, "lost", 4), 0);
    EXPECT_EQ(trace_viewer_find(), 0);
}

// DllMain runs on load and unload; its trace lines reach the viewer window.
TEST(WinTraceViewer, QornsDllMainTracesAttachAndDetach) {
    // The viewer must exist before the load, because the attach line is sent while LoadLibraryA is
    // still running.
    intptr_t viewer = trace_viewer_bind();
    ASSERT_NE(viewer, 0);
    HMODULE qorn = LoadLibraryA((bin_dir() + "\\QORN.dll").c_str());
    ASSERT_NE(qorn, nullptr);
    // Detach is traced only when the last reference goes, so nothing else in this process may hold
    // QORN.dll here.
    FreeLibrary(qorn);
    std::vector<std::string> lines;
    char buf[256];
    while (trace_viewer_receive(viewer, nullptr, buf, sizeof buf, 500) >= 0) lines.emplace_back(buf);
    trace_viewer_unbind(viewer);
    // Other lines may come between the two, so only the first and the last are compared.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "QORN.DLL: DllMain attach\n");
    EXPECT_EQ(lines.back(), "QORN.DLL: DllMain detach\n");
}

// A file's local time is that of the day it was written: in a zone with daylight saving, a
// file written half an hour before or after midnight keeps its day in either season, whatever
// the season of today. The Windows test step runs in such a zone (one hour east of UTC,
// two in summer); in another zone there is nothing to see.
TEST(WinFileTime, TheLocalDayOfAFileIsThatOfItsOwnSeason) {
    TIME_ZONE_INFORMATION tz{};
    GetTimeZoneInformation(&tz);
    if (tz.Bias != -60 || tz.DaylightBias != -60 || tz.StandardDate.wMonth == 0)
        GTEST_SKIP() << "not in a zone of UTC+1 with daylight saving (TZ=CET-1CEST,M3.5.0,M10.5.0/3)";
    TempFolder dir;
    const std::string path = dir.file("stamp.cdb");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    struct Case {
        SYSTEMTIME utc;
        LocalTime local;
    };
    const Case cases[] = {
        {{2025, 1, 3, 15, 22, 30, 0, 0}, {2025, 1, 15, 23, 30, 0, 0}},  // winter: UTC+1
        {{2025, 7, 2, 15, 22, 30, 0, 0}, {2025, 7, 16, 0, 30, 0, 0}},   // summer: UTC+2
    };
    for (const Case& c : cases) {
        FILETIME ft{};
        ASSERT_TRUE(SystemTimeToFileTime(&c.utc, &ft));
        HANDLE h = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
        CloseHandle(h);
        LocalTime t{};
        ASSERT_TRUE(file_local_mtime(path.c_str(), &t));
        EXPECT_EQ(t.year, c.local.year);
        EXPECT_EQ(t.month, c.local.month);
        EXPECT_EQ(t.day, c.local.day) << "month " << c.local.month;
        EXPECT_EQ(t.hour, c.local.hour) << "month " << c.local.month;
        EXPECT_EQ(t.minute, c.local.minute);
    }
    LocalTime none{};
    EXPECT_FALSE(file_local_mtime(dir.file("missing").c_str(), &none));
}

// A long file name has a short (8.3) name of its own; the last-write time is the file time the
// system keeps; a temporary folder is new each time and goes with its files.
TEST(WinFile, ShortNamesWriteTimesAndTemporaryFolders) {
    char dir[MAX_PATH];
    ASSERT_TRUE(temp_dir_create(nullptr, dir, sizeof dir));
    const std::string file = std::string(dir) + "\\a long cdb name.cdb";
    HANDLE h = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME ft{0x12345678, 0x01D9ABCD};
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
    CloseHandle(h);
    uint64_t written = 0;
    ASSERT_TRUE(file_write_time(file.c_str(), &written));
    EXPECT_EQ(written, 0x01D9ABCD12345678ull);
    char name[64];
    ASSERT_TRUE(file_short_name(file.c_str(), name, sizeof name));
    EXPECT_STRNE(name, "a long cdb name.cdb");
    EXPECT_LE(std::strlen(name), 12u);
    EXPECT_EQ(std::strchr(name, ' '), nullptr);
    char other[MAX_PATH];
    ASSERT_TRUE(temp_dir_create(nullptr, other, sizeof other));
    EXPECT_STRNE(dir, other);
    temp_dir_remove(dir);
    temp_dir_remove(other);
    EXPECT_EQ(GetFileAttributesA(dir), INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(file_write_time(file.c_str(), &written));
}

// A missing file, a file without a version resource and a null path all give the same -1.
TEST(WinFileVersion, UnreadableFilesHaveNoVersion) {
    FileVersion v{};
    EXPECT_EQ(file_version_read((test_dir() + "\\NoSuchFile.dll").c_str(), &v), -1);
    EXPECT_EQ(file_version_read((test_dir() + "\\FakeDriver.dll").c_str(), &v), -1);  // no resource
    EXPECT_EQ(file_version_read(nullptr, &v), -1);
}

}  // namespace
