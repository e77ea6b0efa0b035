// The CDB format this library reads.
#include "core/cdb_image.h"

const char* CdbFormatStamp() { return "V4.93, 13.01.11"; }
