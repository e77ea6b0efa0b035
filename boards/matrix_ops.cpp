// Matrix operations: which vehicle pin is switched to which module line, kept in tables and
// loaded into the matrix chip over its link, or into the PCI card's switch registers.
#include "boards/matrix_ops.h"

#include <cstring>
#include <initializer_list>

#include "boards/board_access.h"
#include "boards/board_proto.h"
#include "boards/board_records.h"

// Connects pins to module lines on two kinds of hardware. For the ISA board the exported functions
// pick the DEVida or DECIO variant and share one implementation: isa_check turns pin, line and
// module into logical chip lines, the tables record what is taken, and the link primitives switch
// crosspoints and reload the cell settings. The PCI card needs one register write per connection
// instead. An ISA board must be initialised before it accepts a connect or disconnect. Each init
// frees the tables of both boards, so initialise both before connecting, board 1 first.
IsaMatrixState g_ime_matrix;
IsaMatrixState g_decio_matrix;
PciMatrixState g_pci_matrix;

namespace {

constexpr uint32_t kChipId160 = 0x389F;
constexpr uint32_t kChipId48 = 0x689F;
// The same value in every byte lets memset free a whole table. The PCI tables use 0 for free
// instead.
constexpr uint8_t kFree = 0xFF;
constexpr uint8_t kRoutedInterrupts[] = {4, 5, 7, 10, 11, 12, 15};

constexpr uint16_t kInsConfigure = 0xFFD1;
constexpr uint16_t kInsRow = 0x3001;
constexpr uint16_t kInsRow3 = 9;
constexpr uint16_t kInsCells = 0x8C01;

// What differs between the DEVida and the DECIO form of the ISA board.
struct IsaVariant {
    // Points at the global state, so a variant passed by value still changes the one shared copy.
    IsaMatrixState* m;
    MatrixLinkState* link;
    bool devida;
};

IsaVariant variant(bool devida) {
    return devida ? IsaVariant{&g_ime_matrix, matrix_link_ime(), true}
                  : IsaVariant{&g_decio_matrix, matrix_link_decio(), false};
}

bool present(const IsaVariant& v, uint8_t board) {
    // DECIO boards are present once their base is set: the built-in base 0 is a real port.
    return v.devida ? g_access.presence[board - 1] != 0 : g_access.decio_base_set[board - 1];
}

// Narrows a result code to a byte through int8_t, so a value of -3 would reach the caller as 0xFD.
uint8_t code(int c) { return static_cast<uint8_t>(static_cast<int8_t>(c)); }

void set_cell(uint8_t* image, int cell, uint8_t value, bool or_in) {
    // A cell is one nibble, with even cells in the high half: cell 19 is the low half of byte 9.
    // The range test also drops the -1 that matrix_cell gives for a line the chip lacks.
    if (cell < 0 || cell >= 2 * kConfigBytes) return;
    uint8_t& byte = image[cell / 2];
    int shift = (cell & 1) == 0 ? 4 : 0;
    uint8_t current = static_cast<uint8_t>(byte >> shift & 0x0F);
    uint8_t next = or_in ? static_cast<uint8_t>(current | value) : value;
    byte = static_cast<uint8_t>((byte & ~(0x0F << shift)) | (next & 0x0F) << shift);
}

void load_default(uint8_t* image, uint32_t id, uint8_t board) {
    // Starting from zero keeps cells of earlier connections from surviving a new init.
    std::memset(image, 0, kConfigBytes);
    if (id == kChipId48) {
        image[1] = 0x06;
        image[2] = image[3] = image[4] = 0xCC;
        image[5] = 0xC0;
        return;
    }
    static constexpr uint8_t kCells[6] = {0x60, 0x0C, 0xCC, 0xC0, 0x0C, 0xCC};
    std::memcpy(image + 8, kCells, sizeof kCells);
    if (board == 1) {
        image[1] = 0x09;
        image[2] = 0x10;
    }
}

uint16_t configure_word(uint8_t chip) { return chip == kChip160 ? 0x38 : 0x40; }

// Rejects bad arguments before touching the chip, then identifies it, resets the bookkeeping,
// loads the matrix and marks the board ready as the last step.
uint8_t isa_init(IsaVariant v, uint8_t interrupt, uint8_t board) {
    // The DEVida form takes its interrupt from the board's resources and ignores the caller's. irq
    // starts at 0, so a lookup that leaves it alone means no routing.
    if (v.devida && (board == 1 || board == 2)) {
        uint32_t irq = 0;
        ime_resource(board == 1 ? board_proto::kResIrq1 : board_proto::kResIrq2, &irq);
        interrupt = static_cast<uint8_t>(irq);
    }
    // Interrupt 0 is accepted but leaves route at -1, so no interrupt line is switched below.
    bool routed = interrupt == 0;
    int route = -1;
    for (int k = 0; k < 7; ++k)
        if (kRoutedInterrupts[k] == interrupt) routed = true, route = k;
    if (!routed) return code(kMatrixBadInterrupt);
    if (board != 1 && board != 2) return code(kMatrixBadBoard);
    IsaMatrixState* m = v.m;
    // Cleared before the id is read, so a failed init leaves the board refusing connections.
    m->ready[board - 1] = false;
    uint32_t id = link_read_id(v.link, board);
    if (id != kChipId160 && id != kChipId48) return code(kMatrixBadChip);
    // One chip type serves both boards of the link; shift lengths, line numbers and the checks in
    // isa_check all follow from it.
    v.link->chip_type = id == kChipId160 ? kChip160 : kChip48;
    uint8_t chip = v.link->chip_type;
    // Frees the tables of both boards, whichever one is being initialised.
    std::memset(m->pins, kFree, sizeof m->pins);
    std::memset(m->lines, kFree, sizeof m->lines);
    if (chip == kChip160) load_default(m->config[board - 1], id, board);
    else load_default(m->config[0], id, 1);
    link_clear_images(v.link);

    link_shift_instruction(v.link, matrix_parity(kInsConfigure), board);
    link_shift_word(v.link, configure_word(chip), board);
    link_shift_instruction(v.link, matrix_parity(kInsRow), board);
    static const uint8_t kZeroRow[kMatrixRowBytes] = {};
    link_shift_row(v.link, kZeroRow, board, 1);
    // Row 0 was shifted out as zeros; the other rows get just their instruction and an update
    // pulse, 159 times on the large chip, with no row data shifted.
    for (int r = 1; r <= chip - 1; ++r) {
        link_shift_instruction(v.link, matrix_parity(static_cast<uint16_t>(kInsRow | r << 2)), board);
        link_pulse_update(v.link, board);
    }
    link_shift_instruction(v.link, matrix_parity(kInsRow3), board);
    link_shift_row(v.link, m->row3[board - 1], board, 3);
    link_shift_instruction(v.link, matrix_parity(kInsCells), board);
    link_shift_row(v.link, m->config[board - 1], board, 2);
    // This has to come after link_clear_images, which would wipe the crosspoint from the image, so
    // that the next write to its row would open it again.
    if (route >= 0) {
        if (chip == kChip160) link_switch_pin(v.link, 14, static_cast<uint8_t>(15 + route), 1, board);
        else link_switch_pin(v.link, 3, static_cast<uint8_t>(4 + route), 1, board);
    }
    link_shift_instruction(v.link, matrix_parity(kInsConfigure), board);
    link_shift_word(v.link, configure_word(chip), board);
    m->ready[board - 1] = true;
    return 0;
}

// The logical lines of one connection.
struct Connection {
    // A connection closes two crosspoints, p1 with m1 and p2 with m2.
    uint8_t p1, p2, m1, m2;
    uint8_t u;    // module line number 1..18
    uint8_t pin;  // pin as the tables hold it
};

// Checks of connect and disconnect, before anything is touched.
int isa_check(const IsaVariant& v, uint8_t pin, uint8_t line, uint8_t module, uint8_t board, Connection* c) {
    uint8_t chip = v.link->chip_type;
    if (chip == kChip48 && board == 2) return kMatrixBadBoard;
    if (board != 1 && board != 2) return kMatrixBadBoard;
    if (!present(v, board)) return kMatrixBoardAbsent;
    if (!v.m->ready[board - 1]) return kMatrixNotReady;
    if (pin < 1 || pin > kMatrixPins) return kMatrixBadPin;
    uint8_t p = pin;
    if (chip == kChip48) {
        if (pin == 18) p = 25;
        else if (pin > 12) return kMatrixBadPin;
    }
    if (line > 2) return kMatrixBadLine;
    if (module < 1 || module > 6 || (chip == kChip48 && module > 2)) return kMatrixBadModule;
    int k = 3 * (module - 1);
    c->u = static_cast<uint8_t>(3 * module + line - 2);
    c->pin = pin;
    if (chip == kChip160) {
        c->p1 = static_cast<uint8_t>(57 + p);
        c->p2 = static_cast<uint8_t>(92 + p);
        c->m1 = static_cast<uint8_t>(22 + line + k);
        c->m2 = static_cast<uint8_t>(40 + line + k);
    } else {
        c->p1 = static_cast<uint8_t>(22 + p);
        c->p2 = static_cast<uint8_t>(34 + p);
        c->m1 = static_cast<uint8_t>(11 + line + k);
        c->m2 = static_cast<uint8_t>(17 + line + k);
    }
    return kMatrixOk;
}

// Changing one cell means resending the board's whole cell image, four bits per cell, so config
// must be up to date before this call.
void load_cells(const IsaVariant& v, uint8_t board) {
    link_shift_instruction(v.link, matrix_parity(kInsCells), board);
    link_shift_row(v.link, v.m->config[board - 1], board, 2);
}

uint8_t isa_connect(IsaVariant v, uint8_t pin, uint8_t line, uint8_t module, uint8_t board) {
    Connection c{};
    if (int rc = isa_check(v, pin, line, module, board, &c); rc != kMatrixOk) return code(rc);
    IsaMatrixState* m = v.m;
    int b = board - 1, other = 1 - b;
    // A pin may be connected on one board at a time, so both boards' tables are searched; a module
    // line is checked on its own board alone.
    if (m->pins[b][c.pin - 1] != kFree || m->pins[other][c.pin - 1] != kFree) return code(kMatrixPinTaken);
    if (m->lines[b][c.u - 1] != kFree) return code(kMatrixLineTaken);
    // The link calls report nothing back, so the tables are written once all checks have passed
    // and are not rolled back.
    m->pins[b][c.pin - 1] = c.u;
    m->lines[b][c.u - 1] = c.pin;
    link_switch_pin(v.link, c.p1, c.m1, 1, board);
    link_switch_pin(v.link, c.p2, c.m2, 1, board);
    uint8_t chip = v.link->chip_type;
    uint8_t* image = m->config[b];
    set_cell(image, matrix_cell(chip, c.p2), 0x6, true);
    set_cell(image, matrix_cell(chip, c.m1), 0x6, true);
    // This replaces what the cell held, while the other three add bits to it: a cell at 0x6 that
    // gets 0xC ORed in becomes 0xE.
    set_cell(image, matrix_cell(chip, c.p1), 0xC, false);
    set_cell(image, matrix_cell(chip, c.m2), 0xC, true);
    load_cells(v, board);
    return 0;
}

uint8_t isa_disconnect(IsaVariant v, uint8_t pin, uint8_t line, uint8_t module, uint8_t board) {
    Connection c{};
    if (int rc = isa_check(v, pin, line, module, board, &c); rc != kMatrixOk) return code(rc);
    IsaMatrixState* m = v.m;
    int b = board - 1;
    // Only this board's tables count here, so a pin connected on the other board is reported as
    // free.
    if (m->pins[b][c.pin - 1] == kFree) return code(kMatrixPinFree);
    if (m->lines[b][c.u - 1] == kFree) return code(kMatrixLineFree);
    // Pin and line each connected, but not to each other: freeing both would leave their
    // partners' entries pointing at them.
    if (m->pins[b][c.pin - 1] != c.u) return code(kMatrixLineFree);
    m->pins[b][c.pin - 1] = kFree;
    m->lines[b][c.u - 1] = kFree;
    link_switch_pin(v.link, c.p1, c.m1, 0, board);
    link_switch_pin(v.link, c.p2, c.m2, 0, board);
    uint8_t chip = v.link->chip_type;
    // Every cell the connect set is cleared in the same board's image.
    uint8_t* image = m->config[b];
    // Stores 0 outright, since ORing could not clear bits. A line the chip lacks is skipped, as it
    // was on connect.
    for (uint8_t line_no : {c.p1, c.p2, c.m1, c.m2}) set_cell(image, matrix_cell(chip, line_no), 0, false);
    load_cells(v, board);
    return 0;
}

uint8_t isa_select_pin(IsaVariant v, uint8_t pin) {
    if (!present(v, 1)) return code(kMatrixBoardAbsent);
    if (pin > kMatrixPins) return code(kMatrixBadPin);
    // Pins form groups of five, with the group in bits 3 to 5 and the place within it in bits 0 to
    // 2. Pin 7 is group 2, place 2, so 0x12; pin 0 passes as group 1, place 0. The top two bits
    // keep their earlier value.
    int group = pin <= 5 ? 1 : (pin - 6) / 5 + 2;
    int in_group = pin - 5 * (group - 1);
    v.m->pin_select = static_cast<uint8_t>((v.m->pin_select & 0xC0) | group << 3 | in_group);
    if (v.devida) ImePortOut(board_proto::kRegPinSelect, v.m->pin_select);
    else DecioPortOut(static_cast<uint32_t>(g_access.decio_base[0] + board_proto::kRegPinSelect), v.m->pin_select);
    return 0;
}

// ---- PCI card ----

int pci_check(uint8_t pin, uint8_t line, uint8_t module, uint8_t board, int* card) {
    // Callers may use card only when kMatrixOk comes back, because the argument checks return
    // before it is looked up.
    if (line < 1 || line > 2) return kMatrixBadLine;
    if (pin < 1 || pin > 7) return kMatrixBadPin;
    if (module < 1 || module > 6) return kMatrixBadModule;
    if (g_access.order == PciCardOrder::None || (board != 1 && board != 2)) return kMatrixBadBoard;
    *card = ime_card_of_board(board);
    if (*card < 0) return kMatrixBoardAbsent;
    return kMatrixOk;
}

}  // namespace

uint8_t ImeMatrixInit(uint8_t interrupt, uint8_t board) { return isa_init(variant(true), interrupt, board); }
uint8_t ImeMatrixConnect(uint8_t pin, uint8_t line, uint8_t module, uint8_t board) {
    return isa_connect(variant(true), pin, line, module, board);
}
uint8_t ImeMatrixDisconnect(uint8_t pin, uint8_t line, uint8_t module, uint8_t board) {
    return isa_disconnect(variant(true), pin, line, module, board);
}
uint8_t ImeSelectPin(uint8_t pin) { return isa_select_pin(variant(true), pin); }

uint8_t DecioMatrixInit(uint8_t interrupt, uint8_t board) { return isa_init(variant(false), interrupt, board); }
uint8_t DecioMatrixConnect(uint8_t pin, uint8_t line, uint8_t module, uint8_t board) {
    return isa_connect(variant(false), pin, line, module, board);
}
uint8_t DecioMatrixDisconnect(uint8_t pin, uint8_t line, uint8_t module, uint8_t board) {
    return isa_disconnect(variant(false), pin, line, module, board);
}
uint8_t DecioSelectPin(uint8_t pin) { return isa_select_pin(variant(false), pin); }

uint8_t PciMatrixInit(uint8_t, uint8_t board) {
    if (g_access.order == PciCardOrder::None) return code(kMatrixBadBoard);
    int card = ime_card_of_board(board);
    if (card < 0) return code(kMatrixBoardAbsent);
    // Zero means free here, so this frees every pin and line on both boards.
    std::memset(&g_pci_matrix, 0, sizeof g_pci_matrix);
    // These are the registers of pins 1 to 7, each at 2 * pin, so writing 0 disconnects them all.
    for (uint16_t reg = 2; reg <= 14; reg += 2) ime_card_reg_write(static_cast<uint8_t>(card), reg, 0);
    ime_card_reg_write(static_cast<uint8_t>(card), board_proto::kPciRegSelectPin, 0);
    ime_card_reg_write(static_cast<uint8_t>(card), board_proto::kPciRegMatrixEnd, 0);
    return 0;
}

uint8_t PciMatrixConnect(uint8_t pin, uint8_t line, uint8_t module, uint8_t board) {
    int card = -1;
    if (int rc = pci_check(pin, line, module, board, &card); rc != kMatrixOk) return code(rc);
    uint8_t u = static_cast<uint8_t>(2 * (module - 1) + line);
    int b = board - 1;
    if ((g_pci_matrix.mask[b] & 1u << (u - 1)) != 0) return code(kMatrixLineTaken);
    if (g_pci_matrix.pins[b][pin - 1] != 0) return code(kMatrixPinTaken);
    g_pci_matrix.pins[b][pin - 1] = u;
    g_pci_matrix.mask[b] = static_cast<uint16_t>(g_pci_matrix.mask[b] | 1u << (u - 1));
    ime_card_reg_write(static_cast<uint8_t>(card), static_cast<uint16_t>(2 * pin), u);
    return 0;
}

uint8_t PciMatrixDisconnect(uint8_t pin, uint8_t line, uint8_t module, uint8_t board) {
    int card = -1;
    if (int rc = pci_check(pin, line, module, board, &card); rc != kMatrixOk) return code(rc);
    if (g_access.presence[0] == 0) return code(kMatrixBadBoard);
    uint8_t u = static_cast<uint8_t>(2 * (module - 1) + line);
    int b = board - 1;
    // As on the ISA board: only a pin that holds this very line is freed; any other would
    // leave that line marked free while its pin still drives it.
    if (g_pci_matrix.pins[b][pin - 1] == 0) return code(kMatrixPinFree);
    if (g_pci_matrix.pins[b][pin - 1] != u) return code(kMatrixLineFree);
    g_pci_matrix.mask[b] = static_cast<uint16_t>(g_pci_matrix.mask[b] & ~(1u << (u - 1)));
    g_pci_matrix.pins[b][pin - 1] = 0;
    ime_card_reg_write(static_cast<uint8_t>(card), static_cast<uint16_t>(2 * pin), 0);
    return 0;
}

uint8_t PciSelectPin(uint8_t pin) {
    // Pin 0 is accepted and writes the same 0 as the init. The selection goes to board 1's card,
    // as there is no board argument.
    if (pin > 7) return code(kMatrixBadPin);
    int card = ime_card_of_board(1);
    if (g_access.presence[0] == 0 || card < 0) return code(kMatrixBadBoard);
    ime_card_reg_write(static_cast<uint8_t>(card), board_proto::kPciRegSelectPin, pin);
    return 0;
}
