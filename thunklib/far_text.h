// Texts handed to the 16-bit tester: one block of 16-bit global memory that every far-text
// service overwrites, named by a 16:16 pointer the 16-bit side can use.
#pragma once
#include <cstdint>

constexpr uint32_t kFarTextBlockSize = 201;  // 200 text bytes and a terminator never written
constexpr uint32_t kFarTextLimit = 200;

struct FarTextBlock {
    uint16_t handle;   // 16-bit global handle
    uint32_t far;      // 16:16 address, 0 until allocated
    char* flat;        // flat address of the first 200 bytes
};

extern FarTextBlock SIFarTextBlock;

// Copies `text` into the block (at most 200 characters, zero-padded to 200) and returns the
// block's 16:16 address; 0 when no block can be had, and then nothing is copied.
uint32_t SIMakeFarText(const char* text);
