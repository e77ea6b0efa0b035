#include "drivers/brekd/sio_image.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "drivers/brekd/sio_context.h"
#include "drivers/brekd/sio_proto.h"

namespace {

void header_fields(SioImage* img, const uint8_t* header) {
    const uint8_t* ext = header + kImageHeaderSize;
    img->version = SioLe16(ext + kExtVersion);
    img->sub_version = ext[kExtSubVersion];
    img->date = SioLe32(ext + kExtDate);
}

// A list is usable only with its closing segment; anything after it is ignored.
bool closed(const SioImage* img) { return !img->segments.empty() && img->segments.back().length == 0; }

}  // namespace

int SioImageFromBlock(void* block, SioImage** out) {
    *out = nullptr;
    auto* b = static_cast<const uint8_t*>(block);
    auto* img = new (std::nothrow) SioImage{};
    if (img == nullptr) {
        std::free(block);
        return kSioErrNoMemory;
    }
    img->block = block;
    // Only an extended header says how long the data is and how many segments it holds.
    bool ok = b != nullptr && SioLe32(b + 2) == 0;
    if (ok) {
        header_fields(img, b);
        const uint8_t* ext = b + kImageHeaderSize;
        size_t size = SioLe32(ext + kExtLength);
        size_t count = SioLe16(ext + kExtSegments);
        const uint8_t* p = b + kImageFullHeaderSize;
        size_t at = 0;
        try {
            for (size_t i = 0; i < count && !closed(img); ++i) {
                if (size - at < kSegmentHeadSize) break;
                SioSegment s{SioLe32(p + at), SioLe16(p + at + 4), nullptr, 0};
                at += kSegmentHeadSize;
                if (size - at < static_cast<size_t>(s.length) + kSegmentCheckSize) break;
                s.data = p + at;
                s.check = SioLe16(p + at + s.length);
                at += s.length + kSegmentCheckSize;
                img->segments.push_back(s);
            }
        } catch (const std::bad_alloc&) {
            SioImageFree(img);
            return kSioErrNoMemory;
        }
        ok = closed(img);
    }
    if (!ok) {
        SioImageFree(img);
        return kSioErrNotLoaded;
    }
    *out = img;
    return 0;
}

void SioTraceMissingImage(const char* name, const char* path) {
    TraceWinPrintf("Firmware %s not in %s\n", name, path != nullptr && path[0] != '\0' ? path : kDefaultFirmwareFile);
}

int SioImageRead(const char* path, const char* name, SioImage** out) {
    *out = nullptr;
    GpdFirmware fw = nullptr;
    uint16_t r = ReadGpdFirmware(path, name, &fw);
    if (r == GPD_ERR_NO_MEMORY) return -2;
    if (r != 0 || fw == nullptr) {
        SioTraceMissingImage(name, path);
        return kSioErrNeedLoader;  // -5: missing or unreadable
    }
    auto* img = new (std::nothrow) SioImage{};
    if (img == nullptr) {
        FreeGpdFirmware(&fw);
        return -2;
    }
    img->firmware = fw;
    header_fields(img, fw[0]);
    uint16_t count = GpdImageSegmentCount(fw[0]);
    try {
        for (uint16_t i = 1; i <= count && !closed(img); ++i) {
            const uint8_t* s = fw[i];
            uint16_t len = GpdSegmentLength(s);
            img->segments.push_back(SioSegment{GpdSegmentAddress(s), len, GpdSegmentData(s), SioLe16(GpdSegmentData(s) + len)});
        }
    } catch (const std::bad_alloc&) {
        SioImageFree(img);
        return -2;
    }
    if (!closed(img)) {
        SioImageFree(img);
        return kSioErrNeedLoader;
    }
    *out = img;
    return 0;
}

void SioImageFree(SioImage* img) {
    if (img == nullptr) return;
    std::free(img->block);
    FreeGpdFirmware(&img->firmware);
    delete img;
}

bool SioImageIsLoader(const SioImage* img) {
    // Two segments at least, since the last is the empty closing one.
    if (img == nullptr || img->segments.size() < 2) return false;
    size_t n = img->segments[0].length;
    // 32 bytes would be the bootstrap program with no loader behind it, so 33 is the smallest size
    // accepted.
    return n > kSioBootProgram && n <= kSioLoaderArea;
}
