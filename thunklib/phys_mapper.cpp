// Maps and releases physical memory through the mapper device.
#include "thunklib/phys_mapper.h"

#include <cstdio>

#include "platform/device.h"

namespace {

// Handle and flag are shared by every call: the first mapping opens the device, each exported
// release closes it, and the next mapping opens it again.
DeviceHandle g_mapper = kNoDevice;
bool g_mapper_open = false;

void release_one(intptr_t* mapped) {
    // The driver reads the mapped address from the variable itself.
    intptr_t variable = reinterpret_cast<intptr_t>(mapped);
    // The input buffer holds only the variable's address, so the span hands the variable itself
    // along with the request.
    DeviceSpan span{mapped, sizeof *mapped};
    device_control(g_mapper, kPhysUnmapControl, &variable, sizeof variable, nullptr, 0, nullptr, &span, 1);
    *mapped = 0;
}

void close_mapper() {
    if (g_mapper_open) device_close(g_mapper);
    g_mapper = kNoDevice;
    g_mapper_open = false;
}

}  // namespace

int MapPhysMemory(intptr_t* linear_address, uint32_t physical_address, uint32_t length) {
    if (linear_address == nullptr) return -2;
    if (!g_mapper_open) {
        g_mapper = device_open(kPhysMapperDevice, false);
        if (g_mapper == kNoDevice) {
            std::printf("Warning: cannot open QornMM driver.\n");
            std::fflush(stdout);
            return -1;
        }
        // The device stays open if the mapping below fails, so a retry skips the open.
        g_mapper_open = true;
    }
    PhysMapRequest rq{physical_address, length};
    intptr_t address = 0;
    uint32_t returned = 0;
    // A short answer or a zero address counts as refusal too, and *linear_address then keeps its
    // old value.
    if (!device_control(g_mapper, kPhysMapControl, &rq, sizeof rq, &address, sizeof address, &returned) ||
        returned != sizeof address || address == 0) {
        std::printf("Warning: QornMM cannot map memory at %lx\n", static_cast<unsigned long>(physical_address));
        std::fflush(stdout);
        return -2;
    }
    *linear_address = address;
    return 0;
}

int UnmapPhysMemory(intptr_t* mapped) {
    if (mapped != nullptr) {
        if (g_mapper_open) release_one(mapped);
        *mapped = 0;
    }
    // Reached for a null argument as well, which then only closes the device.
    close_mapper();
    return 0;
}

void UnmapPhysWindow(intptr_t* mapped) {
    if (mapped == nullptr) return;
    if (g_mapper_open && *mapped != 0) release_one(mapped);
    *mapped = 0;
}

void UnmapPhysMemoryTable(intptr_t* table, int count) {
    if (table != nullptr)
        for (int i = 0; i < count; ++i)
            if (table[i] != 0) {
                if (g_mapper_open) release_one(&table[i]);
                table[i] = 0;
            }
    // Closing waits until the loop ends, because release_one is skipped once the device is closed.
    close_mapper();
}
