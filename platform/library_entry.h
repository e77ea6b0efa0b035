// Library load and unload: the attach routine runs once when the shared library is loaded,
// the detach routine once when it is unloaded (or the process ends). The detach routine gets
// true when the process is ending (Windows tells so): the other threads are gone then, and
// what the process holds goes with it, so nothing is released or stopped, and nothing is
// waited for. On Windows it runs under the loader lock: it must never wait for a thread (the
// platform's threads keep their module loaded until they have left it, so an unload finds
// none of them running).
#pragma once

#ifdef _WIN32
// The library's DllMain (exported by name where the library's export table lists it).
#define QORN_LIBRARY_ENTRY(attach_fn, detach_fn)                                               \
    extern "C" int __stdcall DllMain(void*, unsigned long reason, void* reserved) {             \
        if (reason == 1 /* process attach */) attach_fn();                                      \
        else if (reason == 0 /* process detach */) detach_fn(reserved != nullptr);              \
        return 1;                                                                               \
    }
#else
#define QORN_LIBRARY_ENTRY(attach_fn, detach_fn)                                  \
    __attribute__((constructor)) static void qorn_library_attach_() { attach_fn(); } \
    __attribute__((destructor)) static void qorn_library_detach_() { detach_fn(false); }
#endif
