// Service requests: SIService / SIServiceVaList, the terminate service and the service tasks
// that store telegrams in the slave's tables.
#pragma once
#include <cstdint>

// Library mux settings that every mux select applies (services 31 and 32).
struct SIMuxSettings {
    uint32_t clear_type_bit7;  // service 31
    uint32_t fixed_pin;        // service 32: non-zero selects pin fixed_pin + 1
};
extern SIMuxSettings g_si_mux_settings;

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
