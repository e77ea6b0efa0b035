// Library load and unload: the attach routine runs once when the shared library is loaded,
// the detach routine once when it is unloaded (or the process ends).
#pragma once

#define QORN_LIBRARY_ENTRY(attach_fn, detach_fn)                                  \
    __attribute__((constructor)) static void qorn_library_attach_() { attach_fn(); } \
    __attribute__((destructor)) static void qorn_library_detach_() { detach_fn(); }
