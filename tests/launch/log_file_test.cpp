// --log-file: every standard-error line copied with a UTC time stamp, the
// file private, reopened on SIGHUP so rotation works, and refused at start
// when it cannot be opened.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "setup/wizard_script.h"
#include "support/pool.h"
#include "support/process.h"

namespace {

// The file's lines without their stamps; fails the test on a line whose
// stamp is missing or far from now.
std::string unstamped(const std::string &text)
{
    std::istringstream lines(text);
    std::string line, out;
    while (std::getline(lines, line)) {
        // "2026-12-22T07:18:56.123Z " and the line as standard error had it
        tm utc = {};
        int ms = -1, end = 0;
        sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ%n", &utc.tm_year, &utc.tm_mon,
               &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &ms, &end);
        if (end != 24 || line[24] != ' ' || line[4] != '-' || line[10] != 'T' ||
            line[19] != '.') {
            ADD_FAILURE() << "no time stamp: " << line;
            continue;
        }
        utc.tm_year -= 1900;
        utc.tm_mon -= 1;
        EXPECT_LT(std::abs(double(timegm(&utc) - time(nullptr))), 600.0) << line;
        out += line.substr(25) + "\n";
    }
    return out;
}

// Waits (up to 30 s) until no signal sent to the whole process is pending:
// its handler has run, so what the process writes next follows it.
bool wait_signals_taken(pid_t pid)
{
    for (int i = 0; i < 3000; i++) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("ShdPnd:", 0) == 0 &&
                line.find_first_not_of("0\t", 7) == std::string::npos)
                return true;
        usleep(10000);
    }
    return false;
}

int mode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

TEST(LogFile, CopiesEveryLineStampedAndReopensOnHangup)
{
    TestPool pool;
    ASSERT_TRUE(pool.ok());
    std::string dir = make_temp_dir();
    std::string log = dir + "/miner.log";
    Process miner({KORVALUNE_BIN, "-o", "127.0.0.1:" + std::to_string(pool.port()), "-u",
                   "w.1", "-t", "1", "--log-file", log});
    ASSERT_TRUE(miner.wait_err("[job] id="));
    EXPECT_EQ(mode_of(log), 0600);

    // What rotation does: move the file away, then tell the miner.
    std::string rotated = log + ".1";
    ASSERT_EQ(rename(log.c_str(), rotated.c_str()), 0);
    miner.signal(SIGHUP);
    ASSERT_TRUE(wait_signals_taken(miner.pid()));
    miner.send("PAUSE\n");
    ASSERT_TRUE(miner.wait_err("[ctrl] paused"));
    miner.send("STOP\n");
    ASSERT_EQ(miner.wait_exit(), 0);

    std::string before = wizard_test::read_text(rotated);
    std::string after = wizard_test::read_text(log);
    EXPECT_NE(before.find("[job] id="), std::string::npos);
    EXPECT_EQ(before.find("[ctrl] paused"), std::string::npos);
    EXPECT_NE(after.find("[ctrl] paused"), std::string::npos);
    EXPECT_EQ(mode_of(log), 0600);
    EXPECT_EQ(unstamped(before) + unstamped(after), miner.err());
    std::filesystem::remove_all(dir);
}

TEST(LogFile, AFileThatCannotBeOpenedEndsTheRun)
{
    std::string dir = make_temp_dir();
    std::string log = dir + "/missing/miner.log";
    RunResult r = run_korvalune({"--url", "127.0.0.1:1", "--worker", "w", "--log-file", log});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: --log-file " + log + ": No such file or directory\n");
    std::filesystem::remove_all(dir);
}

}  // namespace
