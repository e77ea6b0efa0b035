/*
 * Reads a four-part version number out of a 64-bit little-endian ELF file without loading it. The
 * file header leads to the section headers, these lead to the table of section names, and the
 * section with the wanted name holds a small tagged record with the numbers. Offsets and sizes
 * come from the file itself, so each range is checked against the file size before it is read. The
 * result is 0 or -1, and the output is written only on success.
 */
#include "platform/file_version.h"

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr char kSectionName[] = ".qorn_version";
constexpr char kMagic[8] = {'Q', 'F', 'V', 'E', 'R', 'S', '1', '\0'};
constexpr uint64_t kEhdrSize = 64;
constexpr uint64_t kShdrSize = 64;
constexpr uint64_t kRecordSize = 16;
constexpr uint32_t kShtNobits = 8;
constexpr uint16_t kShnXindex = 0xFFFF;
// Far beyond any real library; keeps a hostile header from making us allocate gigabytes.
constexpr uint64_t kMaxSections = 65536;
constexpr uint64_t kMaxNameTable = 1u << 24;

// Builds the value byte by byte, lowest first, so neither alignment nor the host's byte order
// matters: 34 12 gives 0x1234.
uint16_t u16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t u32_at(const uint8_t* p) { return u16_at(p) | static_cast<uint32_t>(u16_at(p + 2)) << 16; }
uint64_t u64_at(const uint8_t* p) { return u32_at(p) | static_cast<uint64_t>(u32_at(p + 4)) << 32; }

struct Section {
    uint32_t name;
    uint32_t type;
    uint64_t offset;
    uint64_t size;
};

// True when [offset, offset + size) lies inside a file of file_size bytes.
bool fits(uint64_t offset, uint64_t size, uint64_t file_size) {
    // Subtracts instead of adding, because offset + size could wrap around. With a file of 100
    // bytes, offset 90 and size 20 fail, since only 10 bytes remain.
    return offset <= file_size && size <= file_size - offset;
}

bool read_at(std::ifstream& f, uint64_t offset, void* out, uint64_t size) {
    // Drops state bits left by an earlier read, which could otherwise make this one fail.
    f.clear();
    f.seekg(static_cast<std::streamoff>(offset));
    f.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
    return f.good() || (f.eof() && static_cast<uint64_t>(f.gcount()) == size);
}

Section section_of(const uint8_t* sh) {
    return Section{u32_at(sh), u32_at(sh + 4), u64_at(sh + 24), u64_at(sh + 32)};
}

}  // namespace

int file_version_read(const char* path, FileVersion* out) {
    if (path == nullptr || out == nullptr) return -1;
    std::ifstream f(path, std::ios::binary);
    if (!f) return -1;
    f.seekg(0, std::ios::end);
    const std::streamoff end = f.tellg();
    if (end < 0) return -1;
    const uint64_t file_size = static_cast<uint64_t>(end);

    uint8_t eh[kEhdrSize];
    if (file_size < kEhdrSize || !read_at(f, 0, eh, kEhdrSize)) return -1;
    if (std::memcmp(eh, "\x7f" "ELF", 4) != 0 || eh[4] != 2 /* 64-bit */ || eh[5] != 1 /* little-endian */)
        return -1;
    const uint64_t shoff = u64_at(eh + 40);
    const uint16_t shentsize = u16_at(eh + 58);
    const uint64_t shnum = u16_at(eh + 60);
    const uint16_t shstrndx = u16_at(eh + 62);
    // Extended section numbering is never produced for our libraries: refuse it.
    if (shentsize < kShdrSize || shnum == 0 || shnum > kMaxSections || shstrndx == kShnXindex ||
        shstrndx >= shnum)
        return -1;
    // Both factors started as 16-bit values and the product is 64 bits wide, so it cannot
    // overflow.
    if (!fits(shoff, shnum * shentsize, file_size)) return -1;

    std::vector<uint8_t> headers(shnum * shentsize);
    if (!read_at(f, shoff, headers.data(), headers.size())) return -1;
    // Entries are stepped by the file's own entry size, which may exceed 64; only fields within
    // the first 40 bytes are used.
    const Section names = section_of(&headers[shstrndx * shentsize]);
    if (names.type == kShtNobits || names.size == 0 || names.size > kMaxNameTable ||
        !fits(names.offset, names.size, file_size))
        return -1;
    std::string table(names.size, '\0');
    if (!read_at(f, names.offset, table.data(), table.size())) return -1;

    for (uint64_t i = 0; i < shnum; ++i) {
        const Section s = section_of(&headers[i * shentsize]);
        if (s.name >= table.size()) continue;
        // The name, with its terminator, must lie inside the table.
        const size_t room = table.size() - s.name;
        // The compared length includes the terminator, so a longer name that merely begins the
        // same way does not match.
        if (room < sizeof kSectionName || std::memcmp(&table[s.name], kSectionName, sizeof kSectionName) != 0)
            continue;
        // The first section with this name decides: if it is unusable, the read fails and no later
        // section is tried.
        if (s.type == kShtNobits || s.size < kRecordSize || !fits(s.offset, kRecordSize, file_size)) return -1;
        uint8_t rec[kRecordSize];
        if (!read_at(f, s.offset, rec, kRecordSize) || std::memcmp(rec, kMagic, sizeof kMagic) != 0) return -1;
        // The numbers follow the 8-byte tag at offsets 8, 10, 12 and 14.
        for (int k = 0; k < 4; ++k) out->part[k] = u16_at(rec + 8 + 2 * k);
        return 0;
    }
    return -1;
}
