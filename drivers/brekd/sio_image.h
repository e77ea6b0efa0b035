// A firmware image as the boot downloads it: the segments of a container entry, checked once
// where they enter, ending with the closing segment of length 0.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "shared/firmware_container.h"

struct SioSegment {
    uint32_t address;
    uint16_t length;
    const uint8_t* data;
    uint16_t check;
};

struct SioImage {
    uint16_t version;  // major * 100 + minor
    uint8_t sub_version;
    uint32_t date;
    std::vector<SioSegment> segments;  // the last one has length 0
    void* block;                       // a loaded block the segments point into (owned), or null
    GpdFirmware firmware;              // a segmented array the segments point into (owned), or null
};

constexpr size_t kSioLoaderArea = 960;
constexpr size_t kSioBootProgram = 32;

// From a block that the descriptor's firmware reader loaded (mode 1); takes the block.
// 0, or kSioErrNotLoaded when it holds no well-formed segment list (the block is freed).
int SioImageFromBlock(void* block, SioImage** out);
// From the container at path (ReadGpdFirmware): 0, -2 no memory, -5 entry missing or malformed.
int SioImageRead(const char* path, const char* name, SioImage** out);
// Trace line naming a firmware image the boot needs and the container that lacks it.
void SioTraceMissingImage(const char* name, const char* path);
void SioImageFree(SioImage* img);
// A loader image: its first segment holds the bootstrap program and the loader, 33..960 bytes.
bool SioImageIsLoader(const SioImage* img);
