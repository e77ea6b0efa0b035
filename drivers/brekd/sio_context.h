// The per-slave record of the BrekD driver and the process-wide slot table.
#pragma once
#include <cstdint>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/serial.h"
#include "shared/idle_pace.h"
#include "shared/slave_io.h"

struct SioContext;
using SioAccessHook = int (*)(SioContext* ctx, int operation);  // 0 enter, 1 leave

// One open COMn port.
struct SioPortRecord {
    SerialPort handle;
    uint32_t errors;  // accumulated comm error flags (SerialErrorFlag)
};

// Download cursor of the stepwise boot.
struct SioDownloadCursor {
    uint32_t segment;
    const uint8_t* data;
    uint16_t sent;
    uint16_t index;
};

// Boot modes (SioContext::boot_mode, slave_io.unit). The boot state machine takes 4 as 0; the
// BrekD boot takes every mode but 1 and 4 as the full check.
enum SioBootMode : uint16_t {
    kModeFullCheck = 0,
    kModeRam = 1,
    kModeProm = 2,
    kModeNone = 3,
    kModeNoProg = 4,
};

constexpr uint8_t kSioFlagMayUseDuvovi = 0x01;
constexpr uint8_t kSioFlagDuvoviInUse = 0x02;
constexpr size_t kSioKeyEepromSize = 124;

struct SioContext {
    uint16_t com;
    uint16_t boot_mode;       // current
    uint16_t boot_mode_req;   // requested (slave_io.unit)
    uint16_t boot_state;
    const void* loader_image;
    const void* operating_image;
    SioDownloadCursor cursor;
    uint32_t baud;
    uint16_t baud_char;       // 'W'
    uint32_t boot_timeout_ms;
    uint32_t reset_hold_ms;
    uint32_t ready_wait_ms;
    uint32_t byte_timeout_ms;
    uint32_t write_timeout_ms;
    uint16_t port_open;
    uint8_t slave_id;         // kSioIdSio or kSioIdBrekD
    uint8_t flags;            // kSioFlag*
    uint16_t cable;
    uint16_t failed_steps;
    uint8_t seq;              // host's sequence number
    uint8_t probed;
    uint32_t reply_timeout_ms;
    std::mutex* lock;         // the access lock, owned; null when not created
    SioAccessHook access_hook;
    SioPortRecord* port;      // COMn record, owned
    uint16_t duvovi_com;      // the COM number while DUVOVI is in use
    uint8_t key_eeprom[kSioKeyEepromSize];
    uint32_t boot_step_time;
    uint32_t connect_time;
    std::atomic<uint32_t> exchanges;  // exchanges started with this slave
    IdlePace idle;  // the library's last read answered empty or write not taken (one thread)
    // DSO entries of the loaded flash section this slave holds, and that section's load number.
    std::vector<uint16_t> dsos_loaded;
    uint32_t dsos_section;
};

// Default time-outs (ms).
constexpr uint32_t kSioBootTimeoutMs = 25000;
constexpr uint32_t kSioResetHoldMs = 300;
constexpr uint32_t kSioReadyWaitMs = 800;
constexpr uint32_t kSioByteTimeoutMs = 400;
constexpr uint32_t kSioWriteTimeoutMs = 400;
constexpr uint32_t kSioReplyTimeoutMs = 15000;
constexpr uint32_t kSioProbeReplyTimeoutMs = 200;

// A new zeroed context with the default time-outs; null without memory.
SioContext* SioContextNew(uint16_t com, uint8_t slave_id, uint16_t boot_mode_req);
void SioContextFree(SioContext* ctx);

// Slot table (brekd_exports.cpp).
struct SioSlot {
    SioContext* ctx;
    slave_io* io;
};
// The slot of a slave index (grown as needed); null without memory or for a negative index.
SioSlot* SioSlotAt(int slave_index);
size_t SioSlotCapacity();
// The slot when it exists; null beyond the table.
SioSlot* SioSlotFind(int slave_index);
// SioGetSlot: stores the descriptor; without descriptor_only creates the context when there
// is none. 0 or kSioErrNoMemory.
int SioGetSlot(int slave_index, slave_io* io, bool descriptor_only, SioContext** out);

// Access lock.
void SIDReserveAccessSemaphores(SioContext* ctx);
int SlaveAccessLock(SioContext* ctx, int operation);

// The driver's trace routine.
int TraceWinPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
