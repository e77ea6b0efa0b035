// Signal requests: SISignal's start, queue, poll and finish, the status mapping and ignition
// checks, and the signal tasks (DoTheSignal with its connection set-up and clear-down).
#pragma once
#include <cstdint>

#include "core/channel.h"

// Running return values.
constexpr int kSIRunning = 2;
constexpr int kSIFinishing = 1;
constexpr int kSIConnecting = 3;

// Statuses the engine sets itself (see SIMapSlaveStatus).
constexpr int32_t kSIStatusIgnitionEvent = 7;
constexpr int32_t kSIStatusTablesFull = 20;
constexpr int32_t kSIStatusIgnitionOff = 30;
constexpr int32_t kSIStatusNoVariant = 48;
constexpr int32_t kSIStatusTimeout = 0x80 | 21;    // -190
constexpr int32_t kSIStatusHardError = 0x80 | 23;  // -2006

// Slave status to library code; sets the slave-memory flag or ends the ECU connection where
// the status says so. A negative status goes through SIMasterExceptionResponse.
int SIMapSlaveStatus(int32_t status);

// A result at or below -10000 carries a slave error.
bool SIIsSlaveError(int result);
// The status of an ignition found off, from the latched-change query (SI_IOCTL_12) asked
// then: a slave error goes on as it is, anything else gives 30.
int32_t SIIgnitionOffStatus(int ioctl12);

// Ignition checks on the current channel.
int SISetIgnitionCheck(int flag);
int SICheckIgnition(int strict);
int SIIgnitionOff();
int SIIgnitionEvent();

// The reboot step of a channel marked for it: the descriptor's reboot, a reinitialisation
// without descriptor and the stored slave values sent again. 0, or the first failure.
int SIRebootChannel(bool trace);
// The driver step of SIRebootChannel for the slave under the index: 0 when the channel may be
// reinitialised, else the error that ends the request. Each build profile gives its own.
int SIRebootSlave(int slave_index, bool trace);
// True when the status that ended the current channel's request has it rebooted and started
// again (counts the retry). Each build profile gives its own.
bool SIRetryAfterStatus(SIChannel* ch);
// Reinitialises the current channel without descriptor; a queued start is kept.
void SIReinitKeepQueue();

// Top task and its sub-tasks.
int DoTheSignal();
int DoTheAufbau();
int DoTheAbbau();
int SITokenStartTask();
// Loads the descriptor of the current ECU and program: 0 or 1 loaded, 2 not in the CDB.
int SISignalStartTask();
// Mux records are image offsets (kCdbNone: nothing sent).
void SIMuxBitSet(uint32_t record);
void SIMuxBitClear(uint32_t record);
int SIQueueRequest();
int SIDequeueRequest();
// Mux record of the signal descriptor: the ECU's.
uint32_t SISignalMuxRecord();

