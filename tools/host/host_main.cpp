// qorn_host: runs QORN's main job from a shell through its exported C interface only. QORN is
// loaded by file name from beside this program, as a diagnosis program loads it.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/dynlib.h"
#include "platform/terminal.h"
#include "platform/trace_viewer.h"
#include "qorn.h"

namespace {

constexpr char kUsage[] =
    "usage: qorn_host [options] CDB SLAVE-STRING\n"
    "Initialises QORN with the CDB file and the slave string, then runs the requests given.\n"
    "  --signal ECU SIGNAL      run a signal by ECU and signal name\n"
    "  --token ECU-TOK SIG-TOK  run a signal by its tokens (hex)\n"
    "  --param HEX              parameter bytes of the next signal, e.g. 1a2b\n"
    "  --capacity N             answer buffer size (default 1024)\n"
    "  --service CODE [ARG...]  run a service; arguments are numbers (0x.. hex)\n"
    "  --describe               print the slave description (service 308)\n"
    "  --trace                  print the library's trace lines\n"
    "  --help                   this text\n"
    "Answers print as their length and bytes in hex; errors as code and text. A boot that reports\n"
    "progress shows a progress bar on a terminal. Exit status 0 on success, 1 on an error.\n";

using InitFn = int (*)(uint32_t*, int, const char*, const char*);
using SignalFn = int (*)(int, int, const void*, const void*, uint8_t*, uint16_t*, const uint8_t*, uint16_t);
using ServiceFn = int (*)(int, int, int, ...);
using ErrorHookFn = SIErrorOutputFn (*)(SIErrorOutputFn);

struct Qorn {
    DynLib lib = nullptr;
    InitFn init = nullptr;
    SignalFn signal = nullptr;
    ServiceFn service = nullptr;
    ErrorHookFn set_error = nullptr;
};
Qorn g_q;

struct Request {
    enum Kind { Signal, Token, Service, Describe } kind;
    std::string a, b;
    std::vector<uint8_t> param;
    std::vector<intptr_t> args;
    int code = 0;
};

bool load_qorn() {
    g_q.lib = dynlib_load_beside("QORN.DLL", reinterpret_cast<const void*>(&load_qorn));
    if (g_q.lib == nullptr) {
        std::fprintf(stderr, "qorn_host: cannot load QORN: %s\n", dynlib_last_error());
        return false;
    }
    g_q.init = reinterpret_cast<InitFn>(dynlib_symbol(g_q.lib, "SIInitialise"));
    g_q.signal = reinterpret_cast<SignalFn>(dynlib_symbol(g_q.lib, "SISignal"));
    g_q.service = reinterpret_cast<ServiceFn>(dynlib_symbol(g_q.lib, "SIService"));
    g_q.set_error = reinterpret_cast<ErrorHookFn>(dynlib_symbol(g_q.lib, "SISetErrorOutputFn"));
    if (!g_q.init || !g_q.signal || !g_q.service || !g_q.set_error) {
        std::fprintf(stderr, "qorn_host: QORN lacks an export\n");
        return false;
    }
    return true;
}

const char* error_text(int code) {
    const char* text = nullptr;
    if (g_q.service(0, 1, 23, intptr_t{code}, &text) != 0 || text == nullptr) return "?";
    return text;
}

int fail(int code) {
    std::printf("error %d: %s\n", code, error_text(code));
    return 1;
}

bool parse_hex(const char* s, std::vector<uint8_t>* out) {
    size_t n = std::strlen(s);
    if (n % 2 != 0) return false;
    for (size_t i = 0; i < n; i += 2) {
        char pair[3] = {s[i], s[i + 1], 0};
        char* end = nullptr;
        long v = std::strtol(pair, &end, 16);
        if (*end != '\0') return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

bool parse_number(const char* s, intptr_t* out) {
    char* end = nullptr;
    long long v = std::strtoll(s, &end, 0);
    if (end == s || *end != '\0') return false;
    *out = static_cast<intptr_t>(v);
    return true;
}

int16_t progress(int percent) {
    if (!terminal_stderr()) return 1;
    constexpr int kWidth = 40;
    int filled = percent * kWidth / 100;
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################", kWidth - filled, "",
                 percent);
    if (percent >= 100) std::fputc('\n', stderr);
    return 1;
}

void trace_lines(intptr_t receiver, const std::atomic<bool>* stop) {
    char line[2048];
    uint32_t tag = 0;
    while (!*stop)
        if (trace_viewer_receive(receiver, &tag, line, sizeof line, 100) >= 0 && tag == kTraceWinTag)
            std::fprintf(stderr, "%s", line);
}

int run_signal(const Request& r, uint16_t capacity) {
    std::vector<uint8_t> buf(capacity ? capacity : 1);
    uint16_t len = capacity;
    uint32_t tokens[2] = {0, 0};
    const void* ecu = r.a.c_str();
    const void* sig = r.b.c_str();
    int mode = 1;
    if (r.kind == Request::Token) {
        tokens[0] = static_cast<uint32_t>(std::strtoul(r.a.c_str(), nullptr, 16));
        tokens[1] = static_cast<uint32_t>(std::strtoul(r.b.c_str(), nullptr, 16));
        ecu = &tokens[0];
        sig = &tokens[1];
        mode = 3;
    }
    int rc = g_q.signal(0, mode, ecu, sig, buf.data(), &len, r.param.empty() ? nullptr : r.param.data(),
                        static_cast<uint16_t>(r.param.size()));
    while (rc > 0) rc = g_q.signal(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    if (rc < 0) return fail(rc);
    std::printf("answer (%u):", len);
    for (uint16_t i = 0; i < len && i < capacity; ++i) std::printf(" %02x", buf[i]);
    std::printf("\n");
    return 0;
}

int run_service(const Request& r) {
    intptr_t a[3] = {0, 0, 0};
    for (size_t i = 0; i < r.args.size() && i < 3; ++i) a[i] = r.args[i];
    int rc = g_q.service(0, 1, r.code, a[0], a[1], a[2]);
    while (rc > 0 && (r.code == 100 || r.code == 101)) rc = g_q.service(0, 0, r.code);
    if (rc < 0) return fail(rc);
    std::printf("service %d: %d\n", r.code, rc);
    return 0;
}

int run_describe() {
    const char* text = nullptr;
    if (int rc = g_q.service(0, 1, 308, &text); rc != 0) return fail(rc);
    std::printf("slave: %s\n", text ? text : "");
    return 0;
}

void quiet_error(int, const char*) {}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Request> requests;
    std::vector<const char*> positional;
    std::vector<uint8_t> param;
    bool trace = false;
    long capacity = 1024;
    for (int i = 1; i < argc; ++i) {
        std::string o = argv[i];
        auto need = [&](int n) {
            if (i + n < argc) return true;
            std::fprintf(stderr, "qorn_host: %s needs %d argument(s)\n%s", o.c_str(), n, kUsage);
            return false;
        };
        if (o == "--help" || o == "-h") {
            std::printf("%s", kUsage);
            return 0;
        } else if (o == "--trace") {
            trace = true;
        } else if (o == "--describe") {
            requests.push_back({Request::Describe, "", "", {}, {}, 0});
        } else if (o == "--param") {
            if (!need(1)) return 2;
            param.clear();
            if (!parse_hex(argv[++i], &param)) {
                std::fprintf(stderr, "qorn_host: bad hex bytes '%s'\n", argv[i]);
                return 2;
            }
        } else if (o == "--capacity") {
            if (!need(1)) return 2;
            capacity = std::strtol(argv[++i], nullptr, 0);
            if (capacity < 0 || capacity > 0xFFFF) {
                std::fprintf(stderr, "qorn_host: capacity must be 0..65535\n");
                return 2;
            }
        } else if (o == "--signal" || o == "--token") {
            if (!need(2)) return 2;
            requests.push_back({o == "--signal" ? Request::Signal : Request::Token, argv[i + 1], argv[i + 2], param, {}, 0});
            param.clear();
            i += 2;
        } else if (o == "--service") {
            if (!need(1)) return 2;
            Request r{Request::Service, "", "", {}, {}, std::atoi(argv[++i])};
            intptr_t v = 0;
            while (i + 1 < argc && parse_number(argv[i + 1], &v)) {
                r.args.push_back(v);
                ++i;
            }
            requests.push_back(r);
        } else if (!o.empty() && o[0] == '-') {
            std::fprintf(stderr, "qorn_host: unknown option %s\n%s", o.c_str(), kUsage);
            return 2;
        } else {
            positional.push_back(argv[i]);
        }
    }
    if (positional.size() != 2) {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    intptr_t receiver = trace ? trace_viewer_bind() : 0;
    std::atomic<bool> stop{false};
    std::thread tracer;
    if (receiver != 0) tracer = std::thread(trace_lines, receiver, &stop);
    int status = 1;
    if (load_qorn()) {
        g_q.set_error(quiet_error);  // errors are printed once, below
        g_q.service(0, 1, 29, reinterpret_cast<intptr_t>(&progress));
        uint32_t index = 0;
        int rc = g_q.init(&index, 1, positional[0], positional[1]);
        status = rc < 0 ? fail(rc) : 0;
        for (const Request& r : requests) {
            if (status != 0) break;
            switch (r.kind) {
                case Request::Describe: status = run_describe(); break;
                case Request::Service: status = run_service(r); break;
                default: status = run_signal(r, static_cast<uint16_t>(capacity)); break;
            }
        }
        g_q.service(static_cast<int>(index), 1, 30);
    }
    if (receiver != 0) {
        clock_sleep_ms(200);  // the last lines
        stop = true;
        tracer.join();
        trace_viewer_unbind(receiver);
    }
    if (g_q.lib != nullptr) dynlib_release(g_q.lib);
    return status;
}
