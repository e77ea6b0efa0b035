#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/dynlib.h"

namespace {

// An address inside this test program, which tells the loader whose folder to search.
const void* anchor() { return reinterpret_cast<const void*>(&anchor); }

TEST(DynLib, FindsTheLibraryBesideUsWithoutRegardToCase) {
    // Case does not matter, and the .dll ending may be missing; all four spellings reach the same
    // file.
    for (const char* name : {"FakeDriver.dll", "FAKEDRIVER.DLL", "fakedriver", "FakeDriver.DLL"}) {
        DynLib lib = dynlib_load_beside(name, anchor());
        ASSERT_NE(lib, nullptr) << name << ": " << dynlib_last_error();
        auto fn = reinterpret_cast<int (*)()>(dynlib_symbol(lib, "FakeDriverAnswer"));
        ASSERT_NE(fn, nullptr);
        EXPECT_EQ(fn(), 42);
        EXPECT_EQ(dynlib_symbol(lib, "NoSuchExport"), nullptr);
        EXPECT_EQ(dynlib_release(lib), 0);
    }
}

TEST(DynLib, RefusesNamesWithFoldersAndMissingFiles) {
    for (const char* name : {"../platform/FakeDriver.dll", "sub/FakeDriver.dll", "C:\\x\\FakeDriver.dll",
                             "/tmp/FakeDriver.dll", "NoSuchDriver.dll", "", ".dll"}) {
        EXPECT_EQ(dynlib_load_beside(name, anchor()), nullptr) << name;
    }
    EXPECT_EQ(dynlib_load_beside(nullptr, anchor()), nullptr);
    char path[512];
    EXPECT_FALSE(dynlib_path_beside("NoSuchDriver.dll", anchor(), path, sizeof path));
    EXPECT_TRUE(dynlib_path_beside("fakedriver.dll", anchor(), path, sizeof path));
    // The path carries the name as it is on disk, not as it was asked for.
    EXPECT_EQ(std::string(path).substr(std::string(path).rfind('/') + 1), "FakeDriver.so");
    EXPECT_FALSE(dynlib_path_beside("fakedriver.dll", anchor(), path, 4));  // does not fit
}

// The system's own library folder: a library it holds loads by its Windows name; one only in
// the current folder or beside us does not, nor does a name with a folder.
TEST(DynLib, SystemFolderOnly) {
    DynLib system = nullptr;
    for (const char* name : {"libz.DLL", "libanl.dll", "libBrokenLocale.dll"})
        if ((system = dynlib_load_system(name)) != nullptr) break;
    if (system != nullptr) {
        EXPECT_EQ(dynlib_release(system), 0);
    }
    std::error_code ec;
    std::filesystem::path kept = std::filesystem::current_path(ec);
    char dir[4096];
    ASSERT_TRUE(dynlib_module_dir(anchor(), dir, sizeof dir));
    std::filesystem::current_path(dir);  // FakeDriver.so lies here
    for (const char* name : {"FakeDriver.dll", "./FakeDriver.dll", "/usr/lib/libz.dll", "", ".dll"})
        EXPECT_EQ(dynlib_load_system(name), nullptr) << name;
    std::filesystem::current_path(kept, ec);
    if (system == nullptr) GTEST_SKIP() << "no library of the system's folder to load here";
}

TEST(DynLib, LoadsCountLikeThePlatformsLoader) {
    // Holds only if earlier tests released all their loads.
    EXPECT_EQ(dynlib_find_loaded_beside("FakeDriver.dll", anchor()), nullptr);
    DynLib a = dynlib_load_beside("FakeDriver.dll", anchor());
    DynLib b = dynlib_load_beside("fakedriver.dll", anchor());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(dynlib_find_loaded_beside("FakeDriver.dll", anchor()), a);  // adds no count
    EXPECT_EQ(dynlib_release(a), 0);
    // Two loads need two releases: after the first the library is still found, after the second it
    // is gone.
    EXPECT_EQ(dynlib_find_loaded_beside("FakeDriver.dll", anchor()), a);
    EXPECT_EQ(dynlib_release(b), 0);
    EXPECT_EQ(dynlib_find_loaded_beside("FakeDriver.dll", anchor()), nullptr);
    EXPECT_NE(dynlib_release(nullptr), 0);
}

}  // namespace
