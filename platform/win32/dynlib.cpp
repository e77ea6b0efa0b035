#include "platform/dynlib.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

thread_local std::string last_error = "";

// Call this right after the Windows call that failed, since another call in between may replace
// the error number.
void set_error(const std::string& what) {
    last_error = what + " (error " + std::to_string(GetLastError()) + ")";
}

// "QORNVCI.DLL" -> "QORNVCI"; a name with a folder in it names no library beside us.
bool base_name_of(const char* windows_name, std::string& base) {
    if (windows_name == nullptr || *windows_name == '\0') return false;
    // The colon is refused as well, because a name such as "C:x.dll" would leave the folder
    // through its drive.
    if (std::strpbrk(windows_name, "/\\:") != nullptr) {
        last_error = "library name with a folder refused";
        return false;
    }
    base = windows_name;
    // The size test keeps the pointer inside the string. A name without the extension passes
    // unchanged.
    if (base.size() > 4 && _stricmp(base.c_str() + base.size() - 4, ".dll") == 0) base.resize(base.size() - 4);
    // "..dll" has five characters, loses four and leaves ".", which is refused here.
    if (base.empty() || base == "." || base == "..") return false;
    return true;
}

}  // namespace

bool dynlib_module_dir(const void* anchor, char* out, size_t cap) {
    HMODULE module = nullptr;
    // The anchor may be any address inside the module. The reference count stays as it was, so
    // there is nothing to release.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(anchor), &module))
        return false;
    char path[MAX_PATH * 4];
    DWORD n = GetModuleFileNameA(module, path, sizeof path);
    // A path that did not fit is reported with the full buffer size, so n >= sizeof path rejects a
    // cut one.
    if (n == 0 || n >= sizeof path) return false;
    std::string dir(path, n);
    size_t slash = dir.find_last_of("\\/");
    if (slash == std::string::npos) return false;
    dir.resize(slash);
    // The extra byte is for the closing zero: a folder of 9 characters needs a cap of at least 10.
    if (dir.size() + 1 > cap) return false;
    std::memcpy(out, dir.c_str(), dir.size() + 1);
    return true;
}

bool dynlib_path_in(const char* dir, const char* windows_name, char* out, size_t cap) {
    std::string base;
    if (dir == nullptr || *dir == '\0' || !base_name_of(windows_name, base)) return false;
    // File names are case-blind here already.
    std::string path = std::string(dir);
    if (path.back() != '\\' && path.back() != '/') path += '\\';
    path += base + ".dll";
    DWORD attr = GetFileAttributesA(path.c_str());
    if (attr == INVALID_FILE_ATTRIBUTES || (attr & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        last_error = "no " + base + ".dll in " + dir;
        return false;
    }
    if (path.size() + 1 > cap) return false;
    std::memcpy(out, path.c_str(), path.size() + 1);
    return true;
}

bool dynlib_path_beside(const char* windows_name, const void* anchor, char* out, size_t cap) {
    char dir[MAX_PATH * 4];
    if (!dynlib_module_dir(anchor, dir, sizeof dir)) {
        set_error("folder of the calling library unknown");
        return false;
    }
    return dynlib_path_in(dir, windows_name, out, cap);
}

DynLib dynlib_load_beside(const char* windows_name, const void* anchor) {
    char path[MAX_PATH * 4];
    if (!dynlib_path_beside(windows_name, anchor, path, sizeof path)) return nullptr;
    return dynlib_load_path(path);
}

DynLib dynlib_load_system(const char* windows_name) {
    std::string base;
    if (!base_name_of(windows_name, base)) return nullptr;
    // Only the system folder is searched: not the program's folder, the current folder or PATH.
    HMODULE h = LoadLibraryExA((base + ".dll").c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (h == nullptr) set_error("cannot load " + base + ".dll from the system folder");
    return reinterpret_cast<DynLib>(h);
}

DynLib dynlib_find_loaded_beside(const char* windows_name, const void* anchor) {
    char path[MAX_PATH * 4];
    if (!dynlib_path_beside(windows_name, anchor, path, sizeof path)) return nullptr;
    // This adds no reference, so the handle must not go to dynlib_release on its own account; that
    // would give back a reference someone else holds.
    return reinterpret_cast<DynLib>(GetModuleHandleA(path));
}

DynLib dynlib_load_path(const char* path) {
    if (path == nullptr || *path == '\0') return nullptr;
    // With a full path the library's own folder, not ours, is searched for what it needs.
    bool full = std::strpbrk(path, "\\/") != nullptr;
    // A bare name gets no flag and goes through the system's usual search.
    HMODULE h = LoadLibraryExA(path, nullptr, full ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
    if (h == nullptr) set_error(std::string("cannot load ") + path);
    return reinterpret_cast<DynLib>(h);
}

void* dynlib_symbol(DynLib lib, const char* name) {
    if (lib == nullptr || name == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
}

int dynlib_release(DynLib lib) {
    if (lib == nullptr) return -1;
    // Success gives back one reference; the DLL stays loaded while others remain.
    return FreeLibrary(static_cast<HMODULE>(lib)) ? 0 : -1;
}

const char* dynlib_last_error() { return last_error.c_str(); }
