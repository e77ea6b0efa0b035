// A channel on a scripted slave, set up directly, with the library ready and a virtual clock.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/channel.h"
#include "core/library_init.h"
#include "core/output_hooks.h"
#include "core/signal_request.h"
#include "platform/seams_control.h"
#include "sim/slave/scripted_slave.h"

namespace sigtest {

inline std::vector<int> g_errors;
inline void record_error(int code, const char*) { g_errors.push_back(code); }

// Top handlers that stand in for a request's tasks.
inline int hold() { return 1; }
inline std::vector<uint8_t> g_answer;
// Delivers g_answer as the slave's result bytes and finishes.
inline int answer_and_finish() {
    SIChannel* ch = g_si_cur.ch;
    for (uint8_t b : g_answer) {
        if (ch->result != nullptr && ch->answer_count < ch->capacity) ch->result[ch->answer_count] = b;
        ch->answer_count += 1;
    }
    return 0;
}
inline int32_t g_fail_code = 0;
inline int fail_with_code() {
    SIMasterExceptionResponse(g_fail_code);
    return 1;
}

class SignalChannel : public ::testing::Test {
protected:
    void SetUp() override {
        seams_clock_virtual(true, 5000);
        seams_clock_yield_step(1);
        slave_.install(&desc_);
        slave_.script_ioctl(SI_IOCTL_7, {1});  // ignition on
        ASSERT_EQ(SIAllocChannel(0, &desc_), 0);
        ch_ = g_si_cur.ch;
        ch_->tables_reserved = 1;  // no table reservation on the way
        g_si_state = kSIStateReady;
        g_errors.clear();
        g_si_output.error = record_error;
        g_answer.clear();
    }
    void TearDown() override {
        g_si_output.error = nullptr;
        seams_clock_virtual(false);
    }
    // A request that is running with `handler` as its top task.
    void running(SITaskFn handler, uint8_t* result = nullptr, uint16_t* len = nullptr, uint16_t cap = 0) {
        ch_->phase = SI_PHASE_RUNNING;
        ch_->tasks.top = 0;
        ch_->tasks.handlers[0] = handler;
        ch_->tasks.states[0] = 0;
        SISetCurrentFrame();
        ch_->status = 0;
        ch_->running_seq = kSINoSequence;
        ch_->running_return = kSIRunning;
        ch_->start_time = g_si_milliseconds();
        ch_->active_timeout = ch_->signal_timeout;
        ch_->result = result;
        ch_->own_length = 0;
        ch_->result_length = len != nullptr ? len : &ch_->own_length;
        ch_->capacity = cap;
        ch_->answer_count = 0;
        ch_->legacy_emulation = 0;
    }
    // A start of no ECU, continued until it ends.
    int start_nothing(uint16_t* len = nullptr, uint8_t* buf = nullptr) {
        int r = SISignal(0, 1, nullptr, nullptr, buf, len, nullptr, 0);
        return r > 0 ? finish() : r;
    }
    int poll() { return SISignal(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0); }
    // Continues until the request ends; -9999 when it never does.
    int finish(int max_calls = 500) {
        for (int i = 0; i < max_calls; ++i)
            if (int r = poll(); r <= 0) return r;
        return -9999;
    }
    int count_ioctl(int code) const {
        int n = 0;
        for (const sim::IoctlCall& c : slave_.ioctls()) n += c.code == code;
        return n;
    }

    sim::ScriptedSlave slave_{0};
    slave_io desc_{};
    SIChannel* ch_ = nullptr;
};

}  // namespace sigtest
