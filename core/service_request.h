// Service requests: SIService / SIServiceVaList, the terminate service and the service tasks
// that store telegrams in the slave's tables.
#pragma once
#include <cstdint>

// The status record of service 305.
struct SIServiceStatus {
    uint32_t connection;  // 1 being set up, 2 established, 0 otherwise
    uint32_t ignition_on;
    uint32_t slave_status;  // SI_IOCTL_17
    uint32_t reserved;      // 0xFFFF
};

constexpr int SI_TERMINATE_SVC = 30;

int SIStoreAtTask();
int SIStoreErTask();

// The service rows each build profile answers in its own way, looked up before the common
// ones. a[] holds the argument words that SIProfileServiceArgs gave for the code.
struct SIServiceAnswer {
    int code;
    bool hook;  // a negative code goes to the error hook
};
constexpr SIServiceAnswer SIServiceQuiet(int code) { return {code, false}; }
constexpr SIServiceAnswer SIServiceLoud(int code) { return {code, true}; }
// Stores a text into the caller's pointer at the argument word `out`; false when it is null.
inline bool SIStoreText(intptr_t out, const char* text) {
    auto** p = reinterpret_cast<const char**>(out);
    if (p == nullptr) return false;
    *p = text;
    return true;
}
constexpr int kSIServiceArgs = 3;
// Argument words of a profile row, or -1 for a code that is not one of them.
int SIProfileServiceArgs(int code);
// Rows answered before the ready check; true when `code` is one of them.
bool SIProfileServiceUnready(int slave_index, int code, const intptr_t* a, SIServiceAnswer* out);
// Rows answered once the library is ready and the reboot step ran; true when taken.
bool SIProfileServiceReady(int slave_index, int code, const intptr_t* a, SIServiceAnswer* out);
