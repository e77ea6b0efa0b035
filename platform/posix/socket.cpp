#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A successful send or receive leaves the old value here, so it has a meaning only right after a
// failure.
thread_local int t_last_error = 0;

int fd_of(Socket s) { return static_cast<int>(s); }

sockaddr_in make_addr(uint32_t address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    return a;
}

int fail() {
    t_last_error = errno;
    return kSocketError;
}

// EINTR counts too: the call moved no data, so trying again is right.
bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

}  // namespace

int socket_last_error() { return t_last_error; }

Socket socket_tcp_create() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        t_last_error = errno;
        return kNoSocket;
    }
    return fd;
}

// Returns 0 or the error number itself, not kSocketError. The socket is made non-blocking for the
// attempt, since a blocking connect could not be held to timeout_ms. On failure it stays open and
// is still the caller's to close.
int socket_connect(Socket s, uint32_t address, uint16_t port, uint32_t timeout_ms) {
    int fd = fd_of(s);
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return t_last_error = errno;
    sockaddr_in a = make_addr(address, port);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(timeout_ms));
        if (n <= 0) {
            err = n == 0 ? ETIMEDOUT : errno;
        } else {
            // Writable only means that the attempt has ended; SO_ERROR tells how, with 0 for
            // connected.
            socklen_t len = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
    }
    fcntl(fd, F_SETFL, flags);
    t_last_error = err;
    return err;
}

int socket_set_nonblocking(Socket s, bool on) {
    int fd = fd_of(s);
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return t_last_error = errno;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(fd, F_SETFL, flags) != 0) return t_last_error = errno;
    return 0;
}

int socket_set_nodelay(Socket s, bool on) {
    int v = on ? 1 : 0;
    if (setsockopt(fd_of(s), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) return t_last_error = errno;
    return 0;
}

int socket_send(Socket s, const void* data, size_t length) {
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE and could end the process.
    // The count may be less than length.
    ssize_t n = ::send(fd_of(s), data, length, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (would_block(errno)) return kSocketWouldBlock;
    return fail();
}

int socket_recv(Socket s, void* buffer, size_t length) {
    ssize_t n = ::recv(fd_of(s), buffer, length, 0);
    if (n >= 0) return static_cast<int>(n);
    if (would_block(errno)) return kSocketWouldBlock;
    return fail();
}

// Gives 1 when ready, 0 on timeout or signal, -1 on error. A hang-up also counts as ready: the
// next call then reports it.
int socket_wait(Socket s, bool for_write, uint32_t timeout_ms) {
    pollfd p{fd_of(s), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    int n = ::poll(&p, 1, static_cast<int>(timeout_ms));
    if (n < 0) {
        if (errno == EINTR) return 0;
        t_last_error = errno;
        return -1;
    }
    return n > 0 ? 1 : 0;
}

void socket_shutdown(Socket s) {
    if (s != kNoSocket) ::shutdown(fd_of(s), SHUT_RDWR);
}

void socket_close(Socket s) {
    if (s != kNoSocket) ::close(fd_of(s));
}

void socket_abort(Socket s) {
    if (s == kNoSocket) return;
    linger l{1, 0};
    ::setsockopt(fd_of(s), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_of(s));
}

Socket socket_listen(uint32_t address, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        t_last_error = errno;
        return kNoSocket;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = make_addr(address, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
        // Saved before close, which may change errno.
        t_last_error = errno;
        ::close(fd);
        return kNoSocket;
    }
    return fd;
}

Socket socket_accept(Socket listener, uint32_t timeout_ms) {
    // A timeout also returns kNoSocket, but leaves the last error as it was.
    if (socket_wait(listener, false, timeout_ms) != 1) return kNoSocket;
    int fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        t_last_error = errno;
        return kNoSocket;
    }
    return fd;
}

uint16_t socket_local_port(Socket s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd_of(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

bool socket_parse_ipv4(const char* text, uint32_t* out) {
    in_addr a{};
    if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return false;
    *out = ntohl(a.s_addr);
    return true;
}
