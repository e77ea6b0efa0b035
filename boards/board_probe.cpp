// Finding the modules of a board: each slot's DPR is written with a pattern through the
// board's shared window and read back.
#include "boards/board_probe.h"

#include <cstdlib>
#include <cstring>

#include "boards/board_access.h"
#include "boards/board_proto.h"
#include "boards/board_select.h"

// Detects modules by writing a pattern to each slot's DPR in one pass and reading it back in a
// second, then builds a context for each slot that answers. The PCI search feeds this probe: it
// takes addresses from the driver, starts the board records, prepares the operation table and the
// matrix, and probes each distinct window. Everything found is kept in g_board, which counting,
// run control and pin connection then work from. The array here keeps each PCI board's mapping so
// that later probes reuse it.
intptr_t g_pci_dpr_map[kBoardCount];

namespace {

constexpr uint16_t kPattern0 = 0x55AA, kPattern2 = 0xF00F;
constexpr int kWindows = 16;
constexpr int16_t kErrDriver = -20, kErrMatrix = -101, kErrNoModule = -103, kErrSharedWindow = -108;
constexpr int16_t kErrNoMemory = -2;
constexpr uint16_t kPciRunControl = 0x12, kIsaRunControl = 2;

// With a mapped DPR the bytes are stored directly, low byte first; without one the driver does the
// access for the probe context.
void write_word(uint8_t* dpr, BrekModuleContext* probe, uint16_t offset, uint16_t value) {
    if (dpr != nullptr) {
        dpr[offset] = static_cast<uint8_t>(value);
        dpr[offset + 1] = static_cast<uint8_t>(value >> 8);
    } else {
        ImeMemWriteB(probe, offset, value);
    }
}

uint16_t read_word(const uint8_t* dpr, BrekModuleContext* probe, uint16_t offset) {
    if (dpr != nullptr) return static_cast<uint16_t>(dpr[offset] | dpr[offset + 1] << 8);
    return ImeMemRead(probe, offset);
}

// On ISA the high nibble falls as the slot rises: window index 13 and slot 2 give 0xB3. PCI uses
// the slot number plus one alone.
uint16_t select_value(bool pci, int w, int k) {
    return pci ? static_cast<uint16_t>(k + 1) : static_cast<uint16_t>((w - k) << 4 | (k + 1));
}

}  // namespace

// Returns the number of modules found, or -1 if an ISA window address matches none of the 16
// positions. The mapped_dpr argument is used for ISA boards only.
int16_t BrekCProbeModules(uint32_t window, intptr_t mapped_dpr, uint16_t board_index) {
    if (board_index >= kBoardCount) return 0;
    BoardRecord* r = &g_board.records[board_index];
    const BoardOps& ops = g_board.ops;
    if (ops.port_out == nullptr) return 0;
    bool pci = r->pci != 0;
    // For PCI this large value keeps the slot loops from being cut short by the window index.
    int w = 255;
    uint8_t* dpr = nullptr;
    if (!pci) {
        w = -1;
        for (int i = 0; i < kWindows; ++i)
            if (board_proto::kIsaWindowBase + static_cast<uint32_t>(i) * board_proto::kWindowSize == window) w = i;
        if (w < 0) return -1;
        // Only bits 4 to 7 are replaced: index 13 turns 0x05 into 0xD5.
        r->window_reg = static_cast<uint16_t>((r->window_reg & 0xFF0F) | w << 4);
        ops.port_out(r->port, static_cast<uint8_t>(r->window_reg));
        r->control_reg |= board_proto::kControlProbe;
        ops.port_out(static_cast<uint16_t>(r->port + 2), static_cast<uint8_t>(r->control_reg));
        dpr = reinterpret_cast<uint8_t*>(mapped_dpr);
    } else {
        // Maps the card on first use. If that fails the entry stays 0, and the probe falls back to
        // driver calls.
        if (g_pci_dpr_map[board_index] == 0 && ime_card_of_board(static_cast<uint8_t>(board_index + 1)) >= 0) {
            intptr_t address = 0;
            if (VorkPciSetup(static_cast<uint8_t>(board_index + 1), &address) == 0) g_pci_dpr_map[board_index] = address;
        }
        dpr = reinterpret_cast<uint8_t*>(g_pci_dpr_map[board_index]);
    }
    BrekModuleContext probe{};
    probe.board_index = board_index;
    // All slots are written before any is read, which exposes slots that reach the same memory. If
    // slots 0 and 1 do, the second word ends as 0xF010, so slot 0, expecting 0xF00F, is rejected.
    // The bound on w keeps the window nibble from going negative.
    for (int k = 0; k < kBoardModuleSlots && k <= w; ++k) {
        ops.port_out(r->port, static_cast<uint8_t>(select_value(pci, w, k)));
        write_word(dpr, &probe, 0, kPattern0);
        write_word(dpr, &probe, 2, static_cast<uint16_t>(kPattern2 + k));
    }
    int16_t found = 0;
    for (int k = 0; k < kBoardModuleSlots && k <= w; ++k) {
        ops.port_out(r->port, static_cast<uint8_t>(select_value(pci, w, k)));
        if (read_word(dpr, &probe, 0) != kPattern0 || read_word(dpr, &probe, 2) != kPattern2 + k) continue;
        BrekModuleRecord& m = r->modules[k];
        // A repeated probe replaces the context, so module pointers taken from an earlier probe
        // become invalid here.
        std::free(m.module);
        m.module = static_cast<BrekModuleContext*>(std::calloc(1, sizeof(BrekModuleContext)));
        if (m.module == nullptr) {
            m.status = kErrNoMemory;
            continue;
        }
        m.select.port = r->port;
        m.select.value = static_cast<uint16_t>((w - k) << 4 | (k + 1));
        BrekModuleContext* c = m.module;
        c->dpr = dpr;
        // Points into the board record, which owns the select data; the context must not free it.
        c->select = &m.select;
        c->run_control = BrekCRunControl;
        c->board_index = board_index;
        c->slot = static_cast<uint16_t>(k);
        c->board_port = r->port;
        c->port_out = ops.port_out;
        c->port_in = ops.port_in;
        c->write = ops.mem_write;
        c->read = ops.mem_read;
        ++found;
    }
    return found;
}

// Recognises a port whose bits 1 to 3 count up by 2 on successive reads, wrapping from 0x0E to 0.
// Eight steps cover the full cycle; a port that reads a constant fails at the first.
uint16_t BrekCCheckPort(uint16_t port) {
    if (g_board.ops.port_in == nullptr) return 0;
    uint16_t previous = g_board.ops.port_in(port) & 0x0E;
    for (int i = 0; i < 8; ++i) {
        uint16_t v = g_board.ops.port_in(port) & 0x0E;
        if (v != ((previous + 2) & 0x0E)) return 0;
        previous = v;
    }
    return 1;
}

namespace {
int16_t search_pci(uint16_t p1, uint32_t w1, uint8_t i1, uint16_t p2, uint32_t w2, uint8_t i2);
}  // namespace

int16_t BrekCSearchSlaves() {
    uint16_t p1 = 0, p2 = 0;
    uint32_t w1 = 0, w2 = 0;
    uint8_t i1 = 0, i2 = 0;
    if (ImeGetBoardAddresses(&p1, &w1, &i1, &p2, &w2, &i2) != 0) return kErrDriver;
    // A search that finds no module leaves the ISA boards' windows and ports as they were.
    uint32_t saved_window[2] = {g_board.window[0], g_board.window[1]};
    // Only windows and ports are put back after a failure; the board count, records and interrupt
    // keep what the search set.
    uint16_t saved_port[2] = {g_board.port[0], g_board.port[1]};
    int16_t rc = search_pci(p1, w1, i1, p2, w2, i2);
    if (rc != 0) {
        std::memcpy(g_board.window, saved_window, sizeof saved_window);
        std::memcpy(g_board.port, saved_port, sizeof saved_port);
    }
    return rc;
}

namespace {

int16_t search_pci(uint16_t p1, uint32_t w1, uint8_t i1, uint16_t p2, uint32_t w2, uint8_t i2) {
    // A zero from the driver means no new value, so the earlier window or port stays in use.
    if (w1 != 0) g_board.window[0] = w1;
    if (p1 != 0) g_board.port[0] = p1;
    if (w2 != 0) g_board.window[1] = w2;
    if (p2 != 0) g_board.port[1] = p2;
    BoardOps& ops = g_board.ops;
    // Stays 0 until the first board has been probed, so a matrix failure before that leaves no
    // boards to count.
    g_board.board_count = 0;
    BoardRecord* r = board_record_start(1, g_board.port[0], 1);
    r->irq = i1;
    g_board.interrupt = 5;
    ImeFillBoardOps(1);
    if (ops.matrix_init(5, 1) != 0) return kErrMatrix;
    // Loads the register copies that run control later modifies bit by bit and writes back whole.
    ops.get_regs1(&r->window_reg, &r->control_reg);
    int16_t n = BrekCProbeModules(g_board.window[0], 0, 0);
    int found = n > 0 ? n : 0;
    bool shared = false;
    g_board.board_count = 1;
    if (w2 != 0) {
        // Two boards behind one window cannot be told apart, so the second is recorded with an
        // error and not probed.
        if (w2 == w1) {
            shared = true;
            board_record_start(2, g_board.port[1], 1)->modules[0].status = kErrSharedWindow;
        } else {
            BoardRecord* r2 = board_record_start(2, g_board.port[1], 1);
            r2->irq = i2;
            if (ops.matrix_init(static_cast<uint8_t>(g_board.interrupt), 2) != 0) return kErrMatrix;
            ops.get_regs2(&r2->window_reg, &r2->control_reg);
            n = BrekCProbeModules(g_board.window[1], 0, 1);
            found += n > 0 ? n : 0;
        }
        g_board.board_count = 2;
    }
    if (found > 0) return 0;
    // Reached only with no module at all; modules on the first board make the search succeed
    // despite a shared window.
    return shared ? kErrSharedWindow : kErrNoModule;
}

}  // namespace

uint16_t BrekCCountModules() {
    uint16_t n = 0;
    for (int b = 0; b < g_board.board_count && b < kBoardCount; ++b)
        for (const BrekModuleRecord& m : g_board.records[b].modules)
            if (m.module != nullptr) ++n;
    return n;
}

// Mode 1 clears the slot's bit to hold the module; other modes set it to release. The whole
// register is written from the record's copy, so the other slots keep their state. An invalid
// module is ignored silently.
void BrekCRunControl(BrekModuleContext* module, uint16_t mode) {
    if (module == nullptr || module->board_index >= kBoardCount || module->slot >= kBoardModuleSlots) return;
    BoardRecord* r = &g_board.records[module->board_index];
    uint16_t bit = static_cast<uint16_t>(1u << module->slot);
    if (mode == 1) r->control_reg = static_cast<uint16_t>(r->control_reg & ~bit);
    else r->control_reg = static_cast<uint16_t>(r->control_reg | bit);
    uint16_t port = static_cast<uint16_t>(r->port + (r->pci != 0 ? kPciRunControl : kIsaRunControl));
    if (g_board.ops.port_out != nullptr) g_board.ops.port_out(port, static_cast<uint8_t>(r->control_reg));
}

int BrekCMuxSlot(BrekModuleContext* module, uint8_t line, uint8_t pin) {
    const BoardOps& ops = g_board.ops;
    // Only lines 1 and 2 exist; each has its own entry in the line-pin pair.
    if (module == nullptr || line < 1 || line > 2 || ops.matrix_connect == nullptr) return kErrMatrix;
    // The matrix counts from 1: slot 0 of board 0 is module 1 on board 1.
    uint8_t module_no = static_cast<uint8_t>(module->slot + 1), board = static_cast<uint8_t>(module->board_index + 1);
    uint8_t& held = module->line_pins[line - 1];
    // A line holds one pin at a time, so the old one is disconnected first: going from pin 7 to
    // pin 12 frees 7 before 12 is tried. An entry of 0 means nothing is connected.
    if (held != 0) {
        ops.matrix_disconnect(held, line, module_no, board);
        held = 0;
    }
    uint8_t r = ops.matrix_connect(pin, line, module_no, board);
    // A refused connection leaves the line without a pin.
    if (r == 0) held = pin;
    return r != 0 ? kErrMatrix : 0;
}
