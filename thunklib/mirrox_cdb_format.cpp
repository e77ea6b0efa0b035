// The older CDB format this build reads (images of versions 480 to 489).
#include "core/cdb_image.h"

const char* CdbFormatStamp() { return "V4.80, 10.04.06"; }
