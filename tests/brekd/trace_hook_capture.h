// A trace hook for the BrekD driver's lines (SetDovelPrintf's hook) that keeps what it is given.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <string>

inline std::string& captured_trace() {
    static std::string text;
    return text;
}

inline int capture_trace(const char* format, va_list args) {
    char buf[512];
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    captured_trace() += buf;
    return n;
}
