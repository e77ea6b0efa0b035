// Writer of firmware container files for tests: trailer and GPD forms, plain and segmented
// images, and broken variants. It lays the bytes out itself and shares no code with the reader.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace fw {

struct Segment {
    uint32_t address = 0;
    std::vector<uint8_t> data;
    uint16_t check = 0;
};

struct Image {
    std::string name;
    uint16_t first_word = 0;
    // Plain image: the 6-byte header and `data`. Extended: the 30-byte header, then `data`
    // followed by the segments.
    bool extended = false;
    std::vector<uint8_t> data;
    uint16_t version = 0;  // major * 100 + minor
    uint8_t sub_version = 0;
    uint32_t date = 0;
    std::vector<Segment> segments;

    // Broken variants.
    std::optional<uint32_t> length_override;         // the header's length word
    std::optional<uint32_t> ext_length_override;     // the extended header's length word
    std::optional<uint16_t> segment_count_override;  // the extended header's segment count
    std::optional<uint32_t> offset_override;         // the offset written in the table
};

enum class Form { Trailer, Gpd };

struct Container {
    Form form = Form::Trailer;
    std::vector<Image> images;
    std::vector<uint8_t> prefix;  // bytes before the first image (e.g. a CDB body)
    // Entries the table lists besides `images`: images already in `prefix`, by name and file
    // offset (a container the prefix carries, kept where it is).
    std::vector<std::pair<std::string, uint32_t>> carried;

    // Broken variants.
    std::optional<uint32_t> table_offset_override;  // trailer u32, or the GPD header field
    std::optional<uint16_t> count_override;
    bool bad_signature = false;
    std::optional<size_t> truncate_to;  // cut the finished file to this size
};

// Offsets and sizes of the finished file, for tests that aim at single bytes.
struct Layout {
    std::vector<uint32_t> image_pos;  // absolute file position of each image
    uint32_t table_pos = 0;           // absolute file position of the table
};

std::vector<uint8_t> build(const Container& c, Layout* layout = nullptr);
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// The entries (name, file offset) of the trailer-form container at the end of `file`; false
// when the file ends in none. A file written with a prefix lists these beside its own images.
bool trailer_entries(const std::vector<uint8_t>& file, std::vector<std::pair<std::string, uint32_t>>* out);

// The length word of an extended image: every byte after its 30 header bytes.
uint32_t extended_data_length(const Image& img);

}  // namespace fw

namespace fw {

// The raw bytes of one image as a container holds it (for the CDB writer's firmware list).
std::vector<uint8_t> image_bytes(const Image& img);

// The check word of a segment as the controller's loader and monitor answer it: CRC-16
// (polynomial 0x1021, initial 0xFFFF, no final inversion) over the segment's data bytes.
uint16_t segment_check(const std::vector<uint8_t>& data);

// Adds an entry to a firmware list, replacing in place one of the same name: the readers take
// the first entry of a name, so a second of that name would never be found. name_of(entry)
// gives an entry's name.
template <class Entry, class NameOf>
void put_replacing(std::vector<Entry>& list, Entry entry, NameOf name_of) {
    for (Entry& e : list)
        if (name_of(e) == name_of(entry)) {
            e = std::move(entry);
            return;
        }
    list.push_back(std::move(entry));
}

// Images of the BrekD (and older SIO slave) boot, laid out as the simulated controller runs
// them: each code's first segment starts with "QSIM", a kind letter and the u16 version.
struct BootImages {
    uint16_t monitor_version = 205;
    uint16_t operating_version = 312;
    uint8_t operating_sub = 1;
    uint32_t operating_date = 191226;  // day, month, year as 2-digit fields
    size_t monitor_size = 6000;        // data bytes of the monitor image
    size_t operating_size = 20000;     // data bytes of the operating image
    size_t loader_size = 500;          // bytes of the loader segment (32 bootstrap + loader)
};
std::vector<Image> brekd_boot_images(const BootImages& b = {});
// The same, as (entry name, raw image bytes) pairs.
std::vector<std::pair<std::string, std::vector<uint8_t>>> brekd_boot_firmware(const BootImages& b = {});

}  // namespace fw
