#include "platform/file_time.h"

#include <sys/stat.h>

#include <cstdint>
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

// Seconds from 1601-01-01 to 1970-01-01.
constexpr uint64_t kFileTimeEpochSeconds = 11644473600ull;

bool file_write_time(const char* path, uint64_t* out) {
    struct stat st {};
    if (path == nullptr || stat(path, &st) != 0 || st.st_mtim.tv_sec < 0) return false;
    *out = (static_cast<uint64_t>(st.st_mtim.tv_sec) + kFileTimeEpochSeconds) * 10000000ull +
           static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100u;
    return true;
}

// These file systems keep no short names.
bool file_short_name(const char*, char*, size_t) { return false; }
