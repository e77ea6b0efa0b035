// The VCI control protocol: the control and debug connections, one exchange
// (SIVCIControlDialog), commands, keepalive, logoff, streams and the battery voltage.
#pragma once
#include <cstdint>

#include "drivers/ventrosil/vci_slave.h"

constexpr int kVciErrTimeout = -3;
constexpr int kVciErrNoMemory = -2;
constexpr int kVciErrFile = -12;
constexpr int kVciErrResponse = -14;
constexpr int kVciErrParameter = -31;
constexpr int kVciErrFirmwareEntry = -91;
constexpr int kVciErrSocket = -301;
constexpr int kVciErrConnect = -304;
constexpr int kVciErrSend = -305;
constexpr int kVciErrRecv = -306;
constexpr int kVciErrNoDelay = -313;
constexpr int kVciErrNonBlocking = -314;
constexpr int kVciErrPowerDown = -315;
constexpr int kVciErrLowVBatt = -316;
constexpr int kVciErrTcpTimeout = -317;
constexpr int kVciErrCodeMismatch = -722;
constexpr int kVciErrPoweredDown = -723;
constexpr int kVciErrResync = -772;

// The permanent error word as a result: the multiplexer's status is stored as it came, but a
// positive one would reach a caller as a value, so it is returned as a refused command.
constexpr int VciWordError(int16_t word) { return word > 0 ? kVciErrResponse : word; }

constexpr uint16_t kVciLowVBattMv = 2000;
constexpr uint16_t kVciValidVBattMv = 6000;
constexpr uint16_t kVciNoVBattYet = 12345;
constexpr uint32_t kVciDefaultReceiveTimeout = 5000;
constexpr int kVciConnectAttempts = 3;
constexpr uint32_t kVciConnectPause = 500;
// A debug thread that does not end within this time after its socket was shut is left behind.
constexpr uint32_t kVciDebugJoinTimeout = 2000;
// Stale replies skipped before the exchange counts as failed.
constexpr int kVciMaxStaleReplies = 64;

// The socket record of the current connection (the process-wide record of the control protocol).
VciSocketRecord* VciSocket();
// The socket record of a slave's connection (the current one before its first logon).
VciSocketRecord* VciSocketOf(const VciSlaveRecord* slave);
// The connection's record goes with a transfer thread that missed its stop: the current record
// is handed back (its socket shut, lock and sequence kept for that thread) and a new one takes
// its place. Null when the connection's record is not the current one, or without memory.
VciSocketRecord* VciRetireSocket(VciSlaveRecord* slave);
// Closes a retired record's socket, deletes its lock and frees it.
void VciFreeSocketRecord(VciSocketRecord* sock);
// Logon: zero the record (the lock stays) and set the receive time-out (0: 5000 ms).
void VciSocketLogonReset(uint32_t receive_timeout_ms);
// The process-wide AbortOnTCPError flag, copied from the locate settings at each locate.
void VciSetAbortOnTCPError(uint16_t on);

// The CPU-load sleep of a polling loop (CPULoadReduction): the first pass only notes the time,
// later ones sleep half the time waited so far while that is below 12 ms, then 5 ms, each with
// the system timer at 1-ms resolution. A fresh state for each wait.
constexpr uint32_t kVciCpuLoadHalving = 12;
constexpr uint32_t kVciCpuLoadLongest = 5;
struct VciCpuLoadSleep {
    bool noted = false;
    uint32_t start = 0;
};
void VciCpuLoadPass(VciCpuLoadSleep* c);
// Whether the connection's settings ask for the CPU-load sleep.
bool VciCpuLoadReduction(const VciSlaveRecord* slave);

// Whether the logoff sends TERMINATE under this permanent error word: with a healthy
// connection, or one broken beyond the send and receive time-outs.
bool VciLogoffAllowed(int16_t word);

// How often the control and debug connects are tried and what their failure returns, and the
// rules in which another driver that links this code differs. This driver keeps the defaults.
struct VciConnectRules {
    int attempts = kVciConnectAttempts;
    int control_error = kVciErrConnect;
    int debug_error = kVciErrConnect;
    bool (*logoff_allowed)(int16_t word) = VciLogoffAllowed;
    // The receive time-out while a stream runs (0: the connection's own); the old one returns
    // at the end of the stream.
    uint32_t stream_receive_timeout_ms = 0;
    // Told the traced text of a socket error while a reply was received; null: nothing more.
    void (*receive_error)(const char* text) = nullptr;
};
void VciSetConnectRules(const VciConnectRules& rules);
const VciConnectRules& VciConnectRulesInForce();

int IPConnect(VciSlaveRecord* slave, bool create_lock);
int SIVCIOpenDebugPort(VciSlaveRecord* slave);
void SIVCICloseControlPort(VciSlaveRecord* slave, bool delete_lock);
// Stops the debug thread and closes the debug socket (also at library unload).
void VciCloseDebugPort();
// True while the debug thread of the last connect runs.
bool VciDebugThreadRunning();

int TCPSend(int length, const uint8_t* data, VciSlaveRecord* slave, VciSocketRecord* sock, const char* hint);
int TCPRecv(int length, uint8_t* buffer, VciSlaveRecord* slave, VciSocketRecord* sock, const char* hint);
int TCPDiscard(int length, VciSlaveRecord* slave, VciSocketRecord* sock, const char* hint);

// rx_length in: the capacity of rx (0 when null); out: the reply's full payload length.
int SIVCIControlDialog(uint8_t* rx, int* rx_length, VciSlaveRecord* slave, uint8_t code, const uint8_t* tx,
                       int tx_length, int* status, bool no_lock, const char* hint);
int SIVCICommand(VciSlaveRecord* slave, uint8_t code, const uint8_t* tx, int tx_length, uint8_t* rx,
                 int* rx_length, bool no_lock, const char* hint);
int SIVCIKeepAlive(VciSlaveRecord* slave);
void SIVCILogoff(VciSlaveRecord* slave);
// Streams a firmware entry of a container (entry non-null) or a plain file (entry null).
int SIVCITransferStream(const char* container, const char* entry, VciSlaveRecord* slave, const char* target,
                        uint8_t code);
int SIVCIVBatt(VciSlaveRecord* slave, uint16_t* out);
void ReportPowerDown(VciSlaveRecord* slave);
