// The Corvex card as the host sees it: the kernel device, its registers, and the 8188-byte
// dual-ported RAM window in its three phases (open test, RAM loader mailbox, firmware).
#pragma once
#include <cstddef>
#include <cstdint>

#include "boards/board_proto.h"

namespace corvex_proto {

constexpr const char* kCardDevice = "\\\\.\\brekv0";

// Device controls: the PCI card controls of the board kernel drivers, plus the port write.
constexpr uint32_t kPortWrite = board_proto::kImeRegWrite;  // ImeIoRequest {register, value, 1}
constexpr uint32_t kCardInfo = board_proto::kImePciInfo;
constexpr uint32_t kMapWindow = board_proto::kImeMapDpr;
constexpr uint32_t kUnmapWindow = board_proto::kImeUnmap;

constexpr uint32_t kRegRun = 0;    // 1 after the window is mapped
constexpr uint32_t kRegHold = 18;  // 254 holds the card's processor, 255 lets it run
constexpr uint8_t kHoldOn = 254;
constexpr uint8_t kHoldOff = 255;

constexpr size_t kWindowSize = 8188;  // the bytes the host uses
constexpr uint16_t kPresenceA = 0x55AA;
constexpr uint16_t kPresenceB = 0xF00F;

// Firmware phase.
constexpr size_t kRingData = 1020;
constexpr uint8_t kRingMaxPosition = 254;
constexpr int kLineBytes = 10;

#pragma pack(push, 1)
struct RingHead {
    uint8_t write;  // in 4-byte units
    uint8_t unused1;
    uint8_t read;
    uint8_t unused2;
    uint8_t data[kRingData];
};

struct FirmwareWindow {
    RingHead to_host;    // slave-to-host
    RingHead to_slave;   // host-to-slave
    RingHead third;      // slave-to-host, read by ioctl 19
    uint8_t line[kLineBytes];
    uint8_t alive;
    uint8_t unused1[83];
    uint8_t status7;
    uint8_t unused2;
    uint8_t status18;
    uint8_t status11;
    uint8_t unused3;
    uint8_t flag10;
    uint8_t unused4;
    uint8_t command;
    uint8_t params[4];
    uint8_t unused5[kWindowSize - 3178];
};

// RAM loader: announcement at 0, mailbox at M.
struct LoaderAnnounce {
    uint16_t mailbox;
    uint16_t mailbox_not;
};

constexpr size_t kLoaderRingWords = 1024;

struct LoaderMailbox {
    uint16_t length;       // words; the loader clears it when ready for the next segment
    uint32_t address;
    uint32_t address_not;
    uint32_t check;        // host: ~sum; loader: its own sum
    uint16_t write_index;  // host, in words
    uint16_t read_index;   // loader
    uint16_t info;
    uint16_t ring[kLoaderRingWords];
};
#pragma pack(pop)

static_assert(offsetof(FirmwareWindow, to_host) == 0 && offsetof(RingHead, read) == 2 &&
              offsetof(RingHead, data) == 4);
static_assert(offsetof(FirmwareWindow, to_slave) == 1024 && offsetof(FirmwareWindow, third) == 2048);
static_assert(offsetof(FirmwareWindow, line) == 3072 && offsetof(FirmwareWindow, alive) == 3082);
static_assert(offsetof(FirmwareWindow, status7) == 3166 && offsetof(FirmwareWindow, status18) == 3168);
static_assert(offsetof(FirmwareWindow, status11) == 3169 && offsetof(FirmwareWindow, flag10) == 3171);
static_assert(offsetof(FirmwareWindow, command) == 3173 && offsetof(FirmwareWindow, params) == 3174);
static_assert(sizeof(FirmwareWindow) == kWindowSize);
static_assert(sizeof(LoaderAnnounce) == 4);
static_assert(offsetof(LoaderMailbox, address) == 2 && offsetof(LoaderMailbox, address_not) == 6);
static_assert(offsetof(LoaderMailbox, check) == 10 && offsetof(LoaderMailbox, write_index) == 14);
static_assert(offsetof(LoaderMailbox, read_index) == 16 && offsetof(LoaderMailbox, info) == 18);
static_assert(offsetof(LoaderMailbox, ring) == 20 && sizeof(LoaderMailbox) == 20 + 2048);

// Card commands (number to `command`, parameters and results at `params`).
enum CardCommand : uint8_t {
    kCmdRead22 = 1,
    kCmdRead20 = 4,
    kCmdMux = 7,
    kCmdRead17 = 8,
    kCmd28 = 9,
    kCmd29 = 10,
    kCmdBlockStart = 11,
    kCmdBlockWrite = 12,
    kCmdBlockRead = 13,
    kCmd35 = 14,
    kCmdMasterPin = 15,
    kCmd39 = 16,
    kCmd40 = 18,
    kCmdRead41 = 19,
    kCmdCableType = 20,
};

constexpr uint32_t kCommandTimeoutMs = 800;
constexpr int kBlockBytes = 14;

}  // namespace corvex_proto
