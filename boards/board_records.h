// Records of the built-in boards that several board modules share: the board operation table,
// the board records with their module records, and the module context.
#pragma once
#include <cstdint>

struct BrekModuleContext;

using BoardMemWriteFn = void (*)(BrekModuleContext* module, const void* data, uint16_t offset, uint16_t count);
using BoardMemReadFn = void (*)(BrekModuleContext* module, void* buffer, uint16_t offset, uint16_t count);
using BoardPortOutFn = void (*)(uint16_t port, uint8_t value);
using BoardPortInFn = uint16_t (*)(uint16_t port);

// The port and value that switch a board's shared window to one module.
struct BrekModuleSelect {
    uint16_t port;
    uint16_t value;  // the low byte is written
};

// One module of a board, the context every DPR access goes through.
struct BrekModuleContext {
    uint8_t* dpr;           // the module's DPR mapped into this process, or null
    uint16_t board_port;    // the board's port (BrekA: 0, its run-control port)
    uint16_t board_index;   // 0 first board, 1 second
    uint16_t slot;          // 0..5
    uint8_t line_pins[2];   // matrix pin on module line 1 and 2; 0 = none
    BrekModuleSelect* select;  // null, or the pair in the module's record
    void (*run_control)(BrekModuleContext* module, uint16_t mode);  // 1 hold, 0 run
    uint16_t info_word;
    uint8_t info_byte;
    BoardMemWriteFn write;  // DPR access when dpr is null
    BoardMemReadFn read;
    BoardPortOutFn port_out;
    BoardPortInFn port_in;
};

constexpr int kBoardModuleSlots = 6;
constexpr int kBoardCount = 2;

struct BrekModuleRecord {
    BrekModuleContext* module;  // null = no module in this slot
    int16_t status;             // -2 no memory for its context, -108 window shared with board 1
    BrekModuleSelect select;
};

struct BoardRecord {
    uint16_t port;         // DECIO: the I/O base; Imeta drivers: the board index
    uint16_t board_index;  // 0 or 1
    uint16_t window_reg;
    uint16_t control_reg;
    uint8_t pci;           // 1 the PCI card, 0 an ISA board
    uint8_t irq;
    BrekModuleRecord modules[kBoardModuleSlots];
};

// Every board module reaches the hardware through this table only. Matrix results are one
// byte: 0 or a negative code.
struct BoardOps {
    const char* driver_name;
    int16_t (*find_boards)();
    void (*close)();
    BoardPortOutFn port_out;
    BoardPortInFn port_in;
    BoardMemWriteFn mem_write;
    BoardMemReadFn mem_read;
    uint8_t (*matrix_init)(uint8_t interrupt, uint8_t board);
    uint8_t (*matrix_connect)(uint8_t pin, uint8_t line, uint8_t module, uint8_t board);
    uint8_t (*matrix_disconnect)(uint8_t pin, uint8_t line, uint8_t module, uint8_t board);
    uint8_t (*select_pin)(uint8_t pin);
    void (*set_base1)(uint16_t base);
    void (*set_base2)(uint16_t base);
    void (*get_regs1)(uint16_t* window_reg, uint16_t* control_reg);
    void (*get_regs2)(uint16_t* window_reg, uint16_t* control_reg);
};

// Process-wide board-layer state, in one place.
struct BoardLayer {
    BoardOps ops;
    uint32_t window[kBoardCount];  // physical DPR window of board 1, 2
    uint16_t interrupt;
    uint16_t port[kBoardCount];    // ISA I/O port of board 1, 2; 0 = none yet
    intptr_t mapped_dpr;           // DPR as the DECIO driver maps it; 0 = none
    uint16_t board_count;
    BoardRecord records[kBoardCount];
};

extern BoardLayer g_board;
