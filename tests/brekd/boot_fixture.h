// A CDB file that carries the BrekD boot firmware and a flash section, in a private folder.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "tests/support/cdb_temp_dir.h"
#include "tests/support/motor_cdb.h"
#include "tools/cdb_writer/cdb_writer.h"
#include "tools/fw_writer/fw_writer.h"

constexpr uint32_t kFlashCrc = 0x1234ABCD;
// DSO n (an ECU token) sits at kDsoTarget + n * 0x100 for n below kDsoCount; DSO number
// kDsoCount names kDsoMissingTarget, whose entry is empty.
constexpr uint32_t kDsoTarget = 0x5000;
constexpr uint32_t kDsoCount = 5;
constexpr uint32_t kDsoMissingTarget = 0x6000;
constexpr uint32_t kDsoLength = 700;

// Flash section: a memory entry with the DSO table, a file entry, the DSOs.
inline void add_flash_section(cdbw::Cdb& c, uint32_t crc = kFlashCrc) {
    cdbw::FlashEntry table;
    table.type = 1;
    table.target = 0x100;
    for (uint32_t n = 0; n <= kDsoCount; ++n) {
        uint32_t t = n < kDsoCount ? kDsoTarget + n * 0x100 : kDsoMissingTarget;
        for (int i = 0; i < 4; ++i) table.data.push_back(static_cast<uint8_t>(t >> (8 * i)));
    }
    cdbw::FlashEntry file;
    file.type = 0;
    file.target = 0x2000;
    file.data.resize(3000);
    for (size_t i = 0; i < file.data.size(); ++i) file.data[i] = static_cast<uint8_t>(i * 13);
    c.flash = {table, file};
    for (uint32_t n = 0; n < kDsoCount; ++n) {
        cdbw::FlashEntry dso;
        dso.type = 2;
        dso.target = kDsoTarget + n * 0x100;
        dso.data.assign(kDsoLength, static_cast<uint8_t>(0x50 + n));
        c.flash.push_back(dso);
    }
    cdbw::FlashEntry empty_dso;
    empty_dso.type = 2;
    empty_dso.target = kDsoMissingTarget;
    c.flash.push_back(empty_dso);
    c.flash_check = crc;
}

inline cdbw::Cdb boot_cdb(const fw::BootImages& images = {}, uint32_t crc = kFlashCrc) {
    cdbw::Cdb c = motor_cdb_with();
    add_flash_section(c, crc);
    c.firmware = fw::brekd_boot_firmware(images);
    return c;
}

struct TempDir : CdbTempDir {
    TempDir() : CdbTempDir("qorn-boot-test-") {}
};
