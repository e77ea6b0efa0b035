// Readers of the firmware container: a "SLAVE FIRMWARE TABLE" found through the last four
// bytes of a file (the CDB and files laid out like it) or through the header of a GPD file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr char kFirmwareTableSignature[] = "SLAVE FIRMWARE TABLE";  // 20 characters and its NUL
constexpr size_t kFirmwareSignatureSize = sizeof kFirmwareTableSignature;
constexpr char kDefaultFirmwareFile[] = "firmware.gpd";
constexpr uint32_t kGpdBase = 80;          // the GPD header and every GPD offset start here
constexpr size_t kGpdHeaderSize = 18;
constexpr size_t kGpdTableOffsetField = 14;  // u32 table position in the GPD header
constexpr uint16_t kFirmwareMaxEntries = 32767;
constexpr size_t kFirmwareNameKeep = 80;     // characters of an entry name that are compared

// Image header: u16 (not interpreted), u32 data length; a length of 0 means that the
// 24-byte extended header follows.
constexpr size_t kImageHeaderSize = 6;
constexpr size_t kImageExtHeaderSize = 24;
constexpr size_t kImageFullHeaderSize = kImageHeaderSize + kImageExtHeaderSize;  // 30
// Offsets inside the extended header.
constexpr size_t kExtLength = 2;     // u32 data length after the 30 header bytes
constexpr size_t kExtVersion = 6;    // u16 major * 100 + minor
constexpr size_t kExtSegments = 12;  // u16 segment count
constexpr size_t kExtSubVersion = 14;
constexpr size_t kExtDate = 16;      // u32
// A segment: u32 load address, u16 length, the data, u16 check word.
constexpr size_t kSegmentHeadSize = 6;
constexpr size_t kSegmentCheckSize = 2;

// Results of the readers.
enum FirmwareResult : int {
    FW_OK = 0,
    FW_ERR_READ = -1,      // file cannot be opened or a read failed
    FW_ERR_INVALID = -2,   // no valid table, no such entry, or a malformed image
    FW_ERR_NO_MEMORY = -3,
};
// Results of ReadGpdFirmware beyond those of FindGpdEntry (taken as u16).
constexpr uint16_t GPD_ERR_READ = 0xFFFF;
constexpr uint16_t GPD_ERR_INVALID = 0xFFFE;
constexpr uint16_t GPD_ERR_NO_MEMORY = 0xFFFD;

// Modes of SIReadSlaveFirmwareTable.
constexpr int FW_MODE_TEST = 0;
constexpr int FW_MODE_LOAD = 1;
constexpr int FW_MODE_VERSION = 2;

// The descriptor's firmware callback (trailer form only). Mode 0 tests that the entry and its
// header read, mode 1 loads the whole image (headers and data) into a new zero-filled block at
// *image, mode 2 returns the version word. A block that this reader handed out earlier and
// finds again in *image is freed first; any other value of *image is left alone.
int SIReadSlaveFirmwareTable(int mode, const char* file, const char* name, void** image);
// Frees a block that SIReadSlaveFirmwareTable handed out (null: nothing).
void FreeFirmwareImage(void* image);
// At unload: the list of handed-out blocks goes (the blocks belong to their holders).
void FirmwareReleaseBlockList();

// Opens the container (null or empty name: "firmware.gpd"), finds the entry by its exact
// name and hands out the open file positioned at the image's first header byte.
int16_t FindGpdEntry(const char* file, const char* name, std::FILE** out);

// A segmented image in memory: element 0 the 30 header bytes, element i (1 .. count)
// {u32 load address, u16 length, the data and its check word}. Freed with FreeGpdFirmware.
using GpdFirmware = uint8_t**;
uint16_t ReadGpdFirmware(const char* file, const char* name, GpdFirmware* out);
// The same from a file positioned at an entry's first header byte (found with another
// lookup); the file stays open and its position is left behind what was read.
uint16_t ReadGpdImage(std::FILE* f, GpdFirmware* out);
void FreeGpdFirmware(GpdFirmware* firmware);

// Readers of the 30 header bytes at element 0 of a segmented image (or of a block loaded
// with mode 1 whose extended header is present).
uint16_t GpdImageVersion(const uint8_t* header);
uint16_t GpdImageSegmentCount(const uint8_t* header);
// Segment i (1 .. count) of a segmented image.
uint32_t GpdSegmentAddress(const uint8_t* segment);
uint16_t GpdSegmentLength(const uint8_t* segment);
const uint8_t* GpdSegmentData(const uint8_t* segment);
