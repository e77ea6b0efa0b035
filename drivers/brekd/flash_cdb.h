// The flash copy of the CDB on a BrekD (flash directory entry of type 'B') and the DSO
// entries loaded into the slave on request.
#pragma once
#include <cstdint>
#include <cstdio>

#include "drivers/brekd/mon_commands.h"
#include "shared/cdb_flash_list.h"
#include "shared/slave_io.h"

// One entry of the CDB file's flash section.
using FlashCdbEntry = CdbFlashEntry;

// The flash-CDB file cannot be read, or names no such DSO.
constexpr int kFlashCdbErrFile = -73;

int LoadFlashCdbFile(const char* path);
int UpdateFlashCDB(slave_io* io, int slave_index);
int SlaveDReadFlashDirectory(SioContext* ctx, const char* path, uint32_t crc, FlashCdbEntry* entries, uint16_t count);
// Loads DSO number dso into the slave once per slave and flash-section load: 0, -73 when
// the section names no such DSO or the slave holds it already, else the load's error.
int SlaveDsoLoad(int slave_index, int dso, const char* path);
// The slave was reset: it holds no DSO any more.
void FlashCdbForgetDsos(SioContext* ctx);
int MonProgramFile(const MonTransferRecord* rec, uint16_t count, const char* path, const char* name, uint32_t stamp,
                   uint32_t crc, FlashCdbEntry* entries);
int MonLoadNamedFile(const MonTransferRecord* rec, const char* name, const char* path, FlashCdbEntry* entry);
int MonSendFileEntries(const MonTransferRecord* rec, std::FILE* file, FlashCdbEntry* entries, uint16_t count);
// ((day * 100 + month) * 100 + years since 1900) * 10000 of the file's local modification time.
uint32_t FlashCdbFileStamp(const char* path);
// The file name and extension of a path.
const char* FlashCdbName(const char* path);
// The byte total of the loaded section's file and memory entries (boot progress).
uint32_t FlashCdbProgressTotal();
void FlashCdbFree();
