/*
 * Gives the test process a socket path of its own before main runs, then reads trace lines from
 * the viewer bound there. An early constructor makes a random directory and exports the path;
 * TraceCapture later binds the receiver, and drain and wait_for pull lines through next. The paths
 * live in function-local statics, which are built at first use, so even code that runs this early
 * can set them.
 */
#include "tests/support/trace_capture.h"

#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>

#include "platform/trace_viewer.h"

namespace fs = std::filesystem;

namespace {

std::string& tracewin_path_storage() {
    static std::string path;
    return path;
}

fs::path& private_dir() {
    static fs::path dir;
    return dir;
}

// Runs before the constructors of the libraries linked into the test.
__attribute__((constructor(101))) void make_private_tracewin() {
    std::random_device rd;
    std::error_code ec;
    // create_directory returns false for a name that exists, so another random number is tried.
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path dir = fs::temp_directory_path(ec) / ("qorn-test-" + std::to_string(rd()));
        if (fs::create_directory(dir, ec)) {
            fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
            private_dir() = dir;
            tracewin_path_storage() = (dir / "tracewin").string();
            setenv("QORN_TRACEWIN", tracewin_path_storage().c_str(), 1);
            return;
        }
    }
}

__attribute__((destructor(101))) void remove_private_tracewin() {
    std::error_code ec;
    if (!private_dir().empty()) fs::remove_all(private_dir(), ec);
}

}  // namespace

const std::string& test_tracewin_path() { return tracewin_path_storage(); }

std::string bin_path(const std::string& file) { return std::string(QORN_BIN_DIR) + "/" + file; }

TraceCapture::TraceCapture() : receiver_(trace_viewer_bind()) {}

TraceCapture::~TraceCapture() { trace_viewer_unbind(receiver_); }

// The text ends at the first zero byte, so it can be shorter than the announced length.
std::optional<TraceLine> TraceCapture::next(int timeout_ms) {
    static char buf[70000];
    uint32_t tag = 0;
    int len = trace_viewer_receive(receiver_, &tag, buf, sizeof buf, timeout_ms);
    if (len < 0) return std::nullopt;
    return TraceLine{tag, len, std::string(buf)};
}

std::vector<std::string> TraceCapture::drain(int quiet_ms) {
    std::vector<std::string> lines;
    while (auto line = next(quiet_ms)) lines.push_back(line->text);
    return lines;
}

// Lines that do not match are consumed, and the timeout starts anew for each line.
bool TraceCapture::wait_for(const std::string& part, int timeout_ms) {
    while (auto line = next(timeout_ms))
        if (line->text.find(part) != std::string::npos) return true;
    return false;
}
