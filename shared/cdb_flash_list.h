// The flash list of a CDB file, as the flash cache of the BrekD and network drivers reads it,
// and the words that say why a file's list cannot serve: the drivers trace them and the
// command-line host repeats them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// One entry of the flash list.
#pragma pack(push, 1)
struct CdbFlashEntry {
    uint32_t offset;  // of the data, from the start of the file
    uint32_t target;  // address on the slave
    uint32_t length;
    uint16_t type;    // kCdbFlash*
    uint32_t memory;  // 0 in the file; a driver keeps its loaded data beside the table
};
#pragma pack(pop)
static_assert(sizeof(CdbFlashEntry) == 18);

constexpr uint16_t kCdbFlashFile = 0;    // sent from the file
constexpr uint16_t kCdbFlashMemory = 1;  // the first of them is held in memory
constexpr uint16_t kCdbFlashDso = 2;     // loaded on request

// Where the list is: in the header, which follows the file's preamble.
constexpr size_t kFlashListPreamble = 80;
constexpr size_t kFlashListHeader = 116;
constexpr size_t kFlashListTableField = 66;  // u32, from the end of the preamble
constexpr size_t kFlashListCountField = 70;  // u16
constexpr size_t kFlashListCrcField = 72;    // u32

enum class CdbFlashFault {
    None,
    Open,           // the file cannot be opened
    Header,         // it ends before its header does
    TableOutside,   // the list reaches past the end of the file
    TableRead,      // the list cannot be read
    EntryOutside,   // an entry's data reaches past the end of the file
    NoMemoryEntry,  // no entry of type 1
    MemoryRead,     // the data of the first type-1 entry cannot be read
    NoMemory,       // no memory for the list or its data
};

struct CdbFlashList {
    CdbFlashEntry* entries = nullptr;  // new[], count entries (one at least)
    uint16_t count = 0;
    uint32_t crc = 0;
    uint64_t file_size = 0;
    int memory_entry = -1;  // the first entry of type 1
    int fault_entry = -1;   // the entry an EntryOutside or MemoryRead names
};

// Reads the header and the list of the open file. An entry whose data lies outside the file
// is a fault when entries_inside, else it stays with its length 0. On None the caller owns
// list->entries (delete[]); on a fault the list holds none.
CdbFlashFault CdbFlashListRead(std::FILE* f, bool entries_inside, CdbFlashList* list);

// The fault in words, after the file's name ("has no flash list with an entry of type 1").
void CdbFlashFaultText(CdbFlashFault fault, const CdbFlashList& list, char* out, size_t cap);
