// Loading shared libraries by their Windows file name. "QORNVCI.DLL" is found, without regard
// to case, as "QornVCI.so" in the folder of the library that asks; never in the current
// folder and never along a search path.
#pragma once
#include <cstddef>

using DynLib = void*;  // null: not loaded

// Loads the library named by its Windows file name from the folder of the module that holds
// `anchor` (the address of any function or object of the calling library). Each load counts.
DynLib dynlib_load_beside(const char* windows_name, const void* anchor);
// Loads the library named by its Windows file name from the system's own library folder
// (Windows: the system folder; elsewhere the system's library folders), never from the
// current folder, a search path or the folder of the program. For an outside library the
// system may carry in place of one delivered beside the caller.
DynLib dynlib_load_system(const char* windows_name);
// The handle of that library when it is loaded already; adds no load count.
DynLib dynlib_find_loaded_beside(const char* windows_name, const void* anchor);
// Loads a library by its path (a host naming the library it uses).
DynLib dynlib_load_path(const char* path);
void* dynlib_symbol(DynLib lib, const char* name);
// Drops one load count; returns 0 on success.
int dynlib_release(DynLib lib);
// The file path of the library that `windows_name` names beside `anchor`'s module; false
// when there is none. Used where a file is examined without loading it.
bool dynlib_path_beside(const char* windows_name, const void* anchor, char* out, size_t cap);
// The same in a named folder (a configured one).
bool dynlib_path_in(const char* dir, const char* windows_name, char* out, size_t cap);
// The folder of the module that holds `anchor`, without a trailing slash.
bool dynlib_module_dir(const void* anchor, char* out, size_t cap);
// Text of the last loader error (for traces), never null.
const char* dynlib_last_error();
