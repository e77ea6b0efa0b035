// Folders of the Windows test run: the test program sits in <bin>\tests, the deliverables in
// <bin>, the two QORN folders with stand-in drivers in <bin>\e2e and <bin>\e2e-version.
#pragma once
#include <string>

#include "platform/dynlib.h"

inline std::string test_dir() {
    char dir[1024] = {};
    dynlib_module_dir(reinterpret_cast<const void*>(&test_dir), dir, sizeof dir);
    return dir;
}

inline std::string bin_dir() {
    std::string d = test_dir();
    return d.substr(0, d.find_last_of('\\'));
}
