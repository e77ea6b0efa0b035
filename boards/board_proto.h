// Device controls of the board kernel drivers, with their requests and answers.
#pragma once
#include <cstddef>
#include <cstdint>

namespace board_proto {

constexpr const char* kVorkPciDevice = "\\\\.\\vorkcpci";
constexpr const char* kDevidaDevice = "\\\\.\\DEVida";
constexpr const char* kDecioDevice = "\\\\.\\DECIO";
constexpr const char* kImePcDevice = "\\\\.\\IMEpc";

// Imeta family; the second unit's code is the first one's plus kImeSecondUnit.
constexpr uint32_t kImeSecondUnit = 0x20;
constexpr uint32_t kImeRegRead = 0x80002000;
constexpr uint32_t kImeRegWrite = 0x80002004;
constexpr uint32_t kImeCardRegWrite = 0x8000200C;
constexpr uint32_t kImeMemReadBytes = 0x80002010;
constexpr uint32_t kImeMemWriteBytes = 0x80002014;
constexpr uint32_t kImeMemReadWords = 0x80002018;
constexpr uint32_t kImeMemWriteWords = 0x8000201C;
constexpr uint32_t kImeResource = 0x80002040;
constexpr uint32_t kImePciInfo = 0x800020E8;
constexpr uint32_t kImeMapDpr = 0x80002200;
constexpr uint32_t kImeUnmap = 0x800021C0;

// Selectors of the resource control.
constexpr uint32_t kResWindow1 = 3, kResWindow2 = 8, kResIrq1 = 5, kResIrq2 = 10;

// IMEpc (first unit of the register and memory controls above).
constexpr uint32_t kPcSocketStatus = 0x80002048;
constexpr uint32_t kPcSetWindow = 0x80002044;
constexpr uint32_t kPcSetAttribute = 0x8000204C;
constexpr uint32_t kPcApply = 0x80002180;
constexpr uint32_t kPcMapBios = 0x80002220;

// DECIO.
constexpr uint32_t kDecioWindows = 0x9C402E90;
constexpr uint32_t kDecioMappedDpr = 0x9C402E88;
constexpr uint32_t kDecioPortOut = 0x9C40AE84;
constexpr uint32_t kDecioPortIn = 0x9C406E80;

// Input of the Imeta register and memory controls; the driver reads or fills the caller's
// buffer at `address` (pointer-sized here, so a 64-bit process can name its own memory).
#pragma pack(push, 1)
struct ImeIoRequest {
    uint32_t offset;   // register, or DPR byte offset
    intptr_t address;  // the caller's data or buffer
    uint32_t count;    // 1 for registers; bytes or words for memory (by the code)
};

struct VorkPciInfo {
    uint32_t index;     // card asked for; echoed when the card exists
    uint32_t dpr;       // physical DPR address
    uint32_t unused1;
    uint32_t io_base;
    uint32_t unused2[3];
};

struct DecioWindows {
    uint32_t window1;
    uint32_t window2;
};

struct DecioPortWrite {
    uint32_t port;
    uint32_t value;  // low byte written
};

struct PcWindowSet {
    uint32_t window;
    uint32_t value;
};
#pragma pack(pop)

static_assert(offsetof(ImeIoRequest, address) == 4);
static_assert(sizeof(ImeIoRequest) == 8 + sizeof(intptr_t));
static_assert(sizeof(VorkPciInfo) == 28 && offsetof(VorkPciInfo, io_base) == 12);
static_assert(sizeof(DecioWindows) == 8 && sizeof(DecioPortWrite) == 8 && sizeof(PcWindowSet) == 8);

// ISA board registers (Imeta port numbering: bit 0 of a port selects the board).
constexpr uint16_t kRegWindow = 0;     // write: window field and module; read: presence counter, TDO
constexpr uint16_t kRegControl = 2;    // bit 6 while modules are probed
constexpr uint16_t kRegPinSelect = 4;
constexpr uint16_t kRegJtag = 6;       // matrix link control lines
constexpr uint8_t kControlProbe = 0x40;

// PCI card registers.
constexpr uint16_t kPciRegModule = 0;
constexpr uint16_t kPciRegDprEnable = 18;
constexpr uint16_t kPciRegSelectPin = 20;
constexpr uint16_t kPciRegMatrixEnd = 24;
constexpr uint16_t kPciRegOrder = 26;
constexpr uint8_t kPciOrderBit = 0x08;

constexpr uint32_t kIsaWindowBase = 0xC8000;
constexpr uint32_t kWindowSize = 0x2000;
constexpr uint32_t kBiosWindowSize = 65536;

}  // namespace board_proto
