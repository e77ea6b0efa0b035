#include "core/channel.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/answer_reception.h"
#include "core/debug_trace.h"
#include "core/output_hooks.h"
#include "core/slave_system.h"

SICurrent g_si_cur = {};

namespace {

struct ChannelTables {
    std::vector<std::unique_ptr<SIChannel>> channels;
    std::vector<std::unique_ptr<SIChannelIo>> ios;
};
// Made on first use and never destroyed: a host may still call in while the process exits,
// after the static destructors have run.
ChannelTables* g_tables = nullptr;
uint32_t g_table_releases = 0;
ChannelTables& tables() {
    if (g_tables == nullptr) g_tables = new ChannelTables();
    return *g_tables;
}

// The sign test comes first because a negative index cast to size_t would become huge. A valid
// index may still have a null record, since the tables grow by spare slots, so callers test the
// record too.
bool index_valid(int slave_index) { return slave_index >= 0 && static_cast<size_t>(slave_index) < tables().channels.size(); }

// The index must already be checked and its record present. The raw pointers survive a later
// growth of the tables, because the vectors move the unique_ptrs and not the records.
void make_current(int slave_index) {
    g_si_cur.ch = tables().channels[slave_index].get();
    g_si_cur.io = tables().ios[slave_index].get();
    SISetCurrentFrame();
}

// With a descriptor: a fresh record with buffers of the CDB's sizes (low and high halves of
// the two size words; 0 leaves a buffer empty). Without: the same buffers, contents zeroed.
void setup_pin_record(std::unique_ptr<SIPinRecord>& rec, const uint32_t sizes[2], bool fresh) {
    if (fresh) {
        rec = std::make_unique<SIPinRecord>();
        // Size words 0x00200100 and 0x00000040 give buffers of 256, 32, 64 and 0 bytes.
        const uint32_t halves[kSIPinBuffers] = {sizes[0] & 0xFFFF, sizes[0] >> 16, sizes[1] & 0xFFFF, sizes[1] >> 16};
        for (int b = 0; b < kSIPinBuffers; ++b) rec->buffers[b].assign(halves[b], 0);
        return;
    }
    if (!rec) return;
    for (auto& buf : rec->buffers) std::fill(buf.begin(), buf.end(), 0);
    rec->first_word = 0;
}

void reset_request(SIChannel* ch) {
    ch->tasks.top = 0;
    ch->tasks.states[0] = 0;
    ch->running_seq = kSINoSequence;
    ch->queued = 0;
    ch->reboot_needed = 0;
    ch->cur_ecu = kSINoToken;
    ch->cur_program = kSINoToken;
    ch->cur_variant = 0;
    ch->req_ecu = ch->cur_ecu;
    ch->req_signal = ch->cur_program;
    ch->req_variant = ch->cur_variant;
    ch->last_mux_pin = 0xFFFF;
    ch->connection = 0;
    ch->phase = SI_PHASE_IDLE;
    ch->tables_reserved = 0;
    // A reset may arrive while called programs are being prepared and desc_ptr points into
    // desc_stack, so pointer and depth return to the channel's own record together.
    ch->desc_ptr = &ch->desc;
    ch->desc_depth = 0;
}

void setup_settings(SIChannel* ch, int slave_index, const slave_io* d) {
    ch->slave_index = static_cast<uint32_t>(slave_index);
    uint16_t cards = g_si_channel_cdb.card_count();
    if (cards == 0)
        ch->card_index = 0;
    else
        ch->card_index = static_cast<uint16_t>(static_cast<uint32_t>(slave_index) < cards ? slave_index : cards - 1);
    ch->ignition_check = 1;
    ch->legacy_emulation = 0;
    ch->write = d->write;
    ch->read = d->read;
    ch->ioctl = d->ioctl;
    ch->mux_type_bits = static_cast<uint8_t>(d->mux_mode);
    ch->active_timeout = ch->signal_timeout = ch->emulation_timeout = kSIDefaultTimeoutMs;
    ch->poll_cycle = kSIDefaultPollCycleMs;
    ch->truncation = 1;
    ch->flash_cache = 0;
    ch->slave_memory = 0;
    ch->value_28 = ch->value_29 = ch->value_39 = 0;
    ch->resend_18 = 0;
    // Starts count from the set-up: the first one may be retried after a reboot.
    ch->start_counter = 0;
    ch->retry_count = 0;
    ch->slave_gone = 0;
    ch->driver_ops = SIHoldsDriverOps(d) ? 1 : 0;
    // No request yet: a continue call finds nothing to report and writes only our own word.
    ch->result = nullptr;
    ch->capacity = 0;
    ch->answer_count = 0;
    ch->own_length = 0;
    ch->result_length = &ch->own_length;
}

void setup_buffers(SIChannel* ch, bool fresh) {
    uint32_t sizes[kSIMaxPins][2] = {};
    if (fresh) {
        // A card record may name more pins than a channel holds.
        uint16_t n = g_si_channel_cdb.card_pins(ch->card_index, sizes, kSIMaxPins);
        ch->pin_count = std::min<uint16_t>(n, kSIMaxPins);
        // Runs over all 50 pins, not just pin_count, so that records left from an earlier set-up
        // with more pins are freed.
        for (int p = 0; p < kSIMaxPins; ++p) {
            if (p < ch->pin_count)
                setup_pin_record(ch->pins[p], sizes[p], true);
            else
                ch->pins[p].reset();
        }
        ch->gateway.assign(g_si_channel_cdb.gateway_entries(), SIGatewayEntry{});
    } else {
        // Relies on pin_count from the last set-up with a descriptor; the sizes passed here are
        // ignored.
        for (int p = 0; p < ch->pin_count; ++p) setup_pin_record(ch->pins[p], sizes[p], false);
        std::fill(ch->gateway.begin(), ch->gateway.end(), SIGatewayEntry{});
    }
    ch->gateway_mode = 0;
    ch->next_state = 0;
    uint32_t pub[2] = {};
    if (fresh) g_si_channel_cdb.public_sizes(pub);
    setup_pin_record(ch->pins[kSIPublicPin], pub, fresh);
}

}  // namespace

// Set-up reaches the CDB through these pointers and calls them without a null test, so a
// replacement table must fill all four.
SIChannelCdb g_si_channel_cdb = {SICdbCardCount, SICdbCardPins, SICdbGatewayEntries, SICdbPublicSizes};

// The pointers are computed from tasks.top at the time of the call and don't follow later changes
// of it by themselves.
void SISetCurrentFrame() {
    SIChannel* ch = g_si_cur.ch;
    if (ch == nullptr) {
        g_si_cur.args = g_si_cur.work = g_si_cur.result = nullptr;
        return;
    }
    uint32_t top = ch->tasks.top;
    g_si_cur.args = ch->tasks.args[top];
    g_si_cur.work = ch->tasks.work[top];
    g_si_cur.result = &ch->tasks.results[top];
}

uint32_t SITableReleases() { return g_table_releases; }

void SINoteTableRelease() { ++g_table_releases; }

int SIInitChannel(int slave_index, const slave_io* descriptor) {
    if (!index_valid(slave_index) || !tables().channels[slave_index]) return 1;
    SINoteTableRelease();
    make_current(slave_index);
    SIChannel* ch = g_si_cur.ch;
    SIChannelIo* io = g_si_cur.io;
    reset_request(ch);
    try {
        if (descriptor != nullptr) setup_settings(ch, slave_index, descriptor);
        setup_buffers(ch, descriptor != nullptr);
    } catch (const std::bad_alloc&) {
        return 1;
    }
    if (descriptor != nullptr) {
        io->slave_index = static_cast<uint32_t>(slave_index);
        io->write = descriptor->write;
        io->read = descriptor->read;
        io->ioctl = descriptor->ioctl;
        io->message_hook = g_si_output.message;
    }
    SIResetReceive(slave_index);
    return 0;
}

int SIAllocChannel(int slave_index, const slave_io* descriptor) {
    if (slave_index < 0 || descriptor == nullptr) return 1;
    try {
        auto need = static_cast<size_t>(slave_index);
        if (need >= tables().channels.size()) {
            // Index 3 on empty tables gives 9 slots, 0 to 8; the unused ones stay null until their
            // own allocation.
            tables().channels.resize(need + 6);
            tables().ios.resize(need + 6);
        }
        if (!tables().channels[need]) {
            // Both records are made before either is stored, so running out of memory here can't
            // leave a channel without its receive side. make_unique also zeroes the fields that
            // set-up doesn't assign.
            auto ch = std::make_unique<SIChannel>();
            auto io = std::make_unique<SIChannelIo>();
            tables().channels[need] = std::move(ch);
            tables().ios[need] = std::move(io);
        }
    } catch (const std::bad_alloc&) {
        return 1;
    }
    return SIInitChannel(slave_index, descriptor);
}

bool SISelectChannel(int slave_index) {
    if (!index_valid(slave_index) || !tables().channels[slave_index]) {
        g_si_cur.ch = nullptr;
        g_si_cur.io = nullptr;
        // With ch null this clears the frame pointers as well, so no handler keeps the previous
        // channel's frame.
        SISetCurrentFrame();
        return false;
    }
    make_current(slave_index);
    return true;
}

// The records stay allocated and keep their state. The operations are stored in both records, so
// both copies are cleared.
void SIForgetChannelSlave(int slave_index) {
    if (SIChannel* ch = SIChannelAt(slave_index)) {
        ch->write = nullptr;
        ch->read = nullptr;
        ch->ioctl = nullptr;
        ch->slave_gone = 1;
    }
    if (SIChannelIo* io = SIChannelIoAt(slave_index)) {
        io->write = nullptr;
        io->read = nullptr;
        io->ioctl = nullptr;
    }
}

void SIForgetDriverChannels() {
    for (size_t i = 0; i < tables().channels.size(); ++i) {
        const SIChannel* ch = tables().channels[i].get();
        if (ch != nullptr && ch->driver_ops) SIForgetChannelSlave(static_cast<int>(i));
    }
}

SIChannel* SIChannelAt(int slave_index) { return index_valid(slave_index) ? tables().channels[slave_index].get() : nullptr; }

SIChannelIo* SIChannelIoAt(int slave_index) { return index_valid(slave_index) ? tables().ios[slave_index].get() : nullptr; }

// Counts spare slots too, so a loop up to this value must expect null from SIChannelAt.
size_t SIChannelCapacity() { return tables().channels.size(); }

void SISetFirmwareLoaded(int slave_index) {
    if (SIChannel* ch = SIChannelAt(slave_index)) ch->flash_cache = 1;
}

void SIEndConnection(SIChannel* ch) {
    // Entries are zeroed in place, which marks them free and keeps the table's size. Task stack,
    // running sequence and status are untouched.
    std::fill(ch->gateway.begin(), ch->gateway.end(), SIGatewayEntry{});
    ch->gateway_mode = 0;
    ch->next_state = 0;
    ch->connection = 0;
    ch->phase = SI_PHASE_IDLE;
}

void SIMasterExceptionResponse(int code) {
    SIEngineTrace("SIMasterExceptionResponse(%04x)\n", static_cast<unsigned>(code));
    SIChannel* ch = g_si_cur.ch;
    if (ch == nullptr) return;
    SIEndConnection(ch);
    ch->running_seq = kSINoSequence;
    ch->status = code;
    // Codes from SLAVE_ERROR_BASE upwards leave the flag as it was, so a reboot already asked for
    // stays pending.
    if (code < SLAVE_ERROR_BASE) ch->reboot_needed = 1;
}


// Pointers obtained from SIChannelAt or SIChannelIoAt are invalid afterwards. With g_tables null,
// the next access starts from empty tables.
void SIReleaseChannels() {
    delete g_tables;
    g_tables = nullptr;
    g_si_cur.ch = nullptr;
    g_si_cur.io = nullptr;
}
