// The physical-memory mapper: an outside kernel driver that maps a range of physical memory
// (the Palvo board's window) into the process.
#pragma once
#include <cstdint>

constexpr char kPhysMapperDevice[] = "\\\\.\\QORNMM";
constexpr uint32_t kPhysMapControl = 0x80002000;    // in: MapRequest; out: the linear address
constexpr uint32_t kPhysUnmapControl = 0x80002004;  // in: address of the variable holding it

#pragma pack(push, 1)
struct PhysMapRequest {
    uint32_t physical_address;
    uint32_t length;
};
#pragma pack(pop)
static_assert(sizeof(PhysMapRequest) == 8);

// 0 mapped (*linear_address set), -1 the device cannot be opened, -2 the driver refused.
int MapPhysMemory(intptr_t* linear_address, uint32_t physical_address, uint32_t length);
// Releases the mapping whose address stands in *mapped, closes the device, *mapped := 0.
int UnmapPhysMemory(intptr_t* mapped);
// Releases the one mapping whose address stands in *mapped (the device stays open), *mapped := 0.
void UnmapPhysWindow(intptr_t* mapped);
// Releases every non-zero entry of a table of mapped addresses (each set to 0), then closes
// the device once.
void UnmapPhysMemoryTable(intptr_t* table, int count);
