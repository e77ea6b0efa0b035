// Cases whose fault is a hang or a crash of the whole process run in a copy of this program:
// the copy runs one disabled test (the case's body) and must end, with status 0, in time.
#pragma once
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

struct ChildRun {
    bool ended = false;   // within the time allowed (else it was killed)
    DWORD status = 0;     // its exit status
    DWORD elapsed_ms = 0;
    std::string output;   // what it wrote
};

// Runs the disabled test `test` ("Suite.DISABLED_Name") in a copy of this program.
inline ChildRun run_child(const std::string& test, DWORD timeout_ms) {
    ChildRun run;
    char self[MAX_PATH];
    if (GetModuleFileNameA(nullptr, self, sizeof self) == 0) return run;
    std::random_device rd;
    std::filesystem::path log = std::filesystem::temp_directory_path() / ("qorn-child-" + std::to_string(rd()) + ".log");
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileA(log.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return run;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = out;
    PROCESS_INFORMATION pi{};
    std::string cmd = std::string("\"") + self + "\" --gtest_also_run_disabled_tests --gtest_filter=" + test;
    const DWORD start = GetTickCount();
    if (CreateProcessA(self, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
        CloseHandle(pi.hThread);
        run.ended = WaitForSingleObject(pi.hProcess, timeout_ms) == WAIT_OBJECT_0;
        run.elapsed_ms = GetTickCount() - start;
        if (!run.ended) {
            TerminateProcess(pi.hProcess, 99);
            WaitForSingleObject(pi.hProcess, 5000);
        }
        GetExitCodeProcess(pi.hProcess, &run.status);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(out);
    std::ifstream f(log);
    std::stringstream ss;
    ss << f.rdbuf();
    run.output = ss.str();
    std::error_code ec;
    std::filesystem::remove(log, ec);
    return run;
}

// In the child: a crash ends the process at once with status 3, instead of waiting for a
// debugger to take it.
inline LONG WINAPI child_crashed(EXCEPTION_POINTERS*) {
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}
inline void child_crash_ends_it() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(child_crashed);
}

// A fresh folder under the temporary folder, removed with the object.
struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        std::random_device rd;
        path = std::filesystem::temp_directory_path() / ("qorn-win-" + std::to_string(rd()));
        std::filesystem::create_directories(path);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
};
