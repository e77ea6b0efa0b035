// CheckDLLVersions: compares the file versions of the delivered libraries with the table
// built in here. The files are examined, never loaded.
#include <cstdarg>
#include <cstdint>

#include "platform/dynlib.h"
#include "platform/file_version.h"
#include "qorn/qorn_version.h"
#include "shared/trace_win.h"

namespace {

struct QornVersionRow {
    const char* file;  // null ends the table
    uint8_t version[4];
};

constexpr QornVersionRow QornVersionTable[] = {
    {"Mirrox.dll", {2, 0, 1, 0}},
    {"QORNBrekD.dll", {2, 0, 0, 0}},
    {"QORNVCI.dll", {1, 20, 1, 0}},
    {"QornCorvex.dll", {1, 0, 1, 0}},
    {nullptr, {0, 0, 0, 0}},
};

constexpr size_t kTraceBuffer = 10000;
constexpr size_t kPathBuffer = 4096;

TraceWinHandle g_trace_window = {};

__attribute__((format(printf, 1, 2))) int version_trace(const char* format, ...) {
    static char buf[kTraceBuffer];
    va_list args;
    va_start(args, format);
    int rc = TraceWinVFormat(&g_trace_window, TraceWinLookup::Once, buf, sizeof buf, format, args);
    va_end(args);
    return rc;
}

uint32_t pack(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return (a & 0xFF) << 24 | (b & 0xFF) << 16 | (c & 0xFF) << 8 | (d & 0xFF);
}

const void* self_anchor() { return reinterpret_cast<const void*>(&CheckDLLVersions); }

// 1 when the row's file carries its expected version; else 0 after one trace line.
int check_row(const QornVersionRow& row) {
    char path[kPathBuffer];
    FileVersion fv{};
    // Found beside this library only: a file of the same name elsewhere is not ours.
    if (!dynlib_path_beside(row.file, self_anchor(), path, sizeof path) || file_version_read(path, &fv) != 0) {
        version_trace("QORNVersion: cannot read %s\n", row.file);
        return 0;
    }
    const uint8_t* want = row.version;
    const uint32_t expected = pack(want[0], want[1], want[2], want[3]);
    const uint32_t actual = pack(fv.part[0], fv.part[1], fv.part[2], fv.part[3]);
    if (actual == expected) return 1;
    version_trace("QORNVersion: wrong file version for %s (soll=%d.%02d.%02d.%02d, ist=%d.%02d.%02d.%02d)\n",
                  row.file, want[0], want[1], want[2], want[3], fv.part[0] & 0xFF, fv.part[1] & 0xFF,
                  fv.part[2] & 0xFF, fv.part[3] & 0xFF);
    return 0;
}

}  // namespace

QORN_EXTERN_C int CheckDLLVersions() {
    for (const QornVersionRow* row = QornVersionTable; row->file != nullptr; ++row)
        if (check_row(*row) == 0) return 0;
    return 1;
}
