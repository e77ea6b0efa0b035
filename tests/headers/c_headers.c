/* Every public header, compiled as C. */
#include "qorn/mirrox.h"
#include "qorn/qorn.h"
#include "qorn/qorn_brekd.h"
#include "qorn/qorn_corvex.h"
#include "qorn/qorn_legacy.h"
#include "qorn/qorn_vci.h"
#include "qorn/qorn_version.h"

/* The named codes are plain int constants in C. */
int qorn_c_headers_check(void) {
    SIServiceStatusRecord status = {0, 0, 0, 0};
    int codes[] = {QORN_SVC_TERMINATE, QORN_SVC_ERROR_TEXT, QORN_SIGNAL_CONTINUE, QORN_INIT_CDB_FILE,
                   QORN_E_DLL, QORN_E_SLAVE_BASE, QORN_IOCTL_CLOSE};
    KsEcuTable table = {0};
    return (int)sizeof(SlaveSoftError) + (int)sizeof status + codes[0] + (int)sizeof table + KS_ERR_NOT_IN_LIST;
}
