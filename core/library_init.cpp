#include "core/library_init.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/call_lock.h"
#include "core/cdb_image.h"
#include "core/channel.h"
#include "core/debug_trace.h"
#include "core/error_text.h"
#include "core/output_hooks.h"
#include "core/slave_ops.h"
#include "core/slave_system.h"
#include "platform/clock.h"

int32_t g_si_state = 0;
uint32_t (*g_si_milliseconds)() = SIMilliseconds;

namespace {

struct InitState {
    uint32_t start_seconds;
    uint32_t start_millis;
    SlaveBootFn last_boot;  // boot operation of the descriptor opened last
    uint32_t last_type;     // and its type letter
};
InitState g_init = {};

constexpr uint32_t kImagePreamble = 80;

void start_clock() {
    uint64_t now = clock_ms64();
    g_init.start_seconds = static_cast<uint32_t>(now / 1000);
    g_init.start_millis = static_cast<uint32_t>(now % 1000);
}

int fail(int code) {
    SIReportError(code, SIErrorText(code));
    return code;
}

int map_cdb_result(int rc) {
    switch (rc) {
        case CDB_LOAD_OK: return SI_OK;
        case CDB_LOAD_MEMORY: return SI_ERR_NO_MEMORY;
        case CDB_LOAD_FORMAT: return SI_ERR_CDB_INCOMPATIBLE;
        default: return SI_ERR_NOT_READY;
    }
}

// The caller's block {u32 size, preamble, image}: the length is the header's length field, or
// size - 80 when it is 0; a length field beyond the block is refused.
int set_caller_image(const char* block) {
    uint32_t size = 0;
    std::memcpy(&size, block, sizeof size);
    if (size < kImagePreamble + kCdbHeaderSize) return CDB_LOAD_FORMAT;
    const char* image = block + sizeof size + kImagePreamble;
    uint32_t length = 0;
    std::memcpy(&length, image + 4, sizeof length);
    if (length == 0) length = size - kImagePreamble;
    if (length > size - kImagePreamble) return CDB_LOAD_FORMAT;
    return CdbSetImage(image, length);
}

// A typed descriptor takes the CDB's mux pin when the record names this slave index.
void take_mux_pin(slave_io* d, uint32_t slave_index) {
    uint16_t pin = 0, index = 0;
    if (d->type != 0 && CdbGetMuxPin(&pin, &index) && index == slave_index) d->mux_pin = pin;
}

// Steps 11 and 12: mux pin, boot, and the re-determination after 99.
int boot_slave(uint32_t slave_index, slave_io* d, const char* slave_string) {
    take_mux_pin(d, slave_index);
    if (d->boot == nullptr) return SI_ERR_DLL;
    int rc = d->boot(static_cast<int>(slave_index), d);
    if (SIBootResult(rc) == SIBootOutcome::Redetermine) {
        SIEngineTrace("DetermineSlaveSystem(%s) SI_TOOLKIT_SWITCH_RET\n", slave_string != nullptr ? slave_string : "");
        slave_io* again = d;
        rc = DetermineSlaveSystem(slave_string, &again);
        if (rc != SI_OK) return fail(rc);
        if (SIInitChannel(static_cast<int>(slave_index), d) != 0) return SI_ERR_NO_MEMORY;
        if (d->boot == nullptr) return SI_ERR_DLL;
        rc = d->boot(static_cast<int>(slave_index), d);
        // A second switch request would loop; it is an error like any other result.
    }
    if (SIBootResult(rc) == SIBootOutcome::Ready) {
        g_si_state = kSIStateReady;
        return SI_OK;
    }
    return rc < 0 ? fail(rc) : rc;
}

// The slave string each index was opened with: a mode-0 boot that answers 99 determines the
// slave system again from it.
struct KeptStrings {
    std::vector<std::string> by_index;
};
// Made on first use and never destroyed (a host may still call in while the process exits).
KeptStrings* g_kept = nullptr;
KeptStrings& kept() {
    if (g_kept == nullptr) g_kept = new KeptStrings();
    return *g_kept;
}

const char* kept_slave_string(uint32_t slave_index) {
    if (slave_index >= kept().by_index.size()) return "";
    return kept().by_index[slave_index].c_str();
}

void keep_slave_string(uint32_t slave_index, const char* slave_string) {
    if (kept().by_index.size() <= slave_index) kept().by_index.resize(slave_index + 1);
    kept().by_index[slave_index] = slave_string != nullptr ? slave_string : "";
}

// A driver loaded again after terminate may sit at another address: a slave of the same type
// letter as the released ones has the same boot operation all the same.
bool same_boot_operation(const slave_io* d) {
    if (d->boot == g_init.last_boot) return true;
    return d->type != 0 && d->type == g_init.last_type && SISlaveTableHoldsReleased(d->type);
}

int initialise_new(uint32_t* slave_index, int mode, const char* cdb, const char* slave_string) {
    if (int rc = SIInitialiseChecks(cdb, slave_string); rc != SI_OK) return rc;
    if (g_si_slaves.count == 0) {
        g_si_state = kSIStateNotReady;
        start_clock();
    }
    if (int rc = SILoadCdb(mode, cdb); rc != SI_OK) return fail(rc);
    if (SISlaveTableMakeRoom() != SI_OK) return SI_ERR_NO_MEMORY;

    SIEngineTrace("DetermineSlaveSystem(%s)\n", slave_string != nullptr ? slave_string : "");
    slave_io* d = nullptr;
    if (int rc = DetermineSlaveSystem(slave_string, &d); rc != SI_OK) return fail(rc);
    if (!same_boot_operation(d)) SISlaveTableRestart();
    g_init.last_boot = d->boot;
    g_init.last_type = d->type;

    int index = SISlaveTableFindSame(d);
    bool reused = index >= 0;
    if (reused && SISlaveAt(index) == nullptr) {
        // Its driver was released and is loaded again: same index, new operations.
        SISlaveTableRenew(index, d);
    } else if (reused) {
        SIFreeSlaveDescriptor(d);
        d = SISlaveAt(index);
    } else {
        index = g_si_slaves.count;
    }
    if (SIAllocChannel(index, d) != 0) {
        if (!reused) SIFreeSlaveDescriptor(d);
        return SI_ERR_NO_MEMORY;
    }
    if (!reused && SISlaveTableAppend(d) < 0) {
        SIFreeSlaveDescriptor(d);
        return SI_ERR_NO_MEMORY;
    }
    *slave_index = static_cast<uint32_t>(index);
    keep_slave_string(*slave_index, slave_string);
    return boot_slave(*slave_index, d, slave_string);
}

int initialise(uint32_t* slave_index, int mode, const char* cdb, const char* slave_string) {
    if (slave_index == nullptr) return SI_ERR_PARSE;
    if (mode != 0) return initialise_new(slave_index, mode, cdb, slave_string);
    slave_io* d = SISlaveAt(static_cast<int>(*slave_index));
    if (d == nullptr || SIChannelAt(static_cast<int>(*slave_index)) == nullptr) return SI_ERR_NOT_READY;
    return boot_slave(*slave_index, d, kept_slave_string(*slave_index));
}

}  // namespace

uint32_t SIMilliseconds() {
    uint64_t now = clock_ms64();
    uint32_t seconds = static_cast<uint32_t>(now / 1000);
    uint32_t millis = static_cast<uint32_t>(now % 1000);
    return (seconds - g_init.start_seconds) * 1000u - g_init.start_millis + millis;
}

int SILoadCdb(int mode, const char* cdb) {
    // Whatever failed, the image loaded before is gone: a caller may free its block after a
    // refusal, and nothing may read the old one then.
    int rc = cdb == nullptr ? CDB_LOAD_READ : mode == 1 ? CdbLoadFile(cdb) : set_caller_image(cdb);
    rc = map_cdb_result(rc);
    // A caller-held image has no file: its names stay empty rather than the bytes of its size word.
    if (rc == SI_OK)
        SISetCdbNames(mode == 1 ? cdb : nullptr);
    else
        CdbUnload();
    return rc;
}

QORN_EXTERN_C int SIInitialise(uint32_t* slave_index, int mode, const char* cdb, const char* slave_string) {
    const SICallGuard serialised;
    try {
        return initialise(slave_index, mode, cdb, slave_string);
    } catch (const std::bad_alloc&) {
        return SI_ERR_NO_MEMORY;
    }
}

void SIReleaseKeptStrings() {
    delete g_kept;
    g_kept = nullptr;
}
