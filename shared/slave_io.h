// The slave descriptor and the five slave operations: the one record through which the library
// reaches every slave system, shared between separately built libraries.
#pragma once
#include <cstddef>
#include <cstdint>

// Result of a boot that asks for the slave system to be determined again.
constexpr int SI_TOOLKIT_SWITCH_RET = 99;

struct slave_io;

// Every further ioctl argument is one pointer-sized word (intptr_t): values and pointers alike.
using SlaveBootFn = int (*)(int slave_index, slave_io* descriptor);
using SlaveWriteFn = int (*)(int slave_index, const uint8_t* data, int length);
using SlaveReadFn = int (*)(int slave_index, uint8_t* buffer, int length);
using SlaveIoctlFn = int (*)(int slave_index, int code, ...);
using SlaveRebootFn = int (*)(int slave_index, slave_io* descriptor);
// mode 0 test, 1 load into a new block (*image), 2 version word.
using SlaveFirmwareReadFn = int (*)(int mode, const char* file, const char* name, void** image);
using SlaveFirmwareLoadedFn = void (*)(int slave_index);
using SlaveMasterExceptionFn = void (*)(int code);
// Progress 1..99, 100 at the end; a result of 0 stops the operation.
using SlaveHostCallbackFn = int16_t (*)(int percent);
using SlavePrintHookFn = int (*)(const char* format, ...);

// Binary layout: little-endian, fields in this order, packed. Pointer fields are pointer-sized,
// so a 32-bit build has exactly the 78-byte layout of the 32-bit system.
#pragma pack(push, 1)
struct slave_io {
    uint16_t mux_mode;     // 0 none, 1 multiplexer, 4 RTS-line multiplexer
    uint32_t port;         // opener-specific: COM number | slave id << 8, board address, TCP port
    uint32_t reserved;
    uint16_t unit;         // board unit digit, or boot mode
    uint16_t mux_pin;      // set by SIInitialise from the CDB; 0 = none
    uint32_t flash_cache;
    uint32_t host_flag;
    const char* cdb_path;  // the library's copy of the CDB file name
    SlaveFirmwareReadFn read_firmware_table;
    SlaveFirmwareLoadedFn firmware_loaded;
    SlaveMasterExceptionFn master_exception;
    SlaveHostCallbackFn host_callback;
    intptr_t host_hook[3];  // [0] is a printf-style print hook
    SlaveBootFn boot;
    SlaveWriteFn write;
    SlaveReadFn read;
    SlaveIoctlFn ioctl;
    SlaveRebootFn reboot;
    uint32_t type;  // one letter: 'S', 'C', 'A', 'D', 'W', 'V'; 0 for slaveless descriptors
};
#pragma pack(pop)

static_assert(offsetof(slave_io, port) == 2);
static_assert(offsetof(slave_io, unit) == 10);
static_assert(offsetof(slave_io, mux_pin) == 12);
static_assert(offsetof(slave_io, flash_cache) == 14);
static_assert(offsetof(slave_io, host_flag) == 18);
static_assert(offsetof(slave_io, cdb_path) == 22);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(slave_io, reserved) == 6);
static_assert(offsetof(slave_io, read_firmware_table) == 26);
static_assert(offsetof(slave_io, firmware_loaded) == 30);
static_assert(offsetof(slave_io, master_exception) == 34);
static_assert(offsetof(slave_io, host_callback) == 38);
static_assert(offsetof(slave_io, host_hook) == 42);
static_assert(offsetof(slave_io, boot) == 54);
static_assert(offsetof(slave_io, write) == 58);
static_assert(offsetof(slave_io, read) == 62);
static_assert(offsetof(slave_io, ioctl) == 66);
static_assert(offsetof(slave_io, reboot) == 70);
static_assert(offsetof(slave_io, type) == 74);
static_assert(sizeof(slave_io) == 78);
#else
static_assert(offsetof(slave_io, reserved) == 6);
static_assert(offsetof(slave_io, read_firmware_table) == 22 + sizeof(void*));
static_assert(offsetof(slave_io, host_hook) == 22 + 5 * sizeof(void*));
static_assert(offsetof(slave_io, boot) == 22 + 8 * sizeof(void*));
static_assert(offsetof(slave_io, reboot) == 22 + 12 * sizeof(void*));
static_assert(offsetof(slave_io, type) == 22 + 13 * sizeof(void*));
static_assert(sizeof(slave_io) == 26 + 13 * sizeof(void*));
#endif

// The numbered control operations.
enum SlaveIoctlCode : int {
    SI_IOCTL_1 = 1,
    SI_IOCTL_2 = 2,
    SI_IOCTL_3 = 3,
    SI_IOCTL_4 = 4,
    SI_IOCTL_5 = 5,
    SLAVE_FLUSH = 6,
    SI_IOCTL_7 = 7,
    SI_IOCTL_8 = 8,
    SI_IOCTL_9 = 9,
    SI_IOCTL_10 = 10,
    SI_IOCTL_11 = 11,
    SI_IOCTL_12 = 12,
    SI_IOCTL_13 = 13,
    SI_IOCTL_14 = 14,
    SI_IOCTL_15 = 15,
    SI_IOCTL_16 = 16,
    SI_IOCTL_17 = 17,
    SI_IOCTL_18 = 18,
    SI_IOCTL_19 = 19,
    SI_IOCTL_20 = 20,
    SI_IOCTL_21 = 21,
    SI_IOCTL_22 = 22,
    SI_IOCTL_23 = 23,
    SI_IOCTL_24 = 24,
    SI_IOCTL_25 = 25,
    SI_IOCTL_26 = 26,
    SLAVE_SET_MUX = 27,
    SI_IOCTL_28 = 28,
    SI_IOCTL_29 = 29,
    SI_IOCTL_30 = 30,
    SI_IOCTL_31 = 31,
    SI_IOCTL_32 = 32,
    SI_IOCTL_33 = 33,
    SI_IOCTL_34 = 34,
    SI_IOCTL_35 = 35,
    SLAVE_DSO_LOAD = 36,
    SLAVE_SET_MASTER_MUX_PIN = 37,
    SIOCLOSEB = 38,
    SI_IOCTL_39 = 39,
    SI_IOCTL_40 = 40,
    SI_IOCTL_41 = 41,
    SI_IOCTL_42 = 42,
    SI_IOCTL_43 = 43,
    SI_IOCTL_44 = 44,
    SLAVE_IOCTL_FIRST = 1,
    SLAVE_IOCTL_LAST = 44,
};

constexpr bool slave_ioctl_code_valid(int code) { return code >= SLAVE_IOCTL_FIRST && code <= SLAVE_IOCTL_LAST; }

// The common answer to a code the slave system does not implement.
constexpr int SLAVE_ERR_UNSUPPORTED = -2009;
// A slave error is the slave code minus 10000.
constexpr int SLAVE_ERROR_BASE = -10000;
