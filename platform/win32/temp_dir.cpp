#include "platform/temp_dir.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

namespace {

// A folder made in the user's temporary folder inherits its access rights (the user's own).
bool make_in(std::string base, char* out, size_t cap) {
    if (base.empty()) return false;
    if (base.back() != '\\' && base.back() != '/') base += '\\';
    std::random_device rd;
    for (int i = 0; i < 16; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "qorn-%08x", static_cast<unsigned>(rd()));
        std::string path = base + name;
        if (path.size() + 1 > cap) return false;
        if (CreateDirectoryA(path.c_str(), nullptr)) {
            std::memcpy(out, path.c_str(), path.size() + 1);
            return true;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
    }
    return false;
}

}  // namespace

bool temp_dir_create(const char* parent, char* out, size_t cap) {
    if (out == nullptr || cap == 0) return false;
    char tmp[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof tmp, tmp);
    if (n > 0 && n < sizeof tmp && make_in(tmp, out, cap)) return true;
    return parent != nullptr && make_in(parent, out, cap);
}

void temp_dir_remove(const char* dir) {
    if (dir == nullptr || dir[0] == '\0') return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
