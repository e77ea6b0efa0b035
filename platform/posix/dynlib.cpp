#include "platform/dynlib.h"

#include <dirent.h>
#include <dlfcn.h>
#include <strings.h>

#include <climits>
#include <cstdlib>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Kept per thread, so one thread's failure does not replace another's text. The pointer from
// dynlib_last_error leads into this string and holds only until a later failure on the same thread
// rewrites it.
thread_local std::string last_error = "";

// "QORNVCI.DLL" -> "QORNVCI"; a name with a folder in it names no library beside us.
bool base_name_of(const char* windows_name, std::string& base) {
    if (windows_name == nullptr || *windows_name == '\0') return false;
    if (std::strchr(windows_name, '/') != nullptr || std::strchr(windows_name, '\\') != nullptr ||
        std::strchr(windows_name, ':') != nullptr) {
        last_error = "library name with a folder refused";
        return false;
    }
    base = windows_name;
    // The length test leaves a bare ".dll" as it is, so stripping the ending cannot produce an
    // empty name.
    if (base.size() > 4 && strcasecmp(base.c_str() + base.size() - 4, ".dll") == 0) base.resize(base.size() - 4);
    if (base.empty() || base == "." || base == "..") return false;
    return true;
}

}  // namespace

bool dynlib_module_dir(const void* anchor, char* out, size_t cap) {
    Dl_info info{};
    if (dladdr(anchor, &info) == 0 || info.dli_fname == nullptr) return false;
    // The real file: a library reached through a symbolic link finds the files beside its
    // target. A program started from the search path has a bare name; its file is in /proc.
    const char* name = std::strchr(info.dli_fname, '/') != nullptr ? info.dli_fname : "/proc/self/exe";
    char real[PATH_MAX];
    std::string path = realpath(name, real) != nullptr ? real : info.dli_fname;
    // "/opt/q/libq.so" gives "/opt/q", a name without a slash gives ".", and "/libq.so" gives an
    // empty string that the next step turns into "/".
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    if (dir.empty()) dir = "/";
    if (dir.size() + 1 > cap) return false;
    std::memcpy(out, dir.c_str(), dir.size() + 1);
    return true;
}

bool dynlib_path_in(const char* dir, const char* windows_name, char* out, size_t cap) {
    std::string base;
    if (dir == nullptr || *dir == '\0' || !base_name_of(windows_name, base)) return false;
    std::string wanted = base + ".so";
    DIR* d = opendir(dir);
    if (d == nullptr) {
        last_error = std::string("cannot read folder ") + dir;
        return false;
    }
    std::string found;
    while (dirent* e = readdir(d)) {
        if (strcasecmp(e->d_name, wanted.c_str()) != 0) continue;
        // Prefer the exact spelling; else the first match in name order.
        if (found.empty() || std::strcmp(e->d_name, wanted.c_str()) == 0 ||
            (std::strcmp(found.c_str(), wanted.c_str()) != 0 && std::strcmp(e->d_name, found.c_str()) < 0))
            found = e->d_name;
    }
    closedir(d);
    if (found.empty()) {
        last_error = std::string("no ") + wanted + " in " + dir;
        return false;
    }
    std::string path = std::string(dir);
    // The root folder already ends in a slash, so none is added there.
    if (path.back() != '/') path += '/';
    path += found;
    if (path.size() + 1 > cap) return false;
    std::memcpy(out, path.c_str(), path.size() + 1);
    return true;
}

bool dynlib_path_beside(const char* windows_name, const void* anchor, char* out, size_t cap) {
    char dir[4096];
    if (!dynlib_module_dir(anchor, dir, sizeof dir)) {
        last_error = "folder of the calling library unknown";
        return false;
    }
    return dynlib_path_in(dir, windows_name, out, cap);
}

DynLib dynlib_load_beside(const char* windows_name, const void* anchor) {
    char path[4096];
    if (!dynlib_path_beside(windows_name, anchor, path, sizeof path)) return nullptr;
    return dynlib_load_path(path);
}

DynLib dynlib_load_system(const char* windows_name) {
    // The distribution's own library folders, by absolute path (the loader's search order,
    // with its environment and run paths, plays no part).
    static const char* const kSystemDirs[] = {
#if defined(__x86_64__)
        "/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu",
#elif defined(__i386__)
        "/usr/lib/i386-linux-gnu", "/lib/i386-linux-gnu",
#elif defined(__aarch64__)
        "/usr/lib/aarch64-linux-gnu", "/lib/aarch64-linux-gnu",
#endif
        "/usr/lib", "/lib"};
    char path[4096];
    for (const char* dir : kSystemDirs)
        if (dynlib_path_in(dir, windows_name, path, sizeof path)) return dynlib_load_path(path);
    return nullptr;
}

DynLib dynlib_find_loaded_beside(const char* windows_name, const void* anchor) {
    char path[4096];
    if (!dynlib_path_beside(windows_name, anchor, path, sizeof path)) return nullptr;
    // With RTLD_NOLOAD, dlopen hands back a handle only when the library is already in the
    // process. The caller gets no reference of its own, so the handle is good only while some
    // other holder keeps the library loaded.
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (h != nullptr) dlclose(h);  // RTLD_NOLOAD counted one more load; the handle stays valid
    return h;
}

DynLib dynlib_load_path(const char* path) {
    if (path == nullptr) return nullptr;
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        // dlerror clears its message as it returns it, so the text is fetched once and copied.
        const char* e = dlerror();
        last_error = e != nullptr ? e : "load failed";
    }
    return h;
}

void* dynlib_symbol(DynLib lib, const char* name) {
    if (lib == nullptr || name == nullptr) return nullptr;
    return dlsym(lib, name);
}

int dynlib_release(DynLib lib) {
    if (lib == nullptr) return -1;
    return dlclose(lib) == 0 ? 0 : -1;
}

const char* dynlib_last_error() { return last_error.c_str(); }
