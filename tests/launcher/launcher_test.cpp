// QornLaunch run as a program against the stub interpreter: what it prints, the command line
// it starts, the ends of the stand-in subsystem process around it and its exit status.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <sys/wait.h>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/posix/process_ref.h"
#include "platform/process.h"
#include "platform/seams_control.h"
#include "platform/wait.h"
#include "tests/support/trace_capture.h"

namespace {

namespace fs = std::filesystem;

const std::string kDir = LAUNCHER_TEST_DIR;
const std::string kStub = kDir + "/launcher_stub_shell";
const std::string kFake = kDir + "/ntvdm.exe";
constexpr char kPkw[] = "TUQWIN_VM_Start_PKW.bat";
constexpr char kNfz[] = "TUQWIN_VM_Start_NFZ.ps1";

// A file that cannot be opened reads as an empty string. The tests rely on this: an empty log
// means the interpreter was never started.
std::string read_file(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool wait_for_file(const fs::path& p, uint32_t ms = 10000) {
    IdleWait w{};
    const uint32_t start = clock_ms();
    while (!fs::exists(p)) {
        if (clock_ms() - start > ms) return false;
        wait_idle(&w);
    }
    return true;
}

// A line through the system's interpreter with its command search, for the cases' own helpers
// (shell_run runs a program only by its path). Its exit status as shell_run gives it.
int sh(const std::string& line) {
    const int status = std::system(line.c_str());
    if (status != -1 && WIFEXITED(status)) return WEXITSTATUS(status);
    if (status != -1 && WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Whether the process whose pid the file holds still runs (an ended, unreaped one does not).
bool alive(const fs::path& pidfile) {
    const std::string stat = read_file("/proc/" + read_file(pidfile) + "/stat");
    // The process name stands in parentheses and may itself contain spaces or parentheses, so the
    // last ')' is the one to find. The state letter follows two places on: in "123 (ntvdm.exe) S
    // 1" the parenthesis is at 14 and S at 16. A process that is gone has no stat file, which
    // gives npos and false.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // A folder of this run's own: runs of other builds use the same case names.
        tmp_ = fs::temp_directory_path() / ("qorn-launch-" + name + "-" + std::to_string(std::random_device{}()));
        fs::remove_all(tmp_);
        fs::create_directories(tmp_);
        launcher_ = bin_path("QornLaunch");
    }
    void TearDown() override {
        // Nothing of ours keeps running.
        ImageKill k = image_kill_build("ntvdm.exe");
        image_kill_run(&k);
        fs::remove_all(tmp_);
    }
    std::string path(const char* name) const { return (tmp_ / name).string(); }
    // Runs the launcher in the case's folder with the stub as its interpreter; `env` adds
    // settings. Its exit status.
    int Launch(const std::string& args, const std::string& env = "") {
        const std::string cmd = "cd " + tmp_.string() + " && QORN_SHELL=" + kStub + " STUB_LOG=" + path("log") + " " +
                                env + " " + launcher_ + " " + args + " </dev/null >" + path("out") + " 2>&1";
        return sh(cmd);
    }
    // A stand-in subsystem process, running when this returns.
    void StartSubsystem(const char* pidfile) {
        ASSERT_EQ(shell_run((kFake + " " + path(pidfile) + " &").c_str()), 0);
        ASSERT_TRUE(wait_for_file(path(pidfile)));
        ASSERT_TRUE(alive(path(pidfile)));
    }
    std::string Out() const { return read_file(tmp_ / "out"); }
    std::string Log() const { return read_file(tmp_ / "log"); }
    std::string Header(const std::string& args) const {
        std::string s = "TUQ summoned\n\n1: " + launcher_ + "\n";
        std::istringstream in(args);
        std::string all = launcher_ + " ", a;
        for (int i = 2; in >> a; ++i) {
            s += std::to_string(i) + ": " + a + "\n";
            all += a + " ";
        }
        return s + "allparams: " + all + "\n";
    }

    fs::path tmp_;
    std::string launcher_;
};

TEST_F(Launcher, StartsTheTesterBetweenTwoEndsOfTheSubsystem) {
    StartSubsystem("before");
    // The tester's run starts a subsystem process of its own, as the real one does.
    const int rc = Launch(std::string(kPkw) + " extra 42",
                          "STUB_WATCH=" + path("before") + " STUB_SPAWN='" + kFake + " " + path("during") + "'");
    EXPECT_EQ(rc, 0);
    // The stub watches the first process's pid file, so alive=0 records that it had ended by the
    // time the interpreter ran.
    EXPECT_EQ(Log(), "-c \"C:\\TUQ\\PKW\\TUQPKW.EXE\" alive=0\n") << "ended before the start";
    EXPECT_FALSE(alive(path("during"))) << "ended after the tester";
    EXPECT_EQ(Out(), Header(std::string(kPkw) + " extra 42") + "program " + kPkw +
                         "\npath: \"C:\\TUQ\\PKW\\TUQPKW.EXE\"\n\n"
                         "killing ntvdm\nstarting TUQ\nstub: \"C:\\TUQ\\PKW\\TUQPKW.EXE\"\n"
                         "killing ntvdm\nTUQ closed\n\n");
}

TEST_F(Launcher, TheStartScriptPicksTheProgramExactly) {
    struct Case {
        std::string args;
        int rc;
        std::string log;
        std::string tail;
    };
    const Case cases[] = {
        {kNfz, 0, "-c \"C:\\TUQ\\NFZ\\tuqnfz.exe\" alive=0\n", "TUQ closed\n\n"},
        {"tuqwin_vm_start_pkw.bat", 2, "",
         "program tuqwin_vm_start_pkw.bat\nparameter not recognised, press ENTER to exit\n"},
        {"other.bat " + std::string(kPkw), 2, "", "parameter not recognised, press ENTER to exit\n"},
    };
    for (const Case& c : cases) {
        // Without this a refused case would read the log of the case before it.
        fs::remove(tmp_ / "log");
        EXPECT_EQ(Launch(c.args), c.rc) << c.args;
        EXPECT_EQ(Log(), c.log) << c.args;
        const std::string out = Out();
        // Searching backwards from position 0 can match only at the start, so this checks the
        // prefix.
        EXPECT_EQ(out.rfind(Header(c.args), 0), 0u) << out;
        // Must stop the test here: with a shorter output the subtraction below would wrap and
        // substr would throw.
        ASSERT_GE(out.size(), c.tail.size());
        EXPECT_EQ(out.substr(out.size() - c.tail.size()), c.tail) << c.args;
    }
    EXPECT_EQ(Launch(""), 2);
    EXPECT_EQ(Out(), "TUQ summoned\n\n1: " + launcher_ + "\nno parameters, press ENTER to exit\n");
    EXPECT_EQ(Log(), "");
}

TEST_F(Launcher, TheExitStatusSaysWhetherTheTesterCouldBeStarted) {
    struct Case {
        std::string env;
        int rc;
    };
    const Case cases[] = {
        {"STUB_EXIT=5", 0},     // the tester ran; its own status is its business
        {"STUB_EXIT=127", 1},   // the interpreter found no such program
        {"STUB_EXIT=126", 1},   // or could not run it
        {"QORN_SHELL=" + path("no-such-interpreter"), 1},
    };
    for (const Case& c : cases) {
        // Only the interpreter's own failure codes count as a failed start, so 5 becomes 0 while
        // 126 and 127 become 1.
        EXPECT_EQ(Launch(kPkw, c.env), c.rc) << c.env;
        const std::string out = Out();
        // Both messages appear even when nothing could be started, so the exit status alone tells
        // the cases apart.
        EXPECT_NE(out.find("starting TUQ\n"), std::string::npos) << c.env;
        EXPECT_NE(out.find("TUQ closed\n"), std::string::npos) << c.env;
    }
}

TEST_F(Launcher, CtrlCAndCtrlBreakInTheConsoleAreIgnored) {
    for (const char* sig : {"INT", "QUIT"}) {
        EXPECT_EQ(Launch(kPkw, std::string("STUB_SIGNAL=") + sig), 0) << sig;
        EXPECT_NE(Out().find("killing ntvdm\nTUQ closed\n"), std::string::npos) << sig << ": " << Out();
    }
}

// The interpreter is named by its full path, and the tester's path is never looked for along
// the command search path: a file of that name there, or an interpreter of the current folder,
// never runs.
TEST_F(Launcher, NothingIsSearchedForAlongAPathOrInTheCurrentFolder) {
    const fs::path planted = tmp_ / "C:\\TUQ\\PKW\\TUQPKW.EXE";
    std::ofstream(planted) << "#!/bin/sh\necho planted >" << path("planted") << "\n";
    fs::permissions(planted, fs::perms::owner_all);
    EXPECT_EQ(Launch(kPkw, "QORN_SHELL= PATH=" + tmp_.string()), 1) << "the tester was not found";
    EXPECT_FALSE(fs::exists(tmp_ / "planted"));
    EXPECT_NE(Out().find("TUQ closed\n"), std::string::npos) << Out();

    fs::copy_file(kStub, tmp_ / "stub");
    EXPECT_EQ(Launch(kPkw, "QORN_SHELL=stub"), 1) << "a relative interpreter is refused";
    EXPECT_EQ(Log(), "");
    EXPECT_EQ(Launch(kPkw, "QORN_SHELL=./stub"), 1);
    EXPECT_EQ(Log(), "");
}

// The tester and what it starts see the launcher's environment as it stands.
TEST_F(Launcher, TheTesterRunsWithTheCallersCommandSearchPath) {
    const std::string search = "/usr/local/bin:/usr/bin:/bin:" + tmp_.string();
    EXPECT_EQ(Launch(kPkw, "PATH=" + search + " STUB_PATH_LOG=" + path("path")), 0);
    EXPECT_EQ(read_file(tmp_ / "path"), search);
}

TEST_F(Launcher, ClosingTheConsoleEndsTheSubsystemWhileTheTesterRuns) {
    const int rc = Launch(kPkw, "STUB_SPAWN='" + kFake + " " + path("during") + "' STUB_SIGNAL=HUP");
    // A shell reports death by a signal as 128 plus its number; HUP is 1, so 129.
    EXPECT_EQ(rc, 128 + 1) << "the launcher ends as the close goes on";
    const std::string out = Out();
    EXPECT_NE(out.find("starting TUQ\nstub: \"C:\\TUQ\\PKW\\TUQPKW.EXE\"\nkilling ntvdm (triggered by close event)\n"),
              std::string::npos)
        << out;
    // The close event does its own kill and the normal ending is never reached.
    EXPECT_EQ(out.find("TUQ closed"), std::string::npos);
    EXPECT_FALSE(alive(path("during")));
}

// The system's interpreter (no $QORN_SHELL) runs a line only when its program word names a
// path, and hands the caller's environment on: a program of that name along the command search
// path never runs.
TEST_F(Launcher, TheSystemInterpreterRunsAProgramOnlyByItsPath) {
    const fs::path prog = tmp_ / "prog";
    std::ofstream(prog) << "#!/bin/sh\nprintf %s \"$PATH\" >" << path("ran") << "\n";
    fs::permissions(prog, fs::perms::owner_all);
    const char* qorn_shell = std::getenv("QORN_SHELL");
    const std::string kept_shell = qorn_shell != nullptr ? qorn_shell : "";
    const char* search = std::getenv("PATH");
    const std::string kept = search != nullptr ? search : "";
    const std::string along = tmp_.string() + ":" + kept;
    env_unset("QORN_SHELL");
    env_set("PATH", along.c_str());
    struct Case {
        std::string line;
        bool runs;
    };
    const Case cases[] = {
        {prog.string(), true},
        {"\"" + prog.string() + "\" an argument", true},
        {" '" + prog.string() + "'", true},
        {"prog", false},
        {"\"prog\"", false},
        {"  'prog' " + prog.string(), false},
        {"X=" + prog.string() + " prog", false},
        {"prog;" + prog.string(), false},
        {"\"" + prog.string(), false},  // no closing quote
        {"", false},
    };
    for (const Case& c : cases) {
        fs::remove(tmp_ / "ran");
        const int rc = shell_run(c.line.c_str());
        if (c.runs) {
            EXPECT_EQ(rc, 0) << c.line;
            EXPECT_EQ(read_file(tmp_ / "ran"), along) << c.line;
        } else {
            EXPECT_TRUE(shell_command_missing(rc)) << c.line << ": " << rc;
            EXPECT_FALSE(fs::exists(tmp_ / "ran")) << c.line;
        }
    }
    env_set("PATH", kept.c_str());
    if (qorn_shell != nullptr) env_set("QORN_SHELL", kept_shell.c_str());
}

// The platform's kill of an image name, beside the launcher.
class ImageKillTest : public Launcher {};

TEST_F(ImageKillTest, EndsThisUsersProcessesOfThatImageWithoutRegardToCase) {
    const fs::path upper = tmp_ / "NTVDM.EXE", other = tmp_ / "ntvdm.exe2";
    fs::copy_file(kFake, upper);
    fs::copy_file(kFake, other);
    ASSERT_EQ(shell_run((upper.string() + " " + path("upper") + " &").c_str()), 0);
    ASSERT_EQ(shell_run((other.string() + " " + path("other") + " &").c_str()), 0);
    StartSubsystem("plain");
    ASSERT_TRUE(wait_for_file(path("upper")) && wait_for_file(path("other")));
    const ImageKill kill = image_kill_build("ntvdm.exe");
    EXPECT_EQ(image_kill_run(&kill), 2);
    EXPECT_FALSE(alive(path("plain")));
    EXPECT_FALSE(alive(path("upper")));
    EXPECT_TRUE(alive(path("other"))) << "another image name";
    EXPECT_EQ(image_kill_run(&kill), 0) << "nothing left to end";
    sh("kill -9 " + read_file(tmp_ / "other"));
}

// A process handle the system refuses for any reason but "no such process" (a filter that
// answers EPERM, no handle left) leaves the process number, and the kill still ends it.
TEST_F(ImageKillTest, EndsTheProcessWhenItsHandleIsRefused) {
    struct Case {
        int error;
        int ended;
    };
    const Case cases[] = {{EPERM, 1}, {EMFILE, 1}, {ENOSYS, 1}, {ESRCH, 0}};
    const ImageKill kill = image_kill_build("ntvdm.exe");
    for (const Case& c : cases) {
        const std::string pidfile = "sub" + std::to_string(c.error);
        StartSubsystem(pidfile.c_str());
        seams_process_handle_errno(c.error);
        const int ended = image_kill_run(&kill);
        const bool still = alive(path(pidfile.c_str()));
        seams_process_handle_errno(0);
        EXPECT_EQ(ended, c.ended) << std::strerror(c.error);
        EXPECT_EQ(still, c.ended == 0) << std::strerror(c.error);
        image_kill_run(&kill);
    }
}

// An interrupted look at a process handle is taken again, never read as the process's end.
TEST_F(ImageKillTest, AnInterruptedLookAtAHandleIsNoEnd) {
    StartSubsystem("held");
    ProcessRef ref{};
    ASSERT_TRUE(process_ref_open(std::stoi(read_file(tmp_ / "held")), &ref));
    if (ref.fd < 0) {
        process_ref_close(&ref);
        GTEST_SKIP() << "no process handles on this kernel";
    }
    seams_process_poll_interrupts(3);
    EXPECT_FALSE(process_ref_ended(&ref));
    EXPECT_EQ(seams_host()->process_poll_interrupts.load(), 0u);
    ASSERT_TRUE(process_ref_kill(&ref));
    IdleWait w{};
    const uint32_t start = clock_ms();
    while (!process_ref_ended(&ref) && clock_ms() - start < 5000) wait_idle(&w);
    seams_process_poll_interrupts(2);
    EXPECT_TRUE(process_ref_ended(&ref));
    seams_process_poll_interrupts(0);
    process_ref_close(&ref);
}

TEST_F(ImageKillTest, NeverEndsAnotherUsersProcess) {
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    if (std::system((as_nobody + "true 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "needs root to start a process as another user";
    fs::permissions(tmp_, fs::perms::all);
    ASSERT_EQ(std::system((as_nobody + kFake + " " + path("nobody") + " &").c_str()), 0);
    ASSERT_TRUE(wait_for_file(path("nobody")));
    StartSubsystem("mine");
    const ImageKill kill = image_kill_build("ntvdm.exe");
    EXPECT_EQ(image_kill_run(&kill), 1);
    EXPECT_FALSE(alive(path("mine")));
    EXPECT_TRUE(alive(path("nobody")));
    sh("kill -9 " + read_file(tmp_ / "nobody"));
}

// The kill's decision as a function of what the process list shows: the safety property that
// the test above can show only as root.
TEST(ImageKillDecision, EndsOnlyRunningProcessesOfItsImageAndOwnerAndNeverTheCaller) {
    ImageKill kill = image_kill_build("ntvdm.exe");
    kill.owner = 1000;
    ImageKill long_name = image_kill_build("a_long_image_name.exe");
    long_name.owner = 1000;
    constexpr uint32_t kSelf = 4242;
    struct Case {
        const char* what;
        const ImageKill* kill;
        ListedProcess p;
        bool ends;
    };
    const Case cases[] = {
        {"ours", &kill, {100, 1000, "ntvdm.exe", false}, true},
        {"ours, in other letters", &kill, {101, 1000, "NtVdm.EXE", false}, true},
        {"another user's", &kill, {102, 1001, "ntvdm.exe", false}, false},
        {"root's", &kill, {103, 0, "ntvdm.exe", false}, false},
        {"ended, still listed", &kill, {104, 1000, "ntvdm.exe", true}, false},
        {"the caller itself", &kill, {kSelf, 1000, "ntvdm.exe", false}, false},
        {"another image", &kill, {105, 1000, "ntvdm.exe2", false}, false},
        {"a shorter image", &kill, {106, 1000, "ntvdm", false}, false},
        {"no number", &kill, {0, 1000, "ntvdm.exe", false}, false},
        {"no image name", &kill, {107, 1000, nullptr, false}, false},
        {"a long name as the kernel keeps it", &long_name, {108, 1000, "a_long_image_na", false}, true},
        {"shorter than the kernel keeps", &long_name, {109, 1000, "a_long_image_n", false}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(image_kill_selects(c.kill, c.p, kSelf), c.ends) << c.what;
    const ImageKill nothing = image_kill_build(nullptr);
    EXPECT_FALSE(image_kill_selects(&nothing, ListedProcess{110, nothing.owner, "", false}, kSelf));
    EXPECT_FALSE(image_kill_selects(nullptr, ListedProcess{111, 1000, "ntvdm.exe", false}, kSelf));
}

// A process held by its identity: once it has ended, the process that gets its number next is
// not reached through the hold, as the kill holds each process between reading the list and
// ending it.
TEST_F(ImageKillTest, AHeldProcessThatEndedNeverReachesTheOneGivenItsNumber) {
    // Placing a number needs a PID namespace of our own (see main).
    const char* ns = std::getenv("QORN_LAUNCHER_TEST_NS");
    if (ns == nullptr || std::string(ns) != "inside") GTEST_SKIP() << "needs a PID namespace of its own";
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    if (!last) GTEST_SKIP() << "cannot place process numbers here";
    // The first one under an interpreter that waits for it, so that both numbers are free
    // again once it has ended.
    std::thread waiting([this] { shell_run((kFake + " " + path("first") + " & wait").c_str()); });
    ASSERT_TRUE(wait_for_file(path("first")));
    const int pid = std::stoi(read_file(tmp_ / "first"));
    ProcessRef ref{};
    ASSERT_TRUE(process_ref_open(pid, &ref));
    EXPECT_FALSE(process_ref_ended(&ref));
    ASSERT_EQ(sh("kill -9 " + std::to_string(pid)), 0);
    waiting.join();
    EXPECT_TRUE(process_ref_ended(&ref));
    // The next numbers given: the interpreter gets pid - 1, the process it starts pid.
    last << pid - 2 << std::flush;
    ASSERT_TRUE(last.good());
    StartSubsystem("second");
    if (std::stoi(read_file(tmp_ / "second")) != pid) {
        process_ref_close(&ref);
        GTEST_SKIP() << "the number went to another process";
    }
    EXPECT_FALSE(process_ref_kill(&ref));
    EXPECT_TRUE(alive(path("second")));
    process_ref_close(&ref);
}

}  // namespace

// Each launcher and each kill ends every "ntvdm.exe" of this user it can see. Where the machine
// allows it the cases run in a PID namespace of their own, so that test runs beside each other
// never end each other's stand-ins; else here (CTest runs this build's cases one at a time).
int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing |= std::string(argv[i]).rfind("--gtest_list_tests", 0) == 0;
    if (!listing && std::getenv("QORN_LAUNCHER_TEST_NS") == nullptr) {
        // As root no user namespace is needed, and the other user's case can still run.
        const bool root = image_kill_build("").owner == 0;
        const std::string unshare = std::string("/usr/bin/unshare ") + (root ? "" : "--user --map-root-user ") +
                                    "--pid --fork --kill-child --mount-proc";
        if (shell_run((unshare + " /bin/true 2>/dev/null").c_str()) == 0) {
            std::string cmd = "QORN_LAUNCHER_TEST_NS=inside exec " + unshare + " --";
            for (const std::string& a : {fs::read_symlink("/proc/self/exe").string()}) cmd += " '" + a + "'";
            for (int i = 1; i < argc; ++i) cmd += " '" + std::string(argv[i]) + "'";
            return sh(cmd);
        }
        env_set("QORN_LAUNCHER_TEST_NS", "outside");
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
