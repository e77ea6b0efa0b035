// What qorn_host says of a CDB whose flash list stopped the boot follows what the driver's trace
// line says of the same file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "drivers/brekd/brekd_state.h"
#include "drivers/brekd/flash_cdb.h"
#include "tests/brekd/trace_hook_capture.h"
#include "tools/cdb_writer/cdb_writer.h"
#include "tools/host/host_hints.h"

namespace {

namespace fs = std::filesystem;

// Returns what the host prints to stderr for a failed initialisation with result -73, so that the
// test can search the wording.
std::string hint(const std::string& cdb, const char* slave) {
    ::testing::internal::CaptureStderr();
    host_explain_init_failure({-73, cdb.c_str(), slave, true, ""});
    return ::testing::internal::GetCapturedStderr();
}

// The smallest list the cases below need: the first entry is the only one with type 1, so changing
// that single field leaves the list without one.
cdbw::Cdb flash_cdb() {
    cdbw::Cdb c;
    c.ecus.push_back({});
    c.ecus.back().name = "MOTOR";
    c.flash = {{0x100, 1, {0, 0x50, 0, 0}}, {0x2000, 0, cdbw::Bytes(300, 7)}, {0x5000, 2, cdbw::Bytes(40, 9)}};
    c.flash_check = 1;
    return c;
}

// Each case damages one spot of a good file, takes the reason from the driver's trace and expects
// the host's hint to repeat it word for word, so the two wordings cannot drift apart.
TEST(HostFlashHint, NamesTheCauseTheDriversTraceNames) {
    const fs::path dir = fs::temp_directory_path() / ("qorn-host-flash-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "car.cdb").string();
    cdbw::Layout lay;
    const cdbw::Bytes good = cdbw::BuildFile(flash_cdb(), &lay);
    // Layout offsets count from the image, while the patches index the whole file, hence the added
    // preamble.
    const size_t table = cdbw::kPreamble + lay.at("flash_table");
    struct Case {
        const char* what;
        size_t at;  // a u32 patched there; 0: the file cut inside its header
        uint32_t value;
        bool network_too;  // a network multiplexer refuses it as well (it leaves an entry outside empty)
    };
    // Entries lie 18 bytes apart, so table + 18 + 8 is a field of the second entry and table + 12
    // one of the first.
    const Case cases[] = {
        {"no entry of type 1", table + 12, 0x00000000u, true},
        {"an entry outside the file", table + 18 + 8, 0x7FFFFFFFu, false},
        {"a list outside the file", cdbw::kPreamble + kFlashListCountField, 0x0000FFFFu, true},
        {"a cut header", 0, 0, true},
    };
    const BrekdTraceHookFn saved = BrekdHostState()->trace_hook;
    BrekdHostState()->trace_hook = capture_trace;
    for (const Case& c : cases) {
        cdbw::Bytes b = good;
        // Values go in low byte first: 0x7FFFFFFF becomes FF FF FF 7F. The count field takes two
        // bytes only, since four would also overwrite what follows it.
        if (c.at == 0) b.resize(cdbw::kPreamble + 50);
        else for (int i = 0; i < (c.at == cdbw::kPreamble + kFlashListCountField ? 2 : 4); ++i)
            b[c.at + i] = static_cast<uint8_t>(c.value >> (8 * i));
        ASSERT_TRUE(cdbw::WriteFile(path, b));
        captured_trace().clear();
        ASSERT_EQ(LoadFlashCdbFile(path.c_str()), -73) << c.what;
        const std::string prefix = "Flash CDB: " + path + " ";
        // The trace must start with the prefix before the next line cuts it off; on a shorter text
        // the unsigned length would wrap.
        ASSERT_EQ(captured_trace().rfind(prefix, 0), 0u) << c.what << ": " << captured_trace();
        // Keeps the text between the prefix and the trace's last character, which is dropped.
        const std::string why = captured_trace().substr(prefix.size(), captured_trace().size() - prefix.size() - 1);
        const std::string said = "the CDB file " + path + " " + why + ", and the flash cache";
        const std::string brekd = hint(path, "BREKD 1");
        EXPECT_NE(brekd.find(said), std::string::npos) << c.what << ": " << brekd;
        EXPECT_NE(brekd.find("NOCACHE boots without the flash cache"), std::string::npos) << c.what;
        const std::string network = hint(path, "Ventrosil");
        if (c.network_too)
            EXPECT_NE(network.find(said), std::string::npos) << c.what << ": " << network;
        else
            EXPECT_EQ(network.find("flash"), std::string::npos) << c.what << ": " << network;
        // Neither the stepwise serial slave nor the Corvex card reads a flash list.
        EXPECT_EQ(hint(path, "SIO 1").find("flash"), std::string::npos) << c.what;
        EXPECT_EQ(hint(path, "Corvex").find("flash"), std::string::npos) << c.what;
    }
    // A sound list: nothing said of it.
    ASSERT_TRUE(cdbw::WriteFile(path, good));
    // The undamaged file must load, which shows that the refusals above come from the patches.
    EXPECT_EQ(LoadFlashCdbFile(path.c_str()), 0);
    FlashCdbFree();
    EXPECT_EQ(hint(path, "BREKD 1").find("flash"), std::string::npos);
    BrekdHostState()->trace_hook = saved;
    fs::remove_all(dir);
}

}  // namespace
