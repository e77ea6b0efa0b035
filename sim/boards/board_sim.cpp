// The board hardware side of the kernel drivers: written from what the boards do, with the
// drivers' control codes as the hardware manuals number them.
#include "sim/boards/board_sim.h"

#include <cstring>

namespace {

// Imeta family: register and memory controls per unit (+0x20 the second unit).
constexpr uint32_t kUnitStep = 0x20;
constexpr uint32_t kRegRd = 0x80002000, kRegWr = 0x80002004, kCardRegWr = 0x8000200C;
// With the unit step added the last of these is 0x8000203C, just below kResource, so the second
// unit's codes do not run into the next group.
constexpr uint32_t kMemRdB = 0x80002010, kMemWrB = 0x80002014, kMemRdW = 0x80002018, kMemWrW = 0x8000201C;
constexpr uint32_t kResource = 0x80002040, kCardInfo = 0x800020E8;
constexpr uint32_t kMap0 = 0x80002200, kMap1 = 0x80002220, kUnmap = 0x800021C0;
constexpr uint32_t kPcStatus = 0x80002048, kPcWin = 0x80002044, kPcAttr = 0x8000204C, kPcApply = 0x80002180;
// Same number as kMap1; the device name decides in control() which of the two is meant.
constexpr uint32_t kPcBios = 0x80002220;
constexpr uint32_t kDecioWin = 0x9C402E90, kDecioMap = 0x9C402E88, kDecioOut = 0x9C40AE84, kDecioIn = 0x9C406E80;

constexpr size_t kDprSize = 8192;
constexpr size_t kBiosSize = 65536;
constexpr uint32_t kIsaMemoryStart = 0xC8000, kIsaWindowStep = 0x2000;

// Needs four readable bytes. The top byte is widened to unsigned before its shift, which would
// otherwise reach the sign bit of an int.
uint32_t u32_at(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }

void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A reply buffer shorter than a pointer is left untouched. The copy goes through memcpy because
// the buffer need not be aligned for a pointer.
void put_address(uint8_t* out, uint32_t out_length, intptr_t a) {
    if (out_length >= sizeof a) std::memcpy(out, &a, sizeof a);
}

// The register/memory request as the driver reads it: offset, the caller's address, count.
struct IoRequest {
    uint32_t offset;
    intptr_t address;
    uint32_t count;
};

// The fields lie packed and the length must match exactly: 16 bytes with 64-bit pointers (address
// at 4, count at 12), 12 bytes with 32-bit ones (count at 8).
bool parse_io(const uint8_t* in, uint32_t in_length, IoRequest* rq) {
    if (in_length != 8 + sizeof(intptr_t)) return false;
    rq->offset = u32_at(in);
    std::memcpy(&rq->address, in + 4, sizeof(intptr_t));
    rq->count = u32_at(in + 4 + sizeof(intptr_t));
    return true;
}

// The window holds the live memory of the mapped slot, and each module's dpr holds its contents
// while it is hidden. A switch therefore saves the outgoing slot before mapped changes, then loads
// the incoming one. Slot -1 or an empty slot fills the window with 0xFF.
void remap(SimBoard& b, int module) {
    uint8_t* w = device_window_data(b.memory);
    if (b.mapped == module) return;
    if (b.mapped >= 0 && b.modules[b.mapped].present) std::memcpy(b.modules[b.mapped].dpr, w, kDprSize);
    b.mapped = module;
    if (module >= 0 && b.modules[module].present) std::memcpy(w, b.modules[module].dpr, kDprSize);
    else std::memset(w, 0xFF, kDprSize);
}

// mapped may name an empty slot, because remap records the selection either way, so both tests are
// needed.
bool module_shown(const SimBoard& b) { return b.mapped >= 0 && b.modules[b.mapped].present; }

// Writing the window register of an ISA board: module k appears when the window field is the
// board's window number less k - 1.
void isa_window_register(SimBoard& b, uint8_t v) {
    int k = v & 0x0F;
    int field = v >> 4;
    // Example: window 0xD2000 gives 0xA000 / 0x2000 = 5. Value 0x51 then shows slot 0 and 0x42
    // shows slot 1, while 0x52 hides every module because its field does not match. The mask lets
    // the field wrap when k - 1 exceeds n.
    int n = static_cast<int>((b.window - kIsaMemoryStart) / kIsaWindowStep) & 0x0F;
    remap(b, k >= 1 && k <= 6 && field == ((n - (k - 1)) & 0x0F) ? k - 1 : -1);
}

// Register 0 does not read back what was written: bits 1 to 3 carry a counter that advances with
// each read unless it is stuck, and bit 0 carries the tap output. Counter 5 with output 1 reads
// 0x0B.
uint8_t isa_read(SimBoard& b, uint16_t reg) {
    if (reg == 0) {
        uint8_t v = static_cast<uint8_t>((b.counter & 7) << 1 | (b.tap.tdo() & 1));
        if (!b.counter_stuck) b.counter++;
        return v;
    }
    return reg < sizeof b.regs ? b.regs[reg] : 0;
}

// Each rising run line of the run-control register counts a release of its module.
void count_releases(SimBoard& b, uint16_t reg, uint16_t run_reg, uint8_t v) {
    // Compares against the stored register, so callers must run this before they store v. Going
    // from 0x01 to 0x03 counts a release for slot 1 only; a line that stays high is not counted
    // again.
    if (reg != run_reg || reg >= sizeof b.regs) return;
    for (int k = 0; k < 6; ++k)
        if ((v >> k & 1) != 0 && (b.regs[reg] >> k & 1) == 0) b.releases[k]++;
}

// The write is logged and its releases counted before the register changes. Register 0 then moves
// the window, and register 6 drives the tap whose output isa_read returns.
void isa_write(SimBoard& b, uint16_t reg, uint8_t v) {
    b.reg_writes.push_back({reg, v});
    count_releases(b, reg, 2, v);
    if (reg < sizeof b.regs) b.regs[reg] = v;
    if (reg == 0) isa_window_register(b, v);
    if (reg == 6) b.tap.drive(v);
}

// Here the low four bits of register 0 select the module without any window field: 3 shows slot 2,
// while 0 and 7 to 15 hide all. The run lines are in register 18.
void pci_write(SimBoard& b, uint16_t reg, uint8_t v) {
    b.reg_writes.push_back({reg, v});
    count_releases(b, reg, 18, v);
    if (reg < sizeof b.regs) b.regs[reg] = v;
    if (reg == 0) {
        int k = v & 0x0F;
        remap(b, k >= 1 && k <= 6 ? k - 1 : -1);
    }
}

uint8_t pci_read(SimBoard& b, uint16_t reg) {
    // Bit 3 comes from order_bit whatever the driver wrote there; the other bits read back as
    // stored.
    if (reg == 26) return static_cast<uint8_t>((b.regs[26] & ~0x08) | (b.order_bit ? 0x08 : 0));
    return reg < sizeof b.regs ? b.regs[reg] : 0;
}

// Memory access of the window: bytes or 16-bit words at a DPR offset.
bool window_io(SimBoard& b, DeviceCall* call, const IoRequest& rq, bool write, size_t unit, std::vector<uint8_t>* seen) {
    // The count is in units, but the offset is in bytes for both widths.
    size_t n = static_cast<size_t>(rq.count) * unit;
    // The offset is tested first so that the subtraction cannot wrap. Two words at offset 8190
    // need 4 bytes where 2 remain and are refused.
    if (rq.offset > kDprSize || n > kDprSize - rq.offset) return false;
    if (n == 0) return true;
    // The 0xFF filling is what a read returns when no module is shown.
    std::vector<uint8_t> data(n, 0xFF);
    uint8_t* w = device_window_data(b.memory) + rq.offset;
    if (write) {
        // The caller's data is fetched even when no module is shown, so an unreadable address
        // still fails the call; otherwise such a write succeeds and is dropped.
        if (!device_call_read(call, rq.address, data.data(), n)) return false;
        if (module_shown(b)) std::memcpy(w, data.data(), n);
    } else {
        if (module_shown(b)) std::memcpy(data.data(), w, n);
        if (!device_call_write(call, rq.address, data.data(), n)) return false;
    }
    *seen = data;
    return true;
}

// write is seen from the board: a register write fetches the byte from the caller's address, a
// register read delivers it there. Only single-byte requests are accepted.
bool reg_io(DeviceCall* call, const IoRequest& rq, bool write, uint8_t* value) {
    if (rq.count != 1) return false;
    return write ? device_call_read(call, rq.address, value, 1) : device_call_write(call, rq.address, value, 1);
}

}  // namespace

// ---- device entry points ----

namespace {

// The context registered with each device. It carries the device name because dispatch is not told
// which device was called.
struct Handler {
    BoardSim* sim;
    std::string name;
};

// The list is allocated once and not destroyed at exit, so a BoardSim that is itself destroyed
// late can still walk it. Removed handlers leave null entries behind.
std::vector<Handler*>& handlers() {
    static std::vector<Handler*>* h = new std::vector<Handler*>();
    return *h;
}

bool dispatch(void* context, DeviceCall* call, uint32_t code, const uint8_t* in, uint32_t in_length, uint8_t* out,
              uint32_t out_length, uint32_t* returned) {
    auto* h = static_cast<Handler*>(context);
    return h->sim->control(h->name, call, code, in, in_length, out, out_length, returned);
}

}  // namespace

// The board windows start with 0xFF, as remap leaves them when nothing is shown. The two ISA
// addresses give the window numbers 5 and 6 used by isa_window_register.
BoardSim::BoardSim() {
    for (SimBoard* b : {&isa[0], &isa[1], &pci[0], &pci[1]}) {
        b->memory = device_window_create(kDprSize);
        std::memset(device_window_data(b->memory), 0xFF, kDprSize);
    }
    isa[0].window = 0xD2000;
    isa[1].window = 0xD4000;
    pci[0].window = 0xFE000000;
    pci[1].window = 0xFE100000;
    pci[0].io_base = 0xE000;
    pci[1].io_base = 0xE100;
    pc.memory = device_window_create(kDprSize);
    pc.bios = device_window_create(kBiosSize);
}

// Stops the models but keeps the objects, so pointers returned by run_module and run_pc_module
// stay valid until the destructor clears the list.
void BoardSim::stop_modules() {
    for (auto& m : module_models_) m->stop();
}

// The order matters. The models go first because their callbacks read the boards and windows, the
// devices are unregistered before the handlers they use as context are deleted, and the windows go
// last.
BoardSim::~BoardSim() {
    stop_modules();
    module_models_.clear();
    for (const std::string& name : installed_) device_unregister(name.c_str());
    for (Handler*& h : handlers())
        if (h != nullptr && h->sim == this) {
            delete h;
            h = nullptr;
        }
    for (SimBoard* b : {&isa[0], &isa[1], &pci[0], &pci[1]}) device_window_destroy(b->memory);
    device_window_destroy(pc.memory);
    device_window_destroy(pc.bios);
}

// Each name gets its own handler. The name is also kept in installed_, from which the destructor
// unregisters it.
void BoardSim::install(const std::vector<std::string>& devices) {
    for (const std::string& name : devices) {
        auto* h = new Handler{this, name};
        handlers().push_back(h);
        device_register(name.c_str(), dispatch, h);
        installed_.push_back(name);
    }
}

// For a slot in 0 to 5. If the slot is on show, its live window is first copied into the stored
// image, so the caller sees current data. Writes through the returned pointer do not reach the
// window while the slot stays mapped, and the next remap overwrites them.
uint8_t* BoardSim::module_dpr(SimBoard& b, int slot) {
    if (slot >= 0 && slot < 6 && b.mapped == slot && module_shown(b))
        std::memcpy(b.modules[slot].dpr, device_window_data(b.memory), kDprSize);
    return b.modules[slot].dpr;
}

// Starts a model on a slot and returns a pointer still owned by this object, or null for a slot
// outside 0 to 5. The model gets the same lock that control() holds, and it sees the board only
// through the two callbacks below.
ModuleSim* BoardSim::run_module(SimBoard& b, int slot, sim::SlaveModel* model) {
    if (slot < 0 || slot >= 6) return nullptr;
    bool is_pci = &b == &pci[0] || &b == &pci[1];
    SimBoard* board = &b;
    auto memory = [board, slot]() -> uint8_t* {
        // Evaluated afresh at each call, because the driver can switch the window at any time;
        // null means that this slot is not on show now.
        return board->mapped == slot && board->modules[slot].present ? device_window_data(board->memory) : nullptr;
    };
    // The run line of module k is bit k of the run-control register (18 on the PCI card, 2 on ISA).
    auto running = [board, slot, is_pci]() -> uint32_t {
        // Returns the release count rather than a flag, so a stop and restart between two calls
        // still shows as a changed number. 0 means that the run line is low.
        return (board->regs[is_pci ? 18 : 2] >> slot & 1) != 0 ? board->releases[slot] : 0;
    };
    module_models_.push_back(std::make_unique<ModuleSim>(model, &lock_, memory, running));
    module_models_.back()->start();
    return module_models_.back().get();
}

ModuleSim* BoardSim::run_pc_module(sim::SlaveModel* model) {
    SimPcCard* card = &pc;
    auto memory = [card]() -> uint8_t* { return card->present ? device_window_data(card->memory) : nullptr; };
    // The card runs while register 0 holds exactly 0xFF; control() counts the changes to that
    // value.
    auto running = [card]() -> uint32_t { return card->regs[0] == 0xFF ? card->releases : 0; };
    module_models_.push_back(std::make_unique<ModuleSim>(model, &lock_, memory, running));
    module_models_.back()->start();
    return module_models_.back().get();
}

// Returns copies in log order, so the result does not change as further controls are logged.
std::vector<SimControl> BoardSim::controls(const std::string& device) const {
    std::vector<SimControl> v;
    for (const SimControl& c : log)
        if (c.device == device) v.push_back(c);
    return v;
}

// Serves every installed device. The lock is held for the whole call, the device name picks the
// set of codes, and the outcome is logged whether the control succeeded or not.
bool BoardSim::control(const std::string& device, DeviceCall* call, uint32_t code, const uint8_t* in,
                       uint32_t in_length, uint8_t* out, uint32_t out_length, uint32_t* returned) {
    std::lock_guard<std::mutex> guard(lock_);
    SimControl entry{device, code, std::vector<uint8_t>(in, in + in_length), {}, false};
    bool ok = false;
    // Looked up with the code as sent, before the unit step is removed, so the two units can be
    // made to fail separately. A listed control touches no board but is still logged.
    if (failing.count({device, code}) == 0) {
        bool imeta = device == "DEVida" || device == "vorkcpci";
        auto per_unit = [](uint32_t c) {
            return c == kRegRd || c == kRegWr || c == kCardRegWr || c == kMemRdB || c == kMemWrB || c == kMemRdW ||
                   c == kMemWrW;
        };
        // 0x80002030 becomes base 0x80002010 on the second unit. Only per-unit codes are folded:
        // kMap1 is also kMap0 plus 0x20 and must stay a code of its own.
        bool second = imeta && per_unit(code - kUnitStep);
        uint32_t base = second ? code - kUnitStep : code;
        IoRequest rq{};
        if (imeta) {
            SimBoard& b = device == "DEVida" ? isa[second ? 1 : 0] : pci[second ? 1 : 0];
            bool is_pci = device == "vorkcpci";
            uint8_t value = 0;
            switch (base) {
                case kRegRd:
                    if (parse_io(in, in_length, &rq)) {
                        // An absent board reads as 0xFF and the control still succeeds, so a
                        // driver detects the absence by the value.
                        value = !b.present ? 0xFF : is_pci ? pci_read(b, static_cast<uint16_t>(rq.offset))
                                                           : isa_read(b, static_cast<uint16_t>(rq.offset));
                        ok = reg_io(call, rq, false, &value);
                        entry.data = {value};
                    }
                    break;
                case kRegWr:
                case kCardRegWr:
                    // This second register-write code exists on the PCI device only.
                    if (base == kCardRegWr && !is_pci) break;
                    if (parse_io(in, in_length, &rq) && reg_io(call, rq, true, &value)) {
                        ok = true;
                        entry.data = {value};
                        // A write to an absent board succeeds and is logged, but changes nothing.
                        if (b.present) {
                            if (is_pci) pci_write(b, static_cast<uint16_t>(rq.offset), value);
                            else isa_write(b, static_cast<uint16_t>(rq.offset), value);
                        }
                    }
                    break;
                case kMemRdB: case kMemWrB: case kMemRdW: case kMemWrW:
                    // Memory access, unlike register access, fails when the board is absent.
                    if (parse_io(in, in_length, &rq) && b.present)
                        ok = window_io(b, call, rq, base == kMemWrB || base == kMemWrW,
                                       base == kMemRdW || base == kMemWrW ? 2 : 1, &entry.data);
                    break;
                default: break;
            }
            // These controls name their board in the input or by the code itself, so they use the
            // arrays and not b.
            if (!second) {
                switch (code) {
                    case kResource:
                        if (in_length == 4 && out_length >= 4) {
                            uint32_t sel = u32_at(in);
                            SimBoard* boards = is_pci ? pci : isa;
                            // Selectors 3 and 8 return the window of the first and second board, 5
                            // and 10 their irq values; others fail.
                            if (sel == 3 || sel == 8) {
                                SimBoard& r = boards[sel == 3 ? 0 : 1];
                                put_u32(out, r.window);
                                ok = true;
                            } else if (sel == 5 || sel == 10) {
                                put_u32(out, boards[sel == 5 ? 0 : 1].irq);
                                ok = true;
                            }
                        }
                        break;
                    case kCardInfo:
                        if (is_pci && in_length == 28 && out_length >= 28) {
                            uint32_t index = u32_at(in);
                            if (index < 2 && pci[index].present) {
                                // With pci_info_other_index set, the reply carries the next index:
                                // asking for 0 answers 1, with the window and I/O base still those
                                // of card 0. Reply bytes not written here keep their contents.
                                put_u32(out, pci_info_other_index ? index + 1 : index);
                                put_u32(out + 4, pci[index].window);
                                put_u32(out + 12, pci[index].io_base);
                                ok = true;
                            }
                        }
                        break;
                    case kMap0:
                    case kMap1:
                        if (is_pci && pci[code == kMap0 ? 0 : 1].present) {
                            intptr_t a = device_call_map(call, pci[code == kMap0 ? 0 : 1].memory);
                            put_address(out, out_length, a);
                            ok = a != 0;
                        }
                        break;
                    case kUnmap:
                        if (in_length == sizeof(intptr_t)) {
                            intptr_t a;
                            std::memcpy(&a, in, sizeof a);
                            ok = device_call_unmap(call, a);
                        }
                        break;
                    default: break;
                }
            }
        } else if (device == "DECIO") {
            switch (code) {
                case kDecioWin:
                    if (out_length >= 8) {
                        // An absent board is reported as window 0, and the control still succeeds.
                        put_u32(out, isa[0].present ? isa[0].window : 0);
                        put_u32(out + 4, isa[1].present ? isa[1].window : 0);
                        ok = true;
                    }
                    break;
                case kDecioMap: {
                    // This control always maps the first board's window.
                    intptr_t a = device_call_map(call, isa[0].memory);
                    put_address(out, out_length, a);
                    ok = a != 0;
                    break;
                }
                case kDecioOut:
                    if (in_length == 8) {
                        // Bit 0 of the port picks the board and the remaining bits are the
                        // register: port 7 is register 6 of the second board. Only even registers
                        // can be reached this way.
                        uint32_t port = u32_at(in), value = u32_at(in + 4);
                        SimBoard& b = isa[port & 1];
                        if (b.present) isa_write(b, static_cast<uint16_t>(port & ~1u), static_cast<uint8_t>(value));
                        ok = true;
                    }
                    break;
                case kDecioIn:
                    if (in_length == 4 && out_length >= 1) {
                        uint32_t port = u32_at(in);
                        SimBoard& b = isa[port & 1];
                        out[0] = b.present ? isa_read(b, static_cast<uint16_t>(port & ~1u)) : 0xFF;
                        entry.data = {out[0]};
                        ok = true;
                    }
                    break;
                default: break;
            }
        } else if (device == "IMEpc") {
            uint8_t value = 0;
            switch (code) {
                case kPcStatus:
                    if (out_length >= 4) {
                        put_u32(out, pc.present ? pc.status : 0);
                        ok = true;
                    }
                    break;
                case kMap0: {
                    // A missing card yields address 0, which makes the control fail.
                    intptr_t a = pc.present ? device_call_map(call, pc.memory) : 0;
                    put_address(out, out_length, a);
                    ok = a != 0;
                    break;
                }
                // Accepted without any effect on the simulated card; only its presence decides the
                // result.
                case kPcWin: case kPcAttr: case kPcApply: ok = pc.present; break;
                case kPcBios: {
                    uint8_t* area = device_window_data(pc.bios);
                    // The area is rebuilt on each call, so a changed marker_offset takes effect at
                    // the next mapping. A negative offset leaves the marker out, and 65529 is the
                    // last one at which its 7 bytes fit.
                    std::memset(area, 0, kBiosSize);
                    if (pc.marker_offset >= 0 && static_cast<size_t>(pc.marker_offset) + 7 <= kBiosSize)
                        std::memcpy(area + pc.marker_offset, "LAPBIOS", 7);
                    intptr_t a = device_call_map(call, pc.bios);
                    put_address(out, out_length, a);
                    ok = a != 0;
                    break;
                }
                case kUnmap:
                    if (in_length == sizeof(intptr_t)) {
                        intptr_t a;
                        std::memcpy(&a, in, sizeof a);
                        ok = device_call_unmap(call, a);
                    }
                    break;
                case kRegRd:
                    if (parse_io(in, in_length, &rq)) {
                        // Offsets past the register array read as 0.
                        value = rq.offset < sizeof pc.regs ? pc.regs[rq.offset] : 0;
                        ok = reg_io(call, rq, false, &value);
                        entry.data = {value};
                    }
                    break;
                case kRegWr:
                    if (parse_io(in, in_length, &rq) && reg_io(call, rq, true, &value)) {
                        ok = true;
                        entry.data = {value};
                        pc.reg_writes.push_back({static_cast<uint16_t>(rq.offset), value});
                        // Must come before the store, since it needs the old value: writing 0xFF
                        // twice in a row counts one release.
                        if (rq.offset == 0 && value == 0xFF && pc.regs[0] != 0xFF) pc.releases++;
                        if (rq.offset < sizeof pc.regs) pc.regs[rq.offset] = value;
                    }
                    break;
                case kMemRdB: case kMemWrB: case kMemRdW: case kMemWrW:
                    if (parse_io(in, in_length, &rq)) {
                        size_t unit = code == kMemRdW || code == kMemWrW ? 2 : 1;
                        size_t n = static_cast<size_t>(rq.count) * unit;
                        uint8_t* w = device_window_data(pc.memory);
                        // As in window_io, the offset is tested first to keep the subtraction from
                        // wrapping. The transfer then works directly on the card's memory, without
                        // an intermediate buffer.
                        if (rq.offset <= kDprSize && n <= kDprSize - rq.offset) {
                            if (code == kMemWrB || code == kMemWrW) ok = device_call_read(call, rq.address, w + rq.offset, n);
                            else ok = device_call_write(call, rq.address, w + rq.offset, n);
                            // Taken after the transfer, so a write logs what the memory now holds.
                            entry.data.assign(w + rq.offset, w + rq.offset + n);
                        }
                    }
                    break;
                default: break;
            }
        }
    }
    // Success reports the whole output buffer as returned, however many bytes the control filled;
    // failure reports 0.
    if (returned != nullptr) *returned = ok ? out_length : 0;
    entry.ok = ok;
    if (keep_log) log.push_back(std::move(entry));
    return ok;
}
