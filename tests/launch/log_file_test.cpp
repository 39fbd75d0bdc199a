// Standard error and --log-file: every line copied with a UTC time stamp,
// the file private, reopened on SIGHUP so rotation works, refused at start
// when it cannot be used safely; a sink that takes no data never holds up
// mining, submissions or a stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "launch/miner_run.h"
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

// Waits (up to 30 s) until the miner writes to a new file at path. A signal
// no longer pending may still be on its way into the handler on a busy
// machine, so the test asks for lines (HELP) until one opens the new file;
// the lines before it belong in the old one.
bool wait_reopened(Process &miner, const std::string &path)
{
    const std::string help = "[ctrl] commands: ";
    for (size_t asked = 1; asked <= 3000; asked++) {
        miner.send("HELP\n");
        if (!miner.wait_err_count(help, asked, 30))
            return false;
        if (access(path.c_str(), F_OK) == 0)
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
    ASSERT_TRUE(wait_reopened(miner, log));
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

// Refused before mining: a link (to a file of someone else, say), a FIFO
// with or without a reader, which must not hold up the start.
TEST(LogFile, OnlyARegularFileOfTheUserIsTaken)
{
    std::string dir = make_temp_dir();
    std::string victim = dir + "/victim", link = dir + "/link.log", fifo = dir + "/fifo.log";
    ASSERT_TRUE(write_file(victim, "precious\n"));
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path, why;
        bool reader;
    };
    const Case cases[] = {
        {link, "a symbolic link; give the file itself", false},
        {fifo, "not a regular file", false},
        {fifo, "not a regular file", true},
    };
    for (const Case &c : cases) {
        int reader = c.reader ? open(c.path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        RunResult r = run_korvalune({"--url", url_of(closed_port()), "--worker", "w",
                                     "--log-file", c.path});
        if (reader >= 0)
            close(reader);
        EXPECT_EQ(r.status, 2) << c.path;
        EXPECT_EQ(r.err, "error: --log-file " + c.path + ": " + c.why + "\n");
    }
    EXPECT_EQ(wizard_test::read_text(victim), "precious\n");
    if (geteuid() == 0) {
        // Only root can give a file away to test the owner check.
        std::string theirs = dir + "/theirs.log";
        ASSERT_TRUE(write_file(theirs, ""));
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
        RunResult r = run_korvalune({"--url", url_of(closed_port()), "--worker", "w",
                                     "--log-file", theirs});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "error: --log-file " + theirs + ": owned by another user\n");
    }
    std::filesystem::remove_all(dir);
}

// An existing log that others may write is made private, with a word.
TEST(LogFile, AFileOthersCanWriteIsMadePrivate)
{
    std::string dir = make_temp_dir();
    std::string log = dir + "/miner.log";
    ASSERT_TRUE(write_file(log, ""));
    ASSERT_EQ(chmod(log.c_str(), 0666), 0);
    RunResult r = run_korvalune({"--url", url_of(closed_port()), "--worker", "w",
                                 "--log-file", log}, "STOP\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("[warn] --log-file " + log +
                         " was writable by others; its mode is now 0644\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(mode_of(log), 0644);
    std::filesystem::remove_all(dir);
}

// Rotation that leaves a FIFO where the log was: the reopen neither blocks
// nor takes it, and the old file keeps the lines.
TEST(LogFile, HangupOntoAFifoKeepsTheOldFile)
{
    std::string dir = make_temp_dir();
    std::string log = dir + "/miner.log", rotated = log + ".1";
    Process miner({KORVALUNE_BIN, "--url", url_of(closed_port()), "--worker", "w",
                   "--log-file", log});
    ASSERT_TRUE(miner.wait_err("connect failed"));
    ASSERT_EQ(rename(log.c_str(), rotated.c_str()), 0);
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
    miner.signal(SIGHUP);
    ASSERT_TRUE(wait_signals_taken(miner.pid()));
    ASSERT_TRUE(wait_reopened(miner, log));
    miner.send("PAUSE\n");
    const std::string note =
        "[warn] --log-file " + log + " not reopened (not a regular file); still writing to the old one\n";
    ASSERT_TRUE(miner.wait_err(note)) << miner.err();
    miner.send("STOP\n");
    EXPECT_EQ(miner.wait_exit(), 0);
    EXPECT_NE(wizard_test::read_text(rotated).find(note), std::string::npos);
    std::filesystem::remove_all(dir);
}

// Without a log file to reopen, a hangup is a stop with the exit line.
TEST(LogFile, HangupWithoutALogFileStopsWithTheExitLine)
{
    Process miner({KORVALUNE_BIN, "--url", url_of(closed_port()), "--worker", "w"});
    ASSERT_TRUE(miner.wait_err("connect failed"));
    miner.signal(SIGHUP);
    EXPECT_EQ(miner.wait_exit(), 0);
    EXPECT_NE(miner.err().find("[info] exiting after"), std::string::npos) << miner.err();
}

// A FIFO for standard error with the smallest buffer the kernel gives (one
// page), opened for reading and read only when asked: once full it takes
// no data, as a pipe nobody reads.
struct StuckPipe {
    std::string path;
    int fd = -1;
    explicit StuckPipe(const std::string &dir) : path(dir + "/stderr")
    {
        if (mkfifo(path.c_str(), 0600) == 0)
            fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd >= 0)
            fcntl(fd, F_SETPIPE_SZ, 4096);
    }
    ~StuckPipe() { close(fd); }
    // What is in the pipe now.
    std::string drain()
    {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            text.append(buf, size_t(n));
        return text;
    }
};

// korvalune mining on one thread with its standard error in pipe; its
// standard input stays with the test.
std::unique_ptr<Process> start_into(const StuckPipe &pipe, const TestPool &pool)
{
    return std::make_unique<Process>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>" + pipe.path,
                                 KORVALUNE_BIN, "--url", url_of(pool), "--worker", "w.1",
                                 "--threads", "1", "--no-affinity"},
        STATS_EVERY_SECOND);
}

// One share a second or so for one worker.
const char EASY_DIFF[] = "0.00006103515625";

// Far more output than the pipe holds: one [diff] line for each.
void flood_with_lines(TestPool &pool)
{
    std::string line = R"({"id":null,"method":"mining.set_difficulty","params":[)" +
                       std::string(EASY_DIFF) + "]}\n";
    std::string hex;
    for (unsigned char c : line) {
        char pair[3];
        snprintf(pair, sizeof pair, "%02x", c);
        hex += pair;
    }
    ASSERT_TRUE(pool.command(R"({"cmd":"send_hex","hex":")" + hex + R"(","times":400})"));
}

// Starts korvalune into pipe, fills the pipe once a share came and waits
// for more valid shares to arrive meanwhile: mining and submission go on.
void mine_while_stuck(const StuckPipe &pipe, TestPool &pool, size_t more,
                      std::unique_ptr<Process> *miner)
{
    ASSERT_GE(pipe.fd, 0);
    *miner = start_into(pipe, pool);
    ASSERT_FALSE(pool.wait_event("share", {{"valid", "true"}}, 30).empty()) << pool.log();
    flood_with_lines(pool);
    size_t shares = pool.count("share", {{"valid", "true"}});
    ASSERT_TRUE(pool.wait_events("share", {{"valid", "true"}}, shares + more, 30)) << pool.log();
}

// Standard error a pipe that takes nothing: shares are still found and
// submitted, and once it takes data again one [warn] line says how many
// messages it lost.
TEST(BlockedStderr, MiningGoesOnAndTheLossIsCountedOnce)
{
    TestPool pool({"--difficulty", EASY_DIFF, "--job-interval", "0"});
    ASSERT_TRUE(pool.ok());
    std::string dir = make_temp_dir();
    StuckPipe pipe(dir);
    std::unique_ptr<Process> miner;
    ASSERT_NO_FATAL_FAILURE(mine_while_stuck(pipe, pool, 3, &miner));
    // Room for everything from now on: lines come through, no more losses.
    ASSERT_EQ(fcntl(pipe.fd, F_SETPIPE_SZ, 65536), 65536);
    std::string text;
    const std::string note = " message(s) dropped while standard error took no data\n";
    for (int i = 0; i < 300 && text.find(note) == std::string::npos; i++) {
        text += pipe.drain();
        usleep(100000);
    }
    size_t at = text.find(note);
    ASSERT_NE(at, std::string::npos) << text;
    size_t from = text.rfind("[warn] ", at);
    EXPECT_GT(std::stoul(text.substr(from + 7)), 0ul) << text.substr(from);
    size_t stats = count_of(text, "[stats]");
    for (int i = 0; i < 300 && count_of(text, "[stats]") < stats + 3; i++) {
        text += pipe.drain();
        usleep(100000);
    }
    miner->send("STOP\n");
    EXPECT_EQ(miner->wait_exit(30), 0);
    text += pipe.drain();
    EXPECT_EQ(count_of(text, note), 1u) << text;
    EXPECT_NE(text.find("[ctrl] stop requested\n[info] exiting after"), std::string::npos) << text;
    std::filesystem::remove_all(dir);
}

// While the pipe takes nothing, STOP, SIGTERM and SIGINT end the run; how
// long each took is recorded (well under a second).
TEST(BlockedStderr, StopAndSignalsEndTheRun)
{
    TestPool pool({"--difficulty", EASY_DIFF, "--job-interval", "0"});
    ASSERT_TRUE(pool.ok());
    std::string dir = make_temp_dir();
    for (int way : {0, SIGTERM, SIGINT}) {
        StuckPipe pipe(dir);
        std::unique_ptr<Process> miner;
        ASSERT_NO_FATAL_FAILURE(mine_while_stuck(pipe, pool, 1, &miner));
        auto asked = std::chrono::steady_clock::now();
        if (way == 0)
            miner->send("STOP\n");
        else
            miner->signal(way);
        EXPECT_EQ(miner->wait_exit(30), 0) << "signal " << way;
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        testing::Test::RecordProperty("stop_ms_" + std::to_string(way), std::to_string(int(took * 1000)));
        unlink(pipe.path.c_str());
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
