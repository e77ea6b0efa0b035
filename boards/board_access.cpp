// Access to the boards through their kernel drivers. Everything here is one device control or a
// short sequence of them; what the drivers do inside is theirs.
#include "boards/board_access.h"

#include <cstring>
#include <vector>

#include "boards/board_probe.h"
#include "boards/board_proto.h"

using namespace board_proto;

// One process-wide state for the three drivers: their handles, the boards found, copies of the
// board registers and the PCI card order. The open functions fill it and the access functions rely
// on it, so opening comes first. Imeta and IMEpc controls share bytes_returned, which holds the
// count of the last one only.
BoardAccess g_access;

namespace {

// The first read gives the starting value, which leaves seven steps to compare.
constexpr int kPresenceReads = 8;
constexpr uint8_t kProbeByte = 0x55;

// Imeta controls go through here. A span describes caller memory that the driver reaches beyond
// the plain in and out buffers; without one the span count is 0.
bool ime_control(uint32_t code, const void* in, uint32_t in_length, void* out, uint32_t out_length,
                 const DeviceSpan* span = nullptr) {
    return device_control(g_access.ime, code, in, in_length, out, out_length, &g_access.bytes_returned, span,
                          span != nullptr ? 1 : 0);
}

// One register or memory control of an Imeta unit: the driver moves `bytes` bytes at `data`.
bool ime_io(uint32_t code, uint8_t unit, uint32_t offset, void* data, uint32_t count, uint32_t bytes) {
    ImeIoRequest rq{offset, reinterpret_cast<intptr_t>(data), count};
    DeviceSpan span{data, bytes};
    return ime_control(code + (unit != 0 ? kImeSecondUnit : 0), &rq, sizeof rq, nullptr, 0, &span);
}

// The unit that reaches board b (0, 1): the board itself on ISA, its card on PCI.
int ime_unit_of_index(uint16_t board_index) {
    if (board_index > 1) return -1;
    if (g_access.ime_kind != 1) return board_index;
    return ime_card_of_board(static_cast<uint8_t>(board_index + 1));
}

// Uses word access only if both offset and count are even: offset 4 with count 6 moves 3 words,
// while offset 3 with count 6 moves 6 single bytes. A null module, a zero count or an unreachable
// board does nothing, and the caller is not told.
void mem_transfer(BrekModuleContext* module, void* data, uint16_t offset, uint16_t count, bool write) {
    if (module == nullptr || count == 0) return;
    int unit = ime_unit_of_index(module->board_index);
    if (unit < 0) return;
    bool bytes = (offset & 1) != 0 || (count & 1) != 0;
    uint32_t code = write ? (bytes ? kImeMemWriteBytes : kImeMemWriteWords) : (bytes ? kImeMemReadBytes : kImeMemReadWords);
    ime_io(code, static_cast<uint8_t>(unit), offset, data, bytes ? count : count / 2u, count);
}

// The address must not lie below kIsaWindowBase, as the unsigned difference would wrap.
uint32_t window_number(uint32_t address) { return (address - kIsaWindowBase) / kWindowSize; }

// Window set-up of board b: the driver's window for it, written to its window register.
int window_setup(uint8_t board) {
    if (board != 1 && board != 2) return -7;
    uint32_t address = 0;
    ime_resource(board == 1 ? kResWindow1 : kResWindow2, &address);
    if (address % kWindowSize != 0) return -6;
    if (g_access.presence[board - 1] == 0) return -1;
    if (board == 2) {
        uint32_t other = g_board.window[0];
        // The smaller address is taken from the larger because the values are unsigned. Bases must
        // be at least 0x2000 apart: a gap of 0x2000 passes and 0x1FFF does not. The test needs
        // board 1's window to be stored already.
        uint32_t gap = address > other ? address - other : other - address;
        if (gap <= 0x1FFF) return -6;
    }
    g_board.window[board - 1] = address;
    // The window number goes in the high four bits and slot 1 in the low ones, so window 3 gives
    // 0x31.
    uint8_t value = static_cast<uint8_t>(window_number(address) << 4 | 1);
    // isa_module_count overwrites the register while probing and restores it from this copy.
    g_access.reg_window[board - 1] = value;
    int unit = ime_unit_of_index(board - 1);
    if (unit >= 0) ime_reg_write(static_cast<uint8_t>(unit), kRegWindow, value);
    return 0;
}

// Modules that echo the probe byte in the board's window; every slot is tried.
int isa_module_count(uint8_t board, uint16_t* count) {
    *count = 0;
    // Used directly as the unit too, since on ISA the unit and the board index are the same.
    uint8_t b = board - 1;
    if (g_access.presence[b] == 0) return -1;
    if (g_board.window[b] == 0) return -14;
    uint32_t n = window_number(g_board.window[b]);
    // The bit is set in the stored copy, so the register's other bits are written back unchanged.
    g_access.reg_control[b] |= kControlProbe;
    ime_reg_write(b, kRegControl, g_access.reg_control[b]);
    BrekModuleContext probe{};
    // The board index is the only field that mem_transfer reads, so the rest can stay zero.
    probe.board_index = b;
    for (uint32_t k = 1; k <= 6; ++k) {
        // The window number falls as the slot rises: with n = 8, slot 1 writes 0x81, slot 2 writes
        // 0x72 and slot 6 writes 0x36.
        ime_reg_write(b, kRegWindow, static_cast<uint8_t>((n - k + 1) << 4 | k));
        uint8_t byte = kProbeByte;
        ImeMemWrite(&probe, &byte, 0, 1);
        // Cleared before the read, so that a read which transfers nothing is not taken for an
        // echo.
        byte = 0;
        ImeMemBlock(&probe, &byte, 0, 1);
        if (byte == kProbeByte) ++*count;
        // Puts a zero where the probe byte was written.
        byte = 0;
        ImeMemWrite(&probe, &byte, 0, 1);
    }
    // The window register is restored while the probe bit is still set; only then is the bit
    // cleared.
    ime_reg_write(b, kRegWindow, g_access.reg_window[b]);
    g_access.reg_control[b] &= static_cast<uint8_t>(~kControlProbe);
    ime_reg_write(b, kRegControl, g_access.reg_control[b]);
    return 0;
}

// Succeeds only if the control worked and the address is not zero; after a failed control the
// address is forced back to 0.
bool ime_map(uint8_t card, intptr_t* address) {
    *address = 0;
    bool ok = ime_control(kImeMapDpr + (card != 0 ? kImeSecondUnit : 0), nullptr, 0, address, sizeof *address);
    if (!ok) *address = 0;
    return ok && *address != 0;
}

void ime_unmap(intptr_t address) { ime_control(kImeUnmap, &address, sizeof address, nullptr, 0); }

// Modules up to the first slot that does not hold the probe byte.
int pci_module_count(uint8_t board, uint16_t* count) {
    *count = 0;
    if (g_access.order == PciCardOrder::None) return -7;
    int card = ime_card_of_board(board);
    if (card < 0) return -1;
    intptr_t address = 0;
    bool mapped = ime_map(static_cast<uint8_t>(card), &address);
    // Written before the mapping result is tested, so it happens on both outcomes, as in
    // VorkPciSetup.
    ime_card_reg_write(static_cast<uint8_t>(card), kPciRegDprEnable, 0);
    if (!mapped) return -14;
    // Volatile forces each write and read-back to go to the mapped memory; otherwise the compiler
    // could assume the byte just stored and find a module in every slot.
    auto* dpr = reinterpret_cast<volatile uint8_t*>(address);
    for (uint8_t k = 1; k <= 6; ++k) {
        // Modules appear at the same address, one at a time, chosen through this register. The
        // last one tried stays selected until VorkPciSetup picks module 1.
        ime_card_reg_write(static_cast<uint8_t>(card), kPciRegModule, k);
        dpr[0] = kProbeByte;
        if (dpr[0] != kProbeByte) break;
        ++*count;
    }
    ime_unmap(address);
    return 0;
}

bool pci_info(uint32_t index, VorkPciInfo* answer) {
    VorkPciInfo ask{};
    ask.index = index;
    // The answer must repeat the index asked for, so a reply about another card does not count as
    // this one.
    return ime_control(kImePciInfo, &ask, sizeof ask, answer, sizeof *answer) && answer->index == index;
}

// Finds the PCI cards, their order and the boards they make.
void pci_detect() {
    // Cleared first, so that every early return leaves no board marked present.
    g_access.presence[0] = g_access.presence[1] = 0;
    g_board.window[0] = g_board.window[1] = 0;
    g_access.pci_cards = 0;
    g_access.order = PciCardOrder::None;
    VorkPciInfo card[2]{};
    if (!pci_info(0, &card[0])) return;
    g_access.pci_cards = pci_info(1, &card[1]) ? 2 : 1;
    uint8_t order_reg[2] = {ime_reg_read(0, kPciRegOrder), 0};
    if (g_access.pci_cards == 2) order_reg[1] = ime_reg_read(1, kPciRegOrder);
    if (g_access.pci_cards == 1) {
        // A single card is board 1 whatever its order bit says.
        g_access.order = PciCardOrder::Card0IsBoard1;
    } else if ((order_reg[0] & kPciOrderBit) == (order_reg[1] & kPciOrderBit)) {
        return;  // neither card can be told first: no board is usable
    } else {
        // The card whose bit is set becomes board 1. If that is card 1, the loop below gives board
        // 1 the data of card[1] and board 2 that of card[0].
        g_access.order = (order_reg[0] & kPciOrderBit) != 0 ? PciCardOrder::Card0IsBoard1 : PciCardOrder::Card1IsBoard1;
    }
    for (uint8_t b = 1; b <= g_access.pci_cards; ++b) {
        const VorkPciInfo& c = card[ime_card_of_board(b)];
        // On PCI the presence entry holds the low 16 bits of the I/O base; on ISA it is just 0xFF.
        g_access.presence[b - 1] = static_cast<uint16_t>(c.io_base);
        g_board.window[b - 1] = c.dpr;
    }
}

void close_handle(DeviceHandle* h) {
    device_close(*h);
    *h = kNoDevice;
}

// Detects a board by a counter in bits 1 to 3 of its window register: each read must be 2 above
// the last, wrapping from 0x0E to 0. A register that keeps returning the same value fails at the
// first comparison.
uint16_t ime_open_isa(uint16_t* modules1, uint16_t* modules2) {
    int found = 0;
    for (uint8_t b = 0; b < 2; ++b) {
        g_access.presence[b] = 0;
        uint8_t previous = ime_reg_read(b, kRegWindow) & 0x0E;
        bool counts = true;
        for (int i = 1; i < kPresenceReads && counts; ++i) {
            uint8_t v = ime_reg_read(b, kRegWindow) & 0x0E;
            counts = v == ((previous + 2) & 0x0E);
            previous = v;
        }
        if (!counts) continue;
        g_access.presence[b] = 0xFF;
        // Read from the board so that setting and clearing the probe bit later keeps its other
        // bits.
        g_access.reg_control[b] = ime_reg_read(b, kRegControl);
        ++found;
    }
    if (found == 0) return 0;
    // Board 1 comes first because board 2's distance check compares against its stored window. The
    // results are dropped; a failed board shows as a module count of 0.
    window_setup(1);
    isa_module_count(1, modules1);
    if (found == 2) {
        window_setup(2);
        isa_module_count(2, modules2);
    }
    return 0;
}

uint16_t ime_open_pci(uint16_t* modules1, uint16_t* modules2) {
    pci_detect();
    if (g_access.pci_cards == 0) return 0;
    pci_module_count(1, modules1);
    if (g_access.pci_cards == 2) {
        window_setup(2);
        if (g_access.order != PciCardOrder::None) pci_module_count(2, modules2);
    }
    return 0;
}

}  // namespace

// ---- Imeta ----

int ime_card_of_board(uint8_t board) {
    if (g_access.order == PciCardOrder::None || (board != 1 && board != 2)) return -1;
    if (board == 2 && g_access.pci_cards < 2) return -1;
    int first = g_access.order == PciCardOrder::Card0IsBoard1 ? 0 : 1;
    return board == 1 ? first : 1 - first;
}

uint8_t ime_reg_read(uint8_t unit, uint16_t reg) {
    // Starts at 0, so a control that moves no data reads as 0.
    uint8_t byte = 0;
    ime_io(kImeRegRead, unit, reg, &byte, 1, 1);
    return byte;
}

void ime_reg_write(uint8_t unit, uint16_t reg, uint8_t value) { ime_io(kImeRegWrite, unit, reg, &value, 1, 1); }

void ime_card_reg_write(uint8_t card, uint16_t reg, uint8_t value) {
    ime_io(kImeCardRegWrite, card, reg, &value, 1, 1);
}

bool ime_resource(uint32_t selector, uint32_t* value) {
    *value = 0;
    return ime_control(kImeResource, &selector, sizeof selector, value, sizeof *value);
}

// Returns 1 if the device cannot be opened, and then leaves the module counts unwritten. Otherwise
// it returns 0 even when no board is found, so callers must look at the counts.
uint16_t ImeOpen(uint16_t* modules1, uint16_t* modules2, uint8_t kind) {
    ImeClose();
    g_access.ime = device_open(kind == 1 ? kVorkPciDevice : kDevidaDevice, false);
    if (g_access.ime == kNoDevice) return 1;
    g_access.ime_kind = kind == 1 ? 1 : 0;
    g_access.pci_cards = 0;
    g_access.order = PciCardOrder::None;
    g_board.window[0] = g_board.window[1] = 0;
    *modules1 = *modules2 = 0;
    return kind == 1 ? ime_open_pci(modules1, modules2) : ime_open_isa(modules1, modules2);
}

// Can be called with nothing open, as ImeOpen does. The card count and order keep their values
// until the next open or search.
void ImeClose() {
    if (g_access.ime != kNoDevice) close_handle(&g_access.ime);
    // The cards' DPR mappings end with the handle.
    for (intptr_t& m : g_pci_dpr_map) m = 0;
}

// Bit 0 of the port selects the board and the other bits the register: port 0x0205 means register
// 0x0204 of the second board.
void ImePortOut(uint16_t port, uint8_t value) {
    int unit = ime_unit_of_index(port & 1);
    if (unit >= 0) ime_reg_write(static_cast<uint8_t>(unit), port & 0xFFFE, value);
}

uint16_t ImePortIn(uint16_t port) {
    int unit = ime_unit_of_index(port & 1);
    return unit >= 0 ? ime_reg_read(static_cast<uint8_t>(unit), port & 0xFFFE) : 0;
}

void ImeMemWrite(BrekModuleContext* module, const void* data, uint16_t offset, uint16_t count) {
    if (data == nullptr) return;
    mem_transfer(module, const_cast<void*>(data), offset, count, true);
}

void ImeMemBlock(BrekModuleContext* module, void* buffer, uint16_t offset, uint16_t count) {
    if (buffer != nullptr) {
        mem_transfer(module, buffer, offset, count, false);
        return;
    }
    // Without a buffer the read still takes place on the board and its data is thrown away.
    std::vector<uint8_t> discard(count);
    mem_transfer(module, discard.data(), offset, count, false);
}

// Writes two bytes, low byte first: 0x1234 is stored as 0x34, 0x12. ImeMemRead puts them together
// the same way.
void ImeMemWriteB(BrekModuleContext* module, uint16_t offset, uint16_t value) {
    uint8_t word[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    ImeMemWrite(module, word, offset, 2);
}

uint16_t ImeMemRead(BrekModuleContext* module, uint16_t offset) {
    uint8_t word[2] = {0, 0};
    ImeMemBlock(module, word, offset, 2);
    return static_cast<uint16_t>(word[0] | word[1] << 8);
}

// A nonzero base also marks the board as present for window_setup and isa_module_count.
void ImeSetBase1(uint16_t base) { g_access.presence[0] = base; }
void ImeSetBase2(uint16_t base) { g_access.presence[1] = base; }

// Gives the stored copies, not a fresh read of the hardware.
void ImeGetRegs1(uint16_t* window_reg, uint16_t* control_reg) {
    *window_reg = g_access.reg_window[0];
    *control_reg = g_access.reg_control[0];
}

void ImeGetRegs2(uint16_t* window_reg, uint16_t* control_reg) {
    *window_reg = g_access.reg_window[1];
    *control_reg = g_access.reg_control[1];
}

// Searches for PCI cards and reports their ports and windows; the IRQ outputs stay 0. It returns 3
// if the device does not open or board 1 has no window, which includes two cards whose order
// cannot be told. On success a handle opened here stays open for later calls.
uint16_t ImeGetBoardAddresses(uint16_t* port1, uint32_t* window1, uint8_t* irq1, uint16_t* port2,
                              uint32_t* window2, uint8_t* irq2) {
    *port1 = *port2 = 0;
    *window1 = *window2 = 0;
    *irq1 = *irq2 = 0;
    // Under DECIO the PCI search runs without the Imeta handle of the failed card scan.
    bool opened_here = false;
    // An open PCI handle is reused; an ISA one is closed and replaced.
    if (g_access.ime == kNoDevice || g_access.ime_kind != 1) {
        ImeClose();
        g_access.ime = device_open(kVorkPciDevice, false);
        if (g_access.ime == kNoDevice) return 3;
        g_access.ime_kind = 1;
        opened_here = true;
    }
    // The answers carry the cards' windows; the board layer's (DECIO's) stay as they are.
    uint32_t kept[2] = {g_board.window[0], g_board.window[1]};
    // Besides the windows, this renews the presence entries, the card count and the order, and
    // those are not put back.
    pci_detect();
    uint32_t found[2] = {g_board.window[0], g_board.window[1]};
    g_board.window[0] = kept[0];
    g_board.window[1] = kept[1];
    if (g_access.pci_cards == 0 || found[0] == 0) {
        // A handle that was open before the call is left to its owner.
        if (opened_here) ImeClose();
        return 3;
    }
    *port1 = g_access.presence[0];
    *window1 = found[0];
    if (g_access.pci_cards == 2) {
        *port2 = g_access.presence[1];
        *window2 = found[1];
    }
    return 0;
}

// Returns 255 if the board has no card and 0xFFFFFFF2, which is -14 unsigned, if mapping fails.
// The address is not kept here; the caller holds it, and it ends with the Imeta handle.
uint32_t VorkPciSetup(uint8_t board, intptr_t* address) {
    *address = 0;
    int card = ime_card_of_board(board);
    if (card < 0) return 255;
    intptr_t mapped = 0;
    bool ok = ime_map(static_cast<uint8_t>(card), &mapped);
    ime_card_reg_write(static_cast<uint8_t>(card), kPciRegDprEnable, 0);
    if (!ok) return static_cast<uint32_t>(-14);
    // The module count may have left another module selected, so module 1 is chosen before the
    // address is handed out.
    ime_card_reg_write(static_cast<uint8_t>(card), kPciRegModule, 1);
    *address = mapped;
    return 0;
}

// ---- DECIO ----

bool decio_open_device() {
    // An earlier handle is closed first, so opening twice does not leak one.
    if (g_access.decio != kNoDevice) close_handle(&g_access.decio);
    g_access.decio = device_open(kDecioDevice, true);
    return g_access.decio != kNoDevice;
}

bool decio_windows(uint32_t* window1, uint32_t* window2) {
    // Starts zeroed, so a control that returns no data yields two zero windows along with false.
    DecioWindows w{};
    bool ok = device_control(g_access.decio, kDecioWindows, nullptr, 0, &w, sizeof w, nullptr);
    *window1 = w.window1;
    *window2 = w.window2;
    return ok;
}

bool decio_mapped_dpr(intptr_t* address) {
    *address = 0;
    return device_control(g_access.decio, kDecioMappedDpr, nullptr, 0, address, sizeof *address, nullptr);
}

void DecioClose() {
    if (g_access.decio != kNoDevice) close_handle(&g_access.decio);
    g_board.mapped_dpr = 0;  // the mapping ends with the handle
}

void DecioPortOut(uint32_t port, uint32_t value) {
    DecioPortWrite rq{port, value};
    device_control(g_access.decio, kDecioPortOut, &rq, sizeof rq, nullptr, 0, nullptr);
}

uint8_t DecioPortIn(uint32_t port) {
    uint8_t byte = 0;
    device_control(g_access.decio, kDecioPortIn, &port, sizeof port, &byte, 1, nullptr);
    return byte;
}

// These two take 16-bit ports and have the same signatures as ImePortOut and ImePortIn.
void DecioPortOutOp(uint16_t port, uint8_t value) { DecioPortOut(port, value); }
uint16_t DecioPortInOp(uint16_t port) { return DecioPortIn(port); }

void DecioSetBase1(uint16_t base) {
    g_access.decio_base[0] = base;
    // The flag tells a base set to 0 from one that was never set.
    g_access.decio_base_set[0] = true;
}

void DecioSetBase2(uint16_t base) {
    g_access.decio_base[1] = base;
    g_access.decio_base_set[1] = true;
}

// Nothing sets DECIO's register copies.
void DecioGetRegs1(uint16_t* window_reg, uint16_t* control_reg) { *window_reg = *control_reg = 0; }
void DecioGetRegs2(uint16_t* window_reg, uint16_t* control_reg) { *window_reg = *control_reg = 0; }

// ---- IMEpc ----

namespace {

// The counterpart of ime_control for the IMEpc handle; there is no second unit to select.
bool pc_control(uint32_t code, const void* in, uint32_t in_length, void* out, uint32_t out_length,
                const DeviceSpan* span = nullptr) {
    return device_control(g_access.pc, code, in, in_length, out, out_length, &g_access.bytes_returned, span,
                          span != nullptr ? 1 : 0);
}

bool pc_set(uint32_t code, uint32_t window, uint32_t value) {
    PcWindowSet rq{window, value};
    // The control needs room for an answer, which is not used.
    uint32_t ignored = 0;
    return pc_control(code, &rq, sizeof rq, &ignored, sizeof ignored);
}

bool pc_io(uint32_t code, uint32_t offset, void* data, uint32_t count, uint32_t bytes) {
    ImeIoRequest rq{offset, reinterpret_cast<intptr_t>(data), count};
    DeviceSpan span{data, bytes};
    return pc_control(code, &rq, sizeof rq, nullptr, 0, &span);
}

// Follows the same even-or-bytes rule as mem_transfer, but has no board to look up.
void pc_transfer(void* data, uint16_t offset, uint16_t count, bool write) {
    if (count == 0 || data == nullptr) return;
    bool bytes = (offset & 1) != 0 || (count & 1) != 0;
    uint32_t code = write ? (bytes ? kImeMemWriteBytes : kImeMemWriteWords) : (bytes ? kImeMemReadBytes : kImeMemReadWords);
    pc_io(code, offset, data, bytes ? count : count / 2u, count);
}

uint32_t pc_socket_status() {
    // A failed control that writes nothing also gives 0, which ImePcOpen treats like a socket with
    // nothing usable in it.
    uint32_t status = 0;
    pc_control(kPcSocketStatus, nullptr, 0, &status, sizeof status);
    return status;
}

// The BIOS area must not hold the neutral marker; 1 found, 0 not, -1 the check failed.
int pc_bios_check() {
    int result = -1;
    uint32_t ignored = 0;
    intptr_t bios = 0;
    if (pc_set(kPcSetWindow, 8, 0xF0000) && pc_set(kPcSetWindow, 9, 0x10000) && pc_set(kPcSetAttribute, 9, 0xAF) &&
        pc_control(kPcApply, nullptr, 0, &ignored, sizeof ignored) && (pc_socket_status() & 0xA0) != 0 &&
        pc_control(kPcMapBios, nullptr, 0, &bios, sizeof bios) && bios != 0) {
        static constexpr char kMarker[] = "LAPBIOS";
        const auto* area = reinterpret_cast<const uint8_t*>(bios);
        result = 0;
        // The marker is looked for at offsets 0 to 65528.
        for (uint32_t i = 0; i + 8 <= kBiosWindowSize && result == 0; ++i)
            if (std::memcmp(area + i, kMarker, 7) == 0) result = 1;
        pc_control(kImeUnmap, &bios, sizeof bios, nullptr, 0);
    }
    pc_set(kPcSetWindow, 8, 0);
    pc_set(kPcSetWindow, 9, 0);
    pc_set(kPcSetAttribute, 9, 0xF);
    return result;
}

}  // namespace

// Returns 1 if the device does not open, 3 if the socket status is 0, and otherwise 0. A result of
// 0 with *dpr still 0 means there is no window to use directly, either because mapping failed or
// because the marker was found. A check that failed (-1) still hands the window out.
uint16_t ImePcOpen(intptr_t* dpr) {
    *dpr = 0;
    if (g_access.pc != kNoDevice) ImePcClose();
    g_access.pc = device_open(kImePcDevice, false);
    if (g_access.pc == kNoDevice) return 1;
    if (pc_socket_status() == 0) {
        close_handle(&g_access.pc);
        return 3;
    }
    intptr_t mapped = 0;
    if (!pc_control(kImeMapDpr, nullptr, 0, &mapped, sizeof mapped) || mapped == 0) return 0;
    *dpr = mapped;
    if (pc_bios_check() == 1) {
        // Reach the module through the driver's controls, not through the mapped window.
        g_access.pc_kept_dpr = mapped;
        *dpr = 0;
    }
    return 0;
}

// Bit 0 of the port is dropped, not used to pick a board as in ImePortOut.
void ImePcOutByte(uint16_t port, uint8_t value) { pc_io(kImeRegWrite, port & 0xFFFE, &value, 1, 1); }

uint16_t ImePcInByte(uint16_t port) {
    uint8_t byte = 0;
    pc_io(kImeRegRead, port & 0xFFFE, &byte, 1, 1);
    return byte;
}

// The module argument is ignored, and null data or a zero count does nothing.
void ImePcDprWrite(BrekModuleContext*, const void* data, uint16_t offset, uint16_t count) {
    pc_transfer(const_cast<void*>(data), offset, count, true);
}

void ImePcDprRead(BrekModuleContext*, void* buffer, uint16_t offset, uint16_t count) {
    if (buffer != nullptr) {
        pc_transfer(buffer, offset, count, false);
        return;
    }
    // As in ImeMemBlock, a read without a buffer still reaches the module and its data is dropped.
    std::vector<uint8_t> discard(count);
    pc_transfer(discard.data(), offset, count, false);
}

// For the address that ImePcOpen handed out. ImePcClose unmaps only the one it kept back, so the
// caller releases its own while the handle is still open; 0 is ignored.
void ImePcRelease(intptr_t address) {
    if (address != 0) pc_control(kImeUnmap, &address, sizeof address, nullptr, 0);
}

void ImePcClose() {
    // Unmapping goes through the driver, so it must come before the handle is closed.
    if (g_access.pc_kept_dpr != 0) ImePcRelease(g_access.pc_kept_dpr);
    g_access.pc_kept_dpr = 0;
    if (g_access.pc != kNoDevice) close_handle(&g_access.pc);
}
