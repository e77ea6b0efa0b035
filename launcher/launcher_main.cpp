// The launcher of the tester program: ends the 16-bit subsystem, starts the tester that belongs
// to the start script named by the first argument, and ends the subsystem again when the
// tester is done or the console closes.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/process.h"

namespace {

constexpr char kSubsystemImage[] = "ntvdm.exe";

struct TesterProgram {
    const char* script;  // matched exactly, with case
    const char* path;
};
constexpr TesterProgram kPrograms[] = {
    {"TUQWIN_VM_Start_PKW.bat", "\"C:\\TUQ\\PKW\\TUQPKW.EXE\""},
    {"TUQWIN_VM_Start_NFZ.ps1", "\"C:\\TUQ\\NFZ\\tuqnfz.exe\""},
};

// Exit statuses: whether the tester could be started.
constexpr int kExitStarted = 0;
constexpr int kExitNotStarted = 1;
constexpr int kExitNoProgram = 2;  // no or an unknown start script

// Built once at start; the console handler runs it from the system's thread as well.
ImageKill g_kill;

void kill_subsystem() { image_kill_run(&g_kill); }

bool ConsoleCtrlHandler(ConsoleEvent event) {
    if (event != ConsoleEvent::Close) return true;
    std::printf("killing ntvdm (triggered by close event)\n");
    std::fflush(stdout);
    kill_subsystem();
    return false;  // the system goes on closing the process
}

int stop(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
    std::getchar();
    return kExitNoProgram;
}

const char* program_for(const char* script) {
    for (const TesterProgram& p : kPrograms)
        if (std::strcmp(p.script, script) == 0) return p.path;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    g_kill = image_kill_build(kSubsystemImage);
    console_handler_install(ConsoleCtrlHandler);
    std::printf("TUQ summoned\n\n");
    std::string allparams;
    for (int i = 0; i < argc; ++i) {
        std::printf("%d: %s\n", i + 1, argv[i]);
        if (argc == 1) return stop("no parameters, press ENTER to exit");
        allparams += argv[i];
        allparams += ' ';
    }
    if (argc < 2) return stop("no parameters, press ENTER to exit");
    const char* script = argv[1];
    std::printf("allparams: %s\n", allparams.c_str());
    std::printf("program %s\n", script);
    const char* path = program_for(script);
    if (path == nullptr) return stop("parameter not recognised, press ENTER to exit");
    std::printf("path: %s\n\n", path);

    std::printf("killing ntvdm\n");
    std::fflush(stdout);
    kill_subsystem();
    std::printf("starting TUQ\n");
    std::fflush(stdout);
    const int status = shell_run(path);
    std::printf("killing ntvdm\n");
    std::fflush(stdout);
    kill_subsystem();
    std::printf("TUQ closed\n\n");
    std::fflush(stdout);
    return status == kShellNotRun || shell_command_missing(status) ? kExitNotStarted : kExitStarted;
}
