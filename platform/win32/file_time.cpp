#include "platform/file_time.h"

#include <windows.h>

#include <cstring>

bool file_local_mtime(const char* path, LocalTime* out) {
    if (path == nullptr) return false;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return false;
    // The zone's offset on the day the file was written, not today's: a file written near
    // midnight in the other season keeps its day.
    SYSTEMTIME utc{}, st{};
    if (!FileTimeToSystemTime(&data.ftLastWriteTime, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &st))
        return false;
    *out = LocalTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, 0};
    return true;
}

bool file_write_time(const char* path, uint64_t* out) {
    if (path == nullptr) return false;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return false;
    *out = static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32 | data.ftLastWriteTime.dwLowDateTime;
    return true;
}

bool file_short_name(const char* path, char* out, size_t cap) {
    if (path == nullptr || out == nullptr || cap == 0) return false;
    char full[MAX_PATH];
    DWORD n = GetShortPathNameA(path, full, sizeof full);
    if (n == 0 || n >= sizeof full) return false;
    const char* name = full;
    for (const char* p = full; *p != '\0'; ++p)
        if (*p == '\\' || *p == '/') name = p + 1;
    if (*name == '\0' || std::strlen(name) >= cap) return false;
    std::memcpy(out, name, std::strlen(name) + 1);
    return true;
}
