#include "tools/fw_writer/fw_writer.h"

#include <fstream>

namespace fw {

namespace {

constexpr uint32_t kGpdBase = 80;
constexpr size_t kGpdHeader = 18;
constexpr size_t kGpdTableField = 14;

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void poke32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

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
        put16(out, static_cast<uint16_t>(s.data.size()));
        out.insert(out.end(), s.data.begin(), s.data.end());
        put16(out, s.check);
    }
}

}  // namespace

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
    put16(out, c.count_override.value_or(static_cast<uint16_t>(c.images.size())));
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

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

}  // namespace fw
