#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "drivers/ventrosil/vci_config.h"
#include "drivers/ventrosil/vci_netlog.h"
#include "drivers/ventrosil/vci_proto.h"
#include "drivers/ventrosil/vci_trace.h"
#include "platform/thread.h"
#include "qorn/qorn_vci.h"

namespace fs = std::filesystem;

namespace {

fs::path fresh_dir(const std::string& name) {
    // The process id keeps test runs going on at the same time out of each other's folders; what
    // an earlier process with the same id left behind is removed next.
    fs::path d = fs::temp_directory_path() / ("qorn-vci-" + name + "-" + std::to_string(process_id()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

std::string read_file(const fs::path& p) {
    // Binary mode keeps the carriage returns that the network log test compares. A file that
    // cannot be opened reads as an empty string.
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Clears the settings first, so a value seen afterwards comes from this text or from the parser's
// own defaults, not from an earlier case.
int parse(const std::string& text, VciIniSettings* s) {
    *s = VciIniSettings{};
    return VciIniParseText(text.data(), text.size(), s);
}

// One parser case. A null check means that the return code alone matters; a null text makes the
// test build the overlong identifier itself.
struct IniCase {
    const char* name;
    const char* text;
    int rc;
    void (*check)(const VciIniSettings&);
};

const IniCase kIniCases[] = {
    {"main section defaults", "[Ventrosil]\n", 0,
     [](const VciIniSettings& s) {
         // The section header alone brings in these defaults, as no key follows it. The next case
         // has no such section and keeps the zeros.
         EXPECT_EQ(s.abort_on_tcp_error, 1);
         EXPECT_EQ(s.voltage_on_tcp_error, 16000);
         EXPECT_EQ(s.toolkit_channel_number, 1);
         EXPECT_EQ(s.flash_integrity_check, 1);
         EXPECT_EQ(s.defer_ce_response, 1);
         EXPECT_EQ(s.ip_receive_timeout, 0);
         EXPECT_EQ(s.report_error_on_low_vbatt, 0);
     }},
    {"no main section keeps zeros", "[other]\nAbortOnTCPError=TRUE\n", 0,
     [](const VciIniSettings& s) {
         EXPECT_EQ(s.abort_on_tcp_error, 0);
         EXPECT_EQ(s.voltage_on_tcp_error, 0);
     }},
    {"numbers, low 16 bits of the receive time-out",
     "[ventrosil]\nIPReceiveTimeout = 70000\nIPResyncAttempts=0x10\nToolkitConnectTimeout=0X2710\n"
     "PacketDelay=7 ControlPort=4001 LocateAttempts=3\n",
     0,
     [](const VciIniSettings& s) {
         // The value keeps its low 16 bits: 70000 - 65536 = 4464. Other numbers are refused when
         // too large, as the voltage of 70000 further down shows.
         EXPECT_EQ(s.ip_receive_timeout, 4464);
         EXPECT_EQ(s.ip_resync_attempts, 16u);
         EXPECT_EQ(s.toolkit_connect_timeout, 10000u);
         // These three keys share one line, so a blank is enough to separate assignments.
         EXPECT_EQ(s.packet_delay, 7u);
         EXPECT_EQ(s.control_port, 4001u);
         EXPECT_EQ(s.locate_attempts, 3u);
     }},
    {"flags: TRUE in any case sets, anything else clears",
     "[VENTROSIL]\nReportErrorOnLowVBatt=true\nAbortOnTCPError=no\nCPULoadReduction=TRUE\n"
     "ReportFlashIntegrityFailure=TrUe\nFlashIntegrityCheck=FALSE\nDeferCEResponse=off\nPredeleteFlash=TRUE\n",
     0,
     [](const VciIniSettings& s) {
         EXPECT_EQ(s.report_error_on_low_vbatt, 1);
         // The default is 1, so this 0 proves that the word "no" was applied and not skipped. The
         // same holds for the two flags below that expect 0.
         EXPECT_EQ(s.abort_on_tcp_error, 0);
         EXPECT_EQ(s.cpu_load_reduction, 1);
         EXPECT_EQ(s.report_flash_integrity_failure, 1);
         EXPECT_EQ(s.flash_integrity_check, 0);
         EXPECT_EQ(s.defer_ce_response, 0);
         EXPECT_EQ(s.predelete_flash, 1);
     }},
    {"voltage LastKnownGood", "[ventrosil]\nVoltageOnTCPError=LastKnownGood\n", 0,
     [](const VciIniSettings& s) { EXPECT_EQ(s.voltage_on_tcp_error, kVciLastKnownGood); }},
    {"voltage number", "[ventrosil]\nVoltageOnTCPError=12000\n", 0,
     [](const VciIniSettings& s) { EXPECT_EQ(s.voltage_on_tcp_error, 12000); }},
    {"quoted texts, prefix keys, next-line quote",
     "[ventrosil]\nLogPathX=\"/tmp/logs\"\nToolkitApiDllDir =\n   \"/opt/tk\"\nNetworkLogDir=\"/var/n\" ; c\n", 0,
     [](const VciIniSettings& s) {
         // LogPathX is accepted as LogPath because the key matches by its beginning.
         EXPECT_STREQ(s.log_path, "/tmp/logs");
         EXPECT_STREQ(s.toolkit_api_dll_dir, "/opt/tk");
         EXPECT_STREQ(s.network_log_dir, "/var/n");
     }},
    {"quoted text is cut at 99 characters",
     "[ventrosil]\nLogPath=\""
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"\n"
     "IPReceiveTimeout=9\n",
     0,
     [](const VciIniSettings& s) {
         // The excess characters are dropped but still consumed up to the closing quote; otherwise
         // the time-out on the next line would not be read as 9.
         EXPECT_EQ(std::strlen(s.log_path), 99u);
         EXPECT_EQ(s.ip_receive_timeout, 9);
     }},
    {"addresses", "[ventrosil]\nServerAdr=192.168.0.1\n", 0,
     [](const VciIniSettings& s) { EXPECT_EQ(s.server_adr, 0xC0A80001u); }},
    {"hex address", "[ventrosil]\nServerAdr=0x0A000001\n", 0,
     [](const VciIniSettings& s) { EXPECT_EQ(s.server_adr, 0x0A000001u); }},
    {"protocol", "[ventrosil]\nProtocol=udp\n", 0, [](const VciIniSettings& s) { EXPECT_EQ(s.protocol, 2); }},
    {"protocol other", "[ventrosil]\nProtocol=TCP\n", 0, [](const VciIniSettings& s) { EXPECT_EQ(s.protocol, 1); }},
    {"channel keys and accepted keys",
     "[ventrosil]\nChannels=4\nOstrelGoChannels=1\nTLSlaveChannels=100\nDebugLevel=3\nMonitoringDisabled\n"
     "Monitoring=FALSE\nCANWarningCheck=true\nCANIdentifierMix=TRUE\nPreboot=tlslave1=OSTRELGO_x\n"
     "ToolkitChannelNumber=10\nIPReceiveTimeout=1\n",
     0,
     [](const VciIniSettings& s) {
         // 10 is the highest channel number accepted, 11 and 0 being errors below. The time-out
         // comes last in the text to show that the keys before it were passed over without
         // stopping the parse.
         EXPECT_EQ(s.toolkit_channel_number, 10);
         EXPECT_EQ(s.ip_receive_timeout, 1);
     }},
    {"comments, end-of-file character, blanks",
     "; head\n[ ventrosil ]  \n\x1a ; c\n  IPReceiveTimeout\t=\t12 ; tail\n\x1a", 0,
     [](const VciIniSettings& s) { EXPECT_EQ(s.ip_receive_timeout, 12); }},
    {"a section ends at the next header; hardware section keys",
     "[ventrosil]\nIPReceiveTimeout=5\n[other]\nIPReceiveTimeout=6\n[VentrosilA]\nAdapterCode=1\nHardwareCode=0x2\n"
     "DeviceType=a,b\nDriverType=c\nDeviceNumber=1,2\nDriverNumber=3\nAvailableChannels=1,2,3\nMuxPins=4\n"
     "HardwarePins=1:2,3,4:5\n",
     0, [](const VciIniSettings& s) { EXPECT_EQ(s.ip_receive_timeout, 5); }},
    {"ToolkitChannelNumber 0 stops the parse", "[ventrosil]\nToolkitChannelNumber=0\nIPReceiveTimeout=5\n", kIniChannels,
     [](const VciIniSettings& s) {
         // The parse ends at the bad channel number, so the time-out behind it is never read,
         // while the defaults set by the section header remain.
         EXPECT_EQ(s.ip_receive_timeout, 0);
         EXPECT_EQ(s.abort_on_tcp_error, 1);
     }},
    {"ToolkitChannelNumber 11", "[ventrosil]\nToolkitChannelNumber=11\n", kIniChannels, nullptr},
    {"Channels 5", "[ventrosil]\nChannels=5\n", kIniChannels, nullptr},
    {"TLSlaveChannels 101", "[ventrosil]\nTLSlaveChannels=101\n", kIniChannels, nullptr},
    {"Monitoring not TRUE/FALSE", "[ventrosil]\nMonitoring=maybe\n", kIniIdentifier, nullptr},
    {"Preboot of another kind", "[ventrosil]\nPreboot=tlslave=other\n", kIniIdentifier, nullptr},
    {"unknown key in main section", "[ventrosil]\nIPReceiveTimeout=3\nNoSuchKey=1\nPacketDelay=4\n", kIniIdentifier,
     [](const VciIniSettings& s) {
         // An error does not roll back: the 3 read before the unknown key stays, and the 4 after
         // it is not reached.
         EXPECT_EQ(s.ip_receive_timeout, 3);
         EXPECT_EQ(s.packet_delay, 0u);
     }},
    {"unknown key in hardware section", "[ventrosil_2]\nFoo=1\n", kIniIdentifier, nullptr},
    {"bad AdapterCode", "[ventrosil_2]\nAdapterCode=x\n", kIniAdapterCode, nullptr},
    {"missing equals", "[ventrosil]\nIPReceiveTimeout 5\n", kIniCharacter, nullptr},
    {"number expected", "[ventrosil]\nIPReceiveTimeout=x\n", kIniNumber, nullptr},
    {"identifier expected", "[ventrosil]\nAbortOnTCPError=5\n", kIniSyntax, nullptr},
    {"quote expected", "[ventrosil]\nLogPath=/tmp\n", kIniSyntax, nullptr},
    {"bad address", "[ventrosil]\nServerAdr=1.2.300.4\n", kIniAddress, nullptr},
    {"number above 32 bits", "[ventrosil]\nPacketDelay=99999999999\n", kIniImplausible, nullptr},
    {"voltage above 16 bits", "[ventrosil]\nVoltageOnTCPError=70000\n", kIniImplausible, nullptr},
    {"identifier longer than 200", nullptr, kIniSyntax, nullptr},
};

TEST(VciIni, ParsesEachKeyAndReportsEachError) {
    for (const IniCase& c : kIniCases) {
        SCOPED_TRACE(c.name);
        // 201 characters is one more than an identifier may have. The string is built here because
        // the table holds plain literals.
        std::string text = c.text != nullptr ? c.text : "[ventrosil]\n" + std::string(201, 'K') + "=1\n";
        VciIniSettings s{};
        EXPECT_EQ(parse(text, &s), c.rc);
        // Runs after failed parses too, since some cases state what the settings hold when the
        // parse stops.
        if (c.check != nullptr) c.check(s);
    }
}

TEST(VciIni, MissingFileIsOpenError) {
    VciIniSettings s{};
    EXPECT_EQ(VciIniParseFile("/nonexistent/qornvci.ini", &s), kIniOpen);
}

struct ExpandCase {
    const char* in;
    const char* out;
    bool replaced;
};

// The result tells whether something was inserted. An unknown name, a lone percent sign and a
// variable with an empty value all leave the text as it was and return false.
TEST(VciIni, ExpandEnvironment) {
    setenv("VCI_T1", "abc", 1);
    setenv("VCI_SELF", "%VCI_SELF%%VCI_SELF%", 1);
    setenv("VCI_EMPTY", "", 1);
    const ExpandCase cases[] = {
        {"%VCI_T1%/log", "abc/log", true},
        {"a%VCI_T1%b%VCI_T1%", "aabcbabc", true},
        {"%VCI_UNKNOWN_NAME%", "%VCI_UNKNOWN_NAME%", false},
        {"%%", "%%", false},
        {"50%", "50%", false},
        {"%VCI_EMPTY%x", "%VCI_EMPTY%x", false},
        {"%VCI_UNKNOWN%VCI_T1%", "%VCI_UNKNOWNabc", true},
        // A value naming itself is inserted once, not again and again.
        {"%VCI_SELF%", "%VCI_SELF%%VCI_SELF%", true},
    };
    // In "%VCI_UNKNOWN%VCI_T1%" the percent sign that ends the unknown name also starts the next
    // reference, which gives "%VCI_UNKNOWNabc".
    for (const ExpandCase& c : cases) {
        SCOPED_TRACE(c.in);
        char buf[kIniPathMax + 1];
        std::snprintf(buf, sizeof buf, "%s", c.in);
        EXPECT_EQ(ExpandEnvironment(buf, sizeof buf), c.replaced);
        EXPECT_STREQ(buf, c.out);
    }
    // A value that does not fit leaves the reference as it is.
    std::string big(250, 'v');
    setenv("VCI_BIG", big.c_str(), 1);
    char buf[kIniPathMax + 1];
    // The doubled percent signs are for snprintf; the buffer receives "%VCI_BIG%" behind 20
    // letters. Expanded, it would need 20 + 250 = 270 characters and the terminator.
    std::snprintf(buf, sizeof buf, "%s%%VCI_BIG%%", std::string(20, 'p').c_str());
    EXPECT_FALSE(ExpandEnvironment(buf, sizeof buf));
    EXPECT_EQ(std::string(buf), std::string(20, 'p') + "%VCI_BIG%");
}

// Has to run before a test that loads a file in the same process, because a file once read is kept
// and the load would then return 1.
TEST(VciIni, NoFileFoundIsSearchedAgainEachCall) {
    unsetenv("ProgramData");
    EXPECT_EQ(LoadIniSettings(), 0);
    EXPECT_EQ(DovelPrintfInit(), 0);
    // Still 0 and not the default of 16000: without a file no section header was parsed.
    EXPECT_EQ(VciSettings()->voltage_on_tcp_error, 0);
    // Tracing without any configuration is harmless.
    EXPECT_GE(VciTrace("no file %d\n", 1), 0);
}

// The file appears between two calls: the second one finds and reads it. A file once read is
// kept for the process, so this runs in a child process.
TEST(VciIni, FileThatAppearsLaterIsFound) {
    // In this style the child starts the test program afresh instead of continuing from a fork, so
    // it does not inherit settings already loaded in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fs::path dir = fresh_dir("research");
    // The child exits with 0 only if the first load found nothing, the second found the file, and
    // the time-out was cut to 4464.
    EXPECT_EXIT(
        {
            setenv("ProgramData", dir.c_str(), 1);
            const int before = LoadIniSettings();
            fs::create_directories(dir / "qorn");
            {
                std::ofstream f(dir / "qorn" / "qornvci.ini");
                f << "[Ventrosil]\nIPReceiveTimeout=70000\n";
            }
            const int after = LoadIniSettings();
            std::exit(before == 0 && after == 1 && VciSettings()->ip_receive_timeout == 4464 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    fs::remove_all(dir);
}

// A relative toolkit folder is taken from the folder of the file that names it, never from the
// current folder; an absolute one stands. A file once read is kept for the process, so each
// runs in a child process.
TEST(VciIni, ARelativeToolkitFolderIsTakenFromTheIniFilesFolder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fs::path dir = fresh_dir("toolkitdir");
    fs::create_directories(dir / "qorn");
    fs::create_directories(dir / "elsewhere");
    struct Case {
        std::string value, resolved;
    } cases[] = {{"tk", (dir / "qorn" / "tk").string()}, {(dir / "abs").string(), (dir / "abs").string()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        {
            std::ofstream f(dir / "qorn" / "qornvci.ini");
            f << "[Ventrosil]\nToolkitApiDllDir=\"" << c.value << "\"\n";
        }
        EXPECT_EXIT(
            {
                setenv("ProgramData", dir.c_str(), 1);
                fs::current_path(dir / "elsewhere");
                std::exit(LoadIniSettings() == 1 && VciSettings()->toolkit_api_dll_dir == c.resolved ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
    fs::remove_all(dir);
}

TEST(VciIni, LoadExpandsLogPathAndLogsToDatedFile) {
    fs::path dir = fresh_dir("load");
    fs::create_directories(dir / "qorn");
    fs::create_directories(dir / "logs");
    setenv("ProgramData", dir.c_str(), 1);
    setenv("VCI_LOGDIR", (dir / "logs").c_str(), 1);
    {
        // The inner block closes the stream, so the text is on disk before the driver reads it.
        std::ofstream f(dir / "qorn" / "qornvci.ini");
        f << "[Ventrosil]\nLogPath=\"%VCI_LOGDIR%\"\nNetworkLogDir=\"%VCI_LOGDIR%/net\"\nIPReceiveTimeout=70000\n";
    }
    // This call both loads the settings and turns file logging on; the trace below relies on that.
    EXPECT_EQ(DovelPrintfInit(), 1);
    EXPECT_EQ(VciSettings()->ip_receive_timeout, 4464);
    EXPECT_EQ(std::string(VciSettings()->network_log_dir), (dir / "logs" / "net").string());
    // The percent sign sits in an argument, not in the format. It must reach the file unchanged,
    // which would fail if the finished line were formatted a second time.
    VciTrace("%s\n", "50% done");
    char name[512];
    VciLogFileName(name, sizeof name);
    // Copied because the buffer is filled again after logging is turned off, when the name is
    // empty.
    std::string file = name;
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(std::regex_match(fs::path(file).filename().string(),
                                 std::regex(R"(QORN_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log)")));
    EXPECT_EQ(fs::path(file).parent_path(), dir / "logs");
    std::string text = read_file(file);
    EXPECT_NE(text.find("Enable file logging to " + (dir / "logs").string()), std::string::npos);
    EXPECT_NE(text.find("50% done\n"), std::string::npos);

    // Read once: a changed file is not read again.
    {
        std::ofstream f(dir / "qorn" / "qornvci.ini");
        f << "[Ventrosil]\nIPReceiveTimeout=1\n";
    }
    // Returns 1 for settings that are already loaded, although the file now says something else.
    EXPECT_EQ(LoadIniSettings(), 1);
    EXPECT_EQ(VciSettings()->ip_receive_timeout, 4464);
    VciLogOff();
    VciLogFileName(name, sizeof name);
    EXPECT_STREQ(name, "");
    fs::remove_all(dir);
}

TEST(VciLog, OverlongPathLogsToQornLogInCurrentFolder) {
    fs::path dir = fresh_dir("long");
    fs::path old = fs::current_path();
    // The fallback log is opened relative to the current folder, so the test moves into its own
    // one and goes back before deleting it.
    fs::current_path(dir);
    // A folder name of kVciMaxPath characters leaves no room for a file name and terminator.
    VciLogOn(std::string(kVciMaxPath, 'x').c_str());
    VciTrace("line %d\n", 7);
    VciLogOff();
    fs::current_path(old);
    EXPECT_EQ(read_file(dir / "Qorn.log"), "line 7\n");
    fs::remove_all(dir);
}

TEST(VciLog, LongLinesAreCutAt999) {
    fs::path dir = fresh_dir("cut");
    VciLogOn(dir.c_str());
    VciTrace("%s", std::string(1500, 'z').c_str());
    char name[512];
    // Ask for the name while logging is on; after VciLogOff it is empty.
    VciLogFileName(name, sizeof name);
    std::string file = name;
    VciLogOff();
    // The cut applies to the whole line and adds no line end: 999 of the 1500 letters remain.
    EXPECT_EQ(read_file(file), std::string(999, 'z'));
    fs::remove_all(dir);
}

TEST(VciLog, NetworkErrorLogFormat) {
    fs::path dir = fresh_dir("net");
    VciLocateSettings settings{};
    // The settings hold a bare pointer into this string, so it has to outlive the log calls.
    std::string d = dir.string();
    settings.network_log_dir = d.c_str();
    VciToolkitRecord toolkit{};
    toolkit.settings = &settings;
    toolkit.access_medium = kVciWlan;
    VciSlaveRecord slave{};
    // The log reaches its folder and the medium through this chain: slave, toolkit record,
    // settings.
    slave.toolkit = &toolkit;
    NetworkErrorLog(&slave, -305, "IPTHREAD_HINT", "extra");
    toolkit.access_medium = kVciEthernet;
    NetworkErrorLog(&slave, -317, "KEEPALIVE_HINT", nullptr);
    // With this code the text is written as it stands after the timestamp, without process and
    // thread ids, medium or error text.
    NetworkErrorLog(&slave, kVciEngineLogCode, "OstrelEngine debug log:\r\n00 01\r\n", nullptr);
    std::string text = read_file(dir / "network_ostrel.log");
    const std::string head =
        "Logfile for Slave Interface Network Errors\r\nTimestamp           [ProcessID/ThreadID] Hint+Error\r\n";
    // The heading appears once, at the start of the new file; the pattern below leaves no room for
    // a second one between the three entries.
    ASSERT_EQ(text.compare(0, head.size(), head), 0);
    // A null extra text still leaves its separating blank, hence the two blanks after
    // "Media=Ethernet".
    std::regex entry(R"(\r\n\d{4}\.\d{2}\.\d{2} \d{2}\.\d{2}\.\d{2} \[\d+/\d+\] QORN IPTHREAD_HINT Media=WLAN extra )"
                     R"(09605: IPStack send\(\) error\r\n)"
                     R"(\r\n\d{4}\.\d{2}\.\d{2} \d{2}\.\d{2}\.\d{2} \[\d+/\d+\] QORN KEEPALIVE_HINT Media=Ethernet  )"
                     R"(09617: TCP/IP timeout awaiting response from TorqueHeart\r\n)"
                     R"(\r\n\d{4}\.\d{2}\.\d{2} \d{2}\.\d{2}\.\d{2} QORN OstrelEngine debug log:\r\n00 01\r\n)");
    EXPECT_TRUE(std::regex_match(text.substr(head.size()), entry)) << text;

    // The folder with its separator, and the name that would not fit.
    std::string with_sep = d + "/";
    // A folder that already ends in a separator must not get a second one.
    settings.network_log_dir = with_sep.c_str();
    char name[kVciMaxPath];
    ASSERT_TRUE(VciNetworkLogName(&slave, name, sizeof name));
    EXPECT_EQ(std::string(name), d + "/network_ostrel.log");
    std::string too_long(kVciMaxPath, 'd');
    settings.network_log_dir = too_long.c_str();
    EXPECT_FALSE(VciNetworkLogName(&slave, name, sizeof name));
    NetworkErrorLog(&slave, -305, "H", nullptr);  // lost, not written to a cut name
    // Without a slave there are no settings to take a folder from, so the default name is used.
    ASSERT_TRUE(VciNetworkLogName(nullptr, name, sizeof name));
    EXPECT_STREQ(name, kVciDefaultNetworkLog);
    fs::remove_all(dir);
}

TEST(VciTrace, TimestampCounterAndGlobalError) {
    EXPECT_TRUE(std::regex_match(TimestampText(), std::regex(R"(\d{2}\.\d{2}\.\d{2}-\d{2}:\d{2}:\d{2}\.\d{3})")));
    uint32_t a = VciMsCounter();
    EXPECT_GE(VciMsCounter(), a);
    // Setting 0 clears the error. Without this, one left by an earlier test would win over the
    // -305 below.
    SetGlobalError(0);
    SetGlobalError(-305);
    SetGlobalError(-317);  // the first error wins
    EXPECT_EQ(GlobalError(), -305);
    SetGlobalError(0);
    EXPECT_EQ(GlobalError(), 0);
}

TEST(VciTrace, DriverErrorTextRows) {
    struct Row {
        // The number in the text does not follow from the code by one fixed offset: -305 gives
        // 09605, but -33 gives 09339. Codes without a text, such as -32 and -9999, give "unknown
        // error".
        int code;
        const char* text;
    } rows[] = {
        {0, "unknown error"},
        {-32, "unknown error"},
        {-33, "09339: error compressing data"},
        {-34, "09340: cannot load DLL"},
        {-242, "09752: USB device interface reports error (driver installed?)"},
        {-317, "09617: TCP/IP timeout awaiting response from TorqueHeart"},
        {-318, "09618: TCP/IP timeout awaiting welcome message from TorqueHeart"},
        {-766, "09916: No selected Toolkit Device available"},
        {-1, "09300: structure size/alignment error"},
        {-600, "09950: ini file syntax error"},
        {-610, "09960: ini file cannot open configuration file"},
        {-9999, "unknown error"},
        {65536 - 305, "09605: IPStack send() error"},  // taken as a 16-bit value
    };
    // The last row passes 65536 - 305 = 65231, which is -305 when read as a signed 16-bit value.
    for (const Row& r : rows) EXPECT_STREQ(vci::SlaveErrorText(r.code), r.text) << r.code;
    // The vendor code is stored apart from the driver code and filled in when the text for -751 is
    // built, so it must be set before the text is requested.
    vci::SetVendorErrorCode(42);
    EXPECT_STREQ(vci::SlaveErrorText(-751),
                 "09901: Connecting to Ventrosil-VORK failed (Vendor ErrorCode: 42, consult the Toolkit help for "
                 "VentrosilVORKErrorCodes)");
}

}  // namespace
