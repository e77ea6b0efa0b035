/*
 * Runs the receive side as a small stack of resumable handlers kept in the channel's io record.
 * While commands are open, the base level reads a header and pushes the matcher, which finds the
 * slot by the first header byte, then runs the slot's handler one level up or marks the slot done.
 * A step that lacks bytes returns 1 and resumes later from its stored state. Tasks open a slot,
 * wait for done and close it.
 */
#include "core/answer_reception.h"

#include <cstring>

#include "core/slave_ops.h"
#include "core/task_engine.h"

namespace {

constexpr int kErrUnknownState = -76;
constexpr int kErrStackFull = -77;
constexpr int kErrBadEvent = -80;

// SIReceiveDispatch states.
constexpr uint32_t kRxIdle = 0, kRxReadHeader = 1, kRxDispatch = 2, kRxDispatched = 3;
// SIAnswerDispatch states.
constexpr uint32_t kAdMatch = 0, kAdSkipUnmatched = 5, kAdSkipStale = 6, kAdHandler = 10, kAdHandled = 11,
                   kAdDone = 20;

// Answer tags and kinds that SIAnswerSkip knows.
constexpr uint8_t kTagCounted = 1, kTagShort = 4, kTagRequest = 10;
constexpr uint8_t kKindCounted4 = 5, kKindLong = 7, kKindCounted8 = 9;

constexpr int kSkipDone = 0, kSkipPending = 1, kSkipFailed = -1;

// The lowest slot number wins when open slots share a tag; -1 means that nobody waits.
int find_slot(const SIChannelIo* io, uint8_t tag) {
    for (int i = 0; i < kSICmdSlots; ++i)
        if (io->slots[i].in_use != 0 && io->slots[i].header[0] == tag) return i;
    return -1;
}

void flush(uint32_t count) { SISlaveIoctl(SLAVE_FLUSH, static_cast<intptr_t>(count)); }

// Reads the `n` bytes that announce how much follows; kSkipPending while they are not there
// (the step ends and the skip is tried again at the next one, so it never spins here).
int read_announcement(size_t n, uint8_t* out) {
    int rc = SISlaveRead(out, n, static_cast<int>(n));
    if (rc == 0) return kSkipDone;
    return rc > 0 ? kSkipPending : kSkipFailed;
}

// The count sits in bytes 0 and 1 of a 4-byte announcement but in bytes 6 and 7 of an 8-byte one,
// low byte first: 0x2C 0x01 flushes 300 bytes. A failed read ends the skip without a flush, so
// callers see just done or pending.
int skip_request(const uint8_t* header) {
    uint8_t* area = g_si_cur.io->area;
    switch (header[2]) {
        case kKindCounted4: {
            int rc = read_announcement(4, area);
            if (rc == kSkipDone) flush(static_cast<uint32_t>(area[0] | area[1] << 8));
            return rc == kSkipPending ? kSkipPending : kSkipDone;
        }
        case kKindCounted8: {
            int rc = read_announcement(8, area);
            if (rc == kSkipDone) flush(static_cast<uint32_t>(area[6] | area[7] << 8));
            return rc == kSkipPending ? kSkipPending : kSkipDone;
        }
        case kKindLong: flush(8); return kSkipDone;
        case 8: case 10: case 11: case 15: flush(4); return kSkipDone;
        default: return kSkipDone;
    }
}

}  // namespace

uint32_t& SIReceiveState() { return g_si_cur.io->rx.states[g_si_cur.io->rx.top]; }
intptr_t* SIReceiveWork() { return g_si_cur.io->rx.work[g_si_cur.io->rx.top]; }

// The handler may finish and pop itself before this returns, so a caller must store its own next
// state before the call.
int SIReceiveCall(SITaskFn handler) {
    SIReceiveStack& rx = g_si_cur.io->rx;
    if (rx.top + 1 >= kSIReceiveLevels) return kErrStackFull;
    rx.top += 1;
    rx.handlers[rx.top] = handler;
    rx.states[rx.top] = 0;
    std::memset(rx.work[rx.top], 0, sizeof rx.work[rx.top]);
    rx.results[rx.top] = 0;
    return handler();
}

// The level is popped before the event is looked at, so an unknown event ends the handler too. A
// value lands in the results cell of the level below, where its next step finds it.
int SIReceiveReturn(int event, intptr_t value) {
    SIReceiveStack& rx = g_si_cur.io->rx;
    if (rx.top > 0) rx.top -= 1;
    switch (event) {
        case SI_EVENT_NONE: return 1;
        case SI_EVENT_VALUE:
        case SI_EVENT_SLOT: rx.results[rx.top] = value; return 1;
        default: return kErrBadEvent;
    }
}

int SIReceiveDispatch() {
    SIChannelIo* io = g_si_cur.io;
    uint32_t& st = SIReceiveState();
    switch (st) {
        case kRxDispatched:
            st = kRxIdle;
            [[fallthrough]];
        case kRxIdle:
            if (io->open_cmds == 0) return 0;
            st = kRxReadHeader;
            return 1;
        case kRxReadHeader:
            // A failed read is handled like missing bytes: the state stays and the next step tries
            // again.
            if (SISlaveRead(io->header, sizeof io->header, static_cast<int>(sizeof io->header)) != 0) return 1;
            st = kRxDispatch;
            [[fallthrough]];
        case kRxDispatch:
            st = kRxDispatched;
            return SIReceiveCall(SIAnswerDispatch);
        default: return kErrUnknownState;
    }
}

int SIAnswerSkip() {
    const uint8_t* h = g_si_cur.io->header;
    switch (h[0]) {
        case kTagCounted: flush(static_cast<uint32_t>(h[1] | h[2] << 8)); return kSkipDone;
        case kTagShort: flush(4); return kSkipDone;
        case kTagRequest: return skip_request(h);
        // An unknown tag is taken to have nothing behind its header.
        default: return kSkipDone;
    }
}

int SIAnswerDispatch() {
    SIChannelIo* io = g_si_cur.io;
    uint32_t& st = SIReceiveState();
    intptr_t* work = SIReceiveWork();
    switch (st) {
        case kAdMatch: {
            int slot = find_slot(io, io->header[0]);
            if (slot < 0) {
                if (SIAnswerSkip() == kSkipPending) {
                    // The next step resumes the skip instead of matching again, so a slot opened
                    // meanwhile with the same tag cannot claim a half-skipped answer.
                    st = kAdSkipUnmatched;
                    return 1;
                }
                return SIReceiveReturn(SI_EVENT_NONE, 0);
            }
            work[0] = slot;
            SICmdSlot& s = io->slots[slot];
            if (s.sequence == g_si_cur.ch->cmd_sequence) {
                // Copied because the next answer overwrites io->header, while SIWaitCmdSlot hands
                // out the slot's copy.
                std::memcpy(s.header, io->header, sizeof s.header);
                st = s.answer_handler != nullptr ? kAdHandler : kAdDone;
                return 1;
            }
            // An answer to a command of an abandoned request.
            st = kAdSkipStale;
            [[fallthrough]];
        }
        case kAdSkipStale:
            if (SIAnswerSkip() == kSkipPending) return 1;
            SICloseCmdSlot(static_cast<int>(work[0]));
            return SIReceiveReturn(SI_EVENT_NONE, 0);
        case kAdSkipUnmatched:
            if (SIAnswerSkip() == kSkipPending) return 1;
            return SIReceiveReturn(SI_EVENT_NONE, 0);
        case kAdHandler: {
            const SICmdSlot& s = io->slots[work[0]];
            io->answer_tokens = s.tokens;
            io->answer_variant = s.variant;
            st = kAdHandled;
            return SIReceiveCall(s.answer_handler);
        }
        case kAdHandled: {
            // 1 closes the slot, 2 ends the wait of its task, and other values leave the slot open
            // for a further answer with the same tag.
            intptr_t r = io->rx.results[io->rx.top];
            if (r == 1)
                SICloseCmdSlot(static_cast<int>(work[0]));
            else if (r == 2)
                io->slots[work[0]].done = 1;
            return SIReceiveReturn(SI_EVENT_NONE, 0);
        }
        case kAdDone:
            io->slots[work[0]].done = 1;
            return SIReceiveReturn(SI_EVENT_NONE, 0);
        default: return kErrUnknownState;
    }
}

void SIResetReceive(int slave_index) {
    SIChannelIo* io = SIChannelIoAt(slave_index);
    if (io == nullptr) return;
    std::memset(io->slots, 0, sizeof io->slots);
    io->open_cmds = 0;
    io->rx.top = 0;
    io->rx.handlers[0] = SIReceiveDispatch;
    io->rx.states[0] = 0;
}

// The command must already be in ch->command, since its first byte becomes the tag to match. With
// no free slot the task stays in state 0 and searches again at its next call.
int SIOpenCmdSlot() {
    if (SITaskState() != 0) return kErrUnknownState;
    SIChannel* ch = g_si_cur.ch;
    SIChannelIo* io = g_si_cur.io;
    for (int i = 0; i < kSICmdSlots; ++i) {
        SICmdSlot& s = io->slots[i];
        if (s.in_use != 0) continue;
        s = SICmdSlot{};
        s.header[0] = ch->command[0];
        s.sequence = ch->cmd_sequence;
        s.answer_handler = reinterpret_cast<SITaskFn>(g_si_cur.args[0]);
        // ECU in the low half, program in the high half: 0x0012 and 0x0003 give 0x00030012.
        s.tokens = static_cast<uint32_t>(ch->cur_ecu) | static_cast<uint32_t>(ch->cur_program) << 16;
        s.variant = ch->cur_variant;
        s.in_use = 1;
        io->open_cmds += 1;
        return SITaskReturn(SI_EVENT_VALUE, i);
    }
    return 1;
}

int SIWaitCmdSlot() {
    intptr_t slot = g_si_cur.args[0];
    if (slot < 0 || slot >= kSICmdSlots) return kErrUnknownState;
    SICmdSlot& s = g_si_cur.io->slots[slot];
    if (s.done == 0) return 1;
    // The pointer leads into the slot itself; closing leaves the header in place, but reopening
    // the slot clears it.
    return SITaskReturn(SI_EVENT_SLOT, reinterpret_cast<intptr_t>(s.header));
}

void SICloseCmdSlot(int slot) {
    SIChannelIo* io = g_si_cur.io;
    // A second close finds in_use at 0 and returns, so open_cmds is not counted down twice.
    if (io == nullptr || slot < 0 || slot >= kSICmdSlots || io->slots[slot].in_use == 0) return;
    io->slots[slot].in_use = 0;
    if (io->open_cmds > 0) io->open_cmds -= 1;
}
