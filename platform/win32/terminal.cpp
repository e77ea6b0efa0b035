/*
 * Detects a console on standard error: GetConsoleMode fails for files and pipes.
 */
#include "platform/terminal.h"

#include <windows.h>

bool terminal_stderr() {
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}
