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
