// Channel records of the request engine: one SIChannel (request state and task stack) and one
// SIChannelIo (receive side) per slave index, and the process-wide current pointers through
// which every handler works.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/cdb_lookup.h"
#include "qorn/qorn.h"
#include "shared/slave_io.h"

// A task or receive handler: one step per call on the current pointers; 0 finished (top task
// only), any other value to be called again.
using SITaskFn = int (*)();

constexpr int kSITaskFrames = 20;
constexpr int kSITaskArgs = 6;
// A frame's scratch: 16 bytes in a 32-bit build, pointer-sized words here so that handlers
// can keep pointers in it.
constexpr int kSIWorkWords = 4;
constexpr int kSIReceiveLevels = 4;
constexpr int kSICmdSlots = 10;
constexpr int kSIMaxPins = 50;
constexpr int kSIPublicPin = kSIMaxPins;  // the public buffer record follows the pin records
constexpr int kSIPinBuffers = 4;
constexpr size_t kSICommandRecordSize = 16;
constexpr size_t kSIAnswerHeaderSize = 4;
// Slave requests read at most an 8-byte extended header and 100 payload bytes at a time.
constexpr size_t kSIReceiveAreaSize = 256;
constexpr size_t kSIMessageBufferSize = 200;
static_assert(kSIReceiveAreaSize >= 8 + 100);

constexpr uint16_t kSINoToken = 0xFFFF;
constexpr uint16_t kSINoSequence = 0xFFFF;
constexpr uint32_t kSIDefaultTimeoutMs = 20000;
constexpr uint32_t kSIDefaultPollCycleMs = 200;
// Table preparation: programs checked per preparation, nesting of called programs.
constexpr int kSIMaxPrograms = 99;
constexpr int kSIDescriptorDepth = 12;

// Task return events.
constexpr int SI_EVENT_NONE = 0;
constexpr int SI_EVENT_VALUE = 105;  // a command or sub-task result
constexpr int SI_EVENT_SLOT = 112;   // a pointer into a command slot

enum SIPhase : uint16_t { SI_PHASE_IDLE = 0, SI_PHASE_RUNNING = 1, SI_PHASE_FINISHED = 2 };

// Per multiplexer pin: four buffers sized from the CDB at set-up.
struct SIPinRecord {
    uint32_t first_word = 0;  // last-use time; 0 = the pin holds no tables
    uint16_t owner = 0;       // ECU token whose tables are reserved on the pin
    std::vector<uint8_t> buffers[kSIPinBuffers];
};

struct SIGatewayEntry {
    uint16_t ecu_token;
    uint16_t state;  // 0 free, 1 requested, 2 connected
    const uint8_t* mux_record;
    uint16_t position;
};

struct SITaskStack {
    SITaskFn handlers[kSITaskFrames];
    uint32_t states[kSITaskFrames];
    uint32_t top;
    intptr_t args[kSITaskFrames][kSITaskArgs];
    intptr_t work[kSITaskFrames][kSIWorkWords];
    intptr_t results[kSITaskFrames];
};

struct SIChannel {
    // Queued start.
    uint32_t queued;
    uint32_t queued_mode;
    uint16_t queued_ecu_token, queued_signal_token;
    uint16_t queued_lookup;
    uint8_t* queued_result;
    uint16_t* queued_length;
    uint16_t queued_capacity;
    const uint8_t* queued_param;
    uint32_t queued_param_len;
    // Identity.
    uint32_t slave_index;
    // Request.
    uint16_t running_seq;
    uint16_t connection;
    uint16_t ignition_check;
    uint8_t line_pair[2];
    std::unique_ptr<SIPinRecord> pins[kSIMaxPins + 1];  // [kSIPublicPin] is the public record
    uint16_t phase;
    uint32_t start_time;
    uint32_t poll_cycle;
    uint16_t tables_reserved;
    uint8_t retry_count;
    uint8_t start_counter;
    uint8_t mux_type_bits;
    uint16_t pin_count;
    uint16_t last_mux_pin;
    int32_t status;
    uint32_t reboot_needed;
    int32_t running_return;
    // Result.
    uint8_t* result;
    uint16_t* result_length;
    uint16_t capacity;
    uint32_t answer_count;
    const uint8_t* param;
    uint32_t param_len;
    uint8_t command[kSICommandRecordSize];
    // Tokens.
    uint16_t cur_ecu, cur_program, cur_variant;
    uint16_t req_ecu, req_signal, req_variant;
    uint16_t last_ecu, last_program;
    // Task stack.
    SITaskStack tasks;
    // Services.
    uint32_t service_code;
    uint32_t cmd_sequence;
    uint32_t legacy_emulation;
    // Time-outs.
    uint32_t active_timeout, signal_timeout, emulation_timeout;
    // Operations.
    SlaveWriteFn write;
    SlaveReadFn read;
    SlaveIoctlFn ioctl;
    // Table entry.
    uint16_t entry_kind, entry_index;
    const uint8_t* entry_data;
    uint16_t entry_len;
    const uint8_t* entry_data2;
    uint16_t entry_len2;
    uint16_t entry_slot;
    // Gateway.
    std::vector<SIGatewayEntry> gateway;
    uint32_t gateway_mode;
    uint16_t gateway_position;
    uint32_t next_state;
    uint16_t saved_ecu_token, saved_signal_token;
    // Slave values, resent after a reboot.
    uint16_t value_28, value_29, resend_18, value_39;
    // Flags.
    uint8_t truncation;
    uint8_t flash_cache;
    uint8_t slave_memory;
    uint16_t card_index;
    // Signal descriptor of the current ECU/signal; desc_ptr is the one the table tasks work on
    // (the own record, or one of the stack while called programs are prepared).
    CdbSignalDescriptor desc;
    CdbSignalDescriptor* desc_ptr;
    CdbSignalDescriptor desc_stack[kSIDescriptorDepth];
    uint16_t desc_depth;
    uint16_t programs[kSIMaxPrograms];  // checked during the current table preparation
    uint16_t program_count;
    uint8_t table_failures;             // failed preparations since the last success
    // Last answer of the status query and free memory reported by the slave.
    uint16_t cmd_answer[2];
    uint32_t free_memory;
    uint16_t own_length;  // length word of a request without one, and after its end
    // The slave behind the index was released (terminate) or forgotten (table restart): no
    // operation may be called until the index is set up again with a descriptor.
    uint8_t slave_gone;
    // Its operations came from a driver library: they go when the libraries are released.
    uint8_t driver_ops;
};

struct SICmdSlot {
    SITaskFn answer_handler;  // null: the answer only marks the slot done
    uint32_t tokens;          // ECU token | program token << 16 at opening
    uint16_t variant;
    uint8_t header[kSIAnswerHeaderSize];  // byte 0 the tag; the answer's header when it came
    uint8_t done;
    uint32_t sequence;
    uint16_t in_use;
};

struct SIReceiveStack {
    SITaskFn handlers[kSIReceiveLevels];
    uint32_t top;
    uint32_t states[kSIReceiveLevels];
    intptr_t work[kSIReceiveLevels][kSIWorkWords];  // work[.][0]: the matched slot
    intptr_t results[kSIReceiveLevels];
};

struct SIChannelIo {
    uint32_t slave_index;
    SIMessageOutputFn message_hook;
    intptr_t hook_word;  // the second per-channel hook
    uint8_t header[kSIAnswerHeaderSize];
    SIReceiveStack rx;
    uint16_t open_cmds;
    SICmdSlot slots[kSICmdSlots];
    SlaveWriteFn write;
    SlaveReadFn read;
    SlaveIoctlFn ioctl;
    // Context of the answer being handled, from its slot.
    uint32_t answer_tokens;
    uint16_t answer_variant;
    uint8_t area[kSIReceiveAreaSize];
    char message[kSIMessageBufferSize];
};

// What an export works on, and the top frame of the current task stack.
struct SICurrent {
    SIChannel* ch;
    SIChannelIo* io;
    intptr_t* args;
    intptr_t* work;
    intptr_t* result;
};
extern SICurrent g_si_cur;

// The CDB sizes that a channel's set-up reads (card table, header). Each lookup answers 0
// while no CDB image is loaded.
struct SIChannelCdb {
    uint16_t (*card_count)();
    // Pin count of the card record and its size table (two u32 words per pin).
    uint16_t (*card_pins)(uint16_t card, uint32_t (*sizes)[2], uint16_t max_pins);
    uint32_t (*gateway_entries)();
    void (*public_sizes)(uint32_t sizes[2]);
};
extern SIChannelCdb g_si_channel_cdb;
// The CDB's answers (core/channel_cdb.cpp).
uint16_t SICdbCardCount();
uint16_t SICdbCardPins(uint16_t card, uint32_t (*sizes)[2], uint16_t max_pins);
uint32_t SICdbGatewayEntries();
void SICdbPublicSizes(uint32_t sizes[2]);

// Grows the tables when needed and allocates both records of a new index, then sets the
// channel up with the descriptor. 0, or 1 when memory ran out.
int SIAllocChannel(int slave_index, const slave_io* descriptor);
// Puts the channel in its initial state; without a descriptor it keeps the operations, the
// settings and the buffers and clears only the buffers' contents. 0, or 1 (no memory, or no
// channel of that index).
int SIInitChannel(int slave_index, const slave_io* descriptor);
// Makes an allocated channel current; false when the index has none (then no channel is
// current, so that nothing acts on the one selected before).
bool SISelectChannel(int slave_index);
// The slave of the index is gone: its operations are dropped and the channel is refused until
// SIInitChannel sets it up with a descriptor.
void SIForgetChannelSlave(int slave_index);
// Every channel whose operations came from a driver library is forgotten (the libraries went).
void SIForgetDriverChannels();
SIChannel* SIChannelAt(int slave_index);
SIChannelIo* SIChannelIoAt(int slave_index);
size_t SIChannelCapacity();
// Moves the three frame pointers to the current channel's top frame.
void SISetCurrentFrame();
// Counts the events after which the slave may no longer hold a table entry it was given: a
// pin's tables released, an entry freed for room, a channel set up again. What the older
// tester layer stored may be gone once it has moved on.
uint32_t SITableReleases();
void SINoteTableRelease();

// Descriptor callbacks.
void SISetFirmwareLoaded(int slave_index);
void SIMasterExceptionResponse(int code);
// Ends the current ECU connection: gateway table cleared, gateway mode, next state, connection
// state and phase 0.
void SIEndConnection(SIChannel* ch);
// At unload: the channel tables go.
void SIReleaseChannels();
