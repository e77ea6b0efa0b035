// VCI control protocol: every exchange on the control connection is one request and one reply,
// each opened by this 8-byte header. Little-endian on the wire; the driver runs on
// little-endian hosts only, so the header is sent as it lies in memory.
#pragma once
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct VCIControlHeader {
    uint8_t code;      // message code; the reply echoes it
    uint8_t sequence;  // the connection's sequence counter; the reply echoes it
    uint16_t status;   // request 0; reply 0 or the engine's error code
    uint16_t vbatt;    // request 0; reply battery voltage in mV, kVciNoVBatt = no value
    uint16_t length;   // payload bytes that follow
};
#pragma pack(pop)
static_assert(sizeof(VCIControlHeader) == 8);
static_assert(offsetof(VCIControlHeader, status) == 2);
static_assert(offsetof(VCIControlHeader, vbatt) == 4);
static_assert(offsetof(VCIControlHeader, length) == 6);

enum VciMessageCode : uint8_t {
    VCISVRCMD_KEEPALIVE = 1,
    VCISVRCMD_VERSION = 2,
    VCISVRCMD_DEVICE_SERVICE = 3,
    VCISVRCMD_SERVER_UPLOAD = 4,
    VCISVRCMD_LOAD_RAM = 8,
    VCISVRCMD_TRANSFER = 9,
    VCISVRCMD_BOOT_FIRMWARE = 10,
    VCISVRCMD_SYNC = 11,
    VCISVRCMD_TERMINATE = 12,
    VCISVRCMD_LOGON_PARAMS = 13,
    VCISVRCMD_MONITOR_DEBUG = 14,
};

constexpr uint16_t kVciNoVBatt = 0xFFFE;
constexpr uint16_t kVciLastKnownGood = 0xFFFD;
constexpr uint16_t kVciDefaultControlPort = 4000;
constexpr uint16_t kVciDebugPort = 4002;
// A header and payload up to this size go out in one send.
constexpr int kVciSingleSendLimit = 260;
// Replies of VERSION, TERMINATE, LOGON_PARAMS and the stream messages.
constexpr int kVciShortReply = 250;

// LOGON_PARAMS request payload.
#pragma pack(push, 1)
struct VciLogonParams {
    uint32_t zero;
    uint32_t receive_timeout_ms;
    uint8_t report_low_vbatt;
};
#pragma pack(pop)
static_assert(sizeof(VciLogonParams) == 9);

// Stream messages: {flags, data}; a named target goes first as {kVciStreamTargetTag, name, NUL}.
constexpr int kVciStreamChunk = 10000;
constexpr int kVciStreamMessage = kVciStreamChunk + 1;
constexpr uint8_t kVciStreamTargetTag = 0x04;
constexpr uint8_t kVciStreamFirst = 0x01;
constexpr uint8_t kVciStreamLast = 0x02;
// Engine debug log bytes printed from a MONITOR_DEBUG reply.
constexpr int kVciEngineLogMax = 80;
