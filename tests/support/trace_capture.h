// Test helper: a trace viewer bound at a socket path private to this test process
// ($QORN_TRACEWIN is set before any library of the process looks for the viewer).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct TraceLine {
    uint32_t tag;
    int length;  // the length the message announced
    std::string text;
};

class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    bool bound() const { return receiver_ != 0; }
    std::optional<TraceLine> next(int timeout_ms = 2000);
    // Every line that arrives until none has come for quiet_ms.
    std::vector<std::string> drain(int quiet_ms = 100);
    // Waits for a line that contains `part`; false when none came within timeout_ms.
    bool wait_for(const std::string& part, int timeout_ms = 2000);

private:
    intptr_t receiver_ = 0;
};

const std::string& test_tracewin_path();
// The path of a built deliverable or tool.
std::string bin_path(const std::string& file);
