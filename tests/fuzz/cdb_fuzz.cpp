// libFuzzer target: arbitrary bytes as a CDB image, then every lookup over it.
// The word sum is made right first (and the version usually too), so that the fuzzer
// reaches the layout checks and the lookups instead of stopping at the sum.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/cdb_image.h"
#include "core/cdb_lookup.h"
#include "qorn/qorn.h"

namespace {

constexpr size_t kSumWord = 108;

void fix_sum(std::vector<uint8_t>& img) {
    if (img.size() < kSumWord + 4) return;
    std::memset(&img[kSumWord], 0, 4);
    uint32_t fix = 0u - CdbWordSum(img.data(), img.size());
    std::memcpy(&img[kSumWord], &fix, 4);
}

void drain(const char* (*next)()) {
    for (int i = 0; i < 70000 && next(); ++i) {
    }
}

void run_lookups() {
    std::vector<std::string> names;
    CdbSgFindInitialise();
    for (const char* n; names.size() < 64 && (n = CdbSgFind());) names.emplace_back(n);
    names.push_back("MOTOR");
    names.push_back("\xff");
    CdbSgFindInitialise();
    drain(CdbSgGateFind);
    CdbCards();
    for (const std::string& ecu : names) {
        uint16_t e = 0, s = 0;
        CdbSignalToken(ecu.c_str(), "Rpm", &e, &s);
        CdbSgCard(ecu.c_str());
        CdbSgNetFindInitialise(ecu.c_str());
        drain(CdbSgNetFind);
        CdbSignalFindInitialise(ecu.c_str());
        std::vector<std::string> signals;
        for (const char* n; signals.size() < 16 && (n = CdbSignalFind());) signals.emplace_back(n);
        for (const std::string& sig : signals) {
            if (CdbSignalToken(ecu.c_str(), sig.c_str(), &e, &s) != 0) continue;
            CdbSignalDescriptor d;
            for (uint16_t v : {0, 1, 0xFFFF}) CdbGetSignalDescriptor(e, s, v, false, &d);
            CdbGetSignalDescriptor(e, s, 0, true, &d);
            CdbAtEntry at;
            CdbResolveAtEntry(e, s, 0, &at);
            CdbGetEcuBlock(e, s);
            uint16_t gw = 0xFFFF, pos = 0;
            CdbMatchVariant(e, &gw, &pos);
            CdbMatchVariant(e, &gw, &pos);
            for (uint32_t n = 0; n < 3; ++n) CdbTelName(e, uint16_t(n & 1), n, 0);
        }
    }
    for (unsigned i = 0; i < 4; ++i) {
        CdbGetSgIdent(uint8_t(i), uint8_t(i));
        CdbGetLieferantIdent(uint8_t(i));
        uint16_t a, b;
        CdbGetCountsA(uint16_t(i), &a, &b);
        CdbGetPublicEntryA(uint16_t(~i));
        CdbGetPublicEntryB(uint16_t(~i));
        CdbGetPublicEntryC(uint16_t(~i));
        CdbTelName(0, uint16_t(i & 1), ~i, 1);
    }
    CdbTelName(0xFFFF, 0, 0, 0);
    CdbSelectBuildSeries("S_A");
    CdbGetSeriesRecord(1);
    CdbVersionText();
    CdbGetMuxPin(nullptr, nullptr);
    CdbCardRecord card;
    CdbGetCard(0, &card);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // First byte: bit 0 keeps the version as given; the rest is the image.
    bool keep_version = data[0] & 1;
    std::vector<uint8_t> img(data + 1, data + size);
    if (!keep_version && img.size() >= 4) {
        uint32_t v = 493;
        std::memcpy(img.data(), &v, 4);
    }
    fix_sum(img);
    if (CdbSetImage(img.data(), uint32_t(img.size())) == 0) {
        run_lookups();
        // A build series other than 0 walks other card entries and net lists.
        CdbSelectBuildSeries("S_B");
        CdbSgFindInitialise();
        drain(CdbSgGateFind);
    } else {
        run_lookups();  // answers as without a CDB
    }
    CdbSetImage(nullptr, 0);
    return 0;
}
