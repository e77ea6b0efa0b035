// The switch-matrix link: clock steps of TCK, TMS and TDI through the board's control register.
#include "boards/matrix_link.h"

#include <initializer_list>

#include "boards/board_access.h"
#include "boards/board_proto.h"
#include "boards/board_records.h"

namespace {

// Walks the chip's IEEE 1149.1 state machine by bit-banging: a primitive lists the TMS values of
// its path, and each becomes a clock step of whole control-register writes. The bytes come from
// the per-board copy in MatrixLinkState, so one line can change while the others hold.
// link_read_id resets the chip and leaves it in Run-Test/Idle, where the shift primitives start
// and end, so it has to come before them. link_switch_pin builds on these with a bit image of the
// matrix. The exported wrappers bind the same primitives to one of two port variants.
constexpr uint8_t kTdi = 0x01, kTck = 0x02, kTms = 0x04, kRun = 0x08;
constexpr uint8_t kLevelTdi = 0x01, kLevelTms = 0x02;
constexpr uint16_t kDataOut = board_proto::kRegWindow;
constexpr uint16_t kControlReg = board_proto::kRegJtag;

// Rows go out most significant bit first: cell 0 is 0x80 of byte 0 and cell 9 is 0x40 of byte 1.
// Instructions and words go out least significant bit first instead.
constexpr uint8_t kBitMask[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};

// Position of a cell in the chip's scan order.
int cell_order(uint8_t chip_type, int cell) {
    // Each quarter of the cells takes every fourth position, the first two quarters counting up
    // and the last two down, so no two cells share one. On the small chip cells 0, 12, 24 and 36
    // stand at 2, 0, 47 and 45.
    if (chip_type == kChip48) {
        if (cell < 12) return 4 * cell + 2;
        if (cell < 24) return 4 * (cell - 12);
        if (cell < 36) return 47 - 4 * (cell - 24);
        return 45 - 4 * (cell - 36);
    }
    if (cell < 40) return 4 * cell + 2;
    if (cell < 80) return 4 * (cell - 40);
    if (cell < 120) return 159 - 4 * (cell - 80);
    return 157 - 4 * (cell - 120);
}

// Board 2 is clocked only while chip_type is kChip160, so from a fresh state a large chip has to
// be identified on board 1 first. The test also keeps board - 1 inside the two-element arrays.
bool driven(const MatrixLinkState* s, uint8_t board) {
    if (board == 1) return true;
    return board == 2 && s->chip_type == kChip160;
}

// Later calls change single bits of the copy, so a control write that bypassed this function would
// be undone by the next one.
void write_copy(MatrixLinkState* s, uint8_t board, uint8_t value) {
    s->control[board - 1] = value;
    s->write_control(board, value);
}

void tck(MatrixLinkState* s, uint8_t board, bool high) {
    uint8_t c = s->control[board - 1];
    write_copy(s, board, high ? static_cast<uint8_t>(c | kTck) : static_cast<uint8_t>(c & ~kTck));
}

// Only records the levels; link_set_lines puts them on the port. The bits differ from the
// register's: TMS is 0x02 here and 0x04 there.
void set_levels(MatrixLinkState* s, bool tms, bool tdi) {
    s->line_levels = static_cast<uint8_t>((tms ? kLevelTms : 0) | (tdi ? kLevelTdi : 0));
}

// One clock step: TCK low, the lines, TCK high.
void step(MatrixLinkState* s, uint8_t board, bool tms, bool tdi = false) {
    // The chip takes in TMS and TDI on the rising edge, so both must be settled before TCK goes
    // high.
    tck(s, board, false);
    set_levels(s, tms, tdi);
    link_set_lines(s, board);
    tck(s, board, true);
}

void steps(MatrixLinkState* s, uint8_t board, std::initializer_list<int> tms) {
    for (int t : tms) step(s, board, t != 0);
}

}  // namespace

// The copies start with kRun set, the reset line released. The function pointers are null until
// matrix_link_decio fills them, so get the state from there before clocking.
MatrixLinkState g_decio_link = {0, 0, {kRun, kRun}, {}, nullptr, nullptr};
MatrixLinkState g_ime_link = {0, 0, {kRun, kRun}, {}, nullptr, nullptr};

const uint8_t kMatrixCellMap[kCellMapLines] = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  13,  14,  15,  16,  19,  20,  21,  22,  25,  26,  27,
    28,  31,  32,  33,  34,  35,  36,  37,  38,  39,  42,  43,  44,  45,  46,  48,  49,  50,  51,  52,  54,  55,
    56,  57,  58,  60,  61,  62,  63,  64,  66,  67,  68,  69,  70,  72,  73,  74,  75,  76,  77,  78,  80,  81,
    82,  84,  85,  86,  87,  88,  90,  91,  92,  93,  94,  96,  97,  98,  99,  100, 102, 103, 104, 105, 106, 108,
    109, 110, 111, 112, 114, 115, 116, 117, 120, 121, 122, 125, 126, 127, 128, 131, 132, 133, 134, 137, 138, 139,
    140, 141, 142, 143, 144, 145, 146, 148, 149, 150, 151, 152, 153, 154, 156, 157, 158, 159};

int matrix_cell(uint8_t chip_type, int line) {
    if (chip_type == kChip48) return line >= 0 && line < kChip48 ? line : -1;
    return line >= 0 && line < kCellMapLines ? kMatrixCellMap[line] : -1;
}

// Flips bit 15 when the number of set bits is odd: 0x3001 has three and becomes 0xB001, while
// 0x304D has six and stays.
uint16_t matrix_parity(uint16_t word) {
    return (__builtin_popcount(word) & 1) != 0 ? static_cast<uint16_t>(word ^ 0x8000) : word;
}

void link_set_lines(MatrixLinkState* s, uint8_t board) {
    if (!driven(s, board)) return;
    // TCK and kRun carry over from the copy, so changing the data lines makes no clock edge.
    uint8_t c = s->control[board - 1] & static_cast<uint8_t>(~(kTdi | kTms));
    if ((s->line_levels & kLevelTdi) != 0) c |= kTdi;
    if ((s->line_levels & kLevelTms) != 0) c |= kTms;
    write_copy(s, board, c);
}

void link_reset(MatrixLinkState* s, uint8_t board) {
    if (!driven(s, board)) return;
    // The reset line is board 1's: board 2's chip only sees the TAP reset below.
    s->control[0] &= static_cast<uint8_t>(~kRun);
    // For board 1 this write takes the reset line low, and the tck call below raises it again.
    link_set_lines(s, board);
    s->control[0] |= kRun;
    tck(s, board, false);
    // Five clocks with TMS high reach Test-Logic-Reset from any state.
    for (int i = 0; i < 5; ++i) step(s, board, true);
}

uint32_t link_read_id(MatrixLinkState* s, uint8_t board) {
    if (!driven(s, board)) return 0;
    link_reset(s, board);
    // Run-Test/Idle, Select-DR, Capture-DR, Shift-DR. The reset has already selected the
    // identification register, so no instruction is sent.
    steps(s, board, {0, 1, 0, 0});
    uint32_t id = 0;
    for (int bit = 0; bit < 32; ++bit) {
        tck(s, board, false);
        // TMS rises with bit 31, because the clock that takes the last bit is also the one that
        // leaves Shift-DR.
        set_levels(s, bit == 31, false);
        // TDO changes on the falling edge, so it is sampled while TCK is low, before the rising
        // edge moves the register on. The first bit read is bit 0 of the id.
        if ((s->read_tdo(board) & 1) != 0) id |= 1u << bit;
        link_set_lines(s, board);
        tck(s, board, true);
    }
    steps(s, board, {1, 0});
    tck(s, board, false);
    return id;
}

void link_shift_instruction(MatrixLinkState* s, uint16_t instruction, uint8_t board) {
    if (!driven(s, board)) return;
    tck(s, board, false);
    // Select-DR, Select-IR, Capture-IR, Shift-IR. After the 16 bits, the closing 1 and 0 pass
    // Update-IR, where the instruction takes effect, and return to Run-Test/Idle.
    steps(s, board, {1, 1, 0, 0});
    for (int bit = 0; bit < 16; ++bit) step(s, board, bit == 15, (instruction >> bit & 1) != 0);
    steps(s, board, {1, 0});
}

void link_shift_word(MatrixLinkState* s, uint16_t value, uint8_t board) {
    if (!driven(s, board)) return;
    // One step shorter than for an instruction, since the path stays on the data side; the word
    // lands in the register the last instruction selected.
    steps(s, board, {1, 0, 0});
    for (int bit = 0; bit < 16; ++bit) step(s, board, bit == 15, (value >> bit & 1) != 0);
    steps(s, board, {1, 0});
}

void link_shift_row(MatrixLinkState* s, const uint8_t* row, uint8_t board, uint8_t mode) {
    if (!driven(s, board)) return;
    int chip = s->chip_type;
    // Modes 1, 2 and 3 send 1, 4 and 2 bits per cell, so for the large chip row must hold 20, 80
    // or 40 bytes. Another mode or an unset chip type gives 0 and returns before the state machine
    // moves.
    int n = mode == 1 ? chip : mode == 2 ? 4 * chip : mode == 3 ? 2 * chip : 0;
    if (n == 0) return;
    steps(s, board, {1, 0, 0});
    for (int i = 0; i < n; ++i) step(s, board, i == n - 1, (row[i / 8] & kBitMask[i & 7]) != 0);
    tck(s, board, false);
    steps(s, board, {1, 0});
}

void link_pulse_update(MatrixLinkState* s, uint8_t board) {
    if (!driven(s, board)) return;
    // Select-DR, Capture-DR, Exit1-DR, Update-DR, Run-Test/Idle: an update that never enters
    // Shift-DR, so no data bits are sent.
    steps(s, board, {1, 0, 1, 1, 0});
}

void link_switch_pin(MatrixLinkState* s, uint8_t a, uint8_t b, uint8_t connect, uint8_t board) {
    if (!driven(s, board)) return;
    uint8_t chip = s->chip_type == kChip48 ? kChip48 : kChip160;
    int x = matrix_cell(chip, a), y = matrix_cell(chip, b);
    if (x < 0 || y < 0) return;  // no such line on this chip
    int row = y, column = x;
    if (cell_order(chip, x) > cell_order(chip, y)) {
        row = x;
        column = y;
    }
    uint8_t* image = s->image[board - 1];
    uint8_t& byte = image[kMatrixRowBytes * row + column / 8];
    if (connect != 0) byte |= kBitMask[column & 7];
    else byte &= static_cast<uint8_t>(~kBitMask[column & 7]);
    // The row number sits from bit 2 up, so row 19 gives 0x304D. The whole row is resent, so the
    // image must already hold its other connections.
    link_shift_instruction(s, matrix_parity(static_cast<uint16_t>(row << 2 | 0x3001)), board);
    link_shift_row(s, image + kMatrixRowBytes * row, board, 1);
}

// Clears memory alone; the chip keeps its switches until rows are sent.
void link_clear_images(MatrixLinkState* s) {
    for (auto& image : s->image)
        for (uint8_t& b : image) b = 0;
}

// ---- the two variants ----

namespace {

uint16_t decio_base(uint8_t board) { return g_access.decio_base[board - 1]; }

void decio_write_control(uint8_t board, uint8_t value) {
    if (g_board.ops.port_out != nullptr) g_board.ops.port_out(static_cast<uint16_t>(decio_base(board) + kControlReg), value);
}

// Without port_in TDO reads as 0, so link_read_id yields 0, an id isa_init refuses.
uint8_t decio_read_tdo(uint8_t board) {
    if (g_board.ops.port_in == nullptr) return 0;
    return static_cast<uint8_t>(g_board.ops.port_in(static_cast<uint16_t>(decio_base(board) + kDataOut)) & 1);
}

void ime_write_control(uint8_t board, uint8_t value) { ime_reg_write(board - 1, kControlReg, value); }
uint8_t ime_read_tdo(uint8_t board) { return ime_reg_read(board - 1, kDataOut) & 1; }

}  // namespace

// Fills the pointers on every call, so the wrappers below need no set-up call of their own.
MatrixLinkState* matrix_link_decio() {
    g_decio_link.write_control = decio_write_control;
    g_decio_link.read_tdo = decio_read_tdo;
    return &g_decio_link;
}

MatrixLinkState* matrix_link_ime() {
    g_ime_link.write_control = ime_write_control;
    g_ime_link.read_tdo = ime_read_tdo;
    return &g_ime_link;
}

void JtagSetLines(uint8_t board) { link_set_lines(matrix_link_decio(), board); }
void JtagReset(uint8_t board) { link_reset(matrix_link_decio(), board); }
uint32_t JtagReadId(uint8_t board) { return link_read_id(matrix_link_decio(), board); }
void JtagShiftInstruction(uint16_t instruction, uint8_t board) { link_shift_instruction(matrix_link_decio(), instruction, board); }
void JtagShiftWord(uint16_t value, uint8_t board) { link_shift_word(matrix_link_decio(), value, board); }
void JtagShiftRow(const uint8_t* row, uint8_t board, uint8_t mode) { link_shift_row(matrix_link_decio(), row, board, mode); }
void JtagPulseUpdate(uint8_t board) { link_pulse_update(matrix_link_decio(), board); }
void MuxSwitchPin(uint8_t a, uint8_t b, uint8_t connect, uint8_t board) { link_switch_pin(matrix_link_decio(), a, b, connect, board); }

void ImeJtagSetLines(uint8_t board) { link_set_lines(matrix_link_ime(), board); }
void ImeJtagReset(uint8_t board) { link_reset(matrix_link_ime(), board); }
uint32_t ImeJtagReadId(uint8_t board) { return link_read_id(matrix_link_ime(), board); }
void ImeJtagShiftInstruction(uint16_t instruction, uint8_t board) { link_shift_instruction(matrix_link_ime(), instruction, board); }
void ImeJtagShiftWord(uint16_t value, uint8_t board) { link_shift_word(matrix_link_ime(), value, board); }
void ImeJtagShiftRow(const uint8_t* row, uint8_t board, uint8_t mode) { link_shift_row(matrix_link_ime(), row, board, mode); }
void ImeJtagPulseUpdate(uint8_t board) { link_pulse_update(matrix_link_ime(), board); }
// Checks the board number itself instead of using driven, so board 2's line can be read before the
// chip type is known.
uint8_t ImeJtagReadLine(uint8_t board) { return board == 1 || board == 2 ? ime_read_tdo(board) : 0; }
void ImeMuxSwitchPin(uint8_t a, uint8_t b, uint8_t connect, uint8_t board) { link_switch_pin(matrix_link_ime(), a, b, connect, board); }
