/*
 * Maps each session's own byte stamps onto the reader's running count and releases a change once
 * rx_count reaches its stamp. A reader calls take, read_begins, reads, and takes again; it drains
 * due before counting each byte, and drains settle after an empty read. Nothing here locks, so one
 * thread must own a LineOrder.
 */
#include "sim/brekd/line_order.h"

#include <algorithm>

void line_order_event(LineOrder* o, SerialLineEvent ev) {
    if (!o->have_session || ev.session != o->session) {
        // A new session starts after every byte of a closed one; after one that ended without
        // a word (its process died) from what has been read so far.
        uint64_t base = o->have_session && o->session_closed ? o->session_end : o->rx_count;
        // Keeps pending sorted, as due and settle look only at its front: with a change waiting at
        // 14 and rx_count 10, a new session's stamp 3 becomes 17.
        if (!o->pending.empty()) base = std::max(base, o->pending.back().tx_count);
        o->have_session = true;
        o->session = ev.session;
        o->session_base = base;
        o->session_closed = false;
    }
    ev.tx_count += o->session_base;
    if (ev.closed) {
        o->session_closed = true;
        o->session_end = ev.tx_count;
        return;
    }
    o->pending.push_back(ev);
}

void line_order_take(LineOrder* o, SerialLineListener listener) {
    SerialLineEvent ev{};
    while (serial_lines_receive(listener, &ev, 0) == 1) line_order_event(o, ev);
}

void line_order_read_begins(LineOrder* o) { o->settleable = o->pending.size(); }

bool line_order_due(LineOrder* o, uint32_t* lines) {
    if (o->pending.empty() || o->pending.front().tx_count > o->rx_count) return false;
    *lines = o->pending.front().lines;
    o->pending.pop_front();
    return true;
}

void line_order_byte(LineOrder* o) { ++o->rx_count; }

bool line_order_settle(LineOrder* o, uint32_t* lines) {
    if (o->pending.empty() || o->settleable == 0) return false;
    --o->settleable;
    const SerialLineEvent& ev = o->pending.front();
    if (ev.tx_count > o->rx_count) {
        o->lost_bytes += ev.tx_count - o->rx_count;
        o->rx_count = ev.tx_count;
    }
    *lines = ev.lines;
    o->pending.pop_front();
    return true;
}
