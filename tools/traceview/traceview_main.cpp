// The trace viewer: binds the viewer socket and prints every trace line as it arrives.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/trace_viewer.h"

namespace {

void usage() {
    std::printf(
        "usage: qorn_traceview [--count N] [--idle MS] [--quiet-tag]\n"
        "  Prints each trace line that the QORN libraries send to the trace viewer.\n"
        "  The socket is $QORN_TRACEWIN, else $XDG_RUNTIME_DIR/qorn-tracewin, else\n"
        "  <tmp>/qorn-<uid>/tracewin.\n"
        "  --count N   end after N lines\n"
        "  --idle MS   end when no line has come for MS milliseconds\n");
}

}  // namespace

int main(int argc, char** argv) {
    long count = -1;
    int idle_ms = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--count" && i + 1 < argc) {
            count = std::strtol(argv[++i], nullptr, 10);
        } else if (a == "--idle" && i + 1 < argc) {
            idle_ms = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
        } else {
            usage();
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    char path[256];
    if (!trace_viewer_path(path, sizeof path)) {
        std::fprintf(stderr, "qorn_traceview: no private folder for the viewer socket\n");
        return 1;
    }
    intptr_t rx = trace_viewer_bind();
    if (rx == 0) {
        std::fprintf(stderr, "qorn_traceview: cannot bind %s\n", path);
        return 1;
    }
    std::fprintf(stderr, "qorn_traceview: listening on %s\n", path);
    static char line[65536];
    for (long n = 0; count < 0 || n < count; ++n) {
        uint32_t tag = 0;
        int len = trace_viewer_receive(rx, &tag, line, sizeof line, idle_ms);
        if (len < 0) break;
        if (tag != kTraceWinTag) continue;
        std::fputs(line, stdout);
        if (len == 0 || line[std::strlen(line) - 1] != '\n') std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    trace_viewer_unbind(rx);
    return 0;
}
