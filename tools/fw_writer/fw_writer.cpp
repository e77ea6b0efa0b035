#include "tools/fw_writer/fw_writer.h"

#include <algorithm>
#include <fstream>

namespace fw {

namespace {

constexpr uint32_t kGpdBase = 80;
constexpr size_t kGpdHeader = 18;
// The field takes the last four bytes of the 18-byte header (14 + 4), at file offsets 94 to 97.
constexpr size_t kGpdTableField = 14;

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Overwrites four bytes that must already exist; out is not grown. It serves the table offset,
// which is known only after the images are laid out.
void poke32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A plain image is the first word, a 32-bit length and the data. An extended one normally has 0 in
// that length and carries the real one in the header that follows, then data and segments.
void put_image(std::vector<uint8_t>& out, const Image& img) {
    put16(out, img.first_word);
    if (!img.extended) {
        put32(out, img.length_override.value_or(static_cast<uint32_t>(img.data.size())));
        out.insert(out.end(), img.data.begin(), img.data.end());
        return;
    }
    put32(out, img.length_override.value_or(0));
    // The 24-byte extended header.
    put16(out, 0);
    // Counts the plain data and the segments, but not the 24 header bytes themselves.
    put32(out, img.ext_length_override.value_or(extended_data_length(img)));
    put16(out, img.version);
    put32(out, 0);
    put16(out, img.segment_count_override.value_or(static_cast<uint16_t>(img.segments.size())));
    out.push_back(img.sub_version);
    out.push_back(0);
    put32(out, img.date);
    put32(out, 0);
    out.insert(out.end(), img.data.begin(), img.data.end());
    for (const Segment& s : img.segments) {
        put32(out, s.address);
        // The length field has 16 bits, so a segment must not exceed 65535 bytes. The check is
        // written as given and is not computed here.
        put16(out, static_cast<uint16_t>(s.data.size()));
        out.insert(out.end(), s.data.begin(), s.data.end());
        put16(out, s.check);
    }
}

}  // namespace

// Each segment costs 8 bytes beyond its data: 6 for address and length, 2 for the check. Segments
// of 4000 and 0 bytes with no plain data give 4008 + 8 = 4016.
uint32_t extended_data_length(const Image& img) {
    size_t n = img.data.size();
    for (const Segment& s : img.segments) n += 6 + s.data.size() + 2;
    return static_cast<uint32_t>(n);
}

std::vector<uint8_t> build(const Container& c, Layout* layout) {
    std::vector<uint8_t> out;
    Layout lay;
    uint32_t base = 0;
    size_t gpd_field = 0;
    if (c.form == Form::Gpd) {
        out = {'G', 'P', 'D'};
        out.resize(kGpdBase, 0);
        out.resize(kGpdBase + kGpdHeader, 0);
        gpd_field = kGpdBase + kGpdTableField;
        base = kGpdBase;
    }
    out.insert(out.end(), c.prefix.begin(), c.prefix.end());
    for (const Image& img : c.images) {
        lay.image_pos.push_back(static_cast<uint32_t>(out.size()));
        put_image(out, img);
    }
    lay.table_pos = static_cast<uint32_t>(out.size());
    std::string sig = "SLAVE FIRMWARE TABLE";
    if (c.bad_signature) sig[0] = 'X';
    out.insert(out.end(), sig.begin(), sig.end());
    out.push_back(0);
    put16(out, c.count_override.value_or(static_cast<uint16_t>(c.carried.size() + c.images.size())));
    for (const auto& [name, offset] : c.carried) {
        out.insert(out.end(), name.begin(), name.end());
        out.push_back(0);
        put32(out, offset);
    }
    for (size_t i = 0; i < c.images.size(); ++i) {
        const Image& img = c.images[i];
        out.insert(out.end(), img.name.begin(), img.name.end());
        out.push_back(0);
        put32(out, img.offset_override.value_or(lay.image_pos[i] - base));
    }
    if (c.form == Form::Gpd) {
        poke32(out, gpd_field, c.table_offset_override.value_or(lay.table_pos - base));
    } else {
        put32(out, c.table_offset_override.value_or(lay.table_pos));
    }
    if (c.truncate_to && *c.truncate_to < out.size()) out.resize(*c.truncate_to);
    if (layout != nullptr) *layout = lay;
    return out;
}

bool trailer_entries(const std::vector<uint8_t>& file, std::vector<std::pair<std::string, uint32_t>>* out) {
    static const char kSig[] = "SLAVE FIRMWARE TABLE";  // with its zero: 21 bytes
    const size_t size = file.size();
    auto u32 = [&](size_t at) {
        return uint32_t{file[at]} | uint32_t{file[at + 1]} << 8 | uint32_t{file[at + 2]} << 16 |
               uint32_t{file[at + 3]} << 24;
    };
    if (size < 4) return false;
    size_t at = u32(size - 4);
    if (at + sizeof kSig + 2 > size - 4 || !std::equal(kSig, kSig + sizeof kSig, file.begin() + static_cast<long>(at)))
        return false;
    at += sizeof kSig;
    const uint16_t count = static_cast<uint16_t>(file[at] | file[at + 1] << 8);
    at += 2;
    std::vector<std::pair<std::string, uint32_t>> entries;
    for (uint16_t i = 0; i < count; ++i) {
        auto nul = std::find(file.begin() + static_cast<long>(at), file.end() - 4, uint8_t{0});
        if (nul == file.end() - 4) return false;
        const size_t end = static_cast<size_t>(nul - file.begin());
        if (end + 1 + 4 > size - 4) return false;
        std::string name(file.begin() + static_cast<long>(at), nul);
        const uint32_t offset = u32(end + 1);
        if (offset >= size) return false;
        entries.emplace_back(std::move(name), offset);
        at = end + 1 + 4;
    }
    *out = std::move(entries);
    return count > 0;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

}  // namespace fw

namespace fw {

std::vector<uint8_t> image_bytes(const Image& img) {
    std::vector<uint8_t> out;
    put_image(out, img);
    return out;
}

// CRC-16 with polynomial 0x1021, high bit first, start value 0xFFFF and no final inversion. The
// text "123456789" gives 0x29B1, and empty data gives 0xFFFF.
uint16_t segment_check(const std::vector<uint8_t>& data) {
    uint16_t crc = 0xFFFF;
    for (uint8_t byte : data) {
        crc ^= static_cast<uint16_t>(byte << 8);
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : crc << 1;
    }
    return crc;
}

namespace {

constexpr uint32_t kCodeBase = 0x40000;
constexpr size_t kSegmentBytes = 4000;

// Seven marker bytes, then filler that depends on position and kind: for 'M' (77) byte 7 is 7 * 7
// + 77 = 126. Version 300 is stored as 2C 01. A size below 7 still gives the seven marker bytes.
std::vector<uint8_t> tagged(char kind, uint16_t version, size_t size) {
    std::vector<uint8_t> d = {'Q', 'S', 'I', 'M', static_cast<uint8_t>(kind), static_cast<uint8_t>(version),
                              static_cast<uint8_t>(version >> 8)};
    for (size_t i = d.size(); i < size; ++i) d.push_back(static_cast<uint8_t>(i * 7 + kind));
    return d;
}

Segment segment(uint32_t address, std::vector<uint8_t> data) {
    Segment s;
    s.address = address;
    // Computed before the move below, which would leave data empty.
    s.check = segment_check(data);
    s.data = std::move(data);
    return s;
}

// A code image cut into segments, with its closing segment.
Image code_image(const std::string& name, char kind, uint16_t version, size_t size) {
    Image img;
    img.name = name;
    img.extended = true;
    img.version = version;
    std::vector<uint8_t> all = tagged(kind, version, size);
    // A size of 10000 gives pieces of 4000, 4000 and 2000 bytes at 0x40000, 0x40FA0 and 0x41F40;
    // the last piece takes what is left.
    for (size_t at = 0; at < all.size(); at += kSegmentBytes) {
        size_t n = std::min(kSegmentBytes, all.size() - at);
        img.segments.push_back(segment(kCodeBase + static_cast<uint32_t>(at),
                                       std::vector<uint8_t>(all.begin() + static_cast<long>(at),
                                                            all.begin() + static_cast<long>(at + n))));
    }
    // The closing segment has address 0 and no data. It is counted in the header's segment count
    // and adds 8 bytes to its length.
    img.segments.push_back(segment(0, {}));
    return img;
}

// A loader entry: one segment of the 32-byte bootstrap program and the loader behind it.
Image loader_image(const std::string& name, char kind, size_t size) {
    std::vector<uint8_t> d = tagged('B', 1, 32);
    // size covers both parts, so the loader gets size - 32 bytes. Its marker needs 7, so the
    // result is never shorter than 39 bytes.
    std::vector<uint8_t> body = tagged(kind, 1, size > 32 ? size - 32 : 7);
    d.insert(d.end(), body.begin(), body.end());
    Image img;
    img.name = name;
    img.extended = true;
    img.version = 100;
    img.segments.push_back(segment(0xFA00, d));
    img.segments.push_back(segment(0, {}));
    return img;
}

}  // namespace

// The three 'L' loaders have the same bytes and differ only in name, which is stored in the
// container table and not in the image.
std::vector<Image> brekd_boot_images(const BootImages& b) {
    std::vector<Image> v;
    v.push_back(loader_image("CS_D_BOOT_RAM_CODE", 'L', b.loader_size));
    v.push_back(loader_image("BREKD_RLD", 'L', b.loader_size));
    v.push_back(loader_image("SIO_RLD", 'L', b.loader_size));
    v.push_back(loader_image("SIO_PLD", 'E', b.loader_size));
    v.push_back(code_image("CS_D_MONITOR_CODE", 'M', b.monitor_version, b.monitor_size));
    v.push_back(code_image("CS_D_MONITOR_BOOT_CODE", 'P', 100, 2000));
    Image op = code_image("BREKD_OP", 'O', b.operating_version, b.operating_size);
    // Set afterwards because code_image takes neither value. Both go into the extended header,
    // outside the data the segment checks cover.
    op.sub_version = b.operating_sub;
    op.date = b.operating_date;
    v.push_back(op);
    v.push_back(code_image("SIO_OP", 'O', b.operating_version, b.operating_size / 2));
    return v;
}

// Gives name and bytes in the form that the firmware field of cdbw::Cdb takes, keeping the order
// of brekd_boot_images.
std::vector<std::pair<std::string, std::vector<uint8_t>>> brekd_boot_firmware(const BootImages& b) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    for (const Image& img : brekd_boot_images(b)) out.emplace_back(img.name, image_bytes(img));
    return out;
}

}  // namespace fw
