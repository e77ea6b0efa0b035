/* Every public header, compiled as C. */
#include "qorn/mirrox.h"
#include "qorn/qorn.h"
#include "qorn/qorn_brekd.h"
#include "qorn/qorn_corvex.h"
#include "qorn/qorn_vci.h"
#include "qorn/qorn_version.h"

int qorn_c_headers_check(void) { return (int)sizeof(SlaveSoftError); }
