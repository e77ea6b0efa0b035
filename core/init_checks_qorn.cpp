// Before a new slave is opened: the start-up trace line and the version check of the libraries
// installed beside this one.
#include <filesystem>
#include <string>
#include <system_error>

#include "core/debug_trace.h"
#include "core/error_text.h"
#include "core/library_init.h"
#include "platform/dynlib.h"

namespace {

constexpr size_t kCwdTraceChars = 520;

// The library is loaded for this one call. A failed load, a missing export and a reported mismatch
// all give SI_ERR_DLL, so only the trace line tells them apart.
int check_versions() {
    DynLib lib = dynlib_load_beside("QORNVersion.DLL", reinterpret_cast<const void*>(&SILoadCdb));
    if (lib == nullptr) {
        SIEngineTrace("Cannot load QORNVersion.dll, GetLastError=%d\n", 0);
        SIEngineTrace("%s\n", dynlib_last_error());  // the file looked for
        return SI_ERR_DLL;
    }
    using CheckFn = int (*)();
    auto check = reinterpret_cast<CheckFn>(dynlib_symbol(lib, "CheckDLLVersions"));
    if (check == nullptr) {
        SIEngineTrace("Cannot find CheckDLLVersions() in QORNVersion.dll\n");
        dynlib_release(lib);
        return SI_ERR_DLL;
    }
    // The export answers 0 for a mismatch, the reverse of this function's own result, where 0 is
    // SI_OK.
    int ok = check();
    dynlib_release(lib);
    if (ok == 0) {
        SIEngineTrace("QORNVersion.dll reports version error\n");
        return SI_ERR_DLL;
    }
    return SI_OK;
}

void trace_start(const char* cdb, const char* slave_string) {
    std::error_code ec;
    // With the error code overload a failed query leaves an empty path instead of throwing, and
    // the line is still written.
    std::string cwd = std::filesystem::current_path(ec).string();
    if (cwd.size() > kCwdTraceChars) cwd.resize(kCwdTraceChars);
    SIEngineTrace("\nSIInitialise(%s %s), cwd=%s\n", cdb != nullptr ? cdb : "(null)",
                  slave_string != nullptr ? slave_string : "(null)", cwd.c_str());
}

}  // namespace

int SIInitialiseChecks(const char* cdb, const char* slave_string) {
    // Traced first, so the start-up line appears even when the version check then fails.
    trace_start(cdb, slave_string);
    return check_versions();
}
