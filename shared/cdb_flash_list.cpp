#include "shared/cdb_flash_list.h"

#include <cstring>
#include <new>

namespace {

bool read_at(std::FILE* f, uint64_t at, void* out, size_t n) {
    return std::fseek(f, static_cast<long>(at), SEEK_SET) == 0 && std::fread(out, 1, n, f) == n;
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

CdbFlashFault fail(CdbFlashList* list, CdbFlashFault fault) {
    delete[] list->entries;
    list->entries = nullptr;
    return fault;
}

}  // namespace

CdbFlashFault CdbFlashListRead(std::FILE* f, bool entries_inside, CdbFlashList* list) {
    *list = CdbFlashList{};
    if (f == nullptr) return CdbFlashFault::Open;
    if (std::fseek(f, 0, SEEK_END) != 0) return CdbFlashFault::Header;
    const long size = std::ftell(f);
    uint8_t header[kFlashListHeader];
    if (size < 0 || !read_at(f, kFlashListPreamble, header, sizeof header)) return CdbFlashFault::Header;
    list->file_size = static_cast<uint64_t>(size);
    list->count = le16(header + kFlashListCountField);
    list->crc = le32(header + kFlashListCrcField);
    const uint64_t table = uint64_t{le32(header + kFlashListTableField)} + kFlashListPreamble;
    if (table + uint64_t{list->count} * sizeof(CdbFlashEntry) > list->file_size) return CdbFlashFault::TableOutside;
    list->entries = new (std::nothrow) CdbFlashEntry[list->count == 0 ? 1 : list->count];
    if (list->entries == nullptr) return CdbFlashFault::NoMemory;
    if (list->count > 0 && !read_at(f, table, list->entries, list->count * sizeof(CdbFlashEntry)))
        return fail(list, CdbFlashFault::TableRead);
    for (uint16_t i = 0; i < list->count; ++i) {
        CdbFlashEntry& e = list->entries[i];
        e.memory = 0;
        if (uint64_t{e.offset} + e.length > list->file_size) {
            if (entries_inside) {
                list->fault_entry = i;
                return fail(list, CdbFlashFault::EntryOutside);
            }
            e.length = 0;
        }
        if (e.type == kCdbFlashMemory && list->memory_entry < 0) list->memory_entry = i;
    }
    if (list->memory_entry < 0) return fail(list, CdbFlashFault::NoMemoryEntry);
    return CdbFlashFault::None;
}

void CdbFlashFaultText(CdbFlashFault fault, const CdbFlashList& list, char* out, size_t cap) {
    if (cap == 0) return;
    const unsigned entries = list.count;
    switch (fault) {
        case CdbFlashFault::None: std::snprintf(out, cap, "has a flash list of %u entries", entries); break;
        case CdbFlashFault::Open: std::snprintf(out, cap, "cannot be opened"); break;
        case CdbFlashFault::Header: std::snprintf(out, cap, "ends before its header does"); break;
        case CdbFlashFault::TableOutside:
            std::snprintf(out, cap, "has a flash list of %u entries that reaches past the end of the file", entries);
            break;
        case CdbFlashFault::TableRead: std::snprintf(out, cap, "cannot be read at its flash list"); break;
        case CdbFlashFault::EntryOutside:
            std::snprintf(out, cap, "has flash entry %d, whose data reaches past the end of the file",
                          list.fault_entry);
            break;
        case CdbFlashFault::NoMemoryEntry: std::snprintf(out, cap, "has no flash list with an entry of type 1"); break;
        case CdbFlashFault::MemoryRead:
            std::snprintf(out, cap, "cannot be read at the data of flash entry %d (type 1)", list.fault_entry);
            break;
        case CdbFlashFault::NoMemory: std::snprintf(out, cap, "has a flash list too large for the memory at hand"); break;
    }
}
