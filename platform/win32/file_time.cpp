#include "platform/file_time.h"

#include <windows.h>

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
