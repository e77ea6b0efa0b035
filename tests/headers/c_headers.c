/* Every public header, compiled as C. */
#include "mirrox.h"
#include "qorn.h"
#include "qorn_legacy.h"
#include "qorn_brekd.h"
#include "qorn_corvex.h"
#include "qorn_vci.h"
#include "qorn_version.h"

int qorn_c_headers_check(void) { return (int)sizeof(SlaveSoftError); }
