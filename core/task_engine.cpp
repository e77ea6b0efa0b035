#include "core/task_engine.h"

#include <cstdarg>
#include <cstring>

#include "core/error_text.h"
#include "platform/wait.h"

namespace {

constexpr int kErrUnknownState = -76;
constexpr int kErrStackFull = -77;
constexpr int kErrTooManyArgs = -78;
constexpr int kErrBadFormat = -79;
constexpr int kErrBadEvent = -80;

int check_format(const char* format) {
    if (format == nullptr) return 0;
    for (int i = 0; format[i] != '\0'; ++i) {
        // The count is tested before the letter, so a seventh character gives -78 even when it is
        // also an unknown letter.
        if (i == kSITaskArgs) return kErrTooManyArgs;
        if (format[i] != 'i' && format[i] != 'p' && format[i] != 'u') return kErrBadFormat;
    }
    return 0;
}

// Where the engine stands between steps, in which request (its command sequence).
struct EngineMark {
    const void* channel;
    uint32_t sequence;
    uint32_t top;
    uint32_t state;
    SITaskFn handler;
    uint32_t rx_top;
    uint32_t rx_state;
    uint32_t phase;
    bool operator==(const EngineMark&) const = default;
};

// A step got somewhere when slave I/O moved bytes, a task was pushed or popped, or the engine
// stands where it has not stood since then (a new request stands somewhere new). A handler
// that goes round the same few states (a connection that waits for its set-up: 0, 20, 0, ...)
// waits like one that stays put.
constexpr int kSeenMarks = 32;
struct Progress {
    uint32_t io;       // slave I/O that moved bytes
    uint32_t frames;   // pushes and pops of the task stack
    uint32_t noted_io, noted_frames;
    EngineMark seen[kSeenMarks];  // marks since then, oldest overwritten first
    int seen_count;
    int next;
};

// The caller's thread drives the engine, like the current channel it works on.
IdleWait g_wait = {};
Progress g_progress = {};

EngineMark mark_now() {
    EngineMark m{};
    if (const SIChannel* ch = g_si_cur.ch) {
        m.channel = ch;
        m.sequence = ch->cmd_sequence;
        m.top = ch->tasks.top;
        m.state = ch->tasks.states[ch->tasks.top];
        m.handler = ch->tasks.handlers[ch->tasks.top];
        m.phase = ch->phase;
    }
    if (const SIChannelIo* io = g_si_cur.io) {
        m.rx_top = io->rx.top;
        m.rx_state = io->rx.states[io->rx.top];
    }
    return m;
}

// True when the mark is new since the last I/O, push or pop (and it is remembered).
bool remember(Progress& p, const EngineMark& m) {
    if (p.io != p.noted_io || p.frames != p.noted_frames) {
        p.noted_io = p.io;
        p.noted_frames = p.frames;
        p.seen_count = 0;
        p.next = 0;
    } else {
        for (int i = 0; i < p.seen_count; ++i)
            if (p.seen[i] == m) return false;
    }
    p.seen[p.next] = m;
    p.next = (p.next + 1) % kSeenMarks;
    if (p.seen_count < kSeenMarks) p.seen_count += 1;
    return true;
}

void note_progress() {
    if (remember(g_progress, mark_now())) wait_progress(&g_wait);
}

}  // namespace

void SIEngineProgress() { ++g_progress.io; }

void SIEngineYield() {
    note_progress();
    wait_idle(&g_wait);
}

void SIEngineYieldAgain() {
    note_progress();
    wait_yield(&g_wait);
}

int SITaskCall(SITaskFn handler, const char* format, ...) {
    SIChannel* ch = g_si_cur.ch;
    if (ch == nullptr || handler == nullptr) return kErrUnknownState;
    SITaskStack& t = ch->tasks;
    // Everything is checked before the caller's frame changes.
    if (t.top + 1 >= kSITaskFrames) return kErrStackFull;
    if (int rc = check_format(format); rc != 0) return rc;

    intptr_t words[kSITaskArgs] = {};
    if (format != nullptr) {
        va_list ap;
        va_start(ap, format);
        for (int i = 0; format[i] != '\0'; ++i) {
            switch (format[i]) {
                case 'i': words[i] = va_arg(ap, int); break;
                case 'p': words[i] = reinterpret_cast<intptr_t>(va_arg(ap, void*)); break;
                default: words[i] = static_cast<uint16_t>(va_arg(ap, unsigned)); break;
            }
        }
        va_end(ap);
    }
    t.states[t.top] += 1;
    t.top += 1;
    ++g_progress.frames;
    t.handlers[t.top] = handler;
    t.states[t.top] = 0;
    std::memcpy(t.args[t.top], words, sizeof words);
    std::memset(t.work[t.top], 0, sizeof t.work[t.top]);
    t.results[t.top] = 0;
    SISetCurrentFrame();
    return handler();
}

int SITaskReturn(int event, intptr_t value) {
    SIChannel* ch = g_si_cur.ch;
    if (ch == nullptr) return kErrUnknownState;
    SITaskStack& t = ch->tasks;
    if (t.top > 0) t.top -= 1;
    ++g_progress.frames;
    SISetCurrentFrame();
    switch (event) {
        case SI_EVENT_NONE: break;
        case SI_EVENT_VALUE:
        case SI_EVENT_SLOT: t.results[t.top] = value; break;
        default: return kErrBadEvent;
    }
    return 1;
}

uint32_t& SITaskState() { return g_si_cur.ch->tasks.states[g_si_cur.ch->tasks.top]; }

int SITaskStep() {
    SIChannel* ch = g_si_cur.ch;
    if (ch == nullptr) return kErrUnknownState;
    SITaskFn h = ch->tasks.handlers[ch->tasks.top];
    return h != nullptr ? h() : kErrUnknownState;
}

int SIReceiveStep() {
    SIChannelIo* io = g_si_cur.io;
    if (io == nullptr) return 0;
    SITaskFn h = io->rx.handlers[io->rx.top];
    return h != nullptr ? h() : 0;
}

int SIEngineStep() {
    // Receiving comes first, so the task handler can see in the same step what just arrived.
    SIReceiveStep();
    SIEngineYield();
    return SITaskStep();
}
