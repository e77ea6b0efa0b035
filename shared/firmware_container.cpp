#include "shared/firmware_container.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Closes the file on each early return; unique_ptr does not call it for a null pointer.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Blocks that mode 1 handed out and that a later mode-1 call may free. A pointer the caller
// never got from us (uninitialised, or its own) is never freed.
// Made on first use and never destroyed (a host may still call in while the process exits).
std::vector<void*>* g_loaded_blocks = nullptr;
std::vector<void*>& loaded_blocks() {
    if (g_loaded_blocks == nullptr) g_loaded_blocks = new std::vector<void*>();
    return *g_loaded_blocks;
}

// Little-endian whatever the host: the bytes 34 12 give 0x1234.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
    // Widened before the shift, since a high byte shifted by 24 would not fit a signed int.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

bool read_exact(std::FILE* f, void* buf, size_t n) { return std::fread(buf, 1, n, f) == n; }

bool seek_to(std::FILE* f, uint64_t pos) {
    return pos <= static_cast<uint64_t>(INT64_MAX) && std::fseek(f, static_cast<long>(pos), SEEK_SET) == 0;
}

// Leaves the position at the end of the file, so callers must seek before they read.
bool file_size(std::FILE* f, uint64_t* size) {
    if (std::fseek(f, 0, SEEK_END) != 0) return false;
    long end = std::ftell(f);
    if (end < 0) return false;
    *size = static_cast<uint64_t>(end);
    return true;
}

bool read_u16(std::FILE* f, uint16_t* v) {
    uint8_t b[2];
    if (!read_exact(f, b, sizeof b)) return false;
    *v = le16(b);
    return true;
}

bool read_u32(std::FILE* f, uint32_t* v) {
    uint8_t b[4];
    if (!read_exact(f, b, sizeof b)) return false;
    *v = le32(b);
    return true;
}

// ASCII letters only, so the result does not depend on the locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_no_case(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (ascii_lower(*a) != ascii_lower(*b)) return false;
    // True only if both strings ended together: "abc" and "ABCD" differ here.
    return *a == *b;
}

// Position of the table in the trailer form: the u32 in the last four bytes.
int trailer_table_pos(std::FILE* f, uint64_t size, int short_read_result, uint64_t* pos) {
    uint32_t off = 0;
    // In a 100-byte file the position is read at 96. The size test comes first because size - 4
    // would wrap in a shorter file. The caller chooses the code for such a failure, as the two
    // entry points report it differently.
    if (size < 4 || !seek_to(f, size - 4) || !read_u32(f, &off)) return short_read_result;
    if (off >= size) return FW_ERR_INVALID;
    *pos = off;
    return FW_OK;
}

// On success the file stands just behind the signature, at the entry count, where find_entry_exact
// begins.
bool signature_matches(std::FILE* f) {
    char sig[kFirmwareSignatureSize];
    return read_exact(f, sig, sizeof sig) && std::memcmp(sig, kFirmwareTableSignature, sizeof sig) == 0;
}

// Reads one NUL-terminated entry name, keeping its first kFirmwareNameKeep characters.
bool read_entry_name(std::FILE* f, char (&kept)[kFirmwareNameKeep + 1]) {
    size_t n = 0;
    for (;;) {
        int c = std::fgetc(f);
        if (c == EOF) return false;
        if (c == 0) break;
        // A longer name is still read up to its NUL, because the entry's offset follows directly
        // after it.
        if (n < kFirmwareNameKeep) kept[n++] = static_cast<char>(c);
    }
    kept[n] = '\0';
    return true;
}

// Walks the trailer-form table at pos for `name` (any letter case); gives the image offset.
int find_entry_no_case(std::FILE* f, uint64_t pos, const char* name, uint64_t* image_pos) {
    if (!seek_to(f, pos)) return FW_ERR_READ;
    char sig[kFirmwareSignatureSize];
    if (!read_exact(f, sig, sizeof sig)) return FW_ERR_READ;
    if (std::memcmp(sig, kFirmwareTableSignature, sizeof sig) != 0) return FW_ERR_INVALID;
    uint16_t count = 0;
    if (!read_u16(f, &count)) return FW_ERR_READ;
    // The upper limit keeps a damaged count from driving a long walk.
    if (count == 0 || count > kFirmwareMaxEntries) return FW_ERR_INVALID;
    for (uint16_t i = 0; i < count; ++i) {
        char kept[kFirmwareNameKeep + 1];
        uint32_t off = 0;
        if (!read_entry_name(f, kept) || !read_u32(f, &off)) return FW_ERR_READ;
        // Compares with the shortened name: a request longer than kFirmwareNameKeep matches
        // nothing, and a longer entry matches by its kept part. The first match wins, and a null
        // name finds none.
        if (name != nullptr && equal_no_case(kept, name)) {
            *image_pos = off;
            return FW_OK;
        }
    }
    return FW_ERR_INVALID;
}

void free_previous_block(void** image) {
    std::vector<void*>& blocks = loaded_blocks();
    // Only the pointer's value is compared; nothing is read through it, as it may be any value the
    // caller left there.
    auto it = std::find(blocks.begin(), blocks.end(), *image);
    if (it == blocks.end()) return;
    blocks.erase(it);
    std::free(*image);
    *image = nullptr;
}

// Expects the file to stand right behind the header, which the caller has already read. The block
// receives the header first and then the remaining total - header_len bytes.
int load_image(std::FILE* f, const uint8_t* header, size_t header_len, uint64_t total, void** image) {
    // The old block goes first, so after a later failure the caller's pointer is null if it was
    // one of ours, and unchanged otherwise.
    free_previous_block(image);
    auto* block = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(total), 1));
    if (block == nullptr) return FW_ERR_NO_MEMORY;
    std::memcpy(block, header, header_len);
    if (!read_exact(f, block + header_len, static_cast<size_t>(total - header_len))) {
        std::free(block);
        return FW_ERR_READ;
    }
    try {
        // Recorded before it is handed out, because a block missing from the list would never be
        // freed. If the list cannot grow, the block is given back and the exception becomes an
        // error code.
        loaded_blocks().push_back(block);
    } catch (const std::bad_alloc&) {
        std::free(block);
        return FW_ERR_NO_MEMORY;
    }
    *image = block;
    return FW_OK;
}

// Walks a table comparing names exactly: an entry matches when all its characters equal
// `name` and its NUL follows.
int find_entry_exact(std::FILE* f, const char* name, uint32_t* image_off) {
    uint16_t count = 0;
    if (!read_u16(f, &count)) return FW_ERR_READ;
    if (count == 0) return FW_ERR_INVALID;
    for (uint16_t i = 0; i < count; ++i) {
        bool match = name != nullptr;
        size_t k = 0;
        for (;;) {
            int c = std::fgetc(f);
            if (c == EOF) return FW_ERR_READ;
            // Also stops at the end of name: for "AB" against the entry "ABC", the NUL differs
            // from 'C', match turns false and name is not read any further.
            if (match && name[k] != static_cast<char>(c)) match = false;
            if (c == 0) break;
            ++k;
        }
        uint32_t off = 0;
        // Read for entries that do not match as well, since it leads to the next name.
        if (!read_u32(f, &off)) return FW_ERR_READ;
        if (match) {
            *image_off = off;
            return FW_OK;
        }
    }
    return FW_ERR_INVALID;
}

}  // namespace

// Version mode returns the version number itself, load mode fills image, and any other mode only
// checks that the entry exists and fits. The name is matched in any letter case.
int SIReadSlaveFirmwareTable(int mode, const char* file, const char* name, void** image) {
    if (file == nullptr) return FW_ERR_READ;
    File f(std::fopen(file, "rb"));
    if (!f) return FW_ERR_READ;
    uint64_t size = 0;
    if (!file_size(f.get(), &size)) return FW_ERR_READ;
    uint64_t table = 0;
    int rc = trailer_table_pos(f.get(), size, FW_ERR_READ, &table);
    if (rc != FW_OK) return rc;
    uint64_t image_pos = 0;
    rc = find_entry_no_case(f.get(), table, name, &image_pos);
    if (rc != FW_OK) return rc;

    uint8_t header[kImageFullHeaderSize] = {};
    size_t header_len = kImageHeaderSize;
    if (!seek_to(f.get(), image_pos) || !read_exact(f.get(), header, kImageHeaderSize)) return FW_ERR_READ;
    // A zero length marks an image with an extended header, which holds the real length and the
    // version.
    uint64_t length = le32(header + 2);
    if (length == 0) {
        if (!read_exact(f.get(), header + kImageHeaderSize, kImageExtHeaderSize)) return FW_ERR_READ;
        header_len = kImageFullHeaderSize;
        length = le32(header + kImageHeaderSize + kExtLength);
        if (mode == FW_MODE_VERSION) return le16(header + kImageHeaderSize + kExtVersion);
    } else if (mode == FW_MODE_VERSION) {
        // A short header has no version field to return.
        return FW_ERR_INVALID;
    }
    // In 64 bits: an image that claims more than the file holds is no image.
    uint64_t total = length + header_len;
    // An image at 900 with a total of 101 ends at 1001 and is refused in a file of 1000 bytes.
    if (image_pos + total > size) return FW_ERR_INVALID;
    if (mode != FW_MODE_LOAD) return FW_OK;
    if (image == nullptr) return FW_ERR_READ;
    return load_image(f.get(), header, header_len, total, image);
}

// On success the caller owns the open file, placed at the start of the image, and must close it.
// On failure out is null. Names are compared exactly here.
int16_t FindGpdEntry(const char* file, const char* name, std::FILE** out) {
    if (out == nullptr) return FW_ERR_READ;
    *out = nullptr;
    if (file == nullptr || *file == '\0') file = kDefaultFirmwareFile;
    File f(std::fopen(file, "rb"));
    if (!f) return FW_ERR_READ;
    uint64_t size = 0;
    if (!file_size(f.get(), &size) || !seek_to(f.get(), 0)) return FW_ERR_READ;

    char magic[3] = {};
    // A file shorter than three bytes fails the read and is treated as the trailer form.
    bool gpd = read_exact(f.get(), magic, sizeof magic) && std::memcmp(magic, "GPD", 3) == 0;
    uint64_t base = 0;
    uint64_t table = 0;
    if (gpd) {
        uint8_t hdr[kGpdHeaderSize];
        if (!seek_to(f.get(), kGpdBase) || !read_exact(f.get(), hdr, sizeof hdr)) return FW_ERR_READ;
        base = kGpdBase;
        // In this form the table and image offsets count from kGpdBase; in the trailer form base
        // stays 0 and they count from the start of the file.
        table = base + le32(hdr + kGpdTableOffsetField);
        if (table >= size) return FW_ERR_INVALID;
    } else {
        int rc = trailer_table_pos(f.get(), size, FW_ERR_INVALID, &table);
        if (rc != FW_OK) return static_cast<int16_t>(rc);
    }
    if (!seek_to(f.get(), table) || !signature_matches(f.get())) return FW_ERR_INVALID;
    uint32_t off = 0;
    int rc = find_entry_exact(f.get(), name, &off);
    if (rc != FW_OK) return static_cast<int16_t>(rc);
    // The stored offset is relative to base, just like the table's.
    uint64_t image = base + off;
    if (image >= size) return FW_ERR_INVALID;
    if (!seek_to(f.get(), image)) return FW_ERR_READ;
    *out = f.release();
    return FW_OK;
}

namespace {

// Fills fw[1] to fw[count], since fw[0] holds the image header. On an error the segments read so
// far stay in the array for the caller to free.
uint16_t read_segments(std::FILE* f, uint64_t entry_end, uint16_t count, GpdFirmware fw) {
    for (uint16_t i = 1; i <= count; ++i) {
        long here = std::ftell(f);
        if (here < 0) return GPD_ERR_READ;
        // The entry must hold every segment it counts, the last one included.
        if (static_cast<uint64_t>(here) + kSegmentHeadSize > entry_end) return GPD_ERR_INVALID;
        uint8_t head[kSegmentHeadSize];
        if (!read_exact(f, head, sizeof head)) return GPD_ERR_READ;
        uint16_t len = le16(head + 4);
        // Checked once the length is known and before anything is allocated: head, data and check
        // bytes must all lie inside the entry.
        if (static_cast<uint64_t>(here) + kSegmentHeadSize + len + kSegmentCheckSize > entry_end)
            return GPD_ERR_INVALID;
        auto* seg = static_cast<uint8_t*>(std::malloc(size_t{len} + 8));
        if (seg == nullptr) return GPD_ERR_NO_MEMORY;
        // Stored before the data is read, so a failed read still leaves the block where
        // FreeGpdFirmware finds it.
        fw[i] = seg;
        std::memcpy(seg, head, sizeof head);
        if (!read_exact(f, seg + kSegmentHeadSize, size_t{len} + kSegmentCheckSize)) return GPD_ERR_READ;
    }
    return 0;
}

// Starts at the position FindGpdEntry left. Once out is set, a failure leaves a partial array
// there, which ReadGpdFirmware frees.
uint16_t read_gpd_image(std::FILE* f, GpdFirmware* out) {
    long start = std::ftell(f);
    uint64_t size = 0;
    // Measuring the size moves to the end of the file, so the start is restored.
    if (start < 0 || !file_size(f, &size) || !seek_to(f, static_cast<uint64_t>(start))) return GPD_ERR_READ;
    uint8_t header[kImageFullHeaderSize];
    if (!read_exact(f, header, kImageHeaderSize)) return GPD_ERR_READ;
    // Only an image with an extended header carries a segment list.
    if (le32(header + 2) != 0) return GPD_ERR_INVALID;
    if (!read_exact(f, header + kImageHeaderSize, kImageExtHeaderSize)) return GPD_ERR_READ;
    uint64_t entry_end = static_cast<uint64_t>(start) + kImageFullHeaderSize + le32(header + kImageHeaderSize + kExtLength);
    if (entry_end > size) return GPD_ERR_INVALID;
    uint16_t count = le16(header + kImageHeaderSize + kExtSegments);

    // Three segments need four pointers. Zeroed memory matters: elements not reached stay null,
    // which free accepts.
    auto fw = static_cast<GpdFirmware>(std::calloc(size_t{count} + 1, sizeof(uint8_t*)));
    if (fw == nullptr) return GPD_ERR_NO_MEMORY;
    *out = fw;
    fw[0] = static_cast<uint8_t*>(std::malloc(kImageFullHeaderSize));
    if (fw[0] == nullptr) return GPD_ERR_NO_MEMORY;
    // Must come before the segments, because FreeGpdFirmware takes the number of elements from
    // this copy.
    std::memcpy(fw[0], header, kImageFullHeaderSize);
    return read_segments(f, entry_end, count, fw);
}

}  // namespace

uint16_t ReadGpdFirmware(const char* file, const char* name, GpdFirmware* out) {
    if (out == nullptr) return GPD_ERR_READ;
    *out = nullptr;
    std::FILE* raw = nullptr;
    int16_t rc = FindGpdEntry(file, name, &raw);
    if (rc != 0) return static_cast<uint16_t>(rc);
    File f(raw);
    return ReadGpdImage(f.get(), out);
}

uint16_t ReadGpdImage(std::FILE* f, GpdFirmware* out) {
    if (out == nullptr) return GPD_ERR_READ;
    *out = nullptr;
    if (f == nullptr) return GPD_ERR_READ;
    uint16_t result = read_gpd_image(f, out);
    if (result != 0) FreeGpdFirmware(out);
    return result;
}

// Accepts null and an array already freed, as the caller's pointer is cleared at the end.
void FreeGpdFirmware(GpdFirmware* firmware) {
    if (firmware == nullptr || *firmware == nullptr) return;
    GpdFirmware fw = *firmware;
    if (fw[0] != nullptr) {
        // The count comes from the stored header, so callers must leave that header unchanged.
        // Without a header no segment was read, and only the array is freed.
        size_t elements = size_t{GpdImageSegmentCount(fw[0])} + 1;
        for (size_t i = 0; i < elements; ++i) std::free(fw[i]);
    }
    std::free(fw);
    *firmware = nullptr;
}

// Needs the full header, extended part included, as kept in element 0 of the array.
uint16_t GpdImageVersion(const uint8_t* header) { return le16(header + kImageHeaderSize + kExtVersion); }
uint16_t GpdImageSegmentCount(const uint8_t* header) { return le16(header + kImageHeaderSize + kExtSegments); }
uint32_t GpdSegmentAddress(const uint8_t* segment) { return le32(segment); }
// A segment begins with a 4-byte address, and its 2-byte data length follows at offset 4.
uint16_t GpdSegmentLength(const uint8_t* segment) { return le16(segment + 4); }
const uint8_t* GpdSegmentData(const uint8_t* segment) { return segment + kSegmentHeadSize; }

// Frees only blocks that load mode handed out and ignores other pointers. The caller's own pointer
// is not cleared, since only the local copy is.
void FreeFirmwareImage(void* image) {
    if (image != nullptr) free_previous_block(&image);
}

// Deletes the list but not the blocks in it. FreeFirmwareImage no longer recognises those
// afterwards, and the next use starts an empty list.
void FirmwareReleaseBlockList() {
    delete g_loaded_blocks;
    g_loaded_blocks = nullptr;
}
