/*
 * Carries tagged trace lines to a viewer over a Unix datagram socket whose path both sides derive
 * from the environment. The viewer binds, receives in a loop and unbinds; a sender finds the
 * viewer, sends lines and releases it. Each datagram holds a header of tag and length, then the
 * text, so one send is one whole line. Handles are the descriptor plus one, which leaves 0 free to
 * mean none.
 */
#include "platform/trace_viewer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kMaxLine = 65536;

// A viewer that stopped reading costs one wait, not one per line: until it takes a line again,
// a line that does not fit its queue is dropped at once (as a hung window is skipped).
std::atomic<bool> g_viewer_stalled{false};

// Lowest byte first on any machine: 0x0102 is stored as 02 01 00 00. get_u32 reverses it.
void put_u32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t get_u32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// A folder of our own: it must be ours, a real folder (no link), reachable by us alone.
bool private_dir(const char* dir) {
    // An existing folder is no failure yet; the checks below decide whether it can be used.
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) return false;
    struct stat st{};
    // lstat looks at a link itself, where stat would follow it and report the target.
    if (lstat(dir, &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    if ((st.st_mode & 077) != 0 && chmod(dir, 0700) != 0) return false;
    return true;
}

bool fill_address(sockaddr_un& addr) {
    char path[sizeof addr.sun_path];
    if (!trace_viewer_path(path, sizeof path)) return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, std::strlen(path) + 1);
    return true;
}

}  // namespace

// Tries $QORN_TRACEWIN, then $XDG_RUNTIME_DIR, then a folder per user, such as
// /tmp/qorn-1000/tracewin for user 1000. The two directory variables count only when absolute.
// Viewer and sender must see the same values to meet.
bool trace_viewer_path(char* out, size_t cap) {
    const char* fixed = std::getenv("QORN_TRACEWIN");
    int n = 0;
    if (fixed != nullptr && *fixed != '\0') {
        n = std::snprintf(out, cap, "%s", fixed);
    } else if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run == '/') {
        n = std::snprintf(out, cap, "%s/qorn-tracewin", run);
    } else {
        const char* tmp = std::getenv("TMPDIR");
        if (tmp == nullptr || *tmp != '/') tmp = "/tmp";
        char dir[200];
        int d = std::snprintf(dir, sizeof dir, "%s/qorn-%u", tmp, static_cast<unsigned>(geteuid()));
        if (d <= 0 || static_cast<size_t>(d) >= sizeof dir || !private_dir(dir)) return false;
        n = std::snprintf(out, cap, "%s/tracewin", dir);
    }
    // snprintf returns the length it needed, so n >= cap means a cut path, which would name a
    // different socket. The sun_path limit holds even when the caller's buffer is larger.
    return n > 0 && static_cast<size_t>(n) < cap && static_cast<size_t>(n) < sizeof(sockaddr_un::sun_path);
}

TraceViewer trace_viewer_find() {
    sockaddr_un addr{};
    if (!fill_address(addr)) return 0;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // Connecting fixes the destination for later sends, and fails when no viewer has the path
    // bound.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return 0;
    }
    // A viewer that stops reading must not hold up the library for long.
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return static_cast<TraceViewer>(fd) + 1;
}

int trace_viewer_send(TraceViewer viewer, uint32_t tag, const void* data, uint32_t length) {
    if (viewer <= 0 || (data == nullptr && length != 0) || length > kMaxLine) return 0;
    unsigned char msg[kHeaderSize + kMaxLine];
    put_u32(msg, tag);
    put_u32(msg + 4, length);
    if (length != 0) std::memcpy(msg + kHeaderSize, data, length);
    // Both the expired send timeout and MSG_DONTWAIT on a full queue end in EAGAIN, so the flag
    // stays set until a line gets through. Relaxed order is enough, as the flag guards no other
    // data.
    int flags = MSG_NOSIGNAL | (g_viewer_stalled.load(std::memory_order_relaxed) ? MSG_DONTWAIT : 0);
    ssize_t sent = send(static_cast<int>(viewer - 1), msg, kHeaderSize + length, flags);
    if (sent == static_cast<ssize_t>(kHeaderSize + length)) {
        g_viewer_stalled.store(false, std::memory_order_relaxed);
        return 1;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) g_viewer_stalled.store(true, std::memory_order_relaxed);
    return 0;
}

void trace_viewer_release(TraceViewer viewer) {
    if (viewer > 0) close(static_cast<int>(viewer - 1));
}

intptr_t trace_viewer_bind() {
    sockaddr_un addr{};
    if (!fill_address(addr)) return 0;
    // A socket another viewer holds stays its own: taking it over would leave that viewer
    // without lines. Only a socket left by a viewer that ended is replaced.
    if (TraceViewer held = trace_viewer_find(); held != 0) {
        trace_viewer_release(held);
        return 0;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // bind refuses a path that exists, even when no process holds the socket any more.
    unlink(addr.sun_path);
    // Gives the socket file to its owner alone. The umask belongs to the whole process, so the old
    // one is put back right after bind.
    mode_t old = umask(077);
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(old);
    if (rc != 0) {
        close(fd);
        return 0;
    }
    return static_cast<intptr_t>(fd) + 1;
}

// Returns the length stated in the header, not the bytes copied, so a caller can notice a cut: 40
// bytes of text into a cap of 16 copies 15, adds the zero and returns 40. Bad arguments, a timeout
// and a datagram shorter than the header give -1.
int trace_viewer_receive(intptr_t receiver, uint32_t* tag, char* buf, size_t cap, int timeout_ms) {
    if (receiver <= 0 || buf == nullptr || cap == 0) return -1;
    int fd = static_cast<int>(receiver - 1);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return -1;
    // One buffer per thread keeps concurrent receivers apart and this large array off the stack.
    static thread_local unsigned char msg[kHeaderSize + kMaxLine];
    ssize_t got = recv(fd, msg, sizeof msg, 0);
    if (got < static_cast<ssize_t>(kHeaderSize)) return -1;
    uint32_t length = get_u32(msg + 4);
    if (tag != nullptr) *tag = get_u32(msg);
    size_t have = static_cast<size_t>(got) - kHeaderSize;
    // The stated length may exceed what arrived, so only bytes really received are copied.
    size_t n = have < length ? have : length;
    if (n > cap - 1) n = cap - 1;
    std::memcpy(buf, msg + kHeaderSize, n);
    buf[n] = '\0';
    return static_cast<int>(length);
}

void trace_viewer_unbind(intptr_t receiver) {
    if (receiver <= 0) return;
    int fd = static_cast<int>(receiver - 1);
    sockaddr_un addr{};
    // The path is asked from the socket itself, because the handle carries only the descriptor.
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sun_path[0] != '\0')
        unlink(addr.sun_path);
    close(fd);
}
