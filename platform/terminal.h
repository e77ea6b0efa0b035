// Whether standard error is a terminal (progress output is drawn only there).
#pragma once

bool terminal_stderr();
