// The file-version reader over well-formed and damaged library files.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/file_version.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector and no error, so the damage test checks the
// size before it reads header fields.
Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Holds one damaged image on disk for one case. The file goes with the object, so its path is of
// no use afterwards.
struct TempFile {
    fs::path path;
    explicit TempFile(const Bytes& b) {
        std::random_device rd;
        path = fs::temp_directory_path() / ("qorn-fv-" + std::to_string(rd()) + std::to_string(rd()));
        // The unnamed stream ends with this statement, which flushes and closes the file before
        // the reader opens it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    }
    ~TempFile() {
        std::error_code ec;
        fs::remove(path, ec);
    }
};

// Little-endian, built from the highest byte down: the bytes 0x14 0x01 give 1 << 8 | 0x14 = 276.
// The range is not checked, so at + n must lie inside the image.
uint64_t get(const Bytes& b, size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + i];
    return v;
}
// The inverse of get(): 0xFFF0 in two bytes is stored as F0 FF. Bits of v beyond n bytes are
// dropped.
void put(Bytes& b, size_t at, int n, uint64_t v) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Offsets of the ELF64 fields that the damage cases change.
size_t section_header(const Bytes& b, size_t index) { return get(b, 40, 8) + index * get(b, 58, 2); }
size_t name_table_header(const Bytes& b) { return section_header(b, get(b, 62, 2)); }
// Finds the section by its name in the name table. 0 stands for "not found" and cannot be a real
// result, because the ELF header itself lies at offset 0.
size_t version_header(const Bytes& b) {
    const size_t names = get(b, name_table_header(b) + 24, 8);
    for (size_t i = 0; i < get(b, 60, 2); ++i) {
        const size_t sh = section_header(b, i);
        if (std::strcmp(reinterpret_cast<const char*>(&b[names + get(b, sh, 4)]), ".qorn_version") == 0) return sh;
    }
    return 0;
}

const fs::path kVersioned = fs::path(QORN_VC_FAKES) / "v1_276_1_0.so";

TEST(FileVersion, ReadsTheVersionRecord) {
    FileVersion v{};
    ASSERT_EQ(file_version_read(kVersioned.c_str(), &v), 0);
    EXPECT_EQ(v.part[0], 1);
    EXPECT_EQ(v.part[1], 276);
    EXPECT_EQ(v.part[2], 1);
    EXPECT_EQ(v.part[3], 0);
    EXPECT_EQ(file_version_read((fs::path(QORN_VC_FAKES) / "unversioned.so").c_str(), &v), -1);
    EXPECT_EQ(file_version_read("/nonexistent/qorn/file.so", &v), -1);
    EXPECT_EQ(file_version_read(nullptr, &v), -1);
    EXPECT_EQ(file_version_read(kVersioned.c_str(), nullptr), -1);
}

// Each case breaks one thing in an otherwise good image. The wrapping offsets lie just below 2^64,
// so that adding a size in 64 bits comes out small: ~0 - 3 plus 16 is 12, which would pass a plain
// "end within the file" comparison.
TEST(FileVersion, DamagedFilesCannotBeRead) {
    const Bytes good = read_file(kVersioned);
    ASSERT_GT(good.size(), 64u);
    // With 0 here the version cases would patch the ELF header instead and could fail to read for
    // the wrong reason.
    ASSERT_NE(version_header(good), 0u);
    struct {
        const char* what;
        std::function<void(Bytes&)> damage;
    } const cases[] = {
        {"empty", [](Bytes& b) { b.clear(); }},
        {"header only", [](Bytes& b) { b.resize(40); }},
        {"not ELF", [](Bytes& b) { b[1] = 'X'; }},
        {"32-bit class", [](Bytes& b) { b[4] = 1; }},
        {"big-endian", [](Bytes& b) { b[5] = 2; }},
        {"section headers beyond the file", [](Bytes& b) { put(b, 40, 8, b.size()); }},
        {"section header offset wraps", [](Bytes& b) { put(b, 40, 8, ~uint64_t{0} - 10); }},
        {"too many sections", [](Bytes& b) { put(b, 60, 2, 0xFFF0); }},
        {"no sections", [](Bytes& b) { put(b, 60, 2, 0); }},
        {"short section header entries", [](Bytes& b) { put(b, 58, 2, 8); }},
        {"name table index out of range", [](Bytes& b) { put(b, 62, 2, get(b, 60, 2)); }},
        {"extended name table index", [](Bytes& b) { put(b, 62, 2, 0xFFFF); }},
        {"name table beyond the file", [](Bytes& b) { put(b, name_table_header(b) + 24, 8, b.size()); }},
        {"name table size huge", [](Bytes& b) { put(b, name_table_header(b) + 32, 8, ~uint64_t{0}); }},
        {"version name beyond the table", [](Bytes& b) { put(b, version_header(b), 4, 0xFFFFFFF0); }},
        {"version record beyond the file", [](Bytes& b) { put(b, version_header(b) + 24, 8, b.size() - 8); }},
        {"version record offset wraps", [](Bytes& b) { put(b, version_header(b) + 24, 8, ~uint64_t{0} - 3); }},
        {"version section too small", [](Bytes& b) { put(b, version_header(b) + 32, 8, 8); }},
        {"version magic wrong", [](Bytes& b) { b[get(b, version_header(b) + 24, 8)] ^= 0xFF; }},
        {"cut before the section headers", [](Bytes& b) { b.resize(get(b, 40, 8) + 10); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, since the damage functions find their fields through headers
        // that must still be intact.
        Bytes b = good;
        c.damage(b);
        TempFile f(b);
        FileVersion v{};
        EXPECT_EQ(file_version_read(f.path.c_str(), &v), -1);
    }
}

}  // namespace
