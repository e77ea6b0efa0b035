// QornLaunch run as a program against the stub interpreter: what it prints, the command line
// it starts, the ends of the stand-in subsystem process around it and its exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/clock.h"
#include "platform/process.h"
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

// Gives each test its own directory for pid files, the stub's log and the launcher's output. The
// kill by image name is not limited to that directory, so these tests must not run at the same
// time as one another.
class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        tmp_ = fs::temp_directory_path() / ("qorn-launch-" + name);
        // A pid file left by an interrupted run would satisfy wait_for_file at once with an old
        // pid.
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
    // Runs the launcher with the stub as its interpreter; `env` adds settings. Its exit status.
    int Launch(const std::string& args, const std::string& env = "") {
        // The extra settings come after the defaults because the shell lets the later assignment
        // win; one case replaces QORN_SHELL this way. Input from /dev/null lets the "press ENTER"
        // prompts meet end of file instead of waiting.
        const std::string cmd = "QORN_SHELL=" + kStub + " STUB_LOG=" + path("log") + " " + env + " " + launcher_ +
                                " " + args + " </dev/null >" + path("out") + " 2>&1";
        return shell_run(cmd.c_str());
    }
    // A stand-in subsystem process, running when this returns.
    void StartSubsystem(const char* pidfile) {
        // With the trailing & the shell returns at once, and its 0 does not show that the process
        // started; the pid file and the alive check do.
        ASSERT_EQ(shell_run((kFake + " " + path(pidfile) + " &").c_str()), 0);
        ASSERT_TRUE(wait_for_file(path(pidfile)));
        ASSERT_TRUE(alive(path(pidfile)));
    }
    std::string Out() const { return read_file(tmp_ / "out"); }
    std::string Log() const { return read_file(tmp_ / "log"); }
    // Builds the expected opening output. Arguments are split at white space and numbered from 2,
    // as 1 is the launcher: "x 42" gives "2: x", "3: 42" and an allparams line that ends in a
    // space.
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

TEST_F(Launcher, CtrlCInTheConsoleIsIgnored) {
    EXPECT_EQ(Launch(kPkw, "STUB_SIGNAL=INT"), 0);
    // The run must still reach its normal end, with the second kill and the closing message.
    EXPECT_NE(Out().find("killing ntvdm\nTUQ closed\n"), std::string::npos) << Out();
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

// The platform's kill of an image name, beside the launcher.
class ImageKillTest : public Launcher {};

TEST_F(ImageKillTest, EndsThisUsersProcessesOfThatImageWithoutRegardToCase) {
    const fs::path upper = tmp_ / "NTVDM.EXE", other = tmp_ / "ntvdm.exe2";
    // Both copies are the same program, so only the names differ: one in case, the other by a
    // trailing 2 that a prefix match would wrongly accept.
    fs::copy_file(kFake, upper);
    fs::copy_file(kFake, other);
    ASSERT_EQ(shell_run((upper.string() + " " + path("upper") + " &").c_str()), 0);
    ASSERT_EQ(shell_run((other.string() + " " + path("other") + " &").c_str()), 0);
    StartSubsystem("plain");
    ASSERT_TRUE(wait_for_file(path("upper")) && wait_for_file(path("other")));
    const ImageKill kill = image_kill_build("ntvdm.exe");
    // Counts the processes ended: "plain" and "upper".
    EXPECT_EQ(image_kill_run(&kill), 2);
    EXPECT_FALSE(alive(path("plain")));
    EXPECT_FALSE(alive(path("upper")));
    EXPECT_TRUE(alive(path("other"))) << "another image name";
    EXPECT_EQ(image_kill_run(&kill), 0) << "nothing left to end";
    // TearDown's kill does not match this name, so the process would otherwise sleep on for up to
    // 60 s.
    shell_run(("kill -9 " + read_file(tmp_ / "other")).c_str());
}

TEST_F(ImageKillTest, NeverEndsAnotherUsersProcess) {
    if (shell_run("test \"$(id -u)\" = 0 && command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "needs root to start a process as another user";
    // The other user has to create its pid file in this directory.
    fs::permissions(tmp_, fs::perms::all);
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    ASSERT_EQ(shell_run((as_nobody + kFake + " " + path("nobody") + " &").c_str()), 0);
    ASSERT_TRUE(wait_for_file(path("nobody")));
    StartSubsystem("mine");
    const ImageKill kill = image_kill_build("ntvdm.exe");
    // Root may signal any process, so a count of 1 shows that the owner is compared and not merely
    // that permission was denied.
    EXPECT_EQ(image_kill_run(&kill), 1);
    EXPECT_FALSE(alive(path("mine")));
    EXPECT_TRUE(alive(path("nobody")));
    // TearDown passes over this process for the same reason, so it is ended by pid.
    shell_run(("kill -9 " + read_file(tmp_ / "nobody")).c_str());
}

}  // namespace
