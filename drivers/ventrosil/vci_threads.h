// The transfer thread (IPThread) that moves the command ring to the multiplexer in TRANSFER
// exchanges, the response thread that routes the SIFS response stream by its tags, and the
// host-side writers and readers of the rings.
#pragma once
#include <atomic>
#include <cstdint>

#include "drivers/ventrosil/vci_slave.h"

constexpr uint32_t kVciTransferWaitMs = 200;
constexpr uint32_t kVciKeepAliveMs = 2000;
constexpr uint32_t kVciControlReplyTimeout = 20000;
constexpr uint32_t kVciWriteTimeout = 30000;
constexpr uint32_t kVciSyncTimeout = 500;
constexpr uint32_t kVciStartTimeout = 1000;
constexpr uint32_t kVciResponseStopTimeout = 10000;
constexpr uint32_t kVciTransferStopTimeout = 5000;
constexpr uint32_t kVciTransferCutMs = 500;  // before the end of its stop, a hanging exchange is cut
constexpr uint32_t kVciExportsDrainMs = 2000;  // the response thread's unit in hand, before the exports take over
constexpr uint32_t kVciOverrunRetryMs = 50;

// Allocates and fills a slave record (kind 4: the Ventrosil connection) and reads the file
// versions of the name table's entries from the container. 0 or -2.
int SIVCICreateSlave(VciSlaveRecord** out, int kind, const char* firmware_path, const char* const* name_table);
// Shares of a record made by SIVCICreateSlave: its owner holds one, every thread started on it
// another; the last release frees it.
void VciRetain(VciSlaveRecord* slave);
void VciRelease(VciSlaveRecord* slave);
// Records made and not yet freed (a record stays while a thread that missed its stop runs).
int VciLiveRecords();
// Waits (yielding, on the platform clock) until a thread that clears `alive` as its last use of
// the records has done so; false after the time-out.
bool VciAwaitEnd(const std::atomic<uint16_t>& alive, uint32_t timeout_ms);
// A thread that reported its end is past its last use of the records: its handle is collected
// within this (real) time, else left to the thread.
constexpr uint32_t kVciCollectMs = 1000;
// True on a thread of the driver that has been asked to stop: it starts nothing more.
bool VciStopAsked();
// The response thread's body (SIVCIStartThreads starts it with a share of the record).
void ResponseThread(PlatformThread* self, void* slave);
int SIVCIStartThreads(VciSlaveRecord* slave);
void SIVCIStopThreads(VciSlaveRecord* slave);
// Stops the threads of every record not yet closed (library unload).
void VciStopAllThreads();
void SIVCISyncTransferThread(VciSlaveRecord* slave);
void VciActivateTransfer(VciSlaveRecord* slave);
// Sets the exports-active flag: from then on slave replies go straight to the control-response
// ring. The response thread finishes the unit it is routing first.
void VciActivateExports(VciSlaveRecord* slave);
void VciWaitTwoCycles(VciSlaveRecord* slave);
// Closes the connection and frees the record; *slave becomes null. Safe with a null record.
void SIVCIClose(VciSlaveRecord** slave);

// One piece of a command frame.
struct VciPiece {
    const void* data;
    int length;
};
int SIFSWriteCommand(VciSlaveRecord* slave, const VciPiece* pieces, int count);
// timeout 0: the control reply time-out of the logon.
int SIFSReadControlResponse(VciSlaveRecord* slave, uint32_t timeout_ms, uint8_t* buffer, int n);
// Drops what a reply left in the control-response ring.
void VciFlushControlResponse(VciSlaveRecord* slave);
// The control reply time-out, set at every logon.
void VciSetControlReplyTimeout(uint32_t ms);
// The error a waiting writer or reader returns at once: the permanent error word (always
// negative, VciWordError), or the process-wide error that a refused exchange left; 0 while
// none is set.
int VciConnectionError(const VciSlaveRecord* slave);
