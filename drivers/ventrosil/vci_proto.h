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
    VCISVRCMD_FLASH_FILE = 16,  // a file streamed onto the flash disk (the Corvex network boot)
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

// ---- SIFS: slave commands and the flash disk, carried inside TRANSFER exchanges ----

// A slave command frame {command, 0, u16 data length} and the data; the reply comes back as
// {first byte, status, u16 length} and that many bytes.
#pragma pack(push, 1)
struct SifsFrameHeader {
    uint8_t command;
    uint8_t zero;
    uint16_t length;
};
#pragma pack(pop)
static_assert(sizeof(SifsFrameHeader) == 4);
static_assert(offsetof(SifsFrameHeader, length) == 2);

enum SifsSlaveCommand : uint8_t {
    SIFS_WRITE_DATA = 3,
    SIFS_READ_DATA = 4,
    SIFS_SLAVE_IOCTL = 7,
    SIFS_SET_LINE_BYTE = 9,
    SIFS_GET_LINE_BYTE = 10,
    SIFS_BOOT_FIRMWARE = 0x14,  // {command, 4 configuration bytes}: start the loaded firmware
    SIFS_BRAKE_MONITOR = 45,
    SIFS_BRAKE_MONITOR_2 = 60,
};

// Flash-disk commands: the command byte and its arguments directly, no length word. The reply
// opens with the command byte and a status byte (0 success, else -700 - status).
enum SifsFlashCommand : uint8_t {
    SIFS_FLASH_FORMAT = 0x50,
    SIFS_FLASH_DELETE = 0x51,
    SIFS_FLASH_DIRECTORY = 0x52,
    SIFS_FLASH_WRITE = 0x53,
    SIFS_FLASH_INTEGRITY = 0x56,
    SIFS_FLASH_INFO = 0x5A,
    SIFS_FLASH_CDB_OPEN = 0x5E,
    SIFS_FLASH_CDB_FRAME = 0x5F,
};
constexpr int kSifsFlashNameMax = 11;      // characters of a flash file name
constexpr uint32_t kSifsDataFrame = 10000;  // data of a file write goes in frames of this size
constexpr int kSifsFlashInfoReply = 10;     // {cmd, st, u32, u32 free bytes}
constexpr int kSifsFlashStatusBase = -700;

// One directory entry of the flash disk (reply of SIFS_FLASH_DIRECTORY).
#pragma pack(push, 1)
struct SifsFlashEntry {
    char name[12];      // zero-terminated, at most 11 characters
    char type[9];       // zero-terminated type text
    uint8_t attribute;  // bit 0: kept when room is made
    uint8_t unused[4];
    uint32_t version;
    uint32_t check;
};
#pragma pack(pop)
static_assert(sizeof(SifsFlashEntry) == 34);
static_assert(offsetof(SifsFlashEntry, type) == 12);
static_assert(offsetof(SifsFlashEntry, attribute) == 21);
static_assert(offsetof(SifsFlashEntry, version) == 26);
static_assert(offsetof(SifsFlashEntry, check) == 30);
constexpr uint8_t kFlashAttrKeep = 0x01;
constexpr char kFlashCdbType[] = "qorn";

// TRANSFER (VCISVRCMD_TRANSFER) request and reply: {u16 count, u16 flags or accepted, data}.
constexpr int kVciTransferBuffer = 4094;
constexpr int kVciTransferMaxCommand = 250;
constexpr int kVciTransferMaxResponse = 4090;
constexpr uint16_t kVciTransferAllIncluded = 0x8000;
constexpr uint16_t kVciTransferStoredMask = 0x7FFF;
constexpr uint8_t kVciPowerDownMark = 0xA0;
#pragma pack(push, 1)
struct VciTransferMessage {
    uint16_t count;
    uint16_t flags;  // request: flags and stored count; reply: accepted command bytes
    uint8_t data[kVciTransferBuffer];
};
#pragma pack(pop)
static_assert(offsetof(VciTransferMessage, data) == 4);

// Device data: the reply of device service 10.
#pragma pack(push, 1)
struct VciDeviceData {
    char user_name[16];
    uint8_t user_authentication;
    uint8_t user_classification;
    uint8_t unused18[2];
    uint32_t serial_number;
    uint8_t authorisation_level;
    char hardware_part;
    uint8_t unused26[2];
    uint32_t hardware_id;
    uint32_t hardware_date;
    uint8_t unused36[4];
};
#pragma pack(pop)
static_assert(sizeof(VciDeviceData) == 40);
static_assert(offsetof(VciDeviceData, serial_number) == 20);
static_assert(offsetof(VciDeviceData, hardware_id) == 28);
static_assert(offsetof(VciDeviceData, hardware_date) == 32);

// The DSO frame table of a CDB file: one 18-byte entry per frame.
#pragma pack(push, 1)
struct VciDsoEntry {
    uint32_t position;  // file position of the frame data
    uint32_t id;
    uint32_t size;
    uint16_t type;      // kDso*
    uint32_t memory;    // kept for a loaded frame
};
#pragma pack(pop)
static_assert(sizeof(VciDsoEntry) == 18);
static_assert(offsetof(VciDsoEntry, type) == 12);
enum : uint16_t { kDsoInFile = 0, kDsoIndex = 1, kDsoOnDemand = 2 };
constexpr uint32_t kCdbPreamble = 80;
constexpr uint32_t kCdbHeaderSize = 116;
constexpr uint32_t kCdbDsoTableField = 66;
constexpr uint32_t kCdbDsoCountField = 70;
constexpr uint32_t kCdbDsoCheckField = 72;
