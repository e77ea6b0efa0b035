#include "platform/serial.h"

#include <windows.h>

#include <cstdio>
#include <vector>

namespace {

constexpr DWORD kQueueSize = 1024;
constexpr size_t kMaxChunk = 1000;

// An open COM port: overlapped, so that neither a read nor a write waits in the system.
struct Port {
    HANDLE handle;
    OVERLAPPED read_op;
    OVERLAPPED write_op;
    std::vector<unsigned char> out;  // the bytes of the write in flight
    bool write_pending;
    uint32_t errors;  // flags seen since the last status query
};

Port* port_of(SerialPort p) { return reinterpret_cast<Port*>(p); }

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
    p->errors |= flags_of(ce);
    return true;
}

// True once the write in flight has ended.
bool write_done(Port* p) {
    if (!p->write_pending) return true;
    DWORD n = 0;
    if (GetOverlappedResult(p->handle, &p->write_op, &n, FALSE)) {
        p->write_pending = false;
        return true;
    }
    if (GetLastError() == ERROR_IO_INCOMPLETE) return false;
    p->write_pending = false;
    clear_errors(p, nullptr);
    return true;
}

void free_port(Port* p) {
    if (p->read_op.hEvent != nullptr) CloseHandle(p->read_op.hEvent);
    if (p->write_op.hEvent != nullptr) CloseHandle(p->write_op.hEvent);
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
    auto* p = new Port{};
    p->handle = h;
    p->read_op.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    p->write_op.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Reads return at once with what is there.
    COMMTIMEOUTS t{MAXDWORD, 0, 0, 0, 0};
    EscapeCommFunction(h, CLRDTR);
    EscapeCommFunction(h, CLRRTS);
    if (p->read_op.hEvent == nullptr || p->write_op.hEvent == nullptr || !clear_errors(p, nullptr) ||
        !SetCommTimeouts(h, &t) || !SetupComm(h, kQueueSize, kQueueSize)) {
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
    return 0;
}

int serial_write(SerialPort port, const void* data, size_t length) {
    Port* p = port_of(port);
    if (p == nullptr || (data == nullptr && length != 0)) return -1;
    if (length == 0) return 0;
    if (!write_done(p)) return 0;
    size_t n = length < kMaxChunk ? length : kMaxChunk;
    const auto* bytes = static_cast<const unsigned char*>(data);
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
        clear_errors(p, nullptr);
        return 0;
    }
    return -1;
}

int serial_read(SerialPort port, void* buffer, size_t capacity) {
    Port* p = port_of(port);
    if (p == nullptr || buffer == nullptr) return -1;
    if (capacity == 0) return 0;
    DWORD cap = capacity > 0x10000 ? 0x10000 : static_cast<DWORD>(capacity);
    ResetEvent(p->read_op.hEvent);
    p->read_op.Offset = p->read_op.OffsetHigh = 0;
    DWORD got = 0;
    if (ReadFile(p->handle, buffer, cap, &got, &p->read_op)) return static_cast<int>(got);
    DWORD e = GetLastError();
    if (e == ERROR_IO_PENDING) {
        // The time-outs make a read end at once; this wait does not block.
        if (GetOverlappedResult(p->handle, &p->read_op, &got, TRUE)) return static_cast<int>(got);
        e = GetLastError();
    }
    if (e == ERROR_OPERATION_ABORTED) {
        clear_errors(p, nullptr);
        return 0;
    }
    return -1;
}

int serial_wait(SerialPort port, bool for_output, int timeout_ms) {
    Port* p = port_of(port);
    if (p == nullptr) return 0;
    DWORD start = GetTickCount();
    for (;;) {
        COMSTAT stat{};
        if (!clear_errors(p, &stat)) return 0;
        if (for_output ? write_done(p) && stat.cbOutQue < kQueueSize : stat.cbInQue > 0) return 1;
        if (timeout_ms >= 0 && GetTickCount() - start >= static_cast<DWORD>(timeout_ms)) return 0;
        Sleep(1);
    }
}

int serial_status(SerialPort port, SerialStatus* out) {
    Port* p = port_of(port);
    if (p == nullptr || out == nullptr) return -1;
    COMSTAT stat{};
    if (!clear_errors(p, &stat)) return -1;
    out->in_queue = stat.cbInQue;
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
    return PurgeComm(p->handle, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT) ? 0 : -1;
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

void serial_close(SerialPort port) {
    Port* p = port_of(port);
    if (p == nullptr) return;
    PurgeComm(p->handle, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    if (p->write_pending) {
        DWORD n = 0;
        GetOverlappedResult(p->handle, &p->write_op, &n, TRUE);  // aborted above: ends at once
    }
    CloseHandle(p->handle);
    free_port(p);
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
