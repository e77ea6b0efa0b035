// What the slave asks of the library while one of its programs runs: program end, result
// bytes, formula evaluations, text messages, values and master mux pins. All handlers run on
// the receive stack of the current channel.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/channel.h"

// Channel statuses that requests set.
constexpr int32_t kSIStatusSlaveException = 11;
constexpr int32_t kSIStatusSoftError = 12;  // request too long, or a formula fault
constexpr int32_t kSIStatusSlaveAbort = 15;

// The request that sets the master mux pin from two bytes; a build without it treats it like
// any unknown request (the channel is marked for a reboot).
constexpr uint8_t kSIReqMuxPinPair = 24;
bool SIServesMuxPinPair();

// Completion handler of the start command's slot: one request per header.
int SISlaveRequest();
// Handlers it pushes.
int SIReqEvalAt();
int SIReqEvalEr();
int SIReqResultData();
int SIReqResultTail();
int SIReqTextMessage();
int SIReqMasterMuxPin();
int SIReqMasterMuxPinData();
// Completion handlers of master commands: SIReqAck reads the 4-byte answer into the receive
// area and marks the slot done; SIReqAckDone closes the slot.
int SIReqAck();
int SIReqAckDone();

// Program end: clears the running mark of the program in its pin's AF flags (and, for
// SIReqSelectAt, moves the connection state on and forgets the running program).
void SIReqSelectAt();
void SIReqSelectAtData();

// Appends result bytes: copies what fits the caller's capacity, counts all of them.
void SIAppendResult(const uint8_t* data, uint32_t n);

// Formats a slave text: "%[width]c", "%[width]d" (signed 16 bits), "%[width]x"; anything
// else after "%" is copied. A placeholder without an argument word left is copied as it
// stands. `out` always ends with a NUL inside `capacity`; returns the text length.
size_t SIFormatSlaveText(char* out, size_t capacity, const char* format, const uint16_t* args, size_t arg_count);

// The slave ended its program with a status whose bit 7 is set.
void SISlaveAbort(int status);
