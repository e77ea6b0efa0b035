// Formula evaluation of a 100-token formula, and the download of a 64 KiB program through
// the scripted slave and the slave model.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/cdb_formula_eval.h"
#include "core/cdb_image.h"
#include "core/channel.h"
#include "core/table_download.h"
#include "core/task_engine.h"
#include "sim/slave/scripted_slave.h"
#include "sim/slave/slave_model.h"
#include "tools/cdb_writer/cdb_writer.h"

namespace {
// Measures formula evaluation and a 64 KiB program download through the task engine. Both
// benchmarks load a small generated CDB with one ECU, one signal and one formula, differing only
// in program length. The formula run also reports heap allocations, counted by replacing the
// global operator new for the whole program. The download run builds a new scripted slave and
// channel for each pass, starts the table task and steps the engine until that task has left the
// stack.
std::atomic<long> g_allocs{0};
}

// Counting replacement of the global allocation functions (malloc and free underneath).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
    // Only the total matters and no other data depends on it, so relaxed ordering is enough.
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    // malloc may return null for zero bytes, which would look like exhaustion; asking for one byte
    // avoids that.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form is replaced too, since compilers may call it for memory that came from malloc
// above.
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using Bytes = std::vector<uint8_t>;

// P0 + V0 * P1 - V1 ... : 100 token bytes of operands and operators.
Bytes LongFormula() {
    Bytes tokens = {FT_PARAM16, 0};
    const uint8_t ops[] = {FT_ADD, FT_MUL, FT_SUB, FT_DIV, FT_XOR, FT_OR};
    // Each round adds three bytes to the first two, so 32 rounds reach 98 and two FT_EMPTY bytes
    // fill up to 100. FT_DIV falls on odd rounds, which take a variable as operand.
    for (int i = 0; tokens.size() + 3 <= 100; ++i) {
        tokens.push_back(ops[i % 6]);
        tokens.push_back(i % 2 ? FT_VAR : FT_PARAM16);
        tokens.push_back(uint8_t(i % 10));
    }
    while (tokens.size() < 100) tokens.push_back(FT_EMPTY);
    Bytes f;
    f.reserve(160);
    f.push_back(uint8_t(tokens.size()));
    f.insert(f.end(), tokens.begin(), tokens.end());
    f.push_back(10);
    // Variables hold 1 to 10, so no divisor taken from them is zero.
    for (int v = 0; v < 10; ++v) f.insert(f.end(), {uint8_t(v + 1), 0, 0, 0});
    f.insert(f.end(), {0, 0, 0, 'f', 0});
    return f;
}

Bytes g_image;

void LoadCdb(uint16_t code_len) {
    cdbw::Cdb c;
    c.series_names = {"S0"};
    c.cards.resize(1);
    c.cards[0].ecu_entries[0] = {1, 0};
    cdbw::Ecu e;
    e.name = "E";
    cdbw::SignalItem s;
    s.w20 = 1;
    s.w22 = code_len;
    s.w24 = code_len;
    // The length counts 16-bit words: 32768 gives 65536 bytes, a number that would not fit the
    // 16-bit fields itself.
    s.data.assign(size_t(code_len) * 2, 0x42);
    e.signals = {{"S", {s}}};
    e.formulas = {LongFormula()};
    c.ecus = {e};
    g_image = cdbw::BuildImage(c);
    CdbSetImage(g_image.data(), uint32_t(g_image.size()));
}

void BM_Formula100Tokens(benchmark::State& state) {
    LoadCdb(16);
    const uint16_t params[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    uint8_t rec[kCdbFormulaRecordSize];
    uint16_t len = 0;
    // Read after the CDB is built, so that its allocations stay out of the count, which is a total
    // over all passes.
    long before = g_allocs.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(CdbEvalFormula(rec, 0, 0, 0, 0, params, 10, &len, 1));
        benchmark::DoNotOptimize(rec);
    }
    state.counters["allocs"] = double(g_allocs.load() - before);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Formula100Tokens);

int idle() { return 1; }

void BM_Download64KiB(benchmark::State& state) {
    LoadCdb(32768);
    g_si_channel_cdb.card_count = [] { return uint16_t(1); };
    g_si_channel_cdb.card_pins = [](uint16_t, uint32_t (*sizes)[2], uint16_t) {
        for (int p = 0; p < 2; ++p) sizes[p][0] = sizes[p][1] = 8 | 8 << 16;
        return uint16_t(2);
    };
    g_si_channel_cdb.public_sizes = [](uint32_t s[2]) { s[0] = s[1] = 8 | 8 << 16; };
    uint64_t steps = 0, bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sim::ScriptedSlave slave(0);
        sim::SlaveModel model;
        slave.attach(&model);
        slave_io d{};
        slave.install(&d);
        SIAllocChannel(0, &d);
        SIChannel* ch = g_si_cur.ch;
        // The bottom task never reports completion, so it stays in place beneath the download.
        ch->tasks.handlers[0] = idle;
        ch->cmd_sequence = 1;
        ch->req_ecu = ch->cur_ecu = 0;
        CdbGetSignalDescriptor(0, 0, 0, true, &ch->desc);
        state.ResumeTiming();
        SITaskCall(SIServiceTableTask, nullptr);
        // The download runs above level 0; top falling back to 0 means it has ended.
        while (ch->tasks.top != 0) {
            SIEngineStep();
            ++steps;
        }
        // Must match the program length loaded above, 32768 words of two bytes.
        bytes += 65536;
    }
    state.counters["bytes_per_step"] = steps ? double(bytes) / double(steps) : 0;
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_Download64KiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
