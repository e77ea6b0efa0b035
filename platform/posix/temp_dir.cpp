#include "platform/temp_dir.h"

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

bool make_in(const std::string& base, char* out, size_t cap) {
    if (base.empty()) return false;
    std::string pattern = base + "/qorn-XXXXXX";
    if (pattern.size() + 1 > cap) return false;
    std::memcpy(out, pattern.c_str(), pattern.size() + 1);
    return mkdtemp(out) != nullptr;  // mode 0700
}

}  // namespace

bool temp_dir_create(const char* parent, char* out, size_t cap) {
    if (out == nullptr || cap == 0) return false;
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (!ec && make_in(tmp.string(), out, cap)) return true;
    return parent != nullptr && make_in(parent, out, cap);
}

void temp_dir_remove(const char* dir) {
    if (dir == nullptr || dir[0] == '\0') return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
