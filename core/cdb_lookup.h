// Lookups in the loaded CDB image: names to tokens, iterations, texts, and the internal
// reads with which the request engine and the formula evaluator reach an ECU's tables.
// Positions are image offsets (kCdbNone = none); read them with the accessors of cdb_image.h.
#pragma once
#include <cstdint>

#include "core/cdb_image.h"
#include "qorn/qorn.h"

// ECU block fields (block offsets).
constexpr uint32_t kEcuBlockDescTable4 = 4;
constexpr uint32_t kEcuBlockRecordTable = 10;
constexpr uint32_t kEcuBlockRequestTable = 16;
constexpr uint32_t kEcuBlockPublicBTable = 22;
constexpr uint32_t kEcuBlockAnswerTable = 28;
constexpr uint32_t kEcuBlockListTable = 34;
constexpr uint32_t kEcuBlockSignalHash = 40;
constexpr uint32_t kEcuBlockSignalSlots = 44;
constexpr uint32_t kEcuBlockRecordMap = 46;
constexpr uint32_t kEcuBlockExtraArea = 50;
constexpr uint32_t kEcuBlockFormulaTable = 54;
constexpr uint32_t kEcuBlockDescTable60 = 60;
constexpr uint32_t kEcuBlockNamesBlock = 76;
constexpr uint32_t kEcuBlockFlag = 90;
constexpr uint32_t kEcuBlockMinSize = 91;
// Names block fields (block offsets again).
constexpr uint32_t kNamesRequest = 0;
constexpr uint32_t kNamesAnswer = 4;
constexpr uint32_t kNamesTable16 = 16;
constexpr uint32_t kNamesSignal = 28;
constexpr uint32_t kNamesTexts = 32;
constexpr uint32_t kNamesBlockSize = 36;
// Signal items are read up to this many bytes.
constexpr uint32_t kSignalItemSize = 34;
constexpr uint32_t kEcuBlockAtItemOffset = 26;

#pragma pack(push, 1)
struct CdbVariantEntry {
    uint32_t item;       // block offset of the item
    uint16_t variant;    // 0 = default
    uint16_t extra;      // 0 = none; counted from the area of block offset 50
};
#pragma pack(pop)
static_assert(sizeof(CdbVariantEntry) == 8);

// What the request engine and the formula evaluator read of one signal record.
// Pointers of the original layout are image offsets here (kCdbNone = none).
struct CdbSignalDescriptor {
    uint32_t ecu_block;
    uint32_t ecu_block2;
    uint32_t table4;
    uint16_t record;
    uint16_t item20;
    uint32_t item_data;      // block + item u32 at 12
    uint16_t item22;
    uint16_t item24;
    uint32_t item_ptr0;      // block + item u32 at 0
    uint16_t item16;
    uint32_t table22;
    uint32_t table16;
    uint32_t item_ptr4;      // block + item u32 at 4
    uint16_t item17;
    uint32_t table28;
    uint32_t item_ptr8;      // block + item u32 at 8
    uint16_t item18;
    uint32_t table34;
    uint32_t names_table16;
    uint32_t formula_table;
    uint16_t flag90;
    uint32_t extra;          // extra-offset position of the chosen list entry, or none
    uint16_t card;
    uint16_t card_entry[2];  // this ECU's card entry in the current build series
    uint32_t table60;
    uint32_t item30;
    uint32_t text_table;     // names block offset 32, or none
    uint32_t item;           // the chosen signal item
};

struct CdbAtEntry {
    uint16_t record;
    uint16_t item20;
    uint32_t names_table16;
    uint16_t card_entry0;
};

uint16_t CdbHash(const char* name, uint16_t slots);

// ECU token of a name, or -1.
int CdbFindEcu(const char* name);
// Image offset of the ECU block of a token, or kCdbNone.
uint32_t CdbEcuBlock(uint16_t ecu_token);
// Image offset of the table at `field` of an ECU block (block + u32 at field), or kCdbNone.
uint32_t CdbBlockTable(uint32_t block, uint32_t field);

int16_t CdbMatchVariant(uint16_t ecu_token, uint16_t* gateway_token, uint16_t* position);
// -1 when the list is missing, empty or outside the image.
int CdbGetTableEntry(uint32_t block, uint32_t table, uint32_t number, uint16_t variant, uint32_t* item,
                     uint32_t* extra);
// `by_record`: `signal` is a record number, else a signal token. -1 not found.
int CdbGetSignalDescriptor(uint16_t ecu_token, uint16_t signal, uint16_t variant, bool by_record,
                           CdbSignalDescriptor* out);
int CdbResolveAtEntry(uint16_t ecu_token, uint16_t signal_token, uint16_t variant, CdbAtEntry* out);
uint32_t CdbGetEcuBlock(uint16_t ecu_token, uint16_t signal_token);
int CdbGetCountsA(uint16_t index, uint16_t* a, uint16_t* b);
// Item offset of public entry ~t, or kCdbNone; ECU token and entry number out when not null.
uint32_t CdbGetPublicEntryA(uint16_t t, uint16_t* ecu_token = nullptr, uint16_t* number = nullptr);
uint32_t CdbGetPublicEntryB(uint16_t t, uint16_t* ecu_token = nullptr, uint16_t* number = nullptr);
uint32_t CdbGetPublicEntryC(uint16_t t, uint16_t* ecu_token = nullptr, uint16_t* number = nullptr);
// At unload: the lookup state's own copies go.
void CdbReleaseLookups();
