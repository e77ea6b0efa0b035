// Commands through the system's command interpreter, ending the processes of one image name,
// and the console's control events.
#pragma once
#include <cstdint>

// Runs the command line through the command interpreter and waits until it ends. The
// interpreter is the program that $QORN_SHELL names (a path, never searched for), else
// /bin/sh; it is called as `interpreter -c line`. Result: its exit status (128 + the signal
// when a signal ended it), or kShellNotRun when it could not be started.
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

// Control events of the console the process runs in.
enum class ConsoleEvent { CtrlC, CtrlBreak, Close, Logoff, Shutdown };
// Runs on a thread of its own. True: handled. A Ctrl+C or Ctrl+Break that is handled is
// ignored, one that is not ends the process; after the other events the process ends (as the
// system ends it when its console closes or the session ends).
using ConsoleHandler = bool (*)(ConsoleEvent event);
// Installs the handler; call before any other thread starts. False when it cannot be installed.
bool console_handler_install(ConsoleHandler handler);
