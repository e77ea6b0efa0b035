// The module's dual-ported RAM as the running operating code shares it with the host, and the
// transfer block the boot code announces during the download.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint16_t kBrekDprSize = 8192;
constexpr uint16_t kBrekRingBytes = 1020;  // 255 units of 4 bytes

#pragma pack(push, 1)
struct BrekRing {
    uint8_t write_index;  // in 4-byte units
    uint8_t unused1;
    uint8_t read_index;
    uint8_t unused3;
    uint8_t data[kBrekRingBytes];
};

struct BrekModuleDpr {
    BrekRing receive;  // module to host
    BrekRing send;     // host to module
    BrekRing block;    // module to host
    uint8_t lines[10];
    uint8_t alive;
    uint8_t unused_c0b[0xC5E - 0xC0B];
    uint8_t ignition;
    uint8_t unused_c5f;
    uint8_t ioctl18;
    uint8_t status_latch;
    uint8_t unused_c62;
    uint8_t ignition_monitor;  // 0 on, 0x5A off
    uint8_t unused_c64;
    uint8_t command;
    uint8_t mailbox[4];
};

// Header of the boot code's transfer block at the offset it announces.
struct BrekTransferBlock {
    uint16_t word_count;  // 0: free for the next segment header
    uint32_t address;
    uint32_t address_complement;
    uint32_t checksum;    // host ~sum, boot code sum
    uint16_t ring_write;  // words, 0..1023
    uint16_t ring_read;
    uint16_t unused;
    uint16_t ring[1024];
};
#pragma pack(pop)

static_assert(sizeof(BrekRing) == 0x400);
static_assert(offsetof(BrekModuleDpr, receive.read_index) == 0x002);
static_assert(offsetof(BrekModuleDpr, send) == 0x400 && offsetof(BrekModuleDpr, send.data) == 0x404);
static_assert(offsetof(BrekModuleDpr, send.read_index) == 0x402);
static_assert(offsetof(BrekModuleDpr, block) == 0x800 && offsetof(BrekModuleDpr, block.data) == 0x804);
static_assert(offsetof(BrekModuleDpr, lines) == 0xC00 && offsetof(BrekModuleDpr, alive) == 0xC0A);
static_assert(offsetof(BrekModuleDpr, ignition) == 0xC5E && offsetof(BrekModuleDpr, ioctl18) == 0xC60);
static_assert(offsetof(BrekModuleDpr, status_latch) == 0xC61);
static_assert(offsetof(BrekModuleDpr, ignition_monitor) == 0xC63);
static_assert(offsetof(BrekModuleDpr, command) == 0xC65 && offsetof(BrekModuleDpr, mailbox) == 0xC66);
static_assert(sizeof(BrekModuleDpr) <= kBrekDprSize);
static_assert(offsetof(BrekTransferBlock, address) == 2 && offsetof(BrekTransferBlock, checksum) == 10);
static_assert(offsetof(BrekTransferBlock, ring_write) == 14 && offsetof(BrekTransferBlock, ring_read) == 16);
static_assert(offsetof(BrekTransferBlock, ring) == 20 && sizeof(BrekTransferBlock) == 20 + 2048);

constexpr uint16_t kDprRing[3] = {offsetof(BrekModuleDpr, receive), offsetof(BrekModuleDpr, send),
                                  offsetof(BrekModuleDpr, block)};
constexpr uint16_t kDprLines = offsetof(BrekModuleDpr, lines);
constexpr uint16_t kDprAlive = offsetof(BrekModuleDpr, alive);
constexpr uint16_t kDprIgnition = offsetof(BrekModuleDpr, ignition);
constexpr uint16_t kDprIoctl18 = offsetof(BrekModuleDpr, ioctl18);
constexpr uint16_t kDprStatusLatch = offsetof(BrekModuleDpr, status_latch);
constexpr uint16_t kDprIgnitionMonitor = offsetof(BrekModuleDpr, ignition_monitor);
constexpr uint16_t kDprCommand = offsetof(BrekModuleDpr, command);
constexpr uint16_t kDprMailbox = offsetof(BrekModuleDpr, mailbox);
// The transfer block must fit in the DPR wherever the boot code puts it.
constexpr uint16_t kTransferBlockLast = kBrekDprSize - sizeof(BrekTransferBlock);
