// File times and names as the system keeps them, and folders of one's own for temporary files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/file_time.h"
#include "platform/temp_dir.h"

namespace fs = std::filesystem;

namespace {

TEST(PlatformFile, WriteTimeIsTheSystemsFileTime) {
    fs::path file = fs::temp_directory_path() / ("qorn-file-time-" + std::to_string(getpid()));
    std::ofstream(file) << "x";
    const timespec t[2] = {{1700000000, 987654321}, {1700000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), t, 0), 0);
    uint64_t ft = 0;
    ASSERT_TRUE(file_write_time(file.c_str(), &ft));
    EXPECT_EQ(ft, (1700000000ull + 11644473600ull) * 10000000ull + 9876543ull);  // 100-ns steps since 1601
    char name[64];
    EXPECT_FALSE(file_short_name(file.c_str(), name, sizeof name)) << "no short names here";
    fs::remove(file);
    EXPECT_FALSE(file_write_time(file.c_str(), &ft));
}

TEST(PlatformFile, TemporaryFoldersAreNewPrivateAndGoWithTheirFiles) {
    char a[512], b[512];
    ASSERT_TRUE(temp_dir_create(nullptr, a, sizeof a));
    ASSERT_TRUE(temp_dir_create(nullptr, b, sizeof b));
    EXPECT_STRNE(a, b);
    EXPECT_EQ(fs::path(a).parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(fs::is_empty(a));
    struct stat st {};
    ASSERT_EQ(stat(a, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ofstream(fs::path(a) / "version.cld") << "x";
    temp_dir_remove(a);
    temp_dir_remove(b);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
    char tiny[8];
    EXPECT_FALSE(temp_dir_create(nullptr, tiny, sizeof tiny));
}

}  // namespace
