// Receive side of a channel: the base handler that reads answer headers, the dispatcher that
// hands each answer to the command slot waiting for it, and the skipping of answers that
// nobody waits for.
#pragma once
#include <cstdint>

#include "core/channel.h"

// Base receive handler (level 0).
int SIReceiveDispatch();
// Pushed for each header read: matches the answer to an open slot.
int SIAnswerDispatch();
// Discards the rest of the answer in the header. 0 done, 1 the bytes that announce the rest
// are not there yet (called again at the next step).
int SIAnswerSkip();
// Pushes a receive handler on the next level and runs it at once; -77 beyond four levels.
int SIReceiveCall(SITaskFn handler);
// Pops one receive level (not below 0); events 105 and 112 hand the value to the level below.
int SIReceiveReturn(int event, intptr_t value);
// State and work area of the current receive level.
uint32_t& SIReceiveState();
intptr_t* SIReceiveWork();
// All slots closed, receive stack back to the base handler in state 0.
void SIResetReceive(int slave_index);

// Task handlers. Format "p" (answer handler or null): opens a slot, returns event 105 with its
// number; waits while all slots are busy. Format "i" (slot number): waits for the answer,
// returns event 112 with a pointer to the stored header.
int SIOpenCmdSlot();
int SIWaitCmdSlot();
// Frees a slot after its command has read the answer.
void SICloseCmdSlot(int slot);
