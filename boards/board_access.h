// Access to the boards through their kernel drivers: Imeta (DEVida ISA boards, vorkcpci PCI
// cards), the DECIO port driver, and IMEpc for the PC-card module.
#pragma once
#include <cstdint>

#include "boards/board_records.h"
#include "platform/device.h"

// Card order of two PCI cards.
enum class PciCardOrder : uint8_t { None, Card0IsBoard1, Card1IsBoard1 };

// Process-wide state of the access layers.
struct BoardAccess {
    DeviceHandle ime;      // DEVida or vorkcpci
    uint8_t ime_kind;      // 0 ISA (DEVida), 1 PCI (vorkcpci)
    DeviceHandle decio;
    DeviceHandle pc;       // IMEpc
    uint16_t presence[2];  // 0 absent; 0xFF ISA board; I/O base of a PCI card
    uint8_t reg_window[2], reg_control[2], reg_pinsel[2];  // byte copies of registers 0, 2, 4
    uint8_t pci_cards;     // 0, 1 or 2
    PciCardOrder order;
    intptr_t pc_kept_dpr;  // PC-card DPR mapping kept when the BIOS area must not be used
    uint16_t decio_base[2];
    bool decio_base_set[2];
    uint32_t bytes_returned;  // the one word the register and memory controls report into
};

extern BoardAccess g_access;

// Imeta family.
uint16_t ImeOpen(uint16_t* modules1, uint16_t* modules2, uint8_t kind);
void ImeClose();
void ImePortOut(uint16_t port, uint8_t value);
uint16_t ImePortIn(uint16_t port);
void ImeMemWrite(BrekModuleContext* module, const void* data, uint16_t offset, uint16_t count);
void ImeMemBlock(BrekModuleContext* module, void* buffer, uint16_t offset, uint16_t count);
void ImeMemWriteB(BrekModuleContext* module, uint16_t offset, uint16_t value);
uint16_t ImeMemRead(BrekModuleContext* module, uint16_t offset);
void ImeSetBase1(uint16_t base);
void ImeSetBase2(uint16_t base);
void ImeGetRegs1(uint16_t* window_reg, uint16_t* control_reg);
void ImeGetRegs2(uint16_t* window_reg, uint16_t* control_reg);
uint16_t ImeGetBoardAddresses(uint16_t* port1, uint32_t* window1, uint8_t* irq1, uint16_t* port2,
                              uint32_t* window2, uint8_t* irq2);
uint32_t VorkPciSetup(uint8_t board, intptr_t* address);

// Register access of one Imeta unit (0 first, 1 second), and the driver's resource answer.
uint8_t ime_reg_read(uint8_t unit, uint16_t reg);
void ime_reg_write(uint8_t unit, uint16_t reg, uint8_t value);
void ime_card_reg_write(uint8_t card, uint16_t reg, uint8_t value);
bool ime_resource(uint32_t selector, uint32_t* value);
// The card that drives board b (1, 2) by the card order; -1 when there is none.
int ime_card_of_board(uint8_t board);

// DECIO.
bool decio_open_device();
bool decio_windows(uint32_t* window1, uint32_t* window2);
bool decio_mapped_dpr(intptr_t* address);
void DecioClose();
void DecioPortOut(uint32_t port, uint32_t value);
uint8_t DecioPortIn(uint32_t port);
void DecioSetBase1(uint16_t base);
void DecioSetBase2(uint16_t base);
void DecioGetRegs1(uint16_t* window_reg, uint16_t* control_reg);
void DecioGetRegs2(uint16_t* window_reg, uint16_t* control_reg);
// Board-operation forms of the port calls.
void DecioPortOutOp(uint16_t port, uint8_t value);
uint16_t DecioPortInOp(uint16_t port);

// IMEpc.
uint16_t ImePcOpen(intptr_t* dpr);
void ImePcOutByte(uint16_t port, uint8_t value);
uint16_t ImePcInByte(uint16_t port);
void ImePcDprWrite(BrekModuleContext* module, const void* data, uint16_t offset, uint16_t count);
void ImePcDprRead(BrekModuleContext* module, void* buffer, uint16_t offset, uint16_t count);
// Releases a mapping of the PC-card driver; closes its handle after the kept mapping.
void ImePcRelease(intptr_t address);
void ImePcClose();
