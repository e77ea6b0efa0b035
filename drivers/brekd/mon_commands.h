// Monitor commands over the serial link: block transport, the commands 0x80 to 0x90, the
// segment download with its checks, and the mapping of monitor results to driver errors.
#pragma once
#include <cstddef>
#include <cstdint>

#include "drivers/brekd/mon_proto.h"
#include "drivers/brekd/sio_context.h"
#include "drivers/brekd/sio_image.h"
#include "drivers/brekd/sio_port.h"

using MonBlockFn = int (*)(SioContext* ctx, int channel, uint32_t timeout_ms, int mode, int count,
                           const SioPiece* pieces);
using MonWaitHookFn = void (*)();
using MonSegmentHookFn = void (*)(int length, int check, int answer);
using MonProgressFn = int (*)(uint32_t bytes);

struct MonTransferRecord {
    SioContext* ctx;
    uint16_t channel;
    MonBlockFn write;
    MonBlockFn read;
    MonWaitHookFn wait_hook;
    MonSegmentHookFn segment_hook;
    MonProgressFn progress;  // 0 from it stops the operation
};

// A record for ctx with the host's wait and segment hooks and no progress hook.
MonTransferRecord MonRecordFor(SioContext* ctx);

int SioBlockWrite(SioContext* ctx, int channel, uint32_t timeout_ms, int mode, int count, const SioPiece* pieces);
int SioBlockRead(SioContext* ctx, int channel, uint32_t timeout_ms, int mode, int count, const SioPiece* pieces);
int MonWrite(const MonTransferRecord* rec, int count, const SioPiece* pieces);
int MonRead(const MonTransferRecord* rec, uint32_t timeout_ms, int count, const SioPiece* pieces,
            uint32_t block_ms = kMonReadAttemptMs);
// MonWrite and MonRead of one piece.
int MonWriteBytes(const MonTransferRecord* rec, const void* data, size_t length);
int MonReadBytes(const MonTransferRecord* rec, uint32_t timeout_ms, void* data, size_t length,
                 uint32_t block_ms = kMonReadAttemptMs);
int MonSendSegments(const MonTransferRecord* rec, const SioImage* image);
// How long the 0x83 start waits for the monitor's answer: by the monitor read rule (the boot
// sequence), or no longer than the answer time of 5 s as a whole (the stepwise boot, one call
// of which must not hold its caller for the read rule's minute and a half).
enum class MonStartWait { ReadRule, WithinAnswerTime };
int MonStartOperatingCode(const MonTransferRecord* rec, MonStartWait wait = MonStartWait::ReadRule);
int MonEraseEntry(const MonTransferRecord* rec, const MonFlashEntry* entry);
int MonReadKeyEeprom(const MonTransferRecord* rec, uint8_t* dest, size_t cap);
int MonFlashInfo(const MonTransferRecord* rec, uint32_t* value);
int MonProgramMonitor(const MonTransferRecord* rec, const SioImage* boot_code, const SioImage* monitor);
int MonProgramImage(const MonTransferRecord* rec, const SioImage* image);
// Always 0. On success *entries is a new heap array (free with delete[]) of *count entries;
// on failure *count is 0 and *entries null. read_ok tells the two apart.
int MonReadFlashDirectory(uint16_t* count, const MonTransferRecord* rec, MonFlashEntry** entries,
                          bool* read_ok = nullptr);
uint32_t SegmentListCrc32(const SioImage* image);
int MonResultToError(int result);
// The refusal rule of the program commands' u16 answer: 0, -11 or -12.
int MonRefusal(uint16_t answer);
// The name field of a directory entry equals name (up to 20 characters), letter case aside.
bool MonNameIs(const MonFlashEntry& e, const char* name);
