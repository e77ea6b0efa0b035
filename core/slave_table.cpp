// The slave table: the slave index of a descriptor is its position here.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/channel.h"
#include "core/error_text.h"
#include "core/slave_system.h"

SISlaveTable g_si_slaves = {};

namespace {

// Descriptors of a table that started again: forgotten by their index, but kept while the
// library is loaded like every descriptor (a driver may still hold one). Plain storage, released
// only by the unload hook.
std::vector<slave_io*>* g_forgotten = nullptr;
std::vector<slave_io*>& forgotten() {
    if (g_forgotten == nullptr) g_forgotten = new std::vector<slave_io*>();
    return *g_forgotten;
}

}  // namespace

int SISlaveTableMakeRoom() {
    SISlaveTable& t = g_si_slaves;
    if (t.count < t.capacity) return SI_OK;
    const int capacity = t.count + kSlaveTableGrowth;
    auto* grown = static_cast<SISlaveEntry*>(std::realloc(t.entries, sizeof(SISlaveEntry) * capacity));
    if (grown == nullptr) return SI_ERR_NO_MEMORY;
    std::memset(grown + t.count, 0, sizeof(SISlaveEntry) * (capacity - t.count));
    t.entries = grown;
    t.capacity = capacity;
    return SI_OK;
}

int SISlaveTableAppend(slave_io* d) {
    if (int rc = SISlaveTableMakeRoom(); rc != SI_OK) return rc;
    g_si_slaves.entries[g_si_slaves.count] = SISlaveEntry{d, false};
    return g_si_slaves.count++;
}

void SISlaveTableRestart() {
    for (int i = 0; i < g_si_slaves.count; ++i) {
        SISlaveEntry& e = g_si_slaves.entries[i];
        if (e.io == nullptr) continue;
        try {
            forgotten().push_back(e.io);
        } catch (const std::bad_alloc&) {
            // Not kept: the descriptor stays unreachable, as the table forgets it anyway.
        }
        e = SISlaveEntry{};
        SIForgetChannelSlave(i);
    }
    g_si_slaves.count = 0;
}

int SISlaveTableFindSame(const slave_io* d) {
    if (d == nullptr) return -1;
    for (int i = 0; i < g_si_slaves.count; ++i) {
        const SISlaveEntry& e = g_si_slaves.entries[i];
        // A released entry is found too: the slave opened again keeps its index (renewed).
        if (e.io == nullptr) continue;
        if (e.io->mux_mode == d->mux_mode && e.io->port == d->port && e.io->unit == d->unit) return i;
        // A BrekT slave was switched to BrekD after its first determination.
        if (SISameBrekTSlave(e.io, d)) return i;
    }
    return -1;
}

void SISlaveTableRenew(int slave_index, slave_io* d) {
    if (slave_index < 0 || slave_index >= g_si_slaves.count) return;
    SISlaveEntry& e = g_si_slaves.entries[slave_index];
    try {
        forgotten().push_back(e.io);
    } catch (const std::bad_alloc&) {
        // Not kept: the old descriptor stays unreachable, as the table replaces it anyway.
    }
    e = SISlaveEntry{d, false};
}

bool SISlaveTableHoldsReleased(uint32_t type) {
    for (int i = 0; i < g_si_slaves.count; ++i) {
        const SISlaveEntry& e = g_si_slaves.entries[i];
        if (e.io != nullptr && e.released && e.io->type == type) return true;
    }
    return false;
}

slave_io* SISlaveAt(int slave_index) {
    if (slave_index < 0 || slave_index >= g_si_slaves.count) return nullptr;
    const SISlaveEntry& e = g_si_slaves.entries[slave_index];
    return e.released ? nullptr : e.io;
}

void SIReleaseSlaveTable() {
    for (int i = 0; i < g_si_slaves.count; ++i) std::free(g_si_slaves.entries[i].io);
    if (g_forgotten != nullptr) {
        for (slave_io* d : *g_forgotten) std::free(d);
        delete g_forgotten;
        g_forgotten = nullptr;
    }
    std::free(g_si_slaves.entries);
    g_si_slaves = {};
}
