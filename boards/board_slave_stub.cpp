// Placeholder board operations until the board driver layer exists: every operation answers
// that the board's driver cannot be initialised, so no board slave ever boots.
#include "boards/board_slave_ops.h"
#include "core/error_text.h"

int BrekCBoot(int, slave_io*) { return SI_ERR_OS_DRIVER; }
int BrekABoot(int, slave_io*) { return SI_ERR_OS_DRIVER; }
int BrekWrite(int, const uint8_t*, int) { return SI_ERR_OS_DRIVER; }
int BrekRead(int, uint8_t*, int) { return SI_ERR_OS_DRIVER; }
int BrekCIoctl(int, int, ...) { return SI_ERR_OS_DRIVER; }
int BrekAIoctl(int, int, ...) { return SI_ERR_OS_DRIVER; }
