#include "platform/serial.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "platform/common/wait_os.h"
#include "platform/win32/fine_timer.h"

namespace {

constexpr DWORD kQueueSize = 1024;
constexpr size_t kMaxChunk = 1000;
// The time-outs promise reads that end at once, but not every driver keeps that promise for
// an overlapped read: a read that is still out after this slice is cancelled.
constexpr DWORD kReadSliceMs = 20;
// How long a cancelled operation may take to end before the port gives up on it.
constexpr DWORD kCancelMs = 200;

// An open COM port: overlapped, so that neither a read nor a write waits in the system. Every
// buffer the system may write into belongs to the port, never to a caller, so that an
// operation that does not end in time can be left to the port instead of writing into memory
// its caller has moved on from.
struct Port {
    HANDLE handle;
    OVERLAPPED read_op;
    OVERLAPPED write_op;
    bool read_pending;
    bool write_pending;
    unsigned char in[kQueueSize];  // what the last read brought
    DWORD in_length;
    DWORD in_taken;                // of which the callers have these
    std::vector<unsigned char> out;  // the bytes of the write in flight
    uint32_t errors;  // flags seen since the last status query
};

// The public value is the record's address, so 0 becomes the null pointer that the callers test
// for.
Port* port_of(SerialPort p) { return reinterpret_cast<Port*>(p); }

// Translates only these four conditions; other bits, such as a received break, are dropped.
uint32_t flags_of(DWORD ce) {
    uint32_t f = 0;
    if (ce & CE_OVERRUN) f |= kSerialOverrun;
    if (ce & CE_RXOVER) f |= kSerialRxOverflow;
    if (ce & CE_FRAME) f |= kSerialFraming;
    if (ce & CE_RXPARITY) f |= kSerialParity;
    return f;
}

// Clears the port's error state (which, with abort-on-error, stops every transfer) and keeps
// its flags for the next status query.
bool clear_errors(Port* p, COMSTAT* stat) {
    DWORD ce = 0;
    COMSTAT local{};
    if (!ClearCommError(p->handle, &ce, stat != nullptr ? stat : &local)) return false;
    // ClearCommError reports a flag once, so flags are merged here; otherwise a read or a wait
    // would swallow them before a status query.
    p->errors |= flags_of(ce);
    return true;
}

// True once the operation has ended, within wait_ms; n: the bytes it moved (also when it
// ended with an error, such as a cancel).
bool ended(Port* p, OVERLAPPED* op, DWORD wait_ms, DWORD* n) {
    if (wait_ms != 0 && WaitForSingleObject(op->hEvent, wait_ms) != WAIT_OBJECT_0) return false;
    DWORD moved = 0;
    if (GetOverlappedResult(p->handle, op, &moved, FALSE)) {
        *n = moved;
        return true;
    }
    if (GetLastError() == ERROR_IO_INCOMPLETE) return false;
    *n = static_cast<DWORD>(op->InternalHigh);
    clear_errors(p, nullptr);
    return true;
}

// Cancels an operation and waits a little for it to end; false when it still has not.
bool cancel(Port* p, OVERLAPPED* op, DWORD* n) {
    if (ended(p, op, 0, n)) return true;
    CancelIoEx(p->handle, op);
    return ended(p, op, kCancelMs, n);
}

// True once the write in flight has ended.
bool write_done(Port* p) {
    if (!p->write_pending) return true;
    DWORD n = 0;
    if (!ended(p, &p->write_op, 0, &n)) return false;
    p->write_pending = false;
    return true;
}

DWORD held(const Port* p) { return p->in_length - p->in_taken; }

// Hands out bytes the port holds; 0 when it holds none.
int take_held(Port* p, void* buffer, size_t capacity) {
    DWORD n = held(p);
    if (n > capacity) n = static_cast<DWORD>(capacity);
    std::memcpy(buffer, p->in + p->in_taken, n);
    p->in_taken += n;
    return static_cast<int>(n);
}

// A read that was left out ends here when it has ended meanwhile: its bytes become held ones.
void collect_read(Port* p) {
    DWORD n = 0;
    if (!p->read_pending || !ended(p, &p->read_op, 0, &n)) return;
    p->read_pending = false;
    p->in_length = n < sizeof p->in ? n : sizeof p->in;
    p->in_taken = 0;
}

// Ends every operation that is still out; false when one of them does not end.
bool settle(Port* p) {
    bool all = true;
    DWORD n = 0;
    if (p->write_pending) all = cancel(p, &p->write_op, &n) && all;
    if (p->read_pending) all = cancel(p, &p->read_op, &n) && all;
    return all;
}

void free_port(Port* p) {
    for (OVERLAPPED* op : {&p->read_op, &p->write_op})
        if (op->hEvent != nullptr) CloseHandle(op->hEvent);
    delete p;
}

thread_local char open_error[96];

}  // namespace

const char* serial_open_error() { return open_error; }

void serial_device_name(int com_number, char* out, size_t cap) {
    if (cap == 0) return;
    out[0] = '\0';
    if (com_number >= 1 && com_number <= 255) std::snprintf(out, cap, "\\\\.\\COM%d", com_number);
}

SerialPort serial_open(int com_number) {
    open_error[0] = '\0';
    if (com_number < 1 || com_number > 255) {
        std::snprintf(open_error, sizeof open_error, "COM%d: no such port", com_number);
        return 0;
    }
    char name[16];
    serial_device_name(com_number, name, sizeof name);
    HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::snprintf(open_error, sizeof open_error, "%s: system error %lu", name, GetLastError());
        return 0;
    }
    auto* p = new (std::nothrow) Port{};
    if (p == nullptr) {
        std::snprintf(open_error, sizeof open_error, "%s: no memory", name);
        CloseHandle(h);
        return 0;
    }
    p->handle = h;
    bool events = true;
    for (OVERLAPPED* op : {&p->read_op, &p->write_op})
        events = (op->hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr)) != nullptr && events;
    // Reads return at once with what is there.
    COMMTIMEOUTS t{MAXDWORD, 0, 0, 0, 0};
    EscapeCommFunction(h, CLRDTR);
    EscapeCommFunction(h, CLRRTS);
    if (!events || !clear_errors(p, nullptr) || !SetCommTimeouts(h, &t) || !SetupComm(h, kQueueSize, kQueueSize)) {
        std::snprintf(open_error, sizeof open_error, "%s: cannot be set up (system error %lu)", name, GetLastError());
        CloseHandle(h);
        free_port(p);
        return 0;
    }
    p->errors = 0;
    return reinterpret_cast<SerialPort>(p);
}

int serial_configure(SerialPort port, uint32_t baud, int parity, int data_bits, int stop_bits) {
    Port* p = port_of(port);
    if (p == nullptr || parity < 0 || parity > 2 || data_bits < 5 || data_bits > 8 || stop_bits < 1 || stop_bits > 2)
        return -1;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(p->handle, &dcb)) return -1;
    dcb.BaudRate = baud;
    dcb.fBinary = TRUE;
    dcb.fParity = TRUE;
    dcb.fAbortOnError = TRUE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.ByteSize = static_cast<BYTE>(data_bits);
    dcb.Parity = parity == 0 ? NOPARITY : parity == 1 ? ODDPARITY : EVENPARITY;
    dcb.StopBits = stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    if (!SetCommState(p->handle, &dcb)) return -1;
    PurgeComm(p->handle, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    p->in_taken = p->in_length;
    return 0;
}

// Returns the number of bytes accepted, which may be less than length; 0 means try again later and
// -1 is a failure.
int serial_write(SerialPort port, const void* data, size_t length) {
    Port* p = port_of(port);
    if (p == nullptr || (data == nullptr && length != 0)) return -1;
    if (length == 0) return 0;
    // The earlier write still owns the buffer and the OVERLAPPED record.
    if (!write_done(p)) return 0;
    size_t n = length < kMaxChunk ? length : kMaxChunk;
    const auto* bytes = static_cast<const unsigned char*>(data);
    // A copy is needed because the write can outlast this call and the caller's buffer.
    p->out.assign(bytes, bytes + n);
    ResetEvent(p->write_op.hEvent);
    p->write_op.Offset = p->write_op.OffsetHigh = 0;
    DWORD written = 0;
    if (WriteFile(p->handle, p->out.data(), static_cast<DWORD>(n), &written, &p->write_op))
        return static_cast<int>(written);
    if (GetLastError() == ERROR_IO_PENDING) {
        p->write_pending = true;  // the system has taken the bytes
        return static_cast<int>(n);
    }
    if (GetLastError() == ERROR_OPERATION_ABORTED) {
        // The error state stopped the write; once it is cleared, the caller can repeat the same
        // bytes.
        clear_errors(p, nullptr);
        return 0;
    }
    return -1;
}

int serial_read(SerialPort port, void* buffer, size_t capacity) {
    Port* p = port_of(port);
    if (p == nullptr || buffer == nullptr) return -1;
    if (capacity == 0) return 0;
    collect_read(p);
    if (held(p) != 0) return take_held(p, buffer, capacity);
    if (p->read_pending) return 0;  // the read left out has not ended yet
    // Only what is queued: a read of more could wait for the rest.
    COMSTAT stat{};
    if (!clear_errors(p, &stat)) return -1;
    if (stat.cbInQue == 0) return 0;
    DWORD want = stat.cbInQue;
    if (want > sizeof p->in) want = sizeof p->in;
    if (want > capacity) want = static_cast<DWORD>(capacity);
    ResetEvent(p->read_op.hEvent);
    p->read_op.Offset = p->read_op.OffsetHigh = 0;
    p->in_length = p->in_taken = 0;
    DWORD got = 0;
    if (!ReadFile(p->handle, p->in, want, &got, &p->read_op)) {
        DWORD e = GetLastError();
        if (e == ERROR_OPERATION_ABORTED) {
            clear_errors(p, nullptr);
            return 0;
        }
        if (e != ERROR_IO_PENDING) return -1;
        if (!ended(p, &p->read_op, kReadSliceMs, &got) && !cancel(p, &p->read_op, &got)) {
            // Not even the cancel ended it: the port keeps the read, and a later call
            // collects what it brings.
            p->read_pending = true;
            return 0;
        }
    }
    p->in_length = got < want ? got : want;
    return take_held(p, buffer, capacity);
}

// Polls the port in steps of a millisecond, with the system timer at that resolution for as
// long as the wait lasts (by default a step would take a whole tick of 15.6 ms).
int serial_wait(SerialPort port, bool for_output, int timeout_ms) {
    Port* p = port_of(port);
    if (p == nullptr) return 0;
    const uint64_t start = wait_os_now_us();
    FineTimer fine;
    for (;;) {
        COMSTAT stat{};
        if (!clear_errors(p, &stat)) return 0;
        if (for_output) {
            if (write_done(p) && stat.cbOutQue < kQueueSize) return 1;
        } else {
            collect_read(p);
            if (held(p) != 0 || (!p->read_pending && stat.cbInQue > 0)) return 1;
        }
        if (timeout_ms >= 0 && wait_os_now_us() - start >= static_cast<uint64_t>(timeout_ms) * 1000u) return 0;
        // The operation in flight ends the step early when it ends.
        HANDLE on = for_output && p->write_pending ? p->write_op.hEvent
                    : !for_output && p->read_pending ? p->read_op.hEvent
                                                     : nullptr;
        if (on != nullptr) WaitForSingleObject(on, 1);
        else fine.sleep_ms(1);
    }
}

int serial_status(SerialPort port, SerialStatus* out) {
    Port* p = port_of(port);
    if (p == nullptr || out == nullptr) return -1;
    COMSTAT stat{};
    if (!clear_errors(p, &stat)) return -1;
    collect_read(p);
    out->in_queue = stat.cbInQue + held(p);
    out->out_queue = stat.cbOutQue;
    out->errors = p->errors;
    p->errors = 0;
    return 0;
}

int serial_errors(SerialPort port, uint32_t* out) {
    Port* p = port_of(port);
    if (p == nullptr || out == nullptr || !clear_errors(p, nullptr)) return -1;
    *out = p->errors;
    p->errors = 0;
    return 0;
}

int serial_purge(SerialPort port) {
    Port* p = port_of(port);
    if (p == nullptr) return -1;
    const bool purged = PurgeComm(p->handle, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    // What a read left out brings now is purged input too.
    collect_read(p);
    p->in_taken = p->in_length;
    return purged ? 0 : -1;
}

int serial_set_line(SerialPort port, SerialLine line, bool on) {
    Port* p = port_of(port);
    if (p == nullptr) return -1;
    DWORD f = 0;
    switch (line) {
    case kSerialDtr: f = on ? SETDTR : CLRDTR; break;
    case kSerialRts: f = on ? SETRTS : CLRRTS; break;
    case kSerialBreak: f = on ? SETBREAK : CLRBREAK; break;
    default: return -1;
    }
    return EscapeCommFunction(p->handle, f) ? 0 : -1;
}

// Never waits for the peer: a write it does not take (flow control, a peer that does not
// read) is cancelled, since purging alone does not end it on every driver. This runs under the
// loader lock when a driver library is unloaded.
void serial_close(SerialPort port) {
    Port* p = port_of(port);
    if (p == nullptr) return;
    PurgeComm(p->handle, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    const bool all_ended = settle(p);
    CloseHandle(p->handle);
    // An operation that did not end may still write into the port's records and buffers:
    // they are left to it.
    if (all_ended) free_port(p);
}

// Pseudo-terminals and their line side channel exist on POSIX only; simulators of a COM port
// on Windows need a port pair driver instead.
SerialPort serial_pty_open(char* path_out, size_t cap) {
    if (path_out != nullptr && cap > 0) path_out[0] = '\0';
    return 0;
}
SerialLineListener serial_lines_bind(const char*) { return 0; }
int serial_lines_receive(SerialLineListener, SerialLineEvent*, int) { return 0; }
int serial_wait_any(SerialPort, SerialLineListener, int) { return 0; }
void serial_lines_unbind(SerialLineListener) {}
