// Serial ports. COM n is the device named by $QORN_COM<n> (default /dev/ttyS<n-1>), driven raw
// through termios with non-blocking reads and writes. Pseudo-terminals carry no modem lines:
// there every line change also goes, as a datagram, to the side channel named by
// $QORN_COM<n>_LINES (a socket a simulator has bound), stamped with the number of bytes
// written before it so that the peer can order it with the data.
#pragma once
#include <cstddef>
#include <cstdint>

using SerialPort = intptr_t;  // 0: not open

enum SerialLine : uint32_t {
    kSerialDtr = 1,
    kSerialRts = 2,
    kSerialBreak = 4,
};

// Error flags of a status query (accumulated since the previous query).
enum SerialErrorFlag : uint32_t {
    kSerialOverrun = 1,     // hardware overrun
    kSerialRxOverflow = 2,  // receive buffer overflow
    kSerialFraming = 4,
    kSerialParity = 8,
};

struct SerialStatus {
    uint32_t in_queue;   // received bytes waiting
    uint32_t out_queue;  // bytes not yet sent
    uint32_t errors;     // SerialErrorFlag bits
};

// Opens COM n for reading and writing, not shared. DTR and RTS are cleared at once so that
// opening never resets a slave. 0 when the device cannot be opened.
SerialPort serial_open(int com_number);
// The device COM n stands for, as serial_open opens it; "" for a number out of 1..255.
void serial_device_name(int com_number, char* out, size_t cap);
// Why the last serial_open on this thread failed: the device and the system's reason, such as
// "/dev/ttyS0: No such file or directory"; empty after a successful open. Never null.
const char* serial_open_error();
// parity 0 none, 1 odd, 2 even; stop_bits 1 or 2. 0 on success, -1 when refused.
int serial_configure(SerialPort port, uint32_t baud, int parity, int data_bits, int stop_bits);
// Bytes taken (0 when the output is full for now), or -1 on failure. Never blocks.
int serial_write(SerialPort port, const void* data, size_t length);
// Bytes read (0 when nothing is there), or -1 on failure. Never blocks.
int serial_read(SerialPort port, void* buffer, size_t capacity);
// Waits up to timeout_ms for input (or, with for_output, for room to write); 1 ready, 0 not.
int serial_wait(SerialPort port, bool for_output, int timeout_ms);
// 0 on success, -1 when the status cannot be read.
int serial_status(SerialPort port, SerialStatus* out);
// Only the error flags of a status query (cheaper: no queue counts). 0 on success, -1 when
// they cannot be read.
int serial_errors(SerialPort port, uint32_t* out);
// Drops both queues.
int serial_purge(SerialPort port);
// Switches one modem line. 0 on success; -1 when the port has no such line (pseudo-terminals),
// which is no error of the port.
int serial_set_line(SerialPort port, SerialLine line, bool on);
void serial_close(SerialPort port);

// The simulator's side.
// A pseudo-terminal in raw mode; its device path goes to path_out. The master handle reads
// and writes like a port; 0 on failure.
SerialPort serial_pty_open(char* path_out, size_t cap);

// Line changes are stamped per open session of a port: tx_count counts the bytes that session
// wrote, and the session's close sends a last event (closed) with its final count, so that a
// listener can place a later session's stamps after every byte written before it.
struct SerialLineEvent {
    uint32_t lines;     // SerialLine bits that are on after the change
    uint64_t tx_count;  // bytes this session had written before the change
    uint64_t session;   // one number per open, never reused within a machine's uptime
    bool closed;        // the session ended; lines is unchanged
};
using SerialLineListener = intptr_t;  // 0: none
// Binds the side channel at path (an existing socket file there is replaced).
SerialLineListener serial_lines_bind(const char* path);
// 1 with an event, 0 when none arrived within timeout_ms.
int serial_lines_receive(SerialLineListener listener, SerialLineEvent* out, int timeout_ms);
// Waits until the pty has input or an event is waiting; 1 ready, 0 timed out.
int serial_wait_any(SerialPort port, SerialLineListener listener, int timeout_ms);
void serial_lines_unbind(SerialLineListener listener);
