// The board kernel driver is chosen once per process: the PCI card first, then the DECIO port
// driver, and the ISA board through DEVida only when DECIO is missing.
#include "boards/board_select.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "boards/board_access.h"
#include "boards/board_probe.h"
#include "boards/matrix_ops.h"

// Fills the operation table in g_board with one driver's functions, then finds boards and their
// modules through that table. BoardSelectDriver runs the whole choice; each later attempt
// overwrites or clears what a failed one left in the table. For each board the order is fixed:
// start its record, initialise the matrix, read back the register numbers, then probe its window
// for modules. Results are 0 or a negative code, and a failed search ends with the device closed.
BoardLayer g_board = {{}, {0xD2000, 0xD4000}, 5, {0, 0}, 0, 0, {}};

namespace {

constexpr uint16_t kIsaCandidatePort = 0;
constexpr uint32_t kNoWindow = 0xFFFFFFFFu;
constexpr int16_t kErrDriver = -20, kErrMatrix = -101, kErrNoModule = -103, kErrSharedWindow = -108;

// find_boards takes no argument, so these two wrappers bind the board kind: 1 PCI, 0 ISA.
int16_t scan_pci() { return BoardScan(1); }
int16_t scan_isa() { return BoardScan(0); }

// Sets only the access half of the table. The matrix half waits for ImeFillBoardOps, which runs
// once a scan has seen a first board.
void put_imeta_set(int16_t (*find)()) {
    BoardOps& ops = g_board.ops;
    ops.find_boards = find;
    ops.close = ImeClose;
    ops.port_out = ImePortOut;
    ops.port_in = ImePortIn;
    ops.mem_write = ImeMemWrite;
    ops.mem_read = ImeMemBlock;
}

// Matrix, pin and register slots, which the first filling decides.
void clear_matrix_slots() {
    BoardOps& ops = g_board.ops;
    // A null matrix_init is also the mark by which ImeFillBoardOps knows that the slots are open
    // for filling.
    ops.matrix_init = nullptr;
    ops.matrix_connect = nullptr;
    ops.matrix_disconnect = nullptr;
    ops.select_pin = nullptr;
    ops.set_base1 = ops.set_base2 = nullptr;
    ops.get_regs1 = ops.get_regs2 = nullptr;
}

// The freed pointers stay in the record, so a caller must overwrite it straight afterwards, as
// board_record_start and board_layer_reset do.
void free_modules(BoardRecord* r) {
    for (BrekModuleRecord& m : r->modules) std::free(m.module);
}

// A shared window is reported only when no module was found at all: with two modules on board 1
// the result is 0, with none it is -108.
int16_t scan_result(int found, bool shared) {
    if (found > 0) return 0;
    return shared ? kErrSharedWindow : kErrNoModule;
}

uint8_t irq_byte() { return static_cast<uint8_t>(g_board.interrupt); }

}  // namespace

// The board number counts from 1 and is not checked: 2 selects records[1] and stores board_index
// 1. Pointers to the old contexts kept elsewhere are invalid after this call.
BoardRecord* board_record_start(uint8_t board, uint16_t port, uint8_t pci) {
    BoardRecord* r = &g_board.records[board - 1];
    free_modules(r);
    std::memset(r, 0, sizeof *r);
    r->port = port;
    r->board_index = static_cast<uint16_t>(board - 1);
    r->pci = pci;
    return r;
}

// Marks the second board's records as sharing board 1's window.
static void mark_shared_window() {
    // The fresh record has null module pointers in every slot, so the status in slot 0 is all that
    // it reports.
    BoardRecord* r = board_record_start(2, 1, g_board.records[0].pci);
    r->modules[0].status = kErrSharedWindow;
}

// The count only rises here, so a new search must set it to 0 first or it keeps the larger number
// of an earlier one.
static void count_board(uint8_t board) {
    if (g_board.board_count < board) g_board.board_count = board;
}

// The first filling wins: a later call with the other kind changes nothing until
// clear_matrix_slots has run.
void ImeFillBoardOps(uint8_t kind) {
    BoardOps& ops = g_board.ops;
    if (ops.matrix_init != nullptr) return;
    ops.set_base1 = ImeSetBase1;
    ops.set_base2 = ImeSetBase2;
    ops.get_regs1 = ImeGetRegs1;
    ops.get_regs2 = ImeGetRegs2;
    if (kind == 1) {
        ops.matrix_init = PciMatrixInit;
        ops.matrix_connect = PciMatrixConnect;
        ops.matrix_disconnect = PciMatrixDisconnect;
        ops.select_pin = PciSelectPin;
    } else {
        ops.matrix_init = ImeMatrixInit;
        ops.matrix_connect = ImeMatrixConnect;
        ops.matrix_disconnect = ImeMatrixDisconnect;
        ops.select_pin = ImeSelectPin;
    }
}

int16_t BoardScan(uint8_t kind) {
    uint16_t m1 = 0, m2 = 0;
    if (ImeOpen(&m1, &m2, kind) != 0) return kErrDriver;
    // This code stands when ImeOpen reports no first board; a second board alone is not searched.
    int16_t rc = kErrNoModule;
    int found = 0;
    bool shared = false;
    BoardOps& ops = g_board.ops;
    if (m1 != 0) {
        BoardRecord* r = board_record_start(1, 0, kind);
        ImeFillBoardOps(kind);
        rc = kErrMatrix;
        if (ops.matrix_init(irq_byte(), 1) == 0) {
            ops.get_regs1(&r->window_reg, &r->control_reg);
            int16_t n = BrekCProbeModules(g_board.window[0], g_board.mapped_dpr, 0);
            // A negative probe result counts as no modules, so it cannot reduce the other board's
            // share of the sum.
            found = n > 0 ? n : 0;
            count_board(1);
            rc = 0;
            if (m2 != 0) {
                if (g_board.window[1] == g_board.window[0]) {
                    // Both boards answer in one window: a configuration error, not a module.
                    shared = true;
                    mark_shared_window();
                    count_board(2);
                } else {
                    BoardRecord* r2 = board_record_start(2, 1, kind);
                    if (ops.matrix_init(irq_byte(), 2) != 0) {
                        rc = kErrMatrix;
                    } else {
                        ops.get_regs2(&r2->window_reg, &r2->control_reg);
                        n = BrekCProbeModules(g_board.window[1], g_board.mapped_dpr, 1);
                        found += n > 0 ? n : 0;
                        count_board(2);
                    }
                }
            }
            // A matrix failure on board 2 must survive here, even if board 1 has modules.
            if (rc == 0) rc = scan_result(found, shared);
        }
    }
    // A failed scan leaves no device open behind it.
    if (rc != 0) ImeClose();
    return rc;
}

int16_t BoardScanHelperA() {
    if (BrekCSearchSlaves() == 0) return 0;
    return BoardScanHelperB();
}

int16_t BoardScanHelperB() {
    BoardOps& ops = g_board.ops;
    if (g_board.window[0] == kNoWindow) return kErrNoModule;
    uint16_t port1 = g_board.port[0] != 0 ? g_board.port[0] : kIsaCandidatePort;
    if (BrekCCheckPort(port1) == 0) return kErrNoModule;
    // A PCI search before may have started records: these boards take them over by number.
    g_board.board_count = 0;
    BoardRecord* r = board_record_start(1, port1, 0);
    ops.set_base1(port1);
    if (ops.matrix_init(irq_byte(), 1) != 0) return kErrMatrix;
    ops.get_regs1(&r->window_reg, &r->control_reg);
    int16_t n = BrekCProbeModules(g_board.window[0], g_board.mapped_dpr, 0);
    int found = n > 0 ? n : 0;
    bool shared = false;
    count_board(1);
    if (g_board.window[1] != kNoWindow) {
        uint16_t port2 = g_board.port[1] != 0 ? g_board.port[1] : static_cast<uint16_t>(kIsaCandidatePort + 1);
        if (BrekCCheckPort(port2) != 0) {
            if (g_board.window[1] == g_board.window[0]) {
                shared = true;
                mark_shared_window();
                count_board(2);
            }
            // DECIO maps one DPR, board 1's window, and has no memory controls: board 2's
            // modules cannot be reached through a mapping of their own. Probed through board
            // 1's, its patterns and later its data would land in board 1's modules, so board 2
            // stays absent.
        }
    }
    return scan_result(found, shared);
}

// The function slots are filled only after the device, the windows and the mapping have all been
// obtained; a failure in between closes the device and leaves those slots as they were.
int16_t DecioOpen() {
    if (!decio_open_device()) return kErrDriver;
    BoardOps& ops = g_board.ops;
    ops.driver_name = "DECIO NT";
    uint32_t w1 = 0, w2 = 0;
    if (!decio_windows(&w1, &w2)) {
        DecioClose();
        return kErrDriver;
    }
    // The load-time defaults must not outlive this point: a window the driver reports as 0 stays
    // 0.
    g_board.window[0] = g_board.window[1] = 0;
    g_board.port[0] = g_board.port[1] = 0;
    g_board.interrupt = 0;
    if (w1 != 0) g_board.window[0] = w1;
    if (w2 != 0) g_board.window[1] = w2;
    intptr_t mapped = 0;
    if (!decio_mapped_dpr(&mapped)) {
        DecioClose();
        return kErrDriver;
    }
    g_board.mapped_dpr = mapped;
    g_access.decio_base_set[0] = g_access.decio_base_set[1] = false;
    // Without block functions here, DPR access depends on the mapped pointer of a module context.
    ops.mem_write = nullptr;
    ops.mem_read = nullptr;
    ops.find_boards = BoardScanHelperA;
    ops.close = DecioClose;
    ops.port_out = DecioPortOutOp;
    ops.port_in = DecioPortInOp;
    ops.matrix_init = DecioMatrixInit;
    ops.matrix_connect = DecioMatrixConnect;
    ops.matrix_disconnect = DecioMatrixDisconnect;
    ops.select_pin = DecioSelectPin;
    ops.set_base1 = DecioSetBase1;
    ops.set_base2 = DecioSetBase2;
    ops.get_regs1 = DecioGetRegs1;
    ops.get_regs2 = DecioGetRegs2;
    return 0;
}

int16_t BoardSelectDriver() {
    // This frees every context held in the board records, so a new selection invalidates modules
    // found by an earlier one.
    for (uint8_t b = 1; b <= kBoardCount; ++b) board_record_start(b, 0, 0);
    g_board.board_count = 0;
    g_board.mapped_dpr = 0;
    BoardOps& ops = g_board.ops;
    // A failed selection before must not leave its driver's matrix functions in the table.
    clear_matrix_slots();
    put_imeta_set(scan_pci);
    if (BoardScan(1) == 0) {
        ops.driver_name = "Imeta NT";
        std::fputs("USING IMENT DRIVER\n", stdout);
        std::fflush(stdout);
        return 0;
    }
    int16_t rc;
    if (DecioOpen() != 0) {
        ops.driver_name = "Imeta NT";
        // The failed PCI scan may have put its matrix functions in the table, and ImeFillBoardOps
        // would keep them for the ISA board.
        clear_matrix_slots();
        put_imeta_set(scan_isa);
        rc = ops.find_boards();
    } else {
        std::fputs("USING DECIO DRIVER\n", stdout);
        std::fflush(stdout);
        rc = ops.find_boards();
        if (rc != 0) DecioClose();
    }
    if (rc != 0) {
        // The next boot selects again from the start.
        ImeClose();
    }
    return rc;
}

// Devices are closed first, then the contexts are freed while g_board still holds their pointers;
// the assignment after that would lose them.
void board_layer_reset() {
    ImeClose();
    DecioClose();
    ImePcClose();
    for (BoardRecord& r : g_board.records) free_modules(&r);
    // These values repeat the initialiser of g_board and must be kept in step with it.
    g_board = BoardLayer{{}, {0xD2000, 0xD4000}, 5, {0, 0}, 0, 0, {}};
    g_access = BoardAccess{};
    for (intptr_t& m : g_pci_dpr_map) m = 0;
    MatrixLinkState* links[2] = {&g_decio_link, &g_ime_link};
    for (MatrixLinkState* l : links) {
        l->chip_type = 0;
        l->line_levels = 0;
        // The control bytes start at 0x08, so zeroing the link state would not restore it.
        l->control[0] = l->control[1] = 0x08;
        link_clear_images(l);
    }
    g_ime_matrix = IsaMatrixState{};
    g_decio_matrix = IsaMatrixState{};
    g_pci_matrix = PciMatrixState{};
}
