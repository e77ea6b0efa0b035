/*
 * Runs a channel's work as a stack of resumable handlers. SITaskCall pushes a frame and runs it at
 * once, SITaskReturn pops it and can leave a value for the frame below, and SITaskStep runs the
 * handler on top again. A handler finds its place through its frame's state word, which a call
 * moves on before pushing. All of this works on the channel in g_si_cur, so that must be set
 * first. The yields compare marks of the engine to tell progress from idle polling.
 */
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

// Where the engine stands: a step that changes none of it got nowhere.
struct EngineMark {
    const void* channel;
    uint32_t io;
    uint32_t top;
    uint32_t state;
    SITaskFn handler;
    uint32_t rx_top;
    uint32_t rx_state;
    uint32_t phase;
    bool operator==(const EngineMark&) const = default;
};

// The caller's thread drives the engine, like the current channel it works on.
IdleWait g_wait = {};
EngineMark g_mark = {};
uint32_t g_io_progress = 0;

EngineMark mark_now() {
    // Fields without a channel or I/O stay zero, so two marks taken with neither differ only by
    // the I/O counter.
    EngineMark m{};
    m.io = g_io_progress;
    if (const SIChannel* ch = g_si_cur.ch) {
        m.channel = ch;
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

void note_progress() {
    const EngineMark now = mark_now();
    if (!(now == g_mark)) {
        wait_progress(&g_wait);
        g_mark = now;
    }
}

}  // namespace

void SIEngineProgress() { ++g_io_progress; }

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
    // The caller's state must move on before top does; it then resumes in its next state once the
    // callee has popped.
    t.states[t.top] += 1;
    t.top += 1;
    t.handlers[t.top] = handler;
    t.states[t.top] = 0;
    std::memcpy(t.args[t.top], words, sizeof words);
    std::memset(t.work[t.top], 0, sizeof t.work[t.top]);
    t.results[t.top] = 0;
    SISetCurrentFrame();
    // The handler may pop its own frame in this first run, so the top frame after the call can be
    // the caller's again.
    return handler();
}

int SITaskReturn(int event, intptr_t value) {
    SIChannel* ch = g_si_cur.ch;
    if (ch == nullptr) return kErrUnknownState;
    SITaskStack& t = ch->tasks;
    // Frame 0 is never popped; a value returned there lands in its own result word.
    if (t.top > 0) t.top -= 1;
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
