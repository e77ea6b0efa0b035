// The switch-matrix chip's test-access link: four control lines (TDI, TCK, TMS, chip reset) and
// TDO, one port write per line change. Two variants with their own state: through the board
// operations' port calls at the DECIO bases, and through the DEVida register controls.
#pragma once
#include <cstdint>

constexpr uint8_t kChip160 = 0xA0;  // cells of the large chip
constexpr uint8_t kChip48 = 0x30;
constexpr int kMatrixRows = 160;
constexpr int kMatrixRowBytes = 20;

struct MatrixLinkState {
    uint8_t chip_type;     // 0 until the first matrix set-up
    uint8_t line_levels;   // bit 0 TDI, bit 1 TMS
    uint8_t control[2];    // last value written to board 1's, board 2's control register
    uint8_t image[2][kMatrixRows * kMatrixRowBytes];
    void (*write_control)(uint8_t board, uint8_t value);
    uint8_t (*read_tdo)(uint8_t board);
};

extern MatrixLinkState g_decio_link;
extern MatrixLinkState g_ime_link;

// Cell map of the large chip (logical line 0..127 to cell) and its bounds.
constexpr int kCellMapLines = 128;
extern const uint8_t kMatrixCellMap[kCellMapLines];
// The chip cell of a logical line; -1 when the chip has no such line.
int matrix_cell(uint8_t chip_type, int line);

// Generic primitives on one variant's state; a board other than 1 or 2 does nothing.
void link_set_lines(MatrixLinkState* s, uint8_t board);
void link_reset(MatrixLinkState* s, uint8_t board);
uint32_t link_read_id(MatrixLinkState* s, uint8_t board);
void link_shift_instruction(MatrixLinkState* s, uint16_t instruction, uint8_t board);
void link_shift_word(MatrixLinkState* s, uint16_t value, uint8_t board);
void link_shift_row(MatrixLinkState* s, const uint8_t* row, uint8_t board, uint8_t mode);
void link_pulse_update(MatrixLinkState* s, uint8_t board);
void link_switch_pin(MatrixLinkState* s, uint8_t a, uint8_t b, uint8_t connect, uint8_t board);
void link_clear_images(MatrixLinkState* s);

// An instruction word with even parity in bit 15.
uint16_t matrix_parity(uint16_t word);

// The two variants' states with their port calls filled in.
MatrixLinkState* matrix_link_decio();
MatrixLinkState* matrix_link_ime();

// DECIO variant.
void JtagSetLines(uint8_t board);
void JtagReset(uint8_t board);
uint32_t JtagReadId(uint8_t board);
void JtagShiftInstruction(uint16_t instruction, uint8_t board);
void JtagShiftWord(uint16_t value, uint8_t board);
void JtagShiftRow(const uint8_t* row, uint8_t board, uint8_t mode);
void JtagPulseUpdate(uint8_t board);
void MuxSwitchPin(uint8_t a, uint8_t b, uint8_t connect, uint8_t board);

// DEVida variant.
void ImeJtagSetLines(uint8_t board);
void ImeJtagReset(uint8_t board);
uint32_t ImeJtagReadId(uint8_t board);
void ImeJtagShiftInstruction(uint16_t instruction, uint8_t board);
void ImeJtagShiftWord(uint16_t value, uint8_t board);
void ImeJtagShiftRow(const uint8_t* row, uint8_t board, uint8_t mode);
void ImeJtagPulseUpdate(uint8_t board);
uint8_t ImeJtagReadLine(uint8_t board);
void ImeMuxSwitchPin(uint8_t a, uint8_t b, uint8_t connect, uint8_t board);
