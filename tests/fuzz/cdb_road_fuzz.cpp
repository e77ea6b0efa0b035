// libFuzzer target: the exported CDB road. SIInitialise loads a good CDB or the mutated one,
// from a file (mode 1) or from a caller-held block (mode 2), in an order the input picks, and
// every Cdb* export runs after each load, so that a refusal after a good load is reached.
// A block stays held while the library may use it; a block whose CDB was refused is freed at
// once, as a caller would.
// Input: byte 0 the four load steps (2 bits each: good file, good block, mutated file,
// mutated block), byte 1 flags (bit 0 keep the version, bits 1-2 how the block's size word
// lies, bits 3-6 a refused slave string for step 0-3), then the image after the preamble (its word sum made right).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/cdb_image.h"
#include "platform/dynlib.h"
#include "qorn/qorn.h"
#include "tools/cdb_writer/cdb_writer.h"

namespace {

std::string g_dir;
std::string g_good_file;
std::vector<uint8_t> g_good;  // preamble and image
std::vector<uint8_t>* g_held = nullptr;

cdbw::Cdb good_cdb() {
    cdbw::Cdb c;
    c.series_names = {"S_A", "S_B"};
    cdbw::Card card;
    card.port = 1;
    card.local_sizes = {{4096, 256}};
    c.cards = {card};
    cdbw::Ecu motor;
    motor.name = "MOTOR";
    motor.signals = {cdbw::Signal{"Rpm"}, cdbw::Signal{"CoolantTemp"}};
    cdbw::Ecu gear;
    gear.name = "GEAR";
    gear.signals = {cdbw::Signal{"Speed"}};
    c.ecus = {motor, gear};
    return c;
}

void drain(const char* (*next)()) {
    for (int i = 0; i < 70000 && next(); ++i) {
    }
}

// Every Cdb export, over what the library holds now.
void walk_exports() {
    std::vector<std::string> names;
    CdbSgFindInitialise();
    for (const char* n; names.size() < 32 && (n = CdbSgFind());) names.emplace_back(n);
    names.push_back("MOTOR");
    CdbSgFindInitialise();
    drain(CdbSgGateFind);
    CdbCards();
    for (const std::string& ecu : names) {
        uint16_t e = 0, s = 0;
        CdbSgCard(ecu.c_str());
        CdbSgNetFindInitialise(ecu.c_str());
        drain(CdbSgNetFind);
        CdbSignalFindInitialise(ecu.c_str());
        for (int i = 0; i < 16; ++i) {
            const char* sig = CdbSignalFind();
            if (sig == nullptr) break;
            std::string copy = sig;
            if (CdbSignalToken(ecu.c_str(), copy.c_str(), &e, &s) == 0)
                for (uint32_t n = 0; n < 3; ++n) CdbTelName(e, uint16_t(n & 1), n, n >> 1);
        }
        CdbSignalToken(ecu.c_str(), nullptr, &e, &s);
        CdbSignalToken(ecu.c_str(), "Rpm", nullptr, nullptr);
    }
    CdbSgCard(nullptr);
    CdbSgNetFindInitialise(nullptr);
    drain(CdbSgNetFind);
    CdbSignalFindInitialise(nullptr);
    drain(CdbSignalFind);
    for (unsigned i = 0; i < 4; ++i) {
        CdbGetSgIdent(uint8_t(i), uint8_t(i * 70));
        CdbGetLieferantIdent(uint8_t(i * 90));
        CdbTelName(uint16_t(~i), uint16_t(i), ~i, i & 1);
    }
}

std::vector<uint8_t> block_of(const std::vector<uint8_t>& file, unsigned lie) {
    std::vector<uint8_t> block(4 + file.size());
    std::memcpy(block.data() + 4, file.data(), file.size());
    uint32_t size = uint32_t(file.size());
    // The size word never claims more than the block holds: that would be the caller's lie.
    switch (lie) {
        case 1: size = size > 0 ? size - 1 : 0; break;
        case 2: size = size < kCdbPreambleSize + kCdbHeaderSize ? size : kCdbPreambleSize + kCdbHeaderSize; break;
        case 3: size = size < 100 ? size : 100; break;
        default: break;
    }
    std::memcpy(block.data(), &size, 4);
    return block;
}

void load(int mode, const std::vector<uint8_t>& file, const std::string& path, unsigned lie, const char* slave) {
    uint32_t index = 0;
    if (mode == 1) {
        if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(file.data(), 1, file.size(), f);
            std::fclose(f);
        }
        SIInitialise(&index, 1, path.c_str(), slave);
        return;
    }
    auto* block = new std::vector<uint8_t>(block_of(file, lie));
    int rc = SIInitialise(&index, 2, reinterpret_cast<const char*>(block->data()), slave);
    // A refusal of the CDB itself (-73, -74) lets the caller free the block; after any other
    // result the CDB was taken and stays in use until the next load.
    if (rc != -73 && rc != -74) {
        delete g_held;
        g_held = block;
    } else {
        delete block;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Held for the whole run: the library loads and releases the version checker at every
    // initialisation, and an unmapped library would take its coverage counters with it.
    dynlib_load_beside("QORNVersion.DLL", reinterpret_cast<const void*>(&walk_exports));
    std::string tmp = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp";
    g_dir = tmp + "/qorn-cdb-road-" + std::to_string(std::random_device{}());
    g_good_file = g_dir + "-good.cdb";
    g_good = cdbw::BuildFile(good_cdb());
    cdbw::WriteFile(g_good_file, g_good);
    std::atexit([] {
        std::remove(g_good_file.c_str());
        std::remove((g_dir + "-fuzz.cdb").c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    uint8_t steps = data[0];
    uint8_t flags = data[1];
    std::vector<uint8_t> file(kCdbPreambleSize, 0);
    file.insert(file.end(), data + 2, data + size);
    uint8_t* img = file.data() + kCdbPreambleSize;
    size_t img_len = size - 2;
    if (!(flags & 1) && img_len >= 4) {
        uint32_t v = 493;
        std::memcpy(img, &v, 4);
    }
    if (img_len >= cdbw::kChecksumWord + 4) cdbw::FixChecksum(img, img_len);

    for (int i = 0; i < 4; ++i) {
        unsigned step = (steps >> (2 * i)) & 3;
        unsigned lie = (flags >> 1) & 3;
        // A slave string the library refuses after it took the CDB.
        const char* slave = (flags >> (3 + i)) & 1 ? "NOSUCH 1" : "COM1";
        switch (step) {
            case 0: load(1, g_good, g_good_file, 0, slave); break;
            case 1: load(2, g_good, "", 0, slave); break;
            case 2: load(1, file, g_dir + "-fuzz.cdb", 0, slave); break;
            case 3: load(2, file, "", lie, slave); break;
        }
        walk_exports();
    }
    return 0;
}
