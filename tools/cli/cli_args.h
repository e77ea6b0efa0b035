// Command-line conventions shared by the programs: strict numbers (decimal or 0x hex, the
// whole argument, in range, never wrapped) and one line on standard error for a bad argument.
#pragma once
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

// True when s is a number in [min, max]; a leading '-' only where min is negative.
inline bool cli_number(const char* s, long long min, long long max, long long* out) {
    if (s == nullptr || *s == '\0') return false;
    const bool negative = *s == '-';
    if (negative && min >= 0) return false;
    const char* p = negative ? s + 1 : s;
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    if (*p == '\0') return false;
    for (const char* q = p; *q != '\0'; ++q) {
        const int c = static_cast<unsigned char>(*q);
        if (base == 16 ? !std::isxdigit(c) : !std::isdigit(c)) return false;
    }
    errno = 0;
    const unsigned long long v = std::strtoull(p, nullptr, base);
    if (errno == ERANGE || v > 0x7FFFFFFFFFFFFFFFull) return false;
    const long long value = negative ? -static_cast<long long>(v) : static_cast<long long>(v);
    if (value < min || value > max) return false;
    *out = value;
    return true;
}

// One line on standard error, then exit status 2 (a bad command line).
[[noreturn]] inline void cli_usage_error(const char* program, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
[[noreturn]] inline void cli_usage_error(const char* program, const char* format, ...) {
    std::fprintf(stderr, "%s: ", program);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, " (see %s --help)\n", program);
    std::exit(2);
}

// The value of a numeric option, or exit 2 naming the option.
inline long long cli_number_arg(const char* program, const char* option, const char* s, long long min,
                                long long max) {
    long long v = 0;
    if (!cli_number(s, min, max, &v))
        cli_usage_error(program, "%s needs a number in %lld..%lld, not '%s'", option, min, max, s ? s : "");
    return v;
}

// Set by SIGINT and SIGTERM once cli_stop_on_signals() is installed: a program that runs until
// it is told to stop polls it and ends cleanly.
inline volatile std::sig_atomic_t g_cli_stop = 0;
inline void cli_stop_on_signals() {
    auto on_signal = [](int) { g_cli_stop = 1; };
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
}
