/*
 * Reads a file's four-part version from its version resource, returning -1 and leaving the output
 * unchanged when there is no usable one.
 */
#include "platform/file_version.h"

#include <windows.h>

#include <vector>

// The version resource of the file (VS_FIXEDFILEINFO of the root block).
int file_version_read(const char* path, FileVersion* out) {
    if (path == nullptr || out == nullptr) return -1;
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    if (size == 0) return -1;
    std::vector<unsigned char> data(size);
    if (!GetFileVersionInfoA(path, 0, size, data.data())) return -1;
    // This will point into data, so it is valid only while that vector lives.
    VS_FIXEDFILEINFO* info = nullptr;
    UINT len = 0;
    if (!VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&info), &len) || info == nullptr ||
        len < sizeof(VS_FIXEDFILEINFO) || info->dwSignature != 0xFEEF04BD)
        return -1;
    // Each 32-bit word holds two parts, high half first: 0x00010002 gives 1, then 2.
    out->part[0] = HIWORD(info->dwFileVersionMS);
    out->part[1] = LOWORD(info->dwFileVersionMS);
    out->part[2] = HIWORD(info->dwFileVersionLS);
    out->part[3] = LOWORD(info->dwFileVersionLS);
    return 0;
}
