// Short sleeps on Windows. The system timer runs in ticks of 15.6 ms unless a program asks for
// a finer one, so that Sleep(1) would take a whole tick: a FineTimer asks for 1 ms at its first
// sleep and gives it back when it goes, so that the finer timer lasts only as long as a wait.
#pragma once
#include <windows.h>
#include <mmsystem.h>

class FineTimer {
public:
    FineTimer() = default;
    FineTimer(const FineTimer&) = delete;
    FineTimer& operator=(const FineTimer&) = delete;
    ~FineTimer() {
        if (raised_) timeEndPeriod(1);
    }
    void sleep_ms(DWORD ms) {
        if (!raised_) raised_ = timeBeginPeriod(1) == TIMERR_NOERROR;
        Sleep(ms);
    }

private:
    bool raised_ = false;
};
