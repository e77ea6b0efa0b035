// The serial line protocol to the BrekD multiplexer (and the older SIO slave): frame layout,
// frame types, control sub-commands, ready bytes and the driver's result codes.
#pragma once
#include <cstddef>
#include <cstdint>

// Head byte: bits 0-2 sequence number, bits 3-6 frame type, bit 7 channel bit.
constexpr uint8_t kSioSeqMask = 0x07;
constexpr int kSioTypeShift = 3;
constexpr uint8_t kSioTypeMask = 0x0F;
constexpr int kSioChannelShift = 7;

constexpr uint8_t SioHead(uint8_t seq, uint8_t type, uint8_t channel) {
    return static_cast<uint8_t>((seq & kSioSeqMask) | (type & kSioTypeMask) << kSioTypeShift |
                                (channel & 1) << kSioChannelShift);
}
constexpr uint8_t SioHeadSeq(uint8_t head) { return head & kSioSeqMask; }
constexpr uint8_t SioHeadType(uint8_t head) { return (head >> kSioTypeShift) & kSioTypeMask; }

// Multi-byte integers inside payloads (and the monitor's stream) are little-endian.
constexpr uint16_t SioLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
constexpr uint32_t SioLe32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void SioPut16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void SioPut32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// On the line: head, length (payload + check bytes), payload, check (1 byte up to 8 payload
// bytes, else 2, CRC low byte first).
#pragma pack(push, 1)
struct SioFrameHeader {
    uint8_t head;
    uint8_t length;
};
#pragma pack(pop)
static_assert(sizeof(SioFrameHeader) == 2);

constexpr size_t kSioShortPayloadMax = 8;   // one check byte up to here
constexpr uint8_t kSioLengthMax = 252;      // received lengths above are clamped
constexpr size_t kSioPayloadMax = 250;      // largest payload of any frame
constexpr size_t kSioFrameMax = sizeof(SioFrameHeader) + kSioLengthMax;  // 254
static_assert(kSioPayloadMax + 2 == kSioLengthMax);

enum SioFrameType : uint8_t {
    kSioWrite = 1,
    kSioRead = 2,
    kSioSync = 5,
    kSioControl = 6,
    kSioVersion = 7,
    kSioEventSet = 8,
    kSioEventGet = 9,
    kSioDataReply = 0xA,   // slave only
    kSioEmptyReply = 0xB,  // slave only
};

// Control sub-commands (payload byte 0 of a control frame).
enum SioControlSub : uint8_t {
    kSioCtlInfo20 = 0x01,
    kSioCtlFlush = 0x02,
    kSioCtl07 = 0x03,
    kSioCtl10 = 0x04,
    kSioCtl11 = 0x05,
    kSioCtl12 = 0x06,
    kSioCtl17 = 0x07,
    kSioCtlSetMux = 0x08,
    kSioCtl22 = 0x09,
    kSioCtl28 = 0x0A,
    kSioCtl29 = 0x0B,
    kSioCtl33 = 0x0C,
    kSioCtl32 = 0x0D,
    kSioCtlReadBlock = 0x0F,
    kSioCtl35 = 0x10,
    kSioCtl39 = 0x11,
    kSioCtl41 = 0x12,
    kSioCtlCable = 0x20,
    kSioCtlMonitorBegin = 0x22,
    kSioCtlMonitorEnd = 0x23,
    kSioCtlHostFlag = 0x24,
    kSioCtl40 = 0x25,
};

constexpr size_t kSioReadBlockMax = 240;  // SI_IOCTL_19 block size

// The sync frame: type 5, sequence 0, empty payload, one check byte.
constexpr uint8_t kSioSyncHead = SioHead(0, kSioSync, 0);
static_assert(kSioSyncHead == 0x28);
constexpr size_t kSioResyncZeros = 252;

// Ready bytes sent by a slave whose code has started.
constexpr uint8_t kSioReadySio1 = 0xE5;   // older SIO slave
constexpr uint8_t kSioReadySio2 = 0xFA;   // older SIO slave
constexpr uint8_t kSioReadyBrekD = 0xF5;  // BrekD
constexpr uint8_t kSioIdSio = 0x55;
constexpr uint8_t kSioIdBrekD = 0xB5;

// Driver results (16-bit, negative on error).
enum SioResult : int {
    kSioOk = 0,
    kSioEmpty = 1,             // empty reply / call again
    kSioErrTimeout = -3,       // no answer
    kSioErrNoVersion = -4,     // ready byte but no version answer
    kSioErrNeedLoader = -5,
    kSioErrNeedOperating = -6,
    kSioErrBootFailed = -16,
    kSioErrTooLong = -30,      // request larger than a frame holds
    kSioErrNotLoaded = -70,
    kSioErrFlashFull = -72,    // also the stepwise boot's give-up after four failed steps
    kSioErrNoMemory = -75,
    kSioErrPortOpen = -200,
    kSioErrOverrun = -201,
    kSioErrCheck = -202,
    kSioErrFraming = -203,
    kSioErrAnswer = -205,
    kSioErrSend = -206,
};
