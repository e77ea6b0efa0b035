// CDB load and lookup costs. Checksum throughput is reported beside memcpy of the same bytes;
// lookups are timed for CDBs of growing size (the time per lookup should stay flat).
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/cdb_image.h"
#include "core/cdb_lookup.h"
#include "tools/cdb_writer/cdb_writer.h"

namespace {

// Measures loading a CDB image and looking names up in it. The load is timed on a 64 MiB image
// next to a memcpy of the same bytes, while the lookups run on images built for growing entry
// counts. Images are built on first use, outside the timed loops, and kept in function statics, so
// later runs reuse them. Each lookup benchmark must load its own image first, since the lookup
// calls take no image argument and work on the one set last.
constexpr size_t kBigImage = 64u << 20;

const cdbw::Bytes& BigImage() {
    static cdbw::Bytes img = [] {
        cdbw::Cdb c;
        c.ecus.resize(1);
        c.ecus[0].name = "BIG";
        c.ecus[0].table4.assign(kBigImage, 0);
        // The shifted term changes the pattern every 512 bytes: byte 0 is 0 and byte 512 is 1, so
        // neighbouring blocks differ.
        for (size_t i = 0; i < kBigImage; ++i) c.ecus[0].table4[i] = uint8_t(i * 131 + (i >> 9));
        return cdbw::BuildImage(c);
    }();
    return img;
}

void BM_CdbSetImage64MB(benchmark::State& state) {
    const cdbw::Bytes& img = BigImage();
    for (auto _ : state) benchmark::DoNotOptimize(CdbSetImage(img.data(), uint32_t(img.size())));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(img.size()));
}
BENCHMARK(BM_CdbSetImage64MB)->Unit(benchmark::kMillisecond);

void BM_Memcpy64MB(benchmark::State& state) {
    const cdbw::Bytes& img = BigImage();
    // The vector zero-fills its buffer here, so the first touch of its pages is not timed as part
    // of the copy.
    std::vector<uint8_t> dst(img.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), img.data(), img.size());
        // Makes the compiler treat the copied bytes as read, or it could drop the memcpy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(img.size()));
}
BENCHMARK(BM_Memcpy64MB)->Unit(benchmark::kMillisecond);

// Tokens and slot counts are 16-bit: the largest CDB holds 30,000 ECUs (a hash table of at
// most 65535 slots stays half empty, as in the smaller ones); its 100,000 signals are spread
// over two ECUs of 50,000 each (signal slots are 16-bit too).
struct Sized {
    cdbw::Bytes img;
    std::vector<std::string> ecus, signals;
};

const Sized& SizedCdb(int64_t n) {
    static std::map<int64_t, Sized> made;
    auto it = made.find(n);
    // References into a std::map stay valid when more sizes are added, so callers may hold the
    // result.
    if (it != made.end()) return it->second;
    Sized s;
    cdbw::Cdb c;
    const int64_t ecu_count = std::min<int64_t>(n, 30000);
    const int64_t per_ecu = std::min<int64_t>(n, 50000);
    for (int64_t i = 0; i < ecu_count; ++i) {
        cdbw::Ecu e;
        // The modulus is prime and larger than the ECU count, so names stay distinct but out of
        // numeric order: index 126 gives 997794, index 127 gives 5710.
        e.name = "ECU_" + std::to_string(i * 7919 % 1000003);
        e.names_block = i < 2;
        // For 100 entries only ECU 0 gets signals, as 1 * 100 is not below 100; for 100000, ECUs 0
        // and 1 get 50000 each.
        if (i < 2 && i * per_ecu < n) {
            for (int64_t k = 0; k < per_ecu; ++k) e.signals.push_back({"Sig" + std::to_string(i) + "_" + std::to_string(k)});
        }
        s.ecus.push_back(e.name);
        c.ecus.push_back(std::move(e));
    }
    // Only the names of ECU 0 are kept, so signal lookups can run with ECU token 0; at 100000 that
    // is 50000 names.
    for (const auto& sig : c.ecus[0].signals) s.signals.push_back(sig.name);
    s.img = cdbw::BuildImage(c);
    return made.emplace(n, std::move(s)).first->second;
}

void Load(const Sized& s, benchmark::State& state) {
    // A refused image marks the run as skipped, and the timed loop that follows then makes no
    // passes.
    if (CdbSetImage(s.img.data(), uint32_t(s.img.size())) != 0) state.SkipWithError("image refused");
}

void BM_EcuNameToToken(benchmark::State& state) {
    const Sized& s = SizedCdb(state.range(0));
    Load(s, state);
    size_t i = 0;
    uint16_t e = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(CdbSignalToken(s.ecus[i].c_str(), nullptr, &e, nullptr));
        // Seven shares no factor with the list sizes used, so each name is visited once before any
        // repeats, without walking neighbours in order.
        i = (i + 7) % s.ecus.size();
    }
}
BENCHMARK(BM_EcuNameToToken)->Arg(100)->Arg(10000)->Arg(100000);

void BM_SignalNameToToken(benchmark::State& state) {
    const Sized& s = SizedCdb(state.range(0));
    Load(s, state);
    size_t i = 0;
    uint16_t e = 0, t = 0;
    for (auto _ : state) {
        // The token is passed by address and no ECU name is given, so it is put back to 0 before
        // each call to match the ECU the names came from.
        e = 0;
        benchmark::DoNotOptimize(CdbSignalToken(nullptr, s.signals[i].c_str(), &e, &t));
        i = (i + 7) % s.signals.size();
    }
}
BENCHMARK(BM_SignalNameToToken)->Arg(100)->Arg(10000)->Arg(100000);

void BM_TokenToName(benchmark::State& state) {
    const Sized& s = SizedCdb(state.range(0));
    Load(s, state);
    // Walks the ECU iteration: token order, one name per step.
    CdbSgFindInitialise();
    for (auto _ : state) {
        const char* n = CdbSgFind();
        // The walk ends with null; restarting inside the same pass keeps a name in every
        // measurement, at the cost of an occasional longer step.
        if (!n) {
            CdbSgFindInitialise();
            n = CdbSgFind();
        }
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_TokenToName)->Arg(100)->Arg(10000)->Arg(100000);

void BM_SignalTokenToName(benchmark::State& state) {
    const Sized& s = SizedCdb(state.range(0));
    Load(s, state);
    // Walks the signals of the first ECU only, the one that has signals at every size.
    CdbSignalFindInitialise(s.ecus[0].c_str());
    for (auto _ : state) {
        const char* n = CdbSignalFind();
        if (!n) {
            CdbSignalFindInitialise(s.ecus[0].c_str());
            n = CdbSignalFind();
        }
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_SignalTokenToName)->Arg(100)->Arg(10000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
