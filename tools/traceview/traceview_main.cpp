// The trace viewer: binds the viewer socket and prints every trace line as it arrives.
#include <cstdio>
#include <cstring>

#include "platform/trace_viewer.h"
#include "tools/cli/cli_args.h"

namespace {

// Binds the viewer socket and copies trace texts to stdout until a stop signal, the line count or
// the idle time ends the loop. Its own messages go to stderr, so stdout can be piped as a pure
// trace. A viewer already present is looked for before binding, which gives that case a message of
// its own.
constexpr char kProgram[] = "qorn_traceview";
constexpr char kUsage[] =
    "usage: qorn_traceview [--count N] [--idle MS]\n"
    "Prints each trace line that the QORN libraries send to the trace viewer, until SIGINT or\n"
    "SIGTERM. The socket is $QORN_TRACEWIN, else $XDG_RUNTIME_DIR/qorn-tracewin, else\n"
    "<tmp>/qorn-<uid>/tracewin. A socket another viewer holds is left to it.\n"
    "  --count N   end after N lines\n"
    "  --idle MS   end when no line has come for MS milliseconds\n"
    "  --help      this text\n";

}  // namespace

int main(int argc, char** argv) {
    // -1 stands for no limit, here and in idle_ms; the options accept 1 and up, so it cannot be
    // typed.
    long long count = -1;
    long long idle_ms = -1;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            std::printf("%s", kUsage);
            return 0;
        } else if (std::strcmp(a, "--count") == 0 || std::strcmp(a, "--idle") == 0) {
            if (i + 1 >= argc) cli_usage_error(kProgram, "%s needs a number", a);
            // Just two options reach this point, and the letter after the dashes tells them apart.
            long long v = cli_number_arg(kProgram, a, argv[++i], 1, 0x7FFFFFFF);
            (a[2] == 'c' ? count : idle_ms) = v;
        } else {
            cli_usage_error(kProgram, "unknown argument %s", a);
        }
    }
    char path[256];
    if (!trace_viewer_path(path, sizeof path)) {
        std::fprintf(stderr, "qorn_traceview: no private folder for the viewer socket\n");
        return 1;
    }
    if (TraceViewer other = trace_viewer_find(); other != 0) {
        // The search gave a handle that is needed no further; it is released before leaving.
        trace_viewer_release(other);
        std::fprintf(stderr, "qorn_traceview: another viewer holds %s; set QORN_TRACEWIN for a socket of your own\n",
                     path);
        return 1;
    }
    intptr_t rx = trace_viewer_bind();
    if (rx == 0) {
        std::fprintf(stderr, "qorn_traceview: cannot bind %s\n", path);
        return 1;
    }
    cli_stop_on_signals();
    std::fprintf(stderr, "qorn_traceview: listening on %s\n", path);
    // Static, to keep 64 KB off the stack.
    static char line[65536];
    long long idle_left = idle_ms;
    for (long long n = 0; g_cli_stop == 0 && (count < 0 || n < count);) {
        uint32_t tag = 0;
        // Short waits, so that a stop signal ends the viewer at once.
        const int wait = idle_left < 0 || idle_left > 100 ? 100 : static_cast<int>(idle_left);
        int len = trace_viewer_receive(rx, &tag, line, sizeof line, wait);
        // Nothing came within the wait, which is charged to the idle time: --idle 250 waits 100,
        // 100 and 50 ms, then ends.
        if (len < 0) {
            if (idle_ms < 0) continue;
            idle_left -= wait;
            if (idle_left <= 0) break;
            continue;
        }
        // A message with a foreign tag also restarts the idle time, but is neither printed nor
        // counted.
        idle_left = idle_ms;
        if (tag != kTraceWinTag) continue;
        ++n;
        std::fputs(line, stdout);
        // Testing len first keeps an empty text from indexing line[-1].
        if (len == 0 || line[std::strlen(line) - 1] != '\n') std::fputc('\n', stdout);
        // Lets a pipe or file get each line at once, not when the buffer fills.
        std::fflush(stdout);
    }
    trace_viewer_unbind(rx);
    return 0;
}
