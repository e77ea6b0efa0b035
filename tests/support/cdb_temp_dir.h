// A temporary folder of one test, removed with everything in it, and CDB files written there.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "tools/cdb_writer/cdb_writer.h"

struct CdbTempDir {
    std::filesystem::path dir;
    explicit CdbTempDir(const char* prefix) {
        std::random_device rd;
        dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()));
        std::filesystem::create_directory(dir);
    }
    ~CdbTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    CdbTempDir(const CdbTempDir&) = delete;
    CdbTempDir& operator=(const CdbTempDir&) = delete;
    // The CDB written to `name` in the folder; its path.
    std::string write_cdb(const std::string& name, const cdbw::Cdb& c) const {
        std::string path = (dir / name).string();
        EXPECT_TRUE(cdbw::WriteFile(path, cdbw::BuildFile(c)));
        return path;
    }
};
