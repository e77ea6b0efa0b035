/*
 * Stands in for a slave device in tests: free functions with the signatures of the slave
 * operations look up the object registered under their slave index and forward the call to it.
 * Writes, reads and ioctls are logged whatever their answer turns out to be. Scripted outcomes
 * come first, and only without one does a call reach the byte queue or the attached model. An
 * object has to exist under an index before the installed operations are used with it, otherwise
 * they answer kNoSlave.
 */
#include "sim/slave/scripted_slave.h"

#include <cstdarg>
#include <cstring>

#include "sim/slave/slave_model.h"

namespace sim {

namespace {

std::map<int, ScriptedSlave*>& registry() {
    // Built on first use, so a slave constructed during static initialisation already finds the
    // map.
    static std::map<int, ScriptedSlave*> slaves;
    return slaves;
}

ScriptedSlave* find(int slave_index) {
    auto it = registry().find(slave_index);
    return it == registry().end() ? nullptr : it->second;
}

constexpr int kNoSlave = -2009;

int op_boot(int idx, slave_io*) {
    ScriptedSlave* s = find(idx);
    return s != nullptr ? s->boot() : kNoSlave;
}
int op_reboot(int idx, slave_io*) {
    ScriptedSlave* s = find(idx);
    return s != nullptr ? s->reboot() : kNoSlave;
}
int op_write(int idx, const uint8_t* data, int length) {
    ScriptedSlave* s = find(idx);
    return s != nullptr ? s->write(data, length) : kNoSlave;
}
int op_read(int idx, uint8_t* buffer, int length) {
    ScriptedSlave* s = find(idx);
    return s != nullptr ? s->read(buffer, length) : kNoSlave;
}
int op_ioctl(int idx, int code, ...) {
    intptr_t args[2] = {};
    va_list ap;
    va_start(ap, code);
    // The code alone tells how many words were passed, and reading more than that with va_arg is
    // undefined. SLAVE_SET_MUX reads two words, SIOCLOSEB none; unread words stay 0.
    for (int i = 0; i < ScriptedSlave::ioctl_arg_words(code); ++i) args[i] = va_arg(ap, intptr_t);
    va_end(ap);
    ScriptedSlave* s = find(idx);
    return s != nullptr ? s->ioctl(code, args) : kNoSlave;
}

}  // namespace

ScriptedSlave::ScriptedSlave(int slave_index) : index_(slave_index) { registry()[slave_index] = this; }

ScriptedSlave::~ScriptedSlave() {
    auto it = registry().find(index_);
    // A later slave with the same index takes over the map slot, so the earlier one must not
    // remove it when it goes.
    if (it != registry().end() && it->second == this) registry().erase(it);
}

void ScriptedSlave::install(slave_io* d) const {
    d->boot = op_boot;
    d->write = op_write;
    d->read = op_read;
    d->ioctl = op_ioctl;
    d->reboot = op_reboot;
}

std::vector<uint8_t> ScriptedSlave::taken() const {
    std::vector<uint8_t> out;
    for (const WriteChunk& c : writes_)
        if (c.result == 0) out.insert(out.end(), c.bytes.begin(), c.bytes.end());
    return out;
}

void ScriptedSlave::refuse_writes(int count, int result) {
    for (int i = 0; i < count; ++i) write_refusals_.push_back(result);
}

void ScriptedSlave::send(const std::vector<uint8_t>& bytes) { rx_.insert(rx_.end(), bytes.begin(), bytes.end()); }

void ScriptedSlave::read_not_yet(int reads) {
    for (int i = 0; i < reads; ++i) read_events_.push_back({1});
}

void ScriptedSlave::read_fail(int code) { read_events_.push_back({code}); }

void ScriptedSlave::script_ioctl(int code, std::vector<int> results) {
    // Replaces what was left of an earlier script for this code; an empty list makes the code
    // count as unscripted again.
    ioctl_script_[code] = std::deque<int>(results.begin(), results.end());
}

void ScriptedSlave::on_ioctl(int code, std::function<int(const intptr_t*)> handler) {
    ioctl_handlers_[code] = std::move(handler);
}

std::vector<int> ScriptedSlave::ioctl_codes() const {
    std::vector<int> out;
    for (const IoctlCall& c : ioctls_) out.push_back(c.code);
    return out;
}

int ScriptedSlave::ioctl_arg_words(int code) {
    switch (code) {
        case SI_IOCTL_1: case SI_IOCTL_19: case SLAVE_SET_MUX: case SI_IOCTL_29: case SLAVE_SET_MASTER_MUX_PIN:
            return 2;
        case SI_IOCTL_7: case SI_IOCTL_11: case SI_IOCTL_12: case SI_IOCTL_16: case SI_IOCTL_17: case SI_IOCTL_18:
        case SI_IOCTL_23: case SI_IOCTL_24: case SIOCLOSEB: case SI_IOCTL_42: case SI_IOCTL_44:
            return 0;
        default: return slave_ioctl_code_valid(code) ? 1 : 0;
    }
}

int ScriptedSlave::boot() {
    ++boots_;
    return boot_result_;
}

int ScriptedSlave::reboot() {
    ++reboots_;
    return reboot_result_;
}

int ScriptedSlave::write(const uint8_t* data, int length) {
    int rc = 0;
    if (!write_refusals_.empty()) {
        // One refusal is used up per call, whatever the length: after refuse_writes(2) two calls
        // answer 1 and the third is taken.
        rc = write_refusals_.front();
        write_refusals_.pop_front();
    }
    writes_.push_back({std::vector<uint8_t>(data, data + (length > 0 ? length : 0)), rc});
    // The model sees accepted bytes only, so a chunk that is refused and then offered again
    // reaches it once.
    if (rc == 0 && model_ != nullptr && length > 0) model_->FromMaster(data, static_cast<size_t>(length));
    return rc;
}

int ScriptedSlave::read(uint8_t* buffer, int length) {
    read_requests_.push_back(length);
    // A queued event answers even when enough bytes are waiting, and leaves them in place for the
    // next read.
    if (!read_events_.empty()) {
        int rc = read_events_.front().result;
        read_events_.pop_front();
        return rc;
    }
    if (model_ != nullptr && length > 0 && rx_.size() < static_cast<size_t>(length)) {
        // Moves over only what this read lacks, byte by byte, so a short supply is kept too: with
        // 3 model bytes and a read of 4, the 3 end up in rx_, the read answers 1, and a later read
        // continues from them.
        uint8_t b = 0;
        while (rx_.size() < static_cast<size_t>(length) && model_->ToMaster(&b, 1)) rx_.push_back(b);
    }
    if (length < 0 || rx_.size() < static_cast<size_t>(length)) return 1;
    for (int i = 0; i < length; ++i) {
        buffer[i] = rx_.front();
        rx_.pop_front();
    }
    return 0;
}

int ScriptedSlave::ioctl(int code, const intptr_t* args) {
    IoctlCall call{code, {args[0], args[1]}};
    ioctls_.push_back(call);
    if (auto h = ioctl_handlers_.find(code); h != ioctl_handlers_.end()) return h->second(call.args);
    if (auto s = ioctl_script_.find(code); s != ioctl_script_.end() && !s->second.empty()) {
        int rc = s->second.front();
        // The last result stays in the queue and repeats: a script of {1, 0} answers 1, 0, 0 and
        // so on.
        if (s->second.size() > 1) s->second.pop_front();
        return rc;
    }
    if (model_ != nullptr) return model_->Ioctl(code, call.args);
    return slave_ioctl_code_valid(code) ? 0 : kNoSlave;
}

}  // namespace sim
