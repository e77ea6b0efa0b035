// Matrix operations of the board operation table: the ISA board's switch-matrix chip (through
// DEVida or DECIO) and the PCI card's register switch.
#pragma once
#include <cstdint>

#include "boards/matrix_link.h"

// Result codes (returned as one byte).
enum MatrixResult : int8_t {
    kMatrixOk = 0,
    kMatrixBoardAbsent = -1,
    kMatrixBadInterrupt = -2,
    kMatrixBadPin = -3,
    kMatrixBadLine = -4,
    kMatrixBadModule = -5,
    kMatrixBadBoard = -7,
    kMatrixPinFree = -8,
    kMatrixPinTaken = -9,
    kMatrixLineFree = -10,
    kMatrixLineTaken = -11,
    kMatrixBadChip = -12,
    kMatrixNotReady = -13,
};

constexpr int kMatrixPins = 35;
constexpr int kMatrixLines = 18;
constexpr int kConfigBytes = 80;

// State of one ISA variant; the chip type is the link's.
struct IsaMatrixState {
    bool ready[2];
    uint8_t pins[2][kMatrixPins];    // 0xFF free, else the line
    uint8_t lines[2][kMatrixLines];  // 0xFF free, else the pin
    uint8_t config[2][kConfigBytes]; // one 4-bit cell per chip cell
    uint8_t row3[2][40];
    uint8_t pin_select;              // copy of board 1's pin-select register
};

struct PciMatrixState {
    uint16_t mask[2];  // bit u-1 for a connected line u
    uint8_t pins[2][7];
};

extern IsaMatrixState g_ime_matrix;
extern IsaMatrixState g_decio_matrix;
extern PciMatrixState g_pci_matrix;

uint8_t ImeMatrixInit(uint8_t interrupt, uint8_t board);
uint8_t ImeMatrixConnect(uint8_t pin, uint8_t line, uint8_t module, uint8_t board);
uint8_t ImeMatrixDisconnect(uint8_t pin, uint8_t line, uint8_t module, uint8_t board);
uint8_t ImeSelectPin(uint8_t pin);

uint8_t DecioMatrixInit(uint8_t interrupt, uint8_t board);
uint8_t DecioMatrixConnect(uint8_t pin, uint8_t line, uint8_t module, uint8_t board);
uint8_t DecioMatrixDisconnect(uint8_t pin, uint8_t line, uint8_t module, uint8_t board);
uint8_t DecioSelectPin(uint8_t pin);

uint8_t PciMatrixInit(uint8_t interrupt, uint8_t board);
uint8_t PciMatrixConnect(uint8_t pin, uint8_t line, uint8_t module, uint8_t board);
uint8_t PciMatrixDisconnect(uint8_t pin, uint8_t line, uint8_t module, uint8_t board);
uint8_t PciSelectPin(uint8_t pin);
