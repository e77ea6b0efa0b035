// Places the host's line changes (side-channel events) in the stream of its bytes as they
// come in. Each open session of the host's port stamps its changes with the bytes it wrote
// before them, counted from 0; a later session's bytes follow every byte of the ones before.
//
// The host writes its bytes before it sends the change, and a read of the pseudo-terminal
// returns every byte written before it began. So a change that had arrived before a read that
// came back empty has all its bytes in: when the count still falls short, those bytes are
// gone (the host's process died, or a line between spoiled them) and the change applies at
// once. Time plays no part: a loaded machine can delay the reader, never reorder what it finds.
// A reader takes changes before and after each read: a change made before a byte it read has
// arrived by the second look, and applies before that byte.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>

#include "platform/serial.h"

struct LineOrder {
    uint64_t rx_count = 0;    // bytes taken from the line so far
    uint64_t lost_bytes = 0;  // bytes the host counted that never came
    std::deque<SerialLineEvent> pending;  // stamped in our own count, oldest first
    bool have_session = false;
    uint64_t session = 0;
    uint64_t session_base = 0;  // our count at the start of the current session
    bool session_closed = false;
    uint64_t session_end = 0;   // where the closed session's bytes end
    size_t settleable = 0;      // changes that had arrived when the last read began
};

// An event as received; a session's close only marks where its bytes end.
void line_order_event(LineOrder* o, SerialLineEvent ev);
// Every event the listener holds now, as received.
void line_order_take(LineOrder* o, SerialLineListener listener);
// A read of the line begins: the changes that have arrived by now may settle if it comes back
// empty.
void line_order_read_begins(LineOrder* o);
// Before each byte taken: the next change due at this point, if any (call until false).
bool line_order_due(LineOrder* o, uint32_t* lines);
void line_order_byte(LineOrder* o);
// After a read that came back empty: the next change still waiting that had arrived when the
// read began, its missing bytes counted as lost (call until false).
bool line_order_settle(LineOrder* o, uint32_t* lines);
