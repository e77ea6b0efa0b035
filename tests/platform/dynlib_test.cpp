/*
 * Checks loading a driver library from the folder of the calling code: name matching, refused
 * names and load counting. Each successful load is paired with a release, because the loader's
 * count carries over from test to test.
 */
#include <gtest/gtest.h>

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
