// The monitor's command stream on a BrekD: commands, the flash directory entry, results.
#pragma once
#include <cstddef>
#include <cstdint>

// The name field of a directory entry and of the start and load commands, and the name of
// the operating code in flash.
constexpr size_t kMonNameField = 20;
constexpr const char kMonOperatingName[] = "QornGo";

enum MonCommand : uint8_t {
    kMonProgramMonitorCode = 0x80,
    kMonProgramImage = 0x81,
    kMonStart = 0x83,
    kMonReadDirectory = 0x84,
    kMonProgramBoot = 0x86,
    kMonReadKeyEeprom = 0x89,
    kMonEraseEntry = 0x8B,
    kMonProgramFile = 0x8E,
    kMonLoadNamedFile = 0x8F,
    kMonFlashInfo = 0x90,
};

// Flash directory entry, as the monitor sends and takes it.
#pragma pack(push, 1)
struct MonFlashEntry {
    char name[20];  // zero-padded
    uint8_t zero;
    uint8_t sub_version;
    uint8_t type;   // kMonType*
    uint8_t flag;   // 0 when written
    uint32_t length;
    uint32_t version;
    uint32_t check;
};
#pragma pack(pop)
static_assert(sizeof(MonFlashEntry) == 36);
static_assert(offsetof(MonFlashEntry, type) == 22);
static_assert(offsetof(MonFlashEntry, length) == 24);
static_assert(offsetof(MonFlashEntry, version) == 28);
static_assert(offsetof(MonFlashEntry, check) == 32);

constexpr uint8_t kMonTypeOperating = 'F';
constexpr uint8_t kMonTypeFlashCdb = 'B';
constexpr uint8_t kMonTypeStored = 'G';
constexpr uint16_t kMonMaxEntries = 1024;  // more than any flash holds: a larger count is garbage

// Answers of the program commands: 256 or more is a refusal; bits 9 and 10 mean no room.
constexpr uint16_t kMonRefused = 0x100;
constexpr uint16_t kMonRefusedNoRoom = 0x600;

constexpr uint32_t kMonAnswerMs = 5000;
constexpr uint32_t kMonEraseAnswerMs = 60000;
constexpr uint32_t kBlockDefaultMs = 15000; // block operations with a time-out of 0
// One read attempt of a monitor answer: the block default, so that a monitor busy writing its
// flash is waited for; the erase answer, and the start answer of the stepwise boot, are asked
// for in shorter attempts.
constexpr uint32_t kMonReadAttemptMs = 0;
constexpr uint32_t kMonShortAttemptMs = 1000;
constexpr uint32_t kMonKeyBytes = 32;

// Monitor results.
enum MonResult : int {
    kMonOk = 0,
    kMonErrTransport = -1,
    kMonErrAnswer = -2,
    kMonErrFile = -4,
    kMonErrEmpty = -9,
    kMonErrStartRefused = -10,
    kMonErrRefused = -11,
    kMonErrNoRoom = -12,
    kMonErrKey1 = -20,
    kMonErrKey2 = -21,
};
