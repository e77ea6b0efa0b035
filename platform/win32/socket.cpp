#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstring>

namespace {

// One value per thread, so a failure in one thread does not overwrite the code another is about to
// read.
thread_local int t_last_error = 0;

// Winsock is started once per process and left to the process end.
bool winsock_ready() {
    static std::atomic<int> state{0};  // 0 not tried, 1 ready, 2 failed
    if (state.load(std::memory_order_acquire) == 0) {
        WSADATA data;
        int expected = 0;
        int result = WSAStartup(MAKEWORD(2, 2), &data) == 0 ? 1 : 2;
        // Two threads may both see 0 and both call WSAStartup. The one that loses the exchange
        // undoes its own start, so one start remains counted.
        if (!state.compare_exchange_strong(expected, result) && result == 1) WSACleanup();
    }
    return state.load(std::memory_order_acquire) == 1;
}

SOCKET sock_of(Socket s) { return static_cast<SOCKET>(s); }

sockaddr_in make_addr(uint32_t address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    return a;
}

// Must directly follow the failed call, since another Winsock call may replace the code.
int fail() {
    t_last_error = WSAGetLastError();
    return kSocketError;
}

bool would_block(int e) { return e == WSAEWOULDBLOCK || e == WSAEINTR; }

Socket new_socket() {
    if (!winsock_ready()) {
        t_last_error = WSANOTINITIALISED;
        return kNoSocket;
    }
    // The handle is not inherited, so a child process cannot keep the connection open.
    SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        t_last_error = WSAGetLastError();
        return kNoSocket;
    }
    return static_cast<Socket>(s);
}

// 1 ready, 0 time-out, -1 error; an error state of the socket counts as ready.
int select_one(SOCKET s, bool for_write, uint32_t timeout_ms) {
    fd_set rw, ex;
    FD_ZERO(&rw);
    FD_ZERO(&ex);
    FD_SET(s, &rw);
    // Winsock reports a failed connect in the exception set; without it a refused connection would
    // look like a time-out.
    FD_SET(s, &ex);
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 and 500000.
    timeval tv{static_cast<long>(timeout_ms / 1000), static_cast<long>(timeout_ms % 1000) * 1000};
    int n = ::select(0, for_write ? nullptr : &rw, for_write ? &rw : nullptr, &ex, &tv);
    if (n == SOCKET_ERROR) {
        t_last_error = WSAGetLastError();
        return -1;
    }
    return n > 0 ? 1 : 0;
}

}  // namespace

int socket_last_error() { return t_last_error; }

Socket socket_tcp_create() { return new_socket(); }

// Returns 0 or a Winsock error code. The socket is made non-blocking for the attempt, so that
// timeout_ms and not the system decides how long it lasts.
int socket_connect(Socket s, uint32_t address, uint16_t port, uint32_t timeout_ms) {
    SOCKET fd = sock_of(s);
    u_long on = 1;
    if (ioctlsocket(fd, FIONBIO, &on) != 0) return t_last_error = WSAGetLastError();
    sockaddr_in a = make_addr(address, port);
    int err = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
        int n = select_one(fd, true, timeout_ms);
        if (n <= 0) {
            err = n == 0 ? WSAETIMEDOUT : t_last_error;
        } else {
            int len = sizeof err;
            // Readiness only says that the attempt has ended; SO_ERROR says how.
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
                err = WSAGetLastError();
        }
    }
    u_long off = 0;
    // The socket ends up blocking whatever its mode was before, so socket_set_nonblocking belongs
    // after the connect.
    ioctlsocket(fd, FIONBIO, &off);
    t_last_error = err;
    return err;
}

int socket_set_nonblocking(Socket s, bool on) {
    u_long v = on ? 1 : 0;
    if (ioctlsocket(sock_of(s), FIONBIO, &v) != 0) return t_last_error = WSAGetLastError();
    return 0;
}

int socket_set_nodelay(Socket s, bool on) {
    BOOL v = on ? TRUE : FALSE;
    if (setsockopt(sock_of(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&v), sizeof v) != 0)
        return t_last_error = WSAGetLastError();
    return 0;
}

int socket_send(Socket s, const void* data, size_t length) {
    // Winsock takes an int, so a larger length is cut. The result may be short, and the caller
    // sends the rest.
    int len = length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(length);
    int n = ::send(sock_of(s), static_cast<const char*>(data), len, 0);
    if (n != SOCKET_ERROR) return n;
    if (would_block(WSAGetLastError())) return kSocketWouldBlock;
    return fail();
}

// For a non-zero length, a result of 0 means that the peer has closed its sending side.
int socket_recv(Socket s, void* buffer, size_t length) {
    int len = length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(length);
    int n = ::recv(sock_of(s), static_cast<char*>(buffer), len, 0);
    if (n != SOCKET_ERROR) return n;
    if (would_block(WSAGetLastError())) return kSocketWouldBlock;
    return fail();
}

int socket_wait(Socket s, bool for_write, uint32_t timeout_ms) { return select_one(sock_of(s), for_write, timeout_ms); }

// Stops both directions but keeps the handle, which socket_close must still free.
void socket_shutdown(Socket s) {
    if (s != kNoSocket) ::shutdown(sock_of(s), SD_BOTH);
}

void socket_close(Socket s) {
    if (s != kNoSocket) ::closesocket(sock_of(s));
}

void socket_abort(Socket s) {
    if (s == kNoSocket) return;
    linger l{1, 0};
    ::setsockopt(sock_of(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    ::closesocket(sock_of(s));
}

Socket socket_listen(uint32_t address, uint16_t port) {
    Socket s = new_socket();
    if (s == kNoSocket) return kNoSocket;
    // Exclusive use: on Windows a shared address would let another program take our port.
    BOOL one = TRUE;
    // Has to be set before bind to take effect.
    setsockopt(sock_of(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in a = make_addr(address, port);
    if (::bind(sock_of(s), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(sock_of(s), 8) != 0) {
        // Saved before closesocket, which could replace the code.
        t_last_error = WSAGetLastError();
        ::closesocket(sock_of(s));
        return kNoSocket;
    }
    return s;
}

// Waits first so that accept has a connection to take. A time-out also returns kNoSocket, but
// leaves the last error as it was.
Socket socket_accept(Socket listener, uint32_t timeout_ms) {
    if (socket_wait(listener, false, timeout_ms) != 1) return kNoSocket;
    SOCKET fd = ::accept(sock_of(listener), nullptr, nullptr);
    if (fd == INVALID_SOCKET) {
        t_last_error = WSAGetLastError();
        return kNoSocket;
    }
    return static_cast<Socket>(fd);
}

// Tells which port the system chose after listening on port 0; returns 0 on failure.
uint16_t socket_local_port(Socket s) {
    sockaddr_in a{};
    int len = sizeof a;
    if (getsockname(sock_of(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

bool socket_parse_ipv4(const char* text, uint32_t* out) {
    if (text == nullptr) return false;
    // Strict dotted quad, as inet_pton takes it.
    uint32_t v = 0;
    int parts = 0;
    const char* p = text;
    while (parts < 4) {
        if (*p < '0' || *p > '9') return false;
        uint32_t n = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            // A lone "0" passes, while "01" stops at its second digit.
            if (digits > 0 && n == 0) return false;  // no leading zeros
            n = n * 10 + static_cast<uint32_t>(*p - '0');
            if (++digits > 3 || n > 255) return false;
            ++p;
        }
        v = v << 8 | n;
        if (++parts < 4) {
            if (*p != '.') return false;
            ++p;
        }
    }
    // Trailing text is refused, and out is written only after this check.
    if (*p != '\0') return false;
    *out = v;
    return true;
}
