// CheckDLLVersions against stand-in libraries of chosen file versions, beside a copy of the
// built checker.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/dynlib.h"
#include "tests/support/trace_capture.h"

namespace fs = std::filesystem;

namespace {

// A folder of the test's own, removed again.
struct Folder {
    fs::path dir;
    Folder() {
        std::random_device rd;
        dir = fs::temp_directory_path() / ("qorn-vc-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir);
    }
    ~Folder() {
        // The error code overload reports a failed removal without throwing, as a destructor must
        // not let an exception out.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

fs::path fake(const std::string& name) { return fs::path(QORN_VC_FAKES) / (name + ".so"); }

// "garbage": not a library; "cut:<fake>": the first bytes of a stand-in only; else a stand-in.
void place(const fs::path& dir, const std::string& file, const std::string& source) {
    // The target must not exist yet: copy_file fails on an existing file, so each case needs an
    // empty folder and distinct names.
    const fs::path to = dir / file;
    if (source == "garbage") {
        std::ofstream(to) << "not a library\n";
    } else if (source.rfind("cut:", 0) == 0) {
        std::ifstream in(fake(source.substr(4)), std::ios::binary);
        std::string head(2000, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        std::ofstream(to, std::ios::binary).write(head.data(), in.gcount());
    } else {
        fs::copy_file(fake(source), to);
    }
}

using Files = std::vector<std::pair<std::string, std::string>>;

// The set that the cases start from, changing an entry or two so that the expected line can be
// traced to that change.
const Files kRight = {{"Mirrox.so", "v2_0_1_0"},
                      {"QORNBrekD.so", "v2_0_0_0"},
                      {"QornVCI.so", "v1_20_1_0"},
                      {"QornCorvex.so", "v1_0_1_0"}};

// Works on its own copy, so kRight stays as it is and calls can be nested. The name must match
// exactly, including case; an unknown one changes nothing.
Files with(Files files, const std::string& file, const std::string& source) {
    for (auto& f : files)
        if (f.first == file) f.second = source;
    return files;
}

Files without(Files files, const std::string& file) {
    std::erase_if(files, [&](const auto& f) { return f.first == file; });
    return files;
}

// Returns the checker's own result, or -1 if the library or its function is missing, which differs
// from both 0 (check failed) and 1 (passed). The expectations are EXPECT because ASSERT cannot be
// used in a function that returns a value.
int run_checker(const fs::path& library) {
    DynLib lib = dynlib_load_path(library.c_str());
    EXPECT_NE(lib, nullptr) << dynlib_last_error();
    if (lib == nullptr) return -1;
    auto check = reinterpret_cast<int (*)()>(dynlib_symbol(lib, "CheckDLLVersions"));
    EXPECT_NE(check, nullptr);
    int rc = check != nullptr ? check() : -1;
    dynlib_release(lib);
    return rc;
}

TEST(VersionCheck, DeliveredLibrariesPass) {
    TraceCapture viewer;
    EXPECT_EQ(run_checker(bin_path("QORNVersion.so")), 1);
    EXPECT_TRUE(viewer.drain().empty());
}

TEST(VersionCheck, ComparesEachRowInOrder) {
    struct Case {
        const char* what;
        Files files;
        int result;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"all right, names in other cases",
         {{"MIRROX.so", "v2_0_1_0"}, {"qornbrekd.so", "v2_0_0_0"}, {"QORNVCI.SO", "v1_20_1_0"},
          {"QornCorvex.so", "v1_0_1_0"}},
         1,
         {}},
        {"one step off",
         with(kRight, "Mirrox.so", "v2_0_1_1"),
         0,
         {"QORNVersion: wrong file version for Mirrox.dll (soll=2.00.01.00, ist=2.00.01.01)\n"}},
        {"a part above 255 compares by its low byte", with(kRight, "QornVCI.so", "v1_276_1_0"), 1, {}},
        {"missing file stops the check at its row",
         with(without(kRight, "QORNBrekD.so"), "QornVCI.so", "v2_0_1_1"),
         0,
         {"QORNVersion: cannot read QORNBrekD.dll\n"}},
        {"no version section", with(kRight, "QornCorvex.so", "unversioned"), 0,
         {"QORNVersion: cannot read QornCorvex.dll\n"}},
        {"not a library", with(kRight, "QornVCI.so", "garbage"), 0, {"QORNVersion: cannot read QORNVCI.dll\n"}},
        {"cut short", with(kRight, "QornCorvex.so", "cut:v1_0_1_0"), 0,
         {"QORNVersion: cannot read QornCorvex.dll\n"}},
        {"wrong version of the last row",
         with(kRight, "QornCorvex.so", "v1_20_1_0"),
         0,
         {"QORNVersion: wrong file version for QornCorvex.dll (soll=1.00.01.00, ist=1.20.01.00)\n"}},
    };
    TraceCapture viewer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop so that files of one case cannot satisfy the next. It outlives
        // run_checker(), which releases the library before the folder is removed.
        Folder folder;
        fs::copy_file(bin_path("QORNVersion.so"), folder.dir / "QORNVersion.so");
        for (const auto& [file, source] : c.files) place(folder.dir, file, source);
        EXPECT_EQ(run_checker(folder.dir / "QORNVersion.so"), c.result);
        // The viewer is shared by all cases, so it is drained after each one, including those that
        // expect no lines.
        EXPECT_EQ(viewer.drain(), c.lines);
    }
}

// The right files lie in the parent folder, where a search beyond the checker's own folder could
// find them. The check must fail at its first row, hence the single line for Mirrox.
TEST(VersionCheck, FilesAreLookedForBesideTheCheckerOnly) {
    TraceCapture viewer;
    Folder folder;
    fs::create_directories(folder.dir / "checker");
    fs::copy_file(bin_path("QORNVersion.so"), folder.dir / "checker" / "QORNVersion.so");
    for (const auto& [file, source] : kRight) place(folder.dir, file, source);  // one folder up
    EXPECT_EQ(run_checker(folder.dir / "checker" / "QORNVersion.so"), 0);
    EXPECT_EQ(viewer.drain(), std::vector<std::string>{"QORNVersion: cannot read Mirrox.dll\n"});
}

}  // namespace
