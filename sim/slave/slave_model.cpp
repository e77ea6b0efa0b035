#include "sim/slave/slave_model.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "shared/slave_io.h"

namespace sim {

namespace {

constexpr uint8_t kReserve = 3, kStatus = 4, kData = 5, kTableFirst = 6, kTableLast = 9, kStart = 10,
                  kStartCached = 11, kValue = 12, kFreeFirst = 0x46, kFreeLast = 0x49;
constexpr uint8_t kRequestTag = 10;
constexpr uint8_t kNoRoom = 2, kReserveFull = 1, kNotCached = 5;
constexpr uint8_t kKindAtp = 7, kKindAtd = 8, kKindEr = 9;
constexpr uint8_t kSoftError = 11;

// Low byte first whatever the host's own order: the bytes 34 12 give 0x1234.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void add16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

constexpr uint8_t kReserveRelease = 2;  // flag bit in byte 3: release, no sizes follow

}  // namespace

namespace req {
Bytes Raw(uint8_t code, uint8_t b1, uint8_t b3, const Bytes& tail) {
    Bytes b = {kRequestTag, b1, code, b3};
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}
Bytes End() { return Raw(0); }

Bytes Program(std::initializer_list<Bytes> requests) {
    Bytes p;
    for (const Bytes& r : requests) p.insert(p.end(), r.begin(), r.end());
    return p;
}

// Leaves *program untouched when it answers false. For "0bb8" the result request is 0a 00 05 00 01
// 00 0b 00 b8, followed by the end request 0a 00 00 00.
bool AnswerProgram(const char* hex, Bytes* program) {
    size_t n = hex == nullptr ? 0 : std::strlen(hex);
    if (n == 0 || n % 2 != 0) return false;
    Bytes answer;
    for (size_t i = 0; i < n; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(hex[i]))) return false;
    // The digits were all checked beforehand because strtoul would also accept blanks and signs,
    // and would stop silently at a bad character.
    for (size_t i = 0; i < n; i += 2) {
        char pair[3] = {hex[i], hex[i + 1], 0};
        answer.push_back(static_cast<uint8_t>(std::strtoul(pair, nullptr, 16)));
    }
    *program = Result(answer);
    // Kept in a variable because begin() and end() must come from the same vector, and each call
    // of End() returns a new one.
    Bytes end = End();
    program->insert(program->end(), end.begin(), end.end());
    return true;
}
Bytes Result(const Bytes& data) {
    Bytes t;
    // The first byte travels inside the fixed part, so the count covers only the bytes after it:
    // three bytes give a count of 2. Empty data and a single zero byte therefore produce the same
    // request.
    add16(t, static_cast<uint16_t>(data.empty() ? 0 : data.size() - 1));
    t.push_back(data.empty() ? 0 : data[0]);
    t.push_back(0);
    t.insert(t.end(), data.begin() + (data.empty() ? 0 : 1), data.end());
    return Raw(5, 0, 0, t);
}
Bytes ResultTail(const uint8_t tail[4]) { return Raw(4, 0, 0, Bytes(tail, tail + 4)); }
Bytes Text(uint16_t ecu_ref, uint8_t text, const std::vector<uint16_t>& args) {
    Bytes t;
    add16(t, ecu_ref);
    t.push_back(text);
    t.push_back(static_cast<uint8_t>(args.size()));
    for (uint16_t a : args) add16(t, a);
    return Raw(8, 0, 0, t);
}
static Bytes formula(uint8_t code, uint16_t f, uint16_t ref, const std::vector<uint16_t>& params) {
    Bytes t;
    add16(t, f);
    add16(t, ref);
    add16(t, 0);
    // The length is in bytes, not parameters: two parameters give 4.
    add16(t, static_cast<uint16_t>(params.size() * 2));
    for (uint16_t p : params) add16(t, p);
    return Raw(code, 0, 0, t);
}
Bytes EvalAt(uint16_t f, uint16_t ref, const std::vector<uint16_t>& params) { return formula(9, f, ref, params); }
Bytes EvalEr(uint16_t f, uint16_t ref, const std::vector<uint16_t>& params) { return formula(18, f, ref, params); }
Bytes Status(uint8_t status) { return Raw(11, 0, 0, {status, 0, 0, 0}); }
}  // namespace req

size_t SlaveModel::RecordLength(const uint8_t* r, size_t n) const {
    if (n == 0) return 0;
    const uint8_t code = r[0];
    if (code == kReserve) {
        // Bytes 2 and 3 decide the length of a reserve record, so fewer than four bytes cannot be
        // judged yet. The other codes are settled by their first byte.
        if (n < 4) return 0;
        return (r[3] & kReserveRelease) == 0 && r[2] == 0 ? 16 : 4;
    }
    if (code == kData || code == kStart || (code >= kFreeFirst && code <= kFreeLast)) return 4;
    if (code == kStartCached || (code >= kTableFirst && code <= kTableLast)) return 8;
    return 1;  // status, value and anything unknown (dropped byte by byte)
}

// Needs the complete record as RecordLength measured it, since the long reserve form is read up to
// byte 13. Table records carry two payload lengths, at bytes 4 and 6.
std::vector<size_t> SlaveModel::RecordPayloads(const uint8_t* r) const {
    const uint8_t code = r[0];
    if (code == kReserve) {
        if ((r[3] & kReserveRelease) != 0) return {};
        if (r[2] == 0) return {get16(r + 12)};
        if (r[2] == 1) return {20};  // flash-cache name
        if (r[2] == 2) return {2};   // cached ECU
        return {};
    }
    if (code == kData) return {data_length_};
    if (code >= kTableFirst && code <= kTableLast) return {get16(r + 4), get16(r + 6)};
    return {};
}

size_t SlaveModel::need(const Bytes& in) const {
    const size_t rec = RecordLength(in.data(), in.size());
    // Stops here until the record is complete, because RecordPayloads reads its length fields. A
    // table record with lengths 100 and 20 then needs 8 + 100 + 20 = 128 bytes.
    if (rec == 0 || in.size() < rec) return 0;
    size_t total = rec;
    for (size_t n : RecordPayloads(in.data())) total += n;
    return total;
}

void SlaveModel::FromMaster(const uint8_t* data, size_t length) {
    in_.insert(in_.end(), data, data + length);
    // One chunk may end several commands or none; an unfinished rest stays in in_ for the next
    // call.
    for (;;) {
        size_t n = need(in_);
        if (n == 0 || in_.size() < n) return;
        Command c;
        c.code = in_[0];
        const size_t rec = RecordLength(in_.data(), in_.size());
        c.record.assign(in_.begin(), in_.begin() + rec);
        c.data.assign(in_.begin() + rec, in_.begin() + n);
        in_.erase(in_.begin(), in_.begin() + n);
        commands_.push_back(c);
        // Runs the stored copy; the reference holds because run() adds nothing to commands_.
        run(commands_.back());
    }
}

bool SlaveModel::ToMaster(uint8_t* out, size_t length) {
    if (out_.size() < length) return false;
    for (size_t i = 0; i < length; ++i) {
        out[i] = out_.front();
        out_.pop_front();
    }
    return true;
}

void SlaveModel::answer(std::initializer_list<uint8_t> header, const Bytes& tail) {
    out_.insert(out_.end(), header.begin(), header.end());
    out_.insert(out_.end(), tail.begin(), tail.end());
}

void SlaveModel::release_pin(uint8_t pin) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (std::get<0>(it->first) == pin) {
            free_ += it->second.size;
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    // The cost comes back only if the pin really held a reservation. It is the current cost, so it
    // has to be the same as at reserve time for free_ to balance.
    if (reserved_.erase(pin)) free_ += reservation_cost_;
}

bool SlaveModel::holds_dialog_slots(uint8_t pin, const Bytes& data) const {
    if (data.size() < 2) return false;
    return holds(pin, kKindAtd, data[0]) && holds(pin, kKindAtp, data[0]) && holds(pin, kKindEr, data[1]);
}

void SlaveModel::run(const Command& c) {
    const uint8_t* r = c.record.data();
    switch (c.code) {
        case kReserve: {
            uint8_t pin = r[1];
            uint8_t status = 0;
            if (r[3] & 2) {
                release_pin(pin);
            } else if (r[2] == 2 && c.data.size() == 2 && !cached_.count(get16(c.data.data()))) {
                status = kNotCached;
            } else if (!reserved_.count(pin)) {
                if (free_ < reservation_cost_) {
                    status = kReserveFull;
                } else {
                    free_ -= reservation_cost_;
                    reserved_.insert(pin);
                }
            }
            answer({kReserve, status, 0, 0});
            return;
        }
        case kStatus: {
            Bytes t;
            add16(t, status_answer_[0]);
            add16(t, status_answer_[1]);
            answer({kStatus, 0, 0, 0}, t);
            return;
        }
        case kValue: {
            Bytes t(4);
            std::memcpy(t.data(), &free_, 4);
            answer({kValue, 0, 0, 0}, t);
            return;
        }
        case kData:
            start_data_ = c.data;
            answer({kData, 0, 0, 0});
            return;
        case kStart:
        case kStartCached: {
            Bytes data;
            data.swap(start_data_);
            if (emulation_pins_.count(r[1]) != 0 && !data.empty() && !holds_dialog_slots(r[1], data)) {
                const Bytes refused = req::Status(kSoftError);
                out_.insert(out_.end(), refused.begin(), refused.end());
                return;
            }
            Bytes program = programs_.empty() ? req::End() : programs_.front();
            if (!programs_.empty()) programs_.pop_front();
            out_.insert(out_.end(), program.begin(), program.end());
            return;
        }
        default: break;
    }
    if (c.code >= kTableFirst && c.code <= kTableLast) {
        uint8_t status = 0;
        auto key = std::make_tuple(r[1], c.code, get16(r + 2));
        uint32_t size = static_cast<uint32_t>(c.data.size());
        if (!entry_failures_.empty()) {
            status = entry_failures_.front();
            entry_failures_.pop_front();
        } else {
            auto old = entries_.find(key);
            uint32_t back = old != entries_.end() ? old->second.size : 0;
            if (free_ + back < size) {
                status = kNoRoom;
            } else {
                free_ = free_ + back - size;
                entries_[key] = TableEntry{size, c.data};
            }
        }
        answer({c.code, status, 0, 0});
        return;
    }
    if (c.code >= kFreeFirst && c.code <= kFreeLast) {
        auto key = std::make_tuple(r[1], static_cast<uint8_t>(c.code - kFreeFirst + kTableFirst), get16(r + 2));
        if (auto it = entries_.find(key); it != entries_.end()) {
            free_ += it->second.size;
            entries_.erase(it);
        }
        answer({c.code, 0, 0, 0});
        return;
    }
    ++errors_;
}

int SlaveModel::Ioctl(int code, const intptr_t* args) {
    switch (code) {
        case SLAVE_DSO_LOAD:
            dso_loads_.push_back(static_cast<uint16_t>(args[0]));
            // From now on a reserve command that names this ECU passes the cache check.
            cached_.insert(static_cast<uint16_t>(args[0]));
            return 0;
        case SI_IOCTL_35: er_values_.push_back(static_cast<uint32_t>(args[0])); return 0;
        case SLAVE_FLUSH:
            // args[0] is a byte count; the loop also ends when the output runs dry.
            for (intptr_t i = 0; i < args[0] && !out_.empty(); ++i) out_.pop_front();
            return 0;
        case SLAVE_SET_MUX: {
            // The argument words carry pointers here: the first to at least three readable bytes,
            // the second to four writable bytes or 0. A scripted reply is used up even when the
            // second is 0.
            const auto* rec = reinterpret_cast<const uint8_t*>(args[0]);
            mux_selects_.push_back(Bytes(rec, rec + 3));
            uint32_t reply = 0;
            if (!mux_replies_.empty()) {
                reply = mux_replies_.front();
                mux_replies_.pop_front();
            }
            if (args[1] != 0) std::memcpy(reinterpret_cast<void*>(args[1]), &reply, 4);
            return 0;
        }
        default: return slave_ioctl_code_valid(code) ? 0 : SLAVE_ERR_UNSUPPORTED;
    }
}

std::vector<uint8_t> SlaveModel::command_codes() const {
    std::vector<uint8_t> out;
    for (const Command& c : commands_) out.push_back(c.code);
    return out;
}

}  // namespace sim
