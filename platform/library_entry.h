// Library load and unload: the attach routine runs once when the shared library is loaded,
// the detach routine once when it is unloaded (or the process ends).
#pragma once

#ifdef _WIN32
// The library's DllMain (exported by name where the library's export table lists it).
#define QORN_LIBRARY_ENTRY(attach_fn, detach_fn)                                               \
    extern "C" int __stdcall DllMain(void*, unsigned long reason, void*) {                      \
        if (reason == 1 /* process attach */) attach_fn();                                      \
        else if (reason == 0 /* process detach */) detach_fn();                                 \
        return 1;                                                                               \
    }
#else
#define QORN_LIBRARY_ENTRY(attach_fn, detach_fn)                                  \
    __attribute__((constructor)) static void qorn_library_attach_() { attach_fn(); } \
    __attribute__((destructor)) static void qorn_library_detach_() { detach_fn(); }
#endif
