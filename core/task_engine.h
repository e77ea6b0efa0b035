// The task stack of a channel: resumable handlers that call sub-handlers by pushing them and
// hand results back by popping, and the engine step that drives both handler stacks.
#pragma once
#include <cstdint>

#include "core/channel.h"

// Pushes `handler` with its arguments and runs it once at once; its result, or -77 stack full,
// -78 more than six arguments, -79 unknown format letter (nothing changed in those cases).
// Format letters: 'i' int, 'p' pointer, 'u' low 16 bits of an int; null passes none.
int SITaskCall(SITaskFn handler, const char* format, ...);
// Pops the top frame (not below frame 0); events 105 and 112 hand `value` to the new top
// frame's result word. 1, or -80 for an unknown event (the frame stays popped).
int SITaskReturn(int event, intptr_t value);
// State of the current top frame.
uint32_t& SITaskState();
// Runs the current channel's top task handler once.
int SITaskStep();
// Runs the receive stack's top handler once.
int SIReceiveStep();
// Receive handler, yield, top task handler; the task handler's result.
int SIEngineStep();

// The yield of the poll loops and the engine step: gives the processor away for real while
// steps get nowhere (a yield, then short sleeps), and drops back to a plain yield as soon as
// one gets anywhere: bytes read or written, a handler pushed, popped or moved on.
void SIEngineYield();
// The second yield of a poll round, which never sleeps (the round has slept once already).
void SIEngineYieldAgain();
// Slave I/O that got somewhere (a chunk taken, wanted bytes delivered).
void SIEngineProgress();
