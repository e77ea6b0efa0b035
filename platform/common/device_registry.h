// The in-process registry of kernel-device stand-ins, the same on every OS: simulators
// register by name, callers open and count handles. Only the platform's device files use it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/device.h"

namespace devreg {

constexpr int kMaxDevices = 32;
constexpr size_t kNameCap = 32;
constexpr size_t kMaxPayload = 65536;  // largest block one control carries

struct DeviceEntry {
    char name[kNameCap];  // lower case, without the "\\.\" prefix
    DeviceControlFn control;
    void* context;
    int open_count;
    bool exclusive;  // an exclusive handle is open
    uint32_t generation;  // counts the registrations under this name and their removals
};

struct DeviceRegistry {
    std::mutex lock;
    DeviceEntry entries[kMaxDevices];
};

// The process's registry (shared through the test seams when the process has them); null
// only when it cannot be made.
DeviceRegistry* registry();
// "\\.\DEVida" -> "devida"; false when the rest is empty, too long or not a plain name.
bool device_key(const char* name, char (&key)[kNameCap]);
DeviceEntry* find_entry(DeviceRegistry* r, const char* key);
// Open accounting of one device; the registry lock is held. A handle belongs to the
// registration it was opened on (*generation): once that one is gone the handle reaches
// nothing, and its close leaves a later registration's count alone.
bool take_open(DeviceEntry* e, bool shared, uint32_t* generation);
bool handle_current(const DeviceEntry* e, uint32_t generation);
void give_open(DeviceEntry* e, uint32_t generation);
// The caller's span that holds [address, address + n), or null.
const DeviceSpan* span_for(const DeviceSpan* spans, int count, intptr_t address, size_t n);

}  // namespace devreg
