// The numbered control operations on one connection, for the driver that owns it.
#pragma once
#include <cstdint>

#include "drivers/ventrosil/vci_slave.h"

struct VciIoctlTarget {
    VciSlaveRecord* slave;      // null: no connection, *last_error is the answer
    const char* firmware_path;  // the container of the DSO frames
    int* last_error;            // set to the failure's code when a failing operation closed
    void (*close)();            // a failure and code 38
    void (*terminate)();        // code 44
};

// Results as the driver's ioctl export gives them (errors minus 10000).
int VciIoctlOn(const VciIoctlTarget* target, int code, intptr_t a0, intptr_t a1);
