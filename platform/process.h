// Commands through the system's command interpreter, ending the processes of one image name,
// and the console's control events.
#pragma once
#include <cstdint>

// Runs the command line through the command interpreter and waits until it ends; the
// interpreter and what it starts get this process's environment as it stands. The interpreter
// is the program that $QORN_SHELL names (a path, never searched for; the POSIX stand-in takes
// only an absolute one), called as `interpreter -c line`; else the system's own (on Windows
// cmd.exe, which runs a program named by its full path). The POSIX system interpreter,
// /bin/sh, would look a program word without a '/' up along the command search path: a line
// whose first word names no path is not run, with the interpreter's status for a command it
// cannot find (shell_command_missing); a $QORN_SHELL interpreter gets the line as it stands. Result: the exit status (128 + the signal when a signal
// ended it), or kShellNotRun when the interpreter could not be started.
constexpr int kShellNotRun = -1;
int shell_run(const char* command_line);
// True for an exit status by which the interpreter says that it could not find or start the
// command itself.
bool shell_command_missing(int status);

// Ends every process of an image name that belongs to the user who built the request
// (never another user's, never the calling process). Built once, run as often as needed.
struct ImageKill {
    char image[64];  // empty: ends nothing
    uint32_t owner;
};
ImageKill image_kill_build(const char* image_name);
// The number of processes ended, or -1 when the process list cannot be read.
int image_kill_run(const ImageKill* kill);
// One entry of the process list as a kill sees it.
struct ListedProcess {
    uint32_t pid;
    uint32_t owner;     // in the terms of ImageKill::owner
    const char* image;  // the image name as the system keeps it
    bool ended;         // ended, only still listed
};
// The kill's decision for one entry: a running process of its image name and its owner, and
// not the caller (self_pid).
bool image_kill_selects(const ImageKill* kill, const ListedProcess& process, uint32_t self_pid);

// Control events of the console the process runs in.
enum class ConsoleEvent { CtrlC, CtrlBreak, Close, Logoff, Shutdown };
// Runs on a thread of its own. True: handled; false: the system's default, which ends the
// process. A handled Ctrl+C or Ctrl+Break is ignored. The answer to the others goes to the
// system as it is (Windows); the POSIX stand-in, whose SIGHUP is the close, SIGTERM the end of
// the session and SIGINT and SIGQUIT are Ctrl+C and Ctrl+Break, ends the process after a close
// or the session's end whatever the answer, as no system ends it later.
using ConsoleHandler = bool (*)(ConsoleEvent event);
// Installs the handler; call before any other thread starts. False when it cannot be installed.
bool console_handler_install(ConsoleHandler handler);
#ifdef _WIN32
// What the installed routine answers the system for a control event (CTRL_C_EVENT ...):
// non-zero when handled. For the Windows tests, which cannot raise a logoff or shutdown.
int console_routine_answer(unsigned long control_type);
#endif
