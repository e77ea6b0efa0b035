// The shared slave model: what a multiplexer does with the master's command stream. Bytes
// come in from the master, bytes go out to the master, ioctls arrive beside them; every
// transport simulator wraps one model. It keeps a table memory (free bytes, entries per pin
// and kind, ECUs whose tables sit in the flash cache) and runs scripted slave programs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <set>
#include <tuple>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

// Requests a slave program sends (answer tag 10, request code in byte 2).
namespace req {
Bytes End();                                         // 0: program ended
Bytes Result(const Bytes& data);                     // 5: result bytes
Bytes ResultTail(const uint8_t tail[4]);             // 4: five result bytes
Bytes Text(uint16_t ecu_ref, uint8_t text, const std::vector<uint16_t>& args);  // 8
Bytes EvalAt(uint16_t formula, uint16_t ref, const std::vector<uint16_t>& params);  // 9
Bytes EvalEr(uint16_t formula, uint16_t ref, const std::vector<uint16_t>& params);  // 18
Bytes Status(uint8_t status);                        // 11: program status
Bytes Raw(uint8_t code, uint8_t b1 = 0, uint8_t b3 = 0, const Bytes& tail = {});
// The requests one after another, as one program.
Bytes Program(std::initializer_list<Bytes> requests);
// A program that sends the result bytes written as hex digits ("0bb8") and ends; false for
// anything but an even count of hex digits.
bool AnswerProgram(const char* hex, Bytes* program);
}  // namespace req

// Where the simulator programs take a CDB's DSOs: DSO n (the tables of ECU token n) at target
// 0x5000 + n * 0x100, as the demo's and the user's guide's CDB descriptions lay them out.
constexpr uint32_t kDsoTargetBase = 0x5000;
constexpr uint32_t kDsoTargetStep = 0x100;
constexpr uint16_t kDsoEcus = 16;

struct TableEntry {
    uint32_t size;
    Bytes data;
};

class SlaveModel {
public:
    explicit SlaveModel(uint32_t memory_bytes = 1u << 20) : free_(memory_bytes) {}

    // Transport side.
    void FromMaster(const uint8_t* data, size_t length);
    // Takes exactly `length` bytes of output when that many are there.
    bool ToMaster(uint8_t* out, size_t length);
    size_t Pending() const { return out_.size(); }
    // The multiplexer was reset: a command half received and answers not yet taken are lost.
    void Restart() {
        in_.clear();
        out_.clear();
        start_data_.clear();
    }
    // Input bytes of a record not complete yet.
    size_t Buffered() const { return in_.size(); }
    // The library's ioctl (code and its argument words); 0 unless stated.
    int Ioctl(int code, const intptr_t* args);

    // Table memory.
    uint32_t free_bytes() const { return free_; }
    void set_free_bytes(uint32_t b) { free_ = b; }
    void set_reservation_cost(uint32_t b) { reservation_cost_ = b; }
    // ECUs whose tables the flash cache holds; SLAVE_DSO_LOAD adds one.
    void cache_ecu(uint16_t ecu) { cached_.insert(ecu); }
    const std::map<std::tuple<uint8_t, uint8_t, uint16_t>, TableEntry>& entries() const { return entries_; }
    // Puts an entry into the memory as if it had been downloaded.
    void hold(uint8_t pin, uint8_t kind, uint16_t index, uint32_t size) {
        entries_[{pin, kind, index}] = TableEntry{size, Bytes(size)};
        free_ = free_ > size ? free_ - size : 0;
    }
    bool holds(uint8_t pin, uint8_t kind, uint16_t index) const { return entries_.count({pin, kind, index}) != 0; }
    // The next `n` table entries are answered with `status` (1 reboot, 2 no room).
    void fail_entries(int n, uint8_t status) { entry_failures_.insert(entry_failures_.end(), n, status); }

    // Programs: each start command runs the next script (its requests are sent at once);
    // without one the program ends at once.
    void add_program(const Bytes& requests) { programs_.push_back(requests); }
    // Data block length that follows a data command (its record does not carry it).
    void set_data_length(uint32_t n) { data_length_ = n; }
    // Starts on `pin` run the legacy emulation's dialog program, which finds its request
    // telegram by the AT slot (byte 0 of the data block sent before the start) and its
    // expected answer by the ER slot (byte 1): a start naming a slot this pin does not hold
    // (request telegram and record, expected answer) is answered with program status 11 (soft
    // error) and runs no program. Starts without a data block are not dialogs.
    void emulation_pin(uint8_t pin) { emulation_pins_.insert(pin); }

    // The host's records as this slave takes them: the length of the record whose first n
    // bytes are at `head` (0 while too few are there to tell), and once the whole record is
    // there, the lengths of the payloads that follow it.
    size_t RecordLength(const uint8_t* head, size_t n) const;
    std::vector<size_t> RecordPayloads(const uint8_t* record) const;
    void set_status_answer(uint16_t a, uint16_t b) { status_answer_[0] = a, status_answer_[1] = b; }
    void script_mux_replies(std::vector<uint32_t> replies) { mux_replies_.assign(replies.begin(), replies.end()); }

    // What arrived.
    struct Command {
        uint8_t code;
        Bytes record;
        Bytes data;
    };
    const std::vector<Command>& commands() const { return commands_; }
    std::vector<uint8_t> command_codes() const;
    const std::vector<uint16_t>& dso_loads() const { return dso_loads_; }
    const std::vector<uint32_t>& er_values() const { return er_values_; }
    const std::vector<Bytes>& mux_selects() const { return mux_selects_; }
    int protocol_errors() const { return errors_; }

private:
    size_t need(const Bytes& in) const;  // bytes the command at the front needs, 0 = unknown yet
    void run(const Command& c);
    void answer(std::initializer_list<uint8_t> header, const Bytes& tail = {});
    void release_pin(uint8_t pin);
    bool holds_dialog_slots(uint8_t pin, const Bytes& data) const;

    uint32_t free_;
    uint32_t reservation_cost_ = 0;
    std::set<uint16_t> cached_;
    std::set<uint8_t> reserved_;
    std::map<std::tuple<uint8_t, uint8_t, uint16_t>, TableEntry> entries_;
    std::deque<uint8_t> entry_failures_;
    std::deque<Bytes> programs_;
    uint32_t data_length_ = 0;
    std::set<uint8_t> emulation_pins_;
    Bytes start_data_;  // the data block for the next start
    uint16_t status_answer_[2] = {};
    std::deque<uint32_t> mux_replies_;
    Bytes in_;
    std::deque<uint8_t> out_;
    std::vector<Command> commands_;
    std::vector<uint16_t> dso_loads_;
    std::vector<uint32_t> er_values_;
    std::vector<Bytes> mux_selects_;
    int errors_ = 0;
};

}  // namespace sim
