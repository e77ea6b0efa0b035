/*
 * Turns a file's modification time into local calendar fields, following symbolic links; the last
 * field is set to zero because only whole seconds are read.
 */
#include "platform/file_time.h"

#include <sys/stat.h>

#include <ctime>

bool file_local_mtime(const char* path, LocalTime* out) {
    struct stat st {};
    if (path == nullptr || stat(path, &st) != 0) return false;
    std::tm tm{};
    time_t t = st.st_mtime;
    if (localtime_r(&t, &tm) == nullptr) return false;
    *out = LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
    return true;
}
