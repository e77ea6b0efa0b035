/*
 * Gives a file's last write time as local calendar time in whole seconds; on failure it returns
 * false and leaves the output unchanged.
 */
#include "platform/file_time.h"

#include <windows.h>

bool file_local_mtime(const char* path, LocalTime* out) {
    if (path == nullptr) return false;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return false;
    FILETIME local{};
    SYSTEMTIME st{};
    if (!FileTimeToLocalFileTime(&data.ftLastWriteTime, &local) || !FileTimeToSystemTime(&local, &st)) return false;
    *out = LocalTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, 0};
    return true;
}
