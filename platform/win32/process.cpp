#include "platform/process.h"
#include "platform/common/process_os.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// cmd.exe's status for a command it cannot find; 126/127 for a POSIX-like interpreter.
constexpr int kCmdNotFound = 9009, kNotFound = 127, kNotExecutable = 126;
// One budget shared by all the processes being ended, not a wait for each.
constexpr DWORD kKillWaitMs = 5000;

// Windows calls console_routine on a thread of its own, so the handler runs beside the program's
// other threads.
ConsoleHandler g_console_handler = nullptr;

BOOL WINAPI console_routine(DWORD type) { return console_routine_answer(type); }

// The user a process runs as; empty when it cannot be read.
std::vector<unsigned char> token_user(HANDLE process) {
    std::vector<unsigned char> sid;
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return sid;
    DWORD size = 0;
    // This call has no buffer and is expected to fail; it only fetches the size needed.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size);
    if (size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
        auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
        DWORD n = GetLengthSid(user->User.Sid);
        // The SID lies inside buf, so its bytes are copied out before buf goes away.
        auto* p = static_cast<unsigned char*>(user->User.Sid);
        sid.assign(p, p + n);
    }
    CloseHandle(token);
    return sid;
}

}  // namespace

int console_routine_answer(unsigned long type) {
    ConsoleEvent e;
    switch (type) {
        case CTRL_C_EVENT: e = ConsoleEvent::CtrlC; break;
        case CTRL_BREAK_EVENT: e = ConsoleEvent::CtrlBreak; break;
        case CTRL_CLOSE_EVENT: e = ConsoleEvent::Close; break;
        case CTRL_LOGOFF_EVENT: e = ConsoleEvent::Logoff; break;
        default: e = ConsoleEvent::Shutdown; break;
    }
    const bool handled = g_console_handler != nullptr && g_console_handler(e);
    if (handled) return TRUE;
    std::fflush(nullptr);
    return FALSE;  // the system's default ends the process
}

bool process_os_same_image(const char* exe, const char* image) {
    if (_stricmp(exe, image) == 0) return true;
    // "tester" names "tester.exe" too.
    std::string with_ext = std::string(image) + ".exe";
    return _stricmp(exe, with_ext.c_str()) == 0;
}

int shell_run(const char* command_line) {
    const char* shell = std::getenv("QORN_SHELL");
    std::string interpreter, line;
    const char* args = command_line != nullptr ? command_line : "";
    if (shell != nullptr && *shell != '\0') {
        interpreter = shell;
        line = "\"" + interpreter + "\" -c " + args;
    } else {
        // The system's own command interpreter, by its full path: never one found along a path.
        char dir[MAX_PATH];
        UINT n = GetSystemDirectoryA(dir, sizeof dir);
        if (n == 0 || n >= sizeof dir) return kShellNotRun;
        interpreter = std::string(dir) + "\\cmd.exe";
        line = "\"" + interpreter + "\" /c " + args;
    }
    // CreateProcessA takes a non-const command line, hence a writable copy with its own closing
    // zero.
    std::vector<char> cmd(line.begin(), line.end());
    cmd.push_back('\0');
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(interpreter.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return kShellNotRun;
    CloseHandle(pi.hThread);
    // There is no time-out: the caller is blocked until the shell ends.
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    BOOL ok = GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    // Codes above the int range turn negative: 0xC0000005 comes back as -1073741819.
    return ok ? static_cast<int>(code) : kShellNotRun;
}

bool shell_command_missing(int status) {
    return status == kCmdNotFound || status == kNotFound || status == kNotExecutable;
}

ImageKill image_kill_build(const char* image_name) {
    ImageKill k{};
    // A null name leaves the image empty, which image_kill_run answers with 0 without looking at
    // any process.
    if (image_name != nullptr) std::snprintf(k.image, sizeof k.image, "%s", image_name);
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    k.owner = session;
    return k;
}

int image_kill_run(const ImageKill* kill_request) {
    if (kill_request == nullptr || kill_request->image[0] == '\0') return 0;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = GetCurrentProcessId();
    const std::vector<unsigned char> me = token_user(GetCurrentProcess());
    std::vector<HANDLE> ended;
    PROCESSENTRY32 e{};
    e.dwSize = sizeof e;
    for (BOOL more = Process32First(snap, &e); more; more = Process32Next(snap, &e)) {
        DWORD session = 0;
        if (!ProcessIdToSessionId(e.th32ProcessID, &session)) continue;
        const ListedProcess listed{e.th32ProcessID, session, e.szExeFile, false};
        if (!image_kill_selects(kill_request, listed, self)) continue;
        HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                               e.th32ProcessID);
        if (h == nullptr) continue;
        // Never another user's process, even in our session.
        if (me.empty() || token_user(h) != me || !TerminateProcess(h, 1)) {
            CloseHandle(h);
            continue;
        }
        ended.push_back(h);
    }
    CloseHandle(snap);
    // Gone before we report them ended: a program started next must not meet them.
    const DWORD start = GetTickCount();
    for (HANDLE h : ended) {
        DWORD waited = GetTickCount() - start;
        WaitForSingleObject(h, waited < kKillWaitMs ? kKillWaitMs - waited : 0);
        CloseHandle(h);
    }
    return static_cast<int>(ended.size());
}

bool console_handler_install(ConsoleHandler handler) {
    // Stored before the routine is registered, so that even the first event finds the handler.
    g_console_handler = handler;
    return SetConsoleCtrlHandler(console_routine, TRUE) != 0;
}
