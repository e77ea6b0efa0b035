// TCP sockets over IPv4. Addresses are host-order u32 (first octet in the top byte). Results
// of the data calls: the byte count (0 on send: nothing taken; 0 on receive: the peer closed),
// kSocketWouldBlock, or kSocketError with the error number in socket_last_error().
#pragma once
#include <cstddef>
#include <cstdint>

using Socket = intptr_t;
constexpr Socket kNoSocket = -1;
constexpr int kSocketWouldBlock = -1;
constexpr int kSocketError = -2;

// The error number of the last failed call on this thread.
int socket_last_error();

// A TCP stream socket (blocking); kNoSocket on failure.
Socket socket_tcp_create();
// Connects within timeout_ms; 0 or the error number.
int socket_connect(Socket s, uint32_t address, uint16_t port, uint32_t timeout_ms);
// 0 or the error number.
int socket_set_nonblocking(Socket s, bool on);
int socket_set_nodelay(Socket s, bool on);
int socket_send(Socket s, const void* data, size_t length);
int socket_recv(Socket s, void* buffer, size_t length);
// Waits until the socket can be read (or written); 1 ready, 0 time-out, -1 error.
int socket_wait(Socket s, bool for_write, uint32_t timeout_ms);
// Ends both directions, so that a receive blocked on another thread returns.
void socket_shutdown(Socket s);
void socket_close(Socket s);
// Closes with a reset instead of an orderly end: the peer's next receive fails (simulators of
// a connection that breaks).
void socket_abort(Socket s);

// Server side (simulators). Binds address:port with address reuse; kNoSocket on failure.
Socket socket_listen(uint32_t address, uint16_t port);
// Accepts one connection within timeout_ms; kNoSocket on time-out or failure.
Socket socket_accept(Socket listener, uint32_t timeout_ms);
// The local port a socket is bound to; 0 when unknown.
uint16_t socket_local_port(Socket s);
// "a.b.c.d" to a host-order address; false when the text is not one.
bool socket_parse_ipv4(const char* text, uint32_t* out);
