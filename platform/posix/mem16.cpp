// No 16-bit subsystem here: the selector table serves every process.
#include "platform/common/mem16_table.h"

uint32_t mem16_alloc_lock(uint32_t flags, uint32_t size, uint16_t* handle) {
    return mem16_table_alloc_lock(flags, size, handle);
}
bool mem16_free(uint16_t handle) { return mem16_table_free(handle); }
void* mem16_to_flat(uint32_t far_address, uint32_t length, bool protected_mode) {
    return mem16_table_to_flat(far_address, length, protected_mode);
}
void mem16_set_subsystem_absent(bool absent) { mem16_table_set_absent(absent); }
