#include "platform/serial.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

namespace {

constexpr uint32_t kLinesTag = 0x656E696C;  // "line"
constexpr uint32_t kLinesClosed = 1;
// tag, lines, tx_count, session, flags
constexpr size_t kLinesMessage = 4 + 4 + 8 + 8 + 4;

struct Port {
    int fd;
    bool pty;               // no modem lines: changes go to the side channel
    int lines_fd;           // datagram socket to the side channel, -1 without
    sockaddr_un lines_addr;
    uint32_t lines;         // SerialLine bits on
    uint64_t tx_count;      // bytes written since this open
    uint64_t session;       // stamps the side channel's events of this open
    // False when the driver does not supply error counters; such a port reports no errors.
    bool have_icount;
    // Counters as last read; new errors are found by comparing against them.
    serial_icounter_struct icount;
};

struct Listener {
    int fd;
    char path[sizeof(sockaddr_un::sun_path)];
};

Port* as_port(SerialPort p) { return reinterpret_cast<Port*>(p); }

// UNIX98 pseudo-terminal slaves have majors 136..143.
bool is_pty(int fd) {
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143;
}

// Port 3 takes its socket path from QORN_COM3_LINES. Without a usable path or socket, lines_fd
// stays -1 and the port works without the side channel.
void open_lines_channel(Port* p, int com_number) {
    char name[32];
    std::snprintf(name, sizeof name, "QORN_COM%d_LINES", com_number);
    const char* path = std::getenv(name);
    if (path == nullptr || *path == '\0' || std::strlen(path) >= sizeof(p->lines_addr.sun_path)) return;
    // Non-blocking, so a receiver with a full queue cannot hold up the port's user.
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return;
    std::memset(&p->lines_addr, 0, sizeof p->lines_addr);
    p->lines_addr.sun_family = AF_UNIX;
    std::memcpy(p->lines_addr.sun_path, path, std::strlen(path) + 1);
    p->lines_fd = s;
}

// Process id and a per-process count: distinct for every open on the machine.
uint64_t next_session() {
    static std::atomic<uint32_t> opened{0};
    // The first open in process 1000 gives 1000 in the upper half and 1 in the lower.
    return uint64_t(static_cast<uint32_t>(getpid())) << 32 | (opened.fetch_add(1) + 1);
}

void send_lines(Port* p, uint32_t flags = 0) {
    if (p->lines_fd < 0) return;
    // Fields are copied one by one to offsets 0, 4, 8, 16 and 24, which makes 28 bytes with no
    // struct padding. Host byte order will do, since a Unix socket stays on one machine.
    // serial_lines_receive must use the same layout.
    unsigned char msg[kLinesMessage];
    uint32_t v[2] = {kLinesTag, p->lines};
    std::memcpy(msg, v, 8);
    std::memcpy(msg + 8, &p->tx_count, 8);
    std::memcpy(msg + 16, &p->session, 8);
    std::memcpy(msg + 24, &flags, 4);
    // A simulator that is not listening simply misses the change.
    (void)sendto(p->lines_fd, msg, sizeof msg, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&p->lines_addr),
                 sizeof p->lines_addr);
}

// Reports which error kinds have occurred since the previous call and moves the baseline forward.
// serial_status and serial_errors share that baseline, so an error returned by one is not repeated
// by the other.
uint32_t new_errors(Port* p) {
    if (!p->have_icount) return 0;
    serial_icounter_struct now{};
    if (ioctl(p->fd, TIOCGICOUNT, &now) != 0) return 0;
    uint32_t e = 0;
    if (now.overrun != p->icount.overrun) e |= kSerialOverrun;
    if (now.buf_overrun != p->icount.buf_overrun) e |= kSerialRxOverflow;
    if (now.frame != p->icount.frame) e |= kSerialFraming;
    if (now.parity != p->icount.parity) e |= kSerialParity;
    p->icount = now;
    return e;
}

// A pseudo-terminal has no output queue: a written byte is already in the peer's input, and
// flushing the output would drop only those the kernel had not yet moved there, at random,
// after tx_count counted them (the peer would place later line changes too early). There
// only the input is dropped.
int flush_queues(Port* p) { return tcflush(p->fd, p->pty ? TCIFLUSH : TCIOFLUSH); }

speed_t to_speed(uint32_t baud) {
    switch (baud) {
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 230400: return B230400;
        // Serves 115200 itself and also each rate not listed above; an unknown rate is not
        // refused.
        default: return B115200;
    }
}

// Plain storage: a thread-local object with a destructor would keep the library that holds
// this code from ever being unloaded.
thread_local char open_error[512];

SerialPort open_failed(const char* dev, const char* why) {
    // A longer text is cut: it only explains.
    size_t at = 0;
    for (const char* part : {dev, ": ", why})
        for (const char* c = part; *c != '\0' && at + 1 < sizeof open_error; ++c) open_error[at++] = *c;
    open_error[at] = '\0';
    return 0;
}

SerialPort open_failed_errno(const char* dev, int e) {
    char text[256];
    return open_failed(dev, strerror_r(e, text, sizeof text));
}

}  // namespace

const char* serial_open_error() { return open_error; }

void serial_device_name(int com_number, char* out, size_t cap) {
    if (cap == 0) return;
    out[0] = '\0';
    if (com_number < 1 || com_number > 255) return;
    char name[32];
    std::snprintf(name, sizeof name, "QORN_COM%d", com_number);
    const char* dev = std::getenv(name);
    if (dev != nullptr && *dev != '\0')
        std::snprintf(out, cap, "%s", dev);
    else
        std::snprintf(out, cap, "/dev/ttyS%d", com_number - 1);
}

SerialPort serial_open(int com_number) {
    open_error[0] = '\0';
    if (com_number < 1 || com_number > 255) {
        char name[32];
        std::snprintf(name, sizeof name, "COM%d", com_number);
        return open_failed(name, "no such port");
    }
    char dev[4096];
    serial_device_name(com_number, dev, sizeof dev);
    int fd = open(dev, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return open_failed_errno(dev, errno);
    if (!isatty(fd)) {
        close(fd);
        return open_failed(dev, "not a terminal device");
    }
    if (ioctl(fd, TIOCEXCL) != 0) {
        const int e = errno;
        close(fd);
        return open_failed_errno(dev, e);
    }
    auto* p = new (std::nothrow) Port{};
    if (p == nullptr) {
        close(fd);
        return open_failed(dev, "no memory");
    }
    p->fd = fd;
    p->lines_fd = -1;
    p->session = next_session();
    p->pty = is_pty(fd);
    if (p->pty) open_lines_channel(p, com_number);
    p->have_icount = ioctl(fd, TIOCGICOUNT, &p->icount) == 0;
    int bits = TIOCM_DTR | TIOCM_RTS;
    (void)ioctl(fd, TIOCMBIC, &bits);
    p->lines = 0;
    send_lines(p);
    return reinterpret_cast<SerialPort>(p);
}

int serial_configure(SerialPort port, uint32_t baud, int parity, int data_bits, int stop_bits) {
    Port* p = as_port(port);
    if (p == nullptr) return -1;
    termios t{};
    if (tcgetattr(p->fd, &t) != 0) return -1;
    cfmakeraw(&t);
    // CLOCAL makes the port ignore the carrier line, and CREAD turns the receiver on.
    t.c_cflag |= CREAD | CLOCAL;
    // cfmakeraw has selected 8 data bits, so the size bits are cleared before another size is set.
    // Without HUPCL, the last close does not drop the modem lines.
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | HUPCL);
    switch (data_bits) {
        case 5: t.c_cflag |= CS5; break;
        case 6: t.c_cflag |= CS6; break;
        case 7: t.c_cflag |= CS7; break;
        default: t.c_cflag |= CS8; break;
    }
    // 1 is odd, 2 is even and 0 is none; input parity checking goes on for any value but 0.
    if (parity == 1) t.c_cflag |= PARENB | PARODD;
    if (parity == 2) t.c_cflag |= PARENB;
    if (parity != 0) t.c_iflag |= INPCK;
    if (stop_bits == 2) t.c_cflag |= CSTOPB;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With both at zero, a read that finds nothing queued returns at once.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, to_speed(baud));
    cfsetospeed(&t, to_speed(baud));
    if (tcsetattr(p->fd, TCSANOW, &t) != 0) return -1;
    // Drops bytes that arrived under the old settings.
    flush_queues(p);
    return 0;
}

int serial_write(SerialPort port, const void* data, size_t length) {
    Port* p = as_port(port);
    if (p == nullptr) return -1;
    if (length == 0) return 0;
    ssize_t n = write(p->fd, data, length);
    // A full queue or an interrupting signal is reported as 0 bytes written, so the caller can try
    // again; -1 is left for real failures.
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    // Counts only what the kernel took: if 6 of 10 bytes fit, 6 are added and the caller must send
    // the other 4 again.
    p->tx_count += static_cast<uint64_t>(n);
    return static_cast<int>(n);
}

int serial_read(SerialPort port, void* buffer, size_t capacity) {
    Port* p = as_port(port);
    if (p == nullptr) return -1;
    if (capacity == 0) return 0;
    ssize_t n = read(p->fd, buffer, capacity);
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    return static_cast<int>(n);
}

int serial_wait(SerialPort port, bool for_output, int timeout_ms) {
    Port* p = as_port(port);
    if (p == nullptr) return 0;
    pollfd pfd{p->fd, static_cast<short>(for_output ? POLLOUT : POLLIN), 0};
    int r = poll(&pfd, 1, timeout_ms);
    // A hang-up or error can wake poll without the wanted event, and that gives 0.
    return (r > 0 && (pfd.revents & (for_output ? POLLOUT : POLLIN)) != 0) ? 1 : 0;
}

int serial_status(SerialPort port, SerialStatus* out) {
    Port* p = as_port(port);
    if (p == nullptr || out == nullptr) return -1;
    int in = 0;
    int outq = 0;
    if (ioctl(p->fd, FIONREAD, &in) != 0) return -1;
    // An unknown output queue is reported as empty, whereas a failed input query fails the whole
    // call.
    if (ioctl(p->fd, TIOCOUTQ, &outq) != 0) outq = 0;
    out->in_queue = in > 0 ? static_cast<uint32_t>(in) : 0;
    out->out_queue = outq > 0 ? static_cast<uint32_t>(outq) : 0;
    out->errors = new_errors(p);
    return 0;
}

int serial_errors(SerialPort port, uint32_t* out) {
    Port* p = as_port(port);
    if (p == nullptr || out == nullptr) return -1;
    *out = new_errors(p);
    return 0;
}

int serial_purge(SerialPort port) {
    Port* p = as_port(port);
    if (p == nullptr) return -1;
    return flush_queues(p) == 0 ? 0 : -1;
}

int serial_set_line(SerialPort port, SerialLine line, bool on) {
    Port* p = as_port(port);
    if (p == nullptr) return -1;
    int r = -1;
    if (line == kSerialBreak) {
        r = ioctl(p->fd, on ? TIOCSBRK : TIOCCBRK);
    } else {
        int bits = line == kSerialDtr ? TIOCM_DTR : TIOCM_RTS;
        r = ioctl(p->fd, on ? TIOCMBIS : TIOCMBIC, &bits);
    }
    uint32_t before = p->lines;
    // The wanted state is recorded whatever the ioctl returned, because a pseudo-terminal has no
    // lines to set. Only a change is sent: turning DTR on twice sends one datagram.
    p->lines = on ? (p->lines | line) : (p->lines & ~static_cast<uint32_t>(line));
    if (p->pty && p->lines != before) send_lines(p);
    return r == 0 ? 0 : -1;
}

void serial_close(SerialPort port) {
    Port* p = as_port(port);
    if (p == nullptr) return;
    // Goes out before the socket is closed and carries the final byte count, so the receiver knows
    // how much data belongs to this session.
    if (p->pty && p->lines_fd >= 0) send_lines(p, kLinesClosed);
    if (p->lines_fd >= 0) close(p->lines_fd);
    close(p->fd);
    delete p;
}

// Creates a pseudo-terminal, returns its master side as a port and writes the slave's device path
// to path_out. The path and its terminator must fit in cap, else nothing is created.
SerialPort serial_pty_open(char* path_out, size_t cap) {
    int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    char name[128];
    if (grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, name, sizeof name) != 0 ||
        std::strlen(name) + 1 > cap) {
        close(fd);
        return 0;
    }
    // Raw on both sides from the start; the slave side stays open here as well, so that the
    // master never sees a hang-up between two users of the device.
    int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        close(fd);
        return 0;
    }
    termios t{};
    if (tcgetattr(slave, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    auto* p = new (std::nothrow) Port{};
    if (p == nullptr) {
        close(slave);
        close(fd);
        return 0;
    }
    p->fd = fd;
    // Sharing this field lets serial_close close the slave too. pty stays false here, which keeps
    // line datagrams from being sent to it.
    p->lines_fd = slave;  // kept open for the life of the master
    std::memcpy(path_out, name, std::strlen(name) + 1);
    return reinterpret_cast<SerialPort>(p);
}

SerialLineListener serial_lines_bind(const char* path) {
    if (path == nullptr || std::strlen(path) >= sizeof(sockaddr_un::sun_path)) return 0;
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, std::strlen(path) + 1);
    // bind fails when the path exists, so a socket file left by an earlier run is removed first.
    unlink(path);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(s);
        return 0;
    }
    auto* l = new (std::nothrow) Listener{};
    if (l == nullptr) {
        close(s);
        unlink(path);
        return 0;
    }
    l->fd = s;
    std::memcpy(l->path, path, std::strlen(path) + 1);
    return reinterpret_cast<SerialLineListener>(l);
}

int serial_lines_receive(SerialLineListener listener, SerialLineEvent* out, int timeout_ms) {
    auto* l = reinterpret_cast<Listener*>(listener);
    if (l == nullptr || out == nullptr) return 0;
    for (;;) {
        pollfd pfd{l->fd, POLLIN, 0};
        // A failed poll is treated like a timeout.
        if (poll(&pfd, 1, timeout_ms) <= 0) return 0;
        unsigned char msg[kLinesMessage];
        // The socket itself is a blocking one, so MSG_DONTWAIT keeps recv from hanging if no
        // datagram is there after all.
        ssize_t n = recv(l->fd, msg, sizeof msg, MSG_DONTWAIT);
        // A shorter datagram, or one with another tag, is skipped, and the wait starts again with
        // the full timeout.
        if (n != static_cast<ssize_t>(sizeof msg)) continue;
        uint32_t v[2];
        std::memcpy(v, msg, 8);
        if (v[0] != kLinesTag) continue;
        out->lines = v[1];
        std::memcpy(&out->tx_count, msg + 8, 8);
        std::memcpy(&out->session, msg + 16, 8);
        uint32_t flags = 0;
        std::memcpy(&flags, msg + 24, 4);
        out->closed = (flags & kLinesClosed) != 0;
        return 1;
    }
}

// Waits until the port or the listener has something; either may be null, and with both null it
// returns 0 at once. The result does not say which one is ready.
int serial_wait_any(SerialPort port, SerialLineListener listener, int timeout_ms) {
    pollfd pfd[2];
    int n = 0;
    if (Port* p = as_port(port)) pfd[n++] = pollfd{p->fd, POLLIN, 0};
    if (auto* l = reinterpret_cast<Listener*>(listener)) pfd[n++] = pollfd{l->fd, POLLIN, 0};
    if (n == 0) return 0;
    return poll(pfd, static_cast<nfds_t>(n), timeout_ms) > 0 ? 1 : 0;
}

void serial_lines_unbind(SerialLineListener listener) {
    auto* l = reinterpret_cast<Listener*>(listener);
    if (l == nullptr) return;
    close(l->fd);
    // Closing a Unix socket leaves its file behind, so the path is removed as well.
    unlink(l->path);
    delete l;
}
