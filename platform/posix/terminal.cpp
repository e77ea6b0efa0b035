/*
 * Asks isatty whether standard error is a terminal, not a file or pipe.
 */
#include "platform/terminal.h"

#include <unistd.h>

bool terminal_stderr() { return isatty(STDERR_FILENO) != 0; }
