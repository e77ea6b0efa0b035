// qorn_host: runs QORN's main job from a shell through its exported C interface only. QORN is
// loaded by file name from beside this program, as a diagnosis program loads it.
#include <atomic>
#include <cctype>
#include <fstream>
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
#include "qorn/qorn.h"
#include "tools/cli/cli_args.h"
#include "tools/host/host_hints.h"
#include "tools/host/host_text.h"

namespace {

constexpr char kProgram[] = "qorn_host";
constexpr char kUsage[] =
    "usage: qorn_host [options] CDB SLAVE-STRING\n"
    "Initialises QORN with the CDB file and the slave string, then runs the requests given.\n"
    "  --signal ECU SIGNAL      run a signal by ECU and signal name\n"
    "  --token ECU-TOK SIG-TOK  run a signal by its tokens (0..0xFFFF, decimal or 0x)\n"
    "  --param HEX              parameter bytes of the next signal, e.g. 1a2b\n"
    "  --capacity N             answer buffer size, 0..65535 (default 1024)\n"
    "  --service CODE [ARG...]  run a service; numbers are decimal or 0x. Services that hand\n"
    "                           back texts, values or bytes (0, 4, 5, 8, 17, 19, 21, 23, 27, 28,\n"
    "                           34, 35, 304, 305, 306, 308, 310; 307 with the byte count) get\n"
    "                           buffers of this program, and what comes back is printed; 15, 35\n"
    "                           and 200 take names; 26, 100 and 101 take records in hex\n"
    "  --describe               print the slave description (service 308)\n"
    "  --trace                  print the library's trace lines\n"
    "  --help                   this text\n"
    "Answers print as their length and bytes in hex; errors as code and text. A boot that reports\n"
    "progress shows a progress bar, a request that runs shows its time, on a terminal. Exit\n"
    "status 0 on success, 1 on an error, 2 on a bad command line.\n";

using InitFn = int (*)(uint32_t*, int, const char*, const char*);
using SignalFn = int (*)(int, int, const void*, const void*, uint8_t*, uint16_t*, const uint8_t*, uint16_t);
using ServiceFn = int (*)(int, int, int, ...);
using ErrorHookFn = SIErrorOutputFn (*)(SIErrorOutputFn);
using SignalTokenFn = int16_t (*)(const char*, const char*, uint16_t*, uint16_t*);

struct Qorn {
    DynLib lib = nullptr;
    InitFn init = nullptr;
    SignalFn signal = nullptr;
    ServiceFn service = nullptr;
    ErrorHookFn set_error = nullptr;
    SignalTokenFn signal_token = nullptr;
};
Qorn g_q;

// How a service takes its words: numbers and names from the command line, buffers of ours.
// OutBytes: a buffer of the shape's out_size bytes; OutSized: a buffer of the size the command
// line gives, passed with that size.
enum class Arg { Number, Name, Hex, OutText, OutU32, OutU16, OutBuffer, OutStatus, OutBytes, OutSized };

struct ServiceShape {
    int code;
    std::vector<Arg> args;
    size_t hex_size;  // exact record size of the first Hex argument, 0 any
    size_t out_size = 0;  // bytes of an OutBytes buffer
};
constexpr size_t kOutSizedMax = 4096;

const ServiceShape kShapes[] = {
    {0, {Arg::OutText}, 0},   {306, {Arg::OutText}, 0},         {17, {Arg::OutText}, 0},
    {308, {Arg::OutText}, 0}, {23, {Arg::Number, Arg::OutText}, 0},
    {19, {Arg::OutU32}, 0},   {21, {Arg::OutU32}, 0},           {34, {Arg::OutU32}, 0},
    {35, {Arg::Name, Arg::OutU16}, 0},                          {304, {Arg::OutBuffer}, 0},
    {305, {Arg::OutStatus}, 0},                                 {15, {Arg::Name}, 0},
    {200, {Arg::Name, Arg::Name}, 0},                           {100, {Arg::Hex, Arg::Hex, Arg::Number}, 18},
    {101, {Arg::Hex, Arg::Number}, 24},
    // Slave controls whose word points to a value or bytes the driver writes or reads (the
    // drivers write 2 or 4 bytes for 4 and 5, 3 or 4 for 28).
    {4, {Arg::OutU32}, 0},                                      {5, {Arg::OutU32}, 0},
    {8, {Arg::OutBytes}, 0, 4},                                 {26, {Arg::Hex}, 14},
    {27, {Arg::OutBytes}, 0, 14},                               {28, {Arg::OutBytes}, 0, 4},
    {307, {Arg::OutSized}, 0},                                  {310, {Arg::OutBytes}, 0, 4},
};
// Services whose words are functions or hooks of the calling program.
constexpr int kHookServices[] = {29, 302, 1088, 1089, 1091, 1092};
// Services that hand back an address inside a driver.
constexpr int kAddressServices[] = {25};

// main fills this by position in braces, so a change in the order of the fields must be made there
// too. Signal and Token use a, b and param, Token also args; Service uses code, args, names and
// records.
struct Request {
    enum Kind { Signal, Token, Service, Describe } kind;
    std::string a, b;
    std::vector<uint8_t> param;
    std::vector<intptr_t> args;
    int code = 0;
    std::vector<std::string> names;
    std::vector<std::vector<uint8_t>> records;
};

// Both the parser in main and run_service look the shape up here. They must see the same row,
// since one stores exactly the inputs that the other takes out again.
const ServiceShape* shape_of(int code) {
    for (const ServiceShape& s : kShapes)
        if (s.code == code) return &s;
    return nullptr;
}

std::string shown(const char* text) {
    // The locale is looked up once, at the first text. The tracer thread also comes through here,
    // and C++ makes the initialisation of a local static safe between threads.
    static const bool utf8 = host_utf8_locale();
    return host_shown_text(text, utf8);
}

// Elapsed time of a running request, on a terminal only, once it has run for a second.
struct Elapsed {
    uint64_t start = clock_ms64();
    uint64_t last = 0;
    bool shown_once = false;
    // May be called as often as the polling loop turns: output is held to one update per 200 ms.
    void tick() {
        if (!terminal_stderr()) return;
        uint64_t now = clock_ms64();
        if (now - start < 1000 || now - last < 200) return;
        last = now;
        std::fprintf(stderr, "\r  running %.1f s ", static_cast<double>(now - start) / 1000.0);
        shown_once = true;
    }
    // Clears the line before the result is printed on the same terminal.
    void done() {
        // 24 blanks cover the line, which for 12.3 s is 17 characters long; the closing \r puts
        // the cursor back at its start.
        if (shown_once) std::fprintf(stderr, "\r%24s\r", "");
        shown_once = false;
    }
    // Clears the line on an early exit too. After an explicit done() it does nothing, as
    // shown_once is then false.
    ~Elapsed() { done(); }
};

// QORN beside this program (the build folder), else in the installed layout bin/../lib/qorn.
bool load_qorn() {
    const void* self = reinterpret_cast<const void*>(&load_qorn);
    g_q.lib = dynlib_load_beside("QORN.DLL", self);
    if (g_q.lib == nullptr) {
        std::string beside = dynlib_last_error();
        char dir[4096];
        std::string installed;
        if (dynlib_module_dir(self, dir, sizeof dir)) {
            installed = std::string(dir) + "/../lib/qorn/QORN.so";
            g_q.lib = dynlib_load_path(installed.c_str());
        }
        if (g_q.lib == nullptr) {
            std::fprintf(stderr, "qorn_host: cannot load QORN: %s; nor %s\n", beside.c_str(),
                         installed.empty() ? "the installed layout" : installed.c_str());
            return false;
        }
    }
    g_q.init = reinterpret_cast<InitFn>(dynlib_symbol(g_q.lib, "SIInitialise"));
    g_q.signal = reinterpret_cast<SignalFn>(dynlib_symbol(g_q.lib, "SISignal"));
    g_q.service = reinterpret_cast<ServiceFn>(dynlib_symbol(g_q.lib, "SIService"));
    g_q.set_error = reinterpret_cast<ErrorHookFn>(dynlib_symbol(g_q.lib, "SISetErrorOutputFn"));
    g_q.signal_token = reinterpret_cast<SignalTokenFn>(dynlib_symbol(g_q.lib, "CdbSignalToken"));
    if (!g_q.init || !g_q.signal || !g_q.service || !g_q.set_error || !g_q.signal_token) {
        std::fprintf(stderr, "qorn_host: QORN lacks an export\n");
        return false;
    }
    return true;
}

int g_index = 0;

// Asks the library itself for the text, through service 23. It calls the service directly and not
// by run_service, which reports errors through fail and would come back here if service 23 failed.
// The code is widened to intptr_t because arguments after the third are variadic and get no
// conversion to the word size.
std::string error_text(int code) {
    const char* text = nullptr;
    if (g_q.service(g_index, 1, 23, intptr_t{code}, reinterpret_cast<intptr_t>(&text)) != 0 || text == nullptr)
        return "?";
    return shown(text);
}

// Gives back 1, so that a caller can return it directly as the exit status.
int fail(int code) {
    std::printf("error %d: %s\n", code, error_text(code).c_str());
    return 1;
}

// Appends to *out, so the caller passes an empty vector. An odd number of digits is refused, and
// an empty string gives no bytes and true. On false, *out may already hold the pairs before the
// bad one.
bool parse_hex(const char* s, std::vector<uint8_t>* out) {
    size_t n = std::strlen(s);
    if (n % 2 != 0) return false;
    for (size_t i = 0; i < n; i += 2) {
        char pair[3] = {s[i], s[i + 1], 0};
        char* end = nullptr;
        long v = std::strtol(pair, &end, 16);
        // strtol stops at the first character that is no hex digit: for "1g" end points at 'g',
        // not at the terminator.
        if (*end != '\0') return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// Leaves *out alone on failure. main uses the result to find where a service's numbers end, so
// false is no error there.
bool parse_number(const char* s, intptr_t* out) {
    long long v = 0;
    if (!cli_number(s, INTPTR_MIN, INTPTR_MAX, &v)) return false;
    *out = static_cast<intptr_t>(v);
    return true;
}

// Called by the library during the boot, through service 29. It returns 1 with or without a
// terminal.
int16_t progress(int percent) {
    if (!terminal_stderr()) return 1;
    constexpr int kWidth = 40;
    // At 35 percent filled is 35 * 40 / 100 = 14, so 14 marks and 26 blanks keep the closing
    // bracket in place.
    int filled = percent * kWidth / 100;
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################", kWidth - filled, "",
                 percent);
    if (percent >= 100) std::fputc('\n', stderr);
    return 1;
}

// Body of the tracer thread. A receive waits at most 100 ms, so that a set stop flag is noticed
// soon. Messages with another tag are dropped. The receiver and the flag belong to main and must
// last until the thread is joined.
void trace_lines(intptr_t receiver, const std::atomic<bool>* stop) {
    char line[2048];
    uint32_t tag = 0;
    while (!*stop)
        if (trace_viewer_receive(receiver, &tag, line, sizeof line, 100) >= 0 && tag == kTraceWinTag)
            std::fprintf(stderr, "%s", shown(line).c_str());
}

int run_signal(const Request& r, uint16_t capacity) {
    // For capacity 0 one byte is still allocated, so data() is a real address while len tells the
    // library that there is no room.
    std::vector<uint8_t> buf(capacity ? capacity : 1);
    uint16_t len = capacity;
    uint32_t tokens[2] = {0, 0};
    const void* ecu = r.a.c_str();
    const void* sig = r.b.c_str();
    int mode = 1;
    // Mode 1 passes the two names as C strings, mode 3 the addresses of two 32-bit tokens. The
    // locals stay in place until the request has ended.
    if (r.kind == Request::Token) {
        tokens[0] = static_cast<uint32_t>(r.args[0]);
        tokens[1] = static_cast<uint32_t>(r.args[1]);
        ecu = &tokens[0];
        sig = &tokens[1];
        mode = 3;
    }
    Elapsed elapsed;
    // len goes in as the room in buf and comes back as the answer's length.
    int rc = g_q.signal(g_index, mode, ecu, sig, buf.data(), &len, r.param.empty() ? nullptr : r.param.data(),
                        static_cast<uint16_t>(r.param.size()));
    // A positive result means still running. The polls pass null for the buffers, so the answer
    // can arrive only through the addresses given in the first call; buf and len must not move
    // before the loop ends.
    while (rc > 0) {
        elapsed.tick();
        rc = g_q.signal(g_index, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    }
    elapsed.done();
    if (rc < 0) return fail(rc);
    std::printf("answer (%u):", len);
    // Bounded by both values, because len comes from the library: with capacity 4 and a reported
    // length of 6, the line says 6 but shows the four bytes buf holds.
    for (uint16_t i = 0; i < len && i < capacity; ++i) std::printf(" %02x", buf[i]);
    std::printf("\n");
    return 0;
}

int run_service(const Request& r) {
    const ServiceShape* shape = shape_of(r.code);
    intptr_t a[3] = {0, 0, 0};
    const char* text = nullptr;
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    char buffer[256] = {0};
    std::vector<uint8_t> bytes;
    SIServiceStatusRecord status{};
    size_t word = 0, number = 0, name = 0, record = 0;
    if (shape == nullptr) {
        for (size_t i = 0; i < r.args.size() && i < 3; ++i) a[i] = r.args[i];
    } else {
        for (Arg k : shape->args) {
            switch (k) {
                case Arg::Number: a[word++] = r.args[number++]; break;
                case Arg::Name: a[word++] = reinterpret_cast<intptr_t>(r.names[name++].c_str()); break;
                case Arg::Hex: a[word++] = reinterpret_cast<intptr_t>(r.records[record++].data()); break;
                case Arg::OutText: a[word++] = reinterpret_cast<intptr_t>(&text); break;
                case Arg::OutU32: a[word++] = reinterpret_cast<intptr_t>(&u32); break;
                case Arg::OutU16: a[word++] = reinterpret_cast<intptr_t>(&u16); break;
                case Arg::OutStatus: a[word++] = reinterpret_cast<intptr_t>(&status); break;
                case Arg::OutBuffer:
                    a[word++] = reinterpret_cast<intptr_t>(buffer);
                    a[word++] = static_cast<intptr_t>(sizeof buffer);
                    break;
                case Arg::OutBytes:
                    bytes.assign(shape->out_size, 0);
                    a[word++] = reinterpret_cast<intptr_t>(bytes.data());
                    break;
                case Arg::OutSized:
                    bytes.assign(static_cast<size_t>(r.args[number++]), 0);
                    a[word++] = reinterpret_cast<intptr_t>(bytes.data());
                    a[word++] = static_cast<intptr_t>(bytes.size());
                    break;
            }
        }
    }
    Elapsed elapsed;
    int rc = g_q.service(g_index, 1, r.code, a[0], a[1], a[2]);
    while (rc > 0 && (r.code == 100 || r.code == 101)) {
        elapsed.tick();
        rc = g_q.service(g_index, 0, r.code);
    }
    elapsed.done();
    if (rc < 0) return fail(rc);
    std::printf("service %d: %d", r.code, rc);
    if (shape != nullptr) {
        for (Arg k : shape->args) {
            switch (k) {
                case Arg::OutText: std::printf(" \"%s\"", shown(text).c_str()); break;
                case Arg::OutU32: std::printf(" %u (0x%x)", u32, u32); break;
                case Arg::OutU16: std::printf(" %u (0x%x)", u16, u16); break;
                case Arg::OutBuffer: std::printf(" \"%s\"", shown(buffer).c_str()); break;
                case Arg::OutBytes:
                case Arg::OutSized:
                    for (uint8_t b : bytes) std::printf(" %02x", b);
                    break;
                case Arg::OutStatus:
                    std::printf(" connection %u, ignition %s, slave status %u", status.connection,
                                status.ignition_on ? "on" : "off", status.slave_status);
                    break;
                default: break;
            }
        }
    }
    std::printf("\n");
    return 0;
}

// Stricter than run_service with the same code 308: a positive result counts as an error here as
// well.
int run_describe() {
    const char* text = nullptr;
    if (int rc = g_q.service(g_index, 1, 308, reinterpret_cast<intptr_t>(&text)); rc != 0) return fail(rc);
    std::printf("slave: %s\n", shown(text).c_str());
    return 0;
}

// Installed as the library's error output so that it prints nothing of its own; fail reports the
// code instead.
void quiet_error(int, const char*) {}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Request> requests;
    std::vector<const char*> positional;
    std::vector<uint8_t> param;
    bool trace = false;
    long long capacity = 1024;
    for (int i = 1; i < argc; ++i) {
        std::string o = argv[i];
        auto need = [&](int n) {
            if (i + n >= argc) cli_usage_error(kProgram, "%s needs %d argument(s)", o.c_str(), n);
        };
        if (o == "--help" || o == "-h") {
            std::printf("%s", kUsage);
            return 0;
        } else if (o == "--trace") {
            trace = true;
        } else if (o == "--describe") {
            requests.push_back({Request::Describe, "", "", {}, {}, 0, {}, {}});
        } else if (o == "--param") {
            need(1);
            param.clear();
            if (!parse_hex(argv[++i], &param)) cli_usage_error(kProgram, "bad hex bytes '%s' for --param", argv[i]);
        } else if (o == "--capacity") {
            need(1);
            capacity = cli_number_arg(kProgram, "--capacity", argv[++i], 0, 0xFFFF);
        } else if (o == "--signal" || o == "--token") {
            need(2);
            Request r{o == "--signal" ? Request::Signal : Request::Token, argv[i + 1], argv[i + 2], param, {}, 0, {}, {}};
            if (r.kind == Request::Token)
                for (int k = 1; k <= 2; ++k) r.args.push_back(cli_number_arg(kProgram, "--token", argv[i + k], 0, 0xFFFF));
            requests.push_back(r);
            param.clear();
            i += 2;
        } else if (o == "--service") {
            need(1);
            Request r{Request::Service, "", "", {}, {}, 0, {}, {}};
            r.code = static_cast<int>(cli_number_arg(kProgram, "--service", argv[++i], 0, 0x7FFFFFFF));
            for (int hook : kHookServices)
                if (r.code == hook)
                    cli_usage_error(kProgram, "service %d takes a function of the calling program", r.code);
            for (int address : kAddressServices)
                if (r.code == address) cli_usage_error(kProgram, "service %d hands back an address inside the driver", r.code);
            if (const ServiceShape* shape = shape_of(r.code)) {
                for (Arg k : shape->args) {
                    if (k != Arg::Number && k != Arg::Name && k != Arg::Hex && k != Arg::OutSized) continue;
                    if (i + 1 >= argc) cli_usage_error(kProgram, "service %d needs more arguments", r.code);
                    const char* v = argv[++i];
                    if (k == Arg::OutSized) {
                        r.args.push_back(cli_number_arg(kProgram, "--service", v, 1, kOutSizedMax));
                    } else if (k == Arg::Number) {
                        r.args.push_back(cli_number_arg(kProgram, "--service", v, INT32_MIN, INT32_MAX));
                    } else if (k == Arg::Name) {
                        r.names.push_back(v);
                    } else {
                        std::vector<uint8_t> bytes;
                        if (!parse_hex(v, &bytes)) cli_usage_error(kProgram, "bad hex bytes '%s'", v);
                        if (r.records.empty() && bytes.size() != shape->hex_size)
                            cli_usage_error(kProgram, "service %d needs a record of %zu bytes", r.code, shape->hex_size);
                        // A telegram's own length word (byte 2) must lie within the bytes given.
                        if (!r.records.empty() &&
                            (bytes.size() < 4 || bytes.size() < static_cast<size_t>(bytes[2] | bytes[3] << 8) + 6u))
                            cli_usage_error(kProgram, "telegram '%s' is shorter than its length word says", v);
                        r.records.push_back(std::move(bytes));
                    }
                }
            } else {
                intptr_t v = 0;
                while (i + 1 < argc && r.args.size() < 3 && parse_number(argv[i + 1], &v)) {
                    r.args.push_back(v);
                    ++i;
                }
            }
            requests.push_back(r);
        } else if (!o.empty() && o[0] == '-') {
            cli_usage_error(kProgram, "unknown option %s", o.c_str());
        } else {
            positional.push_back(argv[i]);
        }
    }
    if (positional.size() != 2)
        cli_usage_error(kProgram, "needs a CDB file and a slave string, %zu argument(s) given", positional.size());
    intptr_t receiver = trace ? trace_viewer_bind() : 0;
    if (trace && receiver == 0) {
        char path[256] = "";
        trace_viewer_path(path, sizeof path);
        std::fprintf(stderr, "qorn_host: the trace viewer socket %s is held by a viewer or cannot be made; no trace\n",
                     path);
    }
    std::atomic<bool> stop{false};
    std::thread tracer;
    if (receiver != 0) tracer = std::thread(trace_lines, receiver, &stop);
    int status = 1;
    if (load_qorn()) {
        g_q.set_error(quiet_error);  // errors are printed once, below
        g_q.service(0, 1, 29, reinterpret_cast<intptr_t>(&progress));
        uint32_t index = 0;
        int rc = g_q.init(&index, 1, positional[0], positional[1]);
        g_index = static_cast<int>(index);
        status = rc < 0 ? fail(rc) : 0;
        if (rc < 0) {
            char dir[4096];
            const bool known = dynlib_module_dir(reinterpret_cast<const void*>(g_q.init), dir, sizeof dir);
            // 3: no CDB is loaded (any other answer: the name is unknown, the CDB is there).
            const bool cdb_loaded = g_q.signal_token("?", nullptr, nullptr, nullptr) != 3;
            host_explain_init_failure({rc, positional[0], positional[1], cdb_loaded, known ? dir : ""});
        }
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
