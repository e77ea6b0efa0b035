// The Palvo board's dual-ported window: 2046 bytes, multi-byte values little-endian. "Host"
// bytes are written by the library, "board" bytes by the board's code. The code download
// uses bytes that later belong to the rings.
#pragma once
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
// Layout while the board's code is downloaded.
struct PalvoDownloadArea {
    uint8_t unused0[2];
    uint8_t board_handshake;  // 0x55 / 0xAA
    uint8_t host_handshake;   // 0x55 / 0xAA; 0x81 starts the code
    uint8_t block_length[2];  // u16: bytes of the block at `block`
    uint8_t unused6[10];
    uint8_t block[2000];
    uint8_t code_length[2];   // u16: the whole code, written before the start byte
    uint8_t unused2018[28];
};

// Layout once the code runs.
struct PalvoWindow {
    uint8_t unused0[4];
    uint8_t rx_board;         // receive ring (board to host), indices in 4-byte units
    uint8_t rx_host;
    uint8_t rx[864];
    uint8_t tx_host;          // send ring (host to board)
    uint8_t tx_board;
    uint8_t tx[600];
    uint8_t ev_board;         // event ring (board to host)
    uint8_t ev_host;
    uint8_t ev[512];
    uint8_t line[10];         // line bytes (ioctls 1, 2)
    uint8_t counter;          // changes while the board's code runs
    uint8_t unused1997[35];
    uint8_t state_2032;       // ioctl 7
    uint8_t unused2033;
    uint8_t state_2034;       // ioctls 3, 18
    uint8_t latch;            // ioctls 11, 12
    uint8_t flag_2036;        // ioctl 16
    uint8_t flag_2037;        // ioctl 10
    uint8_t mode;             // ioctls 8, 9
    uint8_t mailbox_command;  // cleared by the board when done
    uint8_t mailbox_data[4];
    uint8_t unused2044[2];
};
#pragma pack(pop)

constexpr size_t kPalvoWindowSize = 2046;
static_assert(sizeof(PalvoWindow) == kPalvoWindowSize);
static_assert(sizeof(PalvoDownloadArea) == kPalvoWindowSize);
static_assert(offsetof(PalvoDownloadArea, board_handshake) == 2);
static_assert(offsetof(PalvoDownloadArea, host_handshake) == 3);
static_assert(offsetof(PalvoDownloadArea, block_length) == 4);
static_assert(offsetof(PalvoDownloadArea, block) == 16);
static_assert(offsetof(PalvoDownloadArea, code_length) == 2016);
static_assert(offsetof(PalvoWindow, rx_board) == 4);
static_assert(offsetof(PalvoWindow, rx) == 6);
static_assert(offsetof(PalvoWindow, tx_host) == 870);
static_assert(offsetof(PalvoWindow, tx_board) == 871);
static_assert(offsetof(PalvoWindow, tx) == 872);
static_assert(offsetof(PalvoWindow, ev_board) == 1472);
static_assert(offsetof(PalvoWindow, ev) == 1474);
static_assert(offsetof(PalvoWindow, line) == 1986);
static_assert(offsetof(PalvoWindow, counter) == 1996);
static_assert(offsetof(PalvoWindow, state_2032) == 2032);
static_assert(offsetof(PalvoWindow, state_2034) == 2034);
static_assert(offsetof(PalvoWindow, latch) == 2035);
static_assert(offsetof(PalvoWindow, flag_2036) == 2036);
static_assert(offsetof(PalvoWindow, flag_2037) == 2037);
static_assert(offsetof(PalvoWindow, mode) == 2038);
static_assert(offsetof(PalvoWindow, mailbox_command) == 2039);
static_assert(offsetof(PalvoWindow, mailbox_data) == 2040);

constexpr uint8_t kPalvoHs1 = 0x55;
constexpr uint8_t kPalvoHs2 = 0xAA;
constexpr uint8_t kPalvoStartCode = 0x81;
constexpr uint32_t kPalvoBlockSize = 2000;

constexpr uint32_t kPalvoRxSize = 864;
constexpr uint32_t kPalvoTxSize = 600;
constexpr uint32_t kPalvoEvSize = 512;

// Mailbox commands.
constexpr uint8_t kPalvoCmdReadLong = 4;
constexpr uint8_t kPalvoCmdWriteLong = 7;
constexpr uint8_t kPalvoCmdReadByte = 8;
constexpr uint8_t kPalvoCmd9 = 9;
constexpr uint8_t kPalvoCmd10 = 10;
constexpr uint8_t kPalvoCmdBlockOpen = 11;
constexpr uint8_t kPalvoCmdBlockPut = 12;
constexpr uint8_t kPalvoCmdBlockGet = 13;
constexpr uint8_t kPalvoCmd14 = 14;
constexpr uint8_t kPalvoCmd16 = 16;

// Times (ms).
constexpr uint32_t kPalvoCallMs = 200;      // one boot call
constexpr uint32_t kPalvoStepMs = 10000;    // one download or counter step
constexpr uint32_t kPalvoMailboxMs = 400;   // the board takes a mailbox command
