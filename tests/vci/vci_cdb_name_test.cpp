// The name of the CDB on the multiplexer's flash disk (built for Windows too, where the file
// system keeps short names).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "drivers/ventrosil/vci_device.h"
#include "platform/file_time.h"
#include "platform/thread.h"

namespace fs = std::filesystem;

namespace {

// The flash disk knows the CDB by its short name where the file system keeps one, else by its
// own; cut to 11 characters either way.
TEST(VciFlashCdbName, TheShortNameWhereTheSystemKeepsOne) {
    fs::path dir = fs::temp_directory_path() / ("qorn-vci-cdbname-" + std::to_string(process_id()));
    fs::create_directories(dir);
    const std::string file = (dir / "a long cdb name.cdb").string();
    if (FILE* f = std::fopen(file.c_str(), "wb")) std::fclose(f);
    char shorter[260];
    bool has_short = file_short_name(file.c_str(), shorter, sizeof shorter);
    std::string expected = has_short ? shorter : "a long cdb name.cdb";
    EXPECT_EQ(VciFlashCdbName(file.c_str()), expected.substr(0, 11));
#ifdef _WIN32
    EXPECT_TRUE(has_short);
    EXPECT_NE(VciFlashCdbName(file.c_str()), "a long cdb ");
#endif
    EXPECT_EQ(VciFlashCdbName((dir / "DIAG.CDB").string().c_str()), "DIAG.CDB");
    fs::remove_all(dir);
}

}  // namespace
