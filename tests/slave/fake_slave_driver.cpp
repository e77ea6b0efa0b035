// Stand-in slave driver libraries for the binding tests. One source, built as QORNBrekD.so,
// QornVCI.so or QornCorvex.so; FAKE_WITHOUT_* leaves exports out. Every call is logged.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "shared/slave_io.h"
#include "tests/slave/fake_forward.h"

// Builds fake driver libraries whose exports log calls instead of reaching hardware. A build macro
// picks one of three export sets, and token pasting makes the exported names from a kind such as
// Sio. The boot, reboot and ioctl exports go through shared helpers that log first and then either
// pass the call to fake_forward or return a canned result. Tests steer and read this through
// exported variables, so those belong to the loaded library and last as long as it does.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

// Variables: an extern "C" block, so that these are definitions.
#define FAKE_VARIABLE __attribute__((visibility("default")))
extern "C" {
// Holds the log as one C string that grows at its end; writing a zero to the first byte empties
// it.
FAKE_VARIABLE char fake_calls[4096];
// Boot results in order; the last one repeats.
FAKE_VARIABLE int fake_boot_results[4];
// Counts forwarded boots too, so setting fake_forward for a while still moves on the position in
// fake_boot_results.
FAKE_VARIABLE int fake_boot_count;
FAKE_VARIABLE FakeForward* fake_forward;
}

namespace {

// Appends at the current end, giving text such as "SlaveSioIoctl(4,7);". A negative code means
// there is none to print. When the log is full, snprintf cuts the entry but keeps the terminating
// zero, so the next strlen stays inside the array.
void log_call(const char* name, int slave_index, int code = -1) {
    size_t used = std::strlen(fake_calls);
    if (code >= 0)
        std::snprintf(fake_calls + used, sizeof fake_calls - used, "%s(%d,%d);", name, slave_index, code);
    else
        std::snprintf(fake_calls + used, sizeof fake_calls - used, "%s(%d);", name, slave_index);
}

// Takes result 0, 1, 2, then 3 for the fourth and later boots. The index is fixed before the count
// goes up.
[[maybe_unused]] int boot(const char* name, int slave_index) {
    log_call(name, slave_index);
    int n = fake_boot_count < 4 ? fake_boot_count : 3;
    ++fake_boot_count;
    if (fake_forward != nullptr) return fake_forward->boot(slave_index);
    return fake_boot_results[n];
}

[[maybe_unused]] int ioctl_of(const char* name, int slave_index, int code, va_list args) {
    log_call(name, slave_index, code);
    return fake_forward != nullptr ? fake_forward->ioctl(slave_index, code, args) : 0;
}

[[maybe_unused]] int reboot_of(const char* name, int slave_index) {
    log_call(name, slave_index);
    return fake_forward != nullptr ? fake_forward->reboot(slave_index) : 0;
}

}  // namespace

// Boot and reboot are logged even when forwarded, but write and read are logged only when they are
// not. An unforwarded read reports 0 and leaves the buffer untouched.
#define FAKE_OPS(kind)                                                                                  \
    FAKE_EXPORT int Slave##kind##Boot(int i, slave_io*) { return boot("Slave" #kind "Boot", i); }       \
    FAKE_EXPORT int Slave##kind##Write(int i, const uint8_t* data, int length) {                        \
        if (fake_forward != nullptr) return fake_forward->write(i, data, length);                       \
        log_call("Slave" #kind "Write", i);                                                             \
        return 0;                                                                                       \
    }                                                                                                   \
    FAKE_EXPORT int Slave##kind##Read(int i, uint8_t* buffer, int length) {                             \
        if (fake_forward != nullptr) return fake_forward->read(i, buffer, length);                      \
        log_call("Slave" #kind "Read", i);                                                              \
        return 0;                                                                                       \
    }                                                                                                   \
    FAKE_EXPORT int Slave##kind##Reboot(int i, slave_io*) { return reboot_of("Slave" #kind "Reboot", i); }

// Kept apart from FAKE_OPS so that a build can drop the ioctl export alone. The variable arguments
// become a va_list here because the helper and the forward take them in that form.
#define FAKE_IOCTL(kind)                                                 \
    FAKE_EXPORT int Slave##kind##Ioctl(int i, int code, ...) {           \
        va_list args;                                                    \
        va_start(args, code);                                            \
        int rc = ioctl_of("Slave" #kind "Ioctl", i, code, args);         \
        va_end(args);                                                    \
        return rc;                                                       \
    }

#if defined(FAKE_BREKD)
using PrintFn = int (*)(const char*, va_list);
using PromptFn = void (*)(const char*, va_list);
extern "C" {
// The hooks are kept as plain pointers so that a test can look them up by name and compare
// addresses.
FAKE_VARIABLE void* fake_print_hook;
FAKE_VARIABLE void* fake_prompt_hook;
FAKE_VARIABLE int fake_set_dovel_calls;
}

FAKE_OPS(Sio)
FAKE_IOCTL(Sio)
FAKE_EXPORT int SlaveDBoot(int i, slave_io*) { return boot("SlaveDBoot", i); }
#ifndef FAKE_WITHOUT_REBOOT
FAKE_EXPORT int SlaveDReboot(int i, slave_io*) { return reboot_of("SlaveDReboot", i); }
// Overwrites both hooks at each call, so a later handover of nulls is visible as nulls.
FAKE_EXPORT PrintFn SetDovelPrintf(PrintFn print, PromptFn prompt) {
    ++fake_set_dovel_calls;
    fake_print_hook = reinterpret_cast<void*>(print);
    fake_prompt_hook = reinterpret_cast<void*>(prompt);
    return print;
}
#endif
#elif defined(FAKE_VCI)
FAKE_OPS(VCI)
#ifndef FAKE_WITHOUT_IOCTL
FAKE_IOCTL(VCI)
#endif
FAKE_EXPORT int DovelPrintfInit() { return 0; }
extern "C" {
FAKE_VARIABLE char fake_dovel_lines[8192];  // every trace line handed over, one after the other
}
// Returns the full formatted length, which can exceed the 999 characters kept in line.
FAKE_EXPORT int DovelPrintfArg(const char* format, va_list args) {
    char line[1000];
    int n = std::vsnprintf(line, sizeof line, format, args);
    size_t used = std::strlen(fake_dovel_lines);
    std::snprintf(fake_dovel_lines + used, sizeof fake_dovel_lines - used, "%s", line);
    return n;
}
FAKE_EXPORT void DovelPromptArg(const char*, va_list) {}
#elif defined(FAKE_CORVEX)
FAKE_OPS(Corvex)
FAKE_IOCTL(Corvex)
#endif
