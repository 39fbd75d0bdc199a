// The command line as users of other miners type it: short and familiar
// spellings, --name=value, unknown arguments named once mining starts, and
// --config with a file the guided setup saved, overridden and at fault.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "setup/wizard_script.h"
#include "support/pool.h"
#include "support/process.h"

namespace {

using wizard_test::WALLET;

// A testnet address, as a regtest node is mined to.
const char WALLET_ON_TESTNET[] = "tzrl1qqypqxpq9qcrsszg2pvxq6rs0zqg3yyc5uadtr6";

// main, control and reader threads beside the workers
constexpr int NON_WORKER_THREADS = 3;

std::string url_of(const TestPool &pool)
{
    return "127.0.0.1:" + std::to_string(pool.port());
}

// Puts the program's path before the arguments and adds no option of its own, so a test sees what
// its exact command line does, defaults included. The vector is taken by value because it is
// changed here.
std::unique_ptr<Process> start(std::vector<std::string> args, const EnvChanges &env = {})
{
    args.insert(args.begin(), KORVALUNE_BIN);
    return std::make_unique<Process>(args, env);
}

// Mines until the pool has seen the login and the workers run, then stops.
void expect_mines(Process &miner, TestPool &pool, const std::string &worker,
                  const std::string &password, int threads, const std::string &label)
{
    // The login is matched on worker and password together, both written as JSON strings by jstr.
    // The label names the case in a failure, since several command lines share this helper.
    EXPECT_FALSE(
        pool.wait_event("authorize", {{"worker", jstr(worker)}, {"password", jstr(password)}})
            .empty())
        << label << "\n"
        << miner.err();
    // A fatal failure here leaves this helper but not the test that called it, which goes on with
    // its next line.
    ASSERT_TRUE(miner.wait_err("[job] id=")) << label;
    // The count takes in the whole process: with two workers it must reach 3 + 2 = 5. A caller
    // whose setup adds another thread has to include it in threads.
    EXPECT_EQ(wait_thread_count(miner.pid(), NON_WORKER_THREADS + threads),
              NON_WORKER_THREADS + threads)
        << label;
    // The control thread reads STOP from standard input, so this helper needs a miner whose input
    // is still open.
    miner.send("STOP\n");
    EXPECT_EQ(miner.wait_exit(), 0) << label;
}

// The four miners run one after another against one pool. Each has its own worker name, so the
// login of an earlier case cannot satisfy the wait of a later one.
TEST(Options, FamiliarSpellingsAndTheEqualsFormMine)
{
    TestPool pool;
    ASSERT_TRUE(pool.ok());
    std::string url = url_of(pool);
    // Each row pairs a command line with the login and worker count it must lead to. In the last
    // row --password=a=b has to split at its first '=' alone, giving the password a=b.
    struct Case {
        std::vector<std::string> args;
        const char *worker, *password;
        int threads;
    } cases[] = {
        {{"-o", "stratum+tcp://" + url, "-u", "w.1", "-p", "pw", "-t", "2"}, "w.1", "pw", 2},
        {{"--url=" + url, "--user=w.2", "--pass=pw", "--threads=2"}, "w.2", "pw", 2},
        {{"-o", url, "--user", "w.3", "--pass", "pw", "-t", "3"}, "w.3", "pw", 3},
        {{"--worker=w.4", "--password=a=b", "--url", url, "--threads=1"}, "w.4", "a=b", 1},
    };
    for (const Case &c : cases) {
        auto miner = start(c.args);
        expect_mines(*miner, pool, c.worker, c.password, c.threads, c.worker);
        EXPECT_EQ(miner->err().find("[warn] unknown option"), std::string::npos) << c.worker;
        // The line about how many threads run belongs to a start without a thread count; each case
        // here gives one.
        EXPECT_EQ(miner->err().find("[info] mining on"), std::string::npos) << c.worker;
    }
}

// The pool must receive the real password while the dump shows three asterisks in its place, so
// both ends are checked: expect_mines looks at the pool, the rest at standard error.
TEST(Options, ProtocolDumpShowsEveryLineButThePassword)
{
    TestPool pool;
    ASSERT_TRUE(pool.ok());
    auto miner = start({"-o", url_of(pool), "-u", WALLET + ".rig", "-p", "s3cret", "-t", "1", "-P"});
    expect_mines(*miner, pool, WALLET + ".rig", "s3cret", 1, "-P");
    // Read after expect_mines has seen the miner exit, so the dump covers the session from login
    // to stop.
    std::string err = miner->err();
    EXPECT_NE(err.find("[net] > {\"id\":1,\"method\":\"mining.subscribe\",\"params\":[\"korvalune/"),
              std::string::npos)
        << err;
    // The expected text runs to the end of the line, so nothing can follow the masked password
    // unnoticed.
    EXPECT_NE(err.find("[net] > {\"id\":2,\"method\":\"mining.authorize\",\"params\":[\"" + WALLET +
                       ".rig\",\"***\"]}\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[net] < {\"id\":1,"), std::string::npos) << err;
    EXPECT_NE(err.find("[net] < {\"id\":null,\"method\":\"mining.notify\""), std::string::npos)
        << err;
    // Searches all of standard error, not just the dumped lines, for the password.
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
}

// A node's URL may carry its RPC login, as -O gives it: the node takes it,
// and neither the terminal nor the log file shows it, nor the host as more
// than the host.
TEST(Options, ANodeUrlGivesItsLoginAndShowsNoneOfIt)
{
    TestPool node({"--play", "node", "--rpc-user", "bob", "--rpc-password", "URL@SECRET"});
    ASSERT_TRUE(node.ok());
    std::string dir = make_temp_dir();
    std::string log = dir + "/miner.log";
    std::string host_port = "127.0.0.1:" + std::to_string(node.port());
    auto miner = start({"--url", "http://bob:URL%40SECRET@" + host_port, "--coinbase-addr",
                        WALLET_ON_TESTNET, "--log-file", log});
    ASSERT_FALSE(node.wait_event("block", {{"accepted", "true"}}, 60).empty())
        << node.log() << miner->err();
    miner->send("STOP\n");
    EXPECT_EQ(miner->wait_exit(), 0);
    std::string err = miner->err();
    std::ifstream in(log);
    std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string *text : {&err, &logged}) {
        EXPECT_EQ(text->find("SECRET"), std::string::npos) << *text;
        EXPECT_EQ(text->find("bob"), std::string::npos) << *text;
        EXPECT_NE(text->find(host_port), std::string::npos) << *text;
    }
    std::filesystem::remove_all(dir);
}

// Also pins two defaults: with no -p the pool sees the password x, and with no -t one worker runs.
TEST(Options, WithoutAThreadCountTheStartSaysHowManyRunOfHowMany)
{
    TestPool pool;
    ASSERT_TRUE(pool.ok());
    auto miner = start({"-o", url_of(pool), "-u", WALLET + ".rig"});
    expect_mines(*miner, pool, WALLET + ".rig", "x", 1, "no -t");
    // A child process inherits the CPU mask of its parent, so the test's own mask gives the number
    // the miner should print, even where the test may use just some of the machine's CPUs.
    cpu_set_t own;
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    EXPECT_NE(miner->err().find("[info] mining on 1 thread(s) of the " +
                                std::to_string(CPU_COUNT(&own)) +
                                " CPU(s) this process may use; --threads N runs more\n"),
              std::string::npos)
        << miner->err();
}

TEST(Options, UnknownArgumentsAreNamedOnlyWhenMiningStarts)
{
    TestPool pool;
    ASSERT_TRUE(pool.ok());
    auto miner = start({"--url", url_of(pool), "--frobnicate", "--worker", WALLET + ".rig",
                        "-y", "--tls=1", "--\x1b[2J", "--no-affinity"});
    ASSERT_TRUE(miner->wait_err("connected to "));
    std::string err = miner->err();
    std::string expected = "[warn] unknown option ignored: --frobnicate\n"
                           "[warn] unknown option ignored: -y\n"
                           "[warn] unknown option ignored: --tls=1\n"
                           "[warn] unknown option ignored: --\\x1b[2J\n";
    EXPECT_EQ(err.substr(0, expected.size()), expected);
    // A wallet address as the wallet part draws no warning about the name.
    EXPECT_EQ(err.find("[warn] worker name"), std::string::npos) << err;
    miner->send("STOP\n");
    EXPECT_EQ(miner->wait_exit(), 0);

    // Forms that do not mine print what they always printed, and no more.
    RunResult r = run_korvalune({"--bogus", "--version"});
    EXPECT_EQ(r.err, "");
    r = run_korvalune({"--bogus", "--benchmark", "--seconds", "0"});
    EXPECT_EQ(r.err, "error: --seconds 0: below 1\n");
    r = run_korvalune({"--bogus", "--url", "h:1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.find("[warn]"), std::string::npos) << r.err;
}

TEST(Options, AWorkerNameThatIsNoAddressWarnsAndMines)
{
    TestPool pool;
    ASSERT_TRUE(pool.ok());
    auto miner = start({"-o", url_of(pool), "-u", "account.rig", "-t", "1"});
    ASSERT_TRUE(miner->wait_err("[job] id="));
    // The match stops at the opening bracket, which leaves the wording of the reason free.
    EXPECT_NE(miner->err().find("[warn] worker name: the part before the first '.' is no "
                                "Tessaril address ("),
              std::string::npos)
        << miner->err();
    miner->send("STOP\n");
    EXPECT_EQ(miner->wait_exit(), 0);
}

// A fresh account (no ~/.config) that runs the guided setup once and then
// mines headless with the file it saved.
class ConfigOption : public ::testing::Test {
protected:
    // Each test gets its own home directory, so a file saved by one test is never found by
    // another. file_ is just the path where the setup is expected to save; nothing creates it
    // here.
    void SetUp() override
    {
        home_ = make_temp_dir();
        ASSERT_FALSE(home_.empty());
        file_ = home_ + "/.config/korvalune/config.txt";
    }
    void TearDown() override { std::filesystem::remove_all(home_); }

    // Both the setup and the later miner need this environment, as file_ is built on the default
    // place under HOME. By the XDG convention XDG_CONFIG_HOME would move the configuration
    // elsewhere.
    EnvChanges env() const { return {"HOME=" + home_, "XDG_CONFIG_HOME"}; }

    // Answers the setup with a custom server and a password, saves, exits.
    void save_with_setup(int port)
    {
        wizard_test::Script s;
        // Choice 2 is the custom server, followed by its address; the two empty lines give no
        // answer to the prompts after it.
        s.server = "2\n127.0.0.1:" + std::to_string(port) + "\n\n\n";
        s.password = "s3cret\n";
        s.worker = "farm\n";
        // Declines to start mining, so that the setup ends after saving and run_korvalune returns.
        s.start = "n\n";
        RunResult r = run_korvalune({"--wizard"}, s.text(), env());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_NE(r.out.find("Saved to " + file_ + "\n"), std::string::npos) << r.out;
    }

    // Reads back the thread count the setup chose, as the script above sets none. The leading
    // newline in the search ties the key to the start of a line, and 9 is the length of the
    // searched text: in "\nthreads=4\n" the conversion starts at the 4 and stops at the newline.
    // Gives -1 when there is no such line.
    int saved_threads() const
    {
        std::string text = wizard_test::read_text(file_);
        size_t at = text.find("\nthreads=");
        return at == std::string::npos ? -1 : atoi(text.c_str() + at + 9);
    }

    std::string home_, file_;
};

TEST_F(ConfigOption, MinesWithTheSavedFileWithoutATerminal)
{
    TestPool pool;
    ASSERT_TRUE(pool.ok());
    save_with_setup(pool.port());
    auto miner = start({"--config", file_}, env());
    miner->close_stdin();  // as a service starts it: nothing on standard input
    ASSERT_TRUE(miner->wait_err("[job] id=")) << miner->err();
    // With 4 saved threads this expects 3 + 4 - 1 = 6.
    EXPECT_EQ(wait_thread_count(miner->pid(), NON_WORKER_THREADS + saved_threads() - 1),
              NON_WORKER_THREADS + saved_threads() - 1);  // the control thread has ended
    // With standard input closed STOP cannot be sent, so a signal has to end the run, and it must
    // still count as a clean exit with status 0.
    miner->signal(SIGTERM);
    EXPECT_EQ(miner->wait_exit(), 0);
    EXPECT_FALSE(pool.wait_event("authorize", {{"worker", jstr(WALLET + ".farm")},
                                               {"password", jstr("s3cret")}})
                     .empty());

    // The same file by the short option, this time with standard input open, so the control thread
    // stays and the full thread count applies.
    auto again = start({"-c", file_}, env());
    expect_mines(*again, pool, WALLET + ".farm", "s3cret", saved_threads(), "-c");
}

TEST_F(ConfigOption, OptionsBesideTheFileOverrideIt)
{
    TestPool saved_pool, other_pool;
    ASSERT_TRUE(saved_pool.ok() && other_pool.ok());
    save_with_setup(saved_pool.port());
    // Options stand on both sides of --config on purpose: their place must not decide whether they
    // win over the file. The password is not given, so the file's s3cret must still be used.
    auto miner = start({"--user", "other.w", "--config=" + file_, "-t", "1", "-o",
                        url_of(other_pool)},
                       env());
    expect_mines(*miner, other_pool, "other.w", "s3cret", 1, "override");
    // An endpoint on the command line replaces those of the file; it is not added to them as a
    // further choice.
    EXPECT_EQ(saved_pool.count("connect"), 0u);

    // Options that leave the endpoints alone keep the file's.
    auto kept = start({"-p", "new", "--config", file_, "--threads", "2"}, env());
    expect_mines(*kept, saved_pool, WALLET + ".farm", "new", 2, "kept endpoints");
}

// A file written by hand holds every setting a command line can give, by
// the option's name without its dashes; the start-up line shows them in force.
TEST_F(ConfigOption, EverySettingHasAKey)
{
    TestPool pool;
    ASSERT_TRUE(pool.ok());
    std::string path = home_ + "/mine.conf";
    std::string log = home_ + "/miner.log";
    // The first endpoint is a closed port, so the miner can mine only by moving on to the second
    // url line. That shows a repeated key adds an endpoint and does not overwrite the one before.
    std::string dead = "127.0.0.1:" + std::to_string(closed_port());
    ASSERT_TRUE(write_file(path, "# written by hand\n"
                                 "url = " + dead + "\n"
                                 "url = " + url_of(pool) + "\n"
                                 "user = " + WALLET + ".filerig\n"
                                 "pass = fpw\n"
                                 "threads = 2\n"
                                 "api-bind = 127.0.0.1:0\n"
                                 "log-file = " + log + "\n"
                                 "suggest-difficulty = 0.5\n"
                                 "retry-pause = 1\n"
                                 "no-affinity = yes\n"));
    auto miner = start({"--config", path}, env());
    const int API_THREADS = 1;  // the monitoring API listens on a thread of its own
    // The API thread is passed as if it were a worker: 3 + (2 + 1) = 6 threads in all.
    expect_mines(*miner, pool, WALLET + ".filerig", "fpw", 2 + API_THREADS, "file");
    std::string err = miner->err();
    // Checks the endpoints in the order of the file, and that no-affinity = yes comes out as
    // pinning=off.
    EXPECT_NE(err.find(", threads=2, pinning=off, endpoints=" + dead + ", " + url_of(pool) +
                       ", api=127.0.0.1:0\n"),
              std::string::npos)
        << err;
    EXPECT_FALSE(pool.wait_event("suggest", {{"value", "0.5"}}).empty());
    EXPECT_NE(wizard_test::read_text(log).find("connected to " + url_of(pool)), std::string::npos);
}

TEST_F(ConfigOption, AFileThatCannotBeUsedEndsTheRunWithOneLine)
{
    std::string path = home_ + "/given.txt";
    const std::string good = "host=127.0.0.1\nport=3333\nwallet=" + WALLET + "\nworker=w\n";
    struct Case {
        std::string text;  // the file's contents; "" for no file
        std::string line;  // what follows "error: --config PATH"
    } cases[] = {
        {"", ": No such file or directory"},
        {good + "just words\n", " line 5: no key=value"},
        {good + "colour=blue\n", " line 5: colour: unknown key"},
        {good + "config = other.txt\n", " line 5: config: unknown key"},
        // Neither the launch choice's options nor the diagnostics are settings.
        {good + "wizard = yes\n", " line 5: wizard: unknown key"},
        {good + "version = 1\n", " line 5: version: unknown key"},
        {good + "threads = two\n", " line 5: threads: not a whole number"},
        {good + "difficulty = nan\n", " line 5: difficulty nan: not a number"},
        {good + "no-affinity = maybe\n", " line 5: no-affinity maybe: expected 1 or 0 (yes or no)"},
        {good + "api-bind =\n", " line 5: api-bind needs a value"},
        {good + "url = h:0\n", " line 5: url h:0: the port must be a whole number from 1 to 65535"},
        {"host=127.0.0.1\nport=33x\n", " line 2: port: not a whole number"},
        {"host=127.0.0.1\nport=65536\n", " line 2: port: port outside 1..65535"},
        {good + "password=" + std::string(600, 'p') + "\n", " line 5: line too long"},
        {good + "worker=" + std::string(200, 'k') + "\n", " line 5: worker: value too long"},
        {"# a comment\n\nwallet=" + WALLET + "\n", ": no server (host= and port= are needed)"},
        {good + "host2=b\n", ": host2 without port2"},
        // A NUL must not end the line early and let its tail be a line of its own.
        {good + "password=x" + std::string(1, '\0') + std::string(100, 'p') + "host=10.9.9.9\n",
         " line 5: a NUL byte in the line"},
        {good + "password=x" + std::string(1, '\0') + std::string(500, 'p') + "host=10.9.9.9\n",
         " line 5: line too long"},
        {good + std::string(1 << 20, '#'), ": larger than 1 MB"},
    };
    for (const Case &k : cases) {
        std::filesystem::remove(path);
        if (!k.text.empty()) {
            ASSERT_TRUE(write_file(path, k.text));
        }
        RunResult r = run_korvalune({"--config", path, "--worker", "w"}, "", env());
        EXPECT_EQ(r.status, 2) << k.line;
        EXPECT_EQ(r.err, "error: --config " + path + k.line + "\n");
        EXPECT_EQ(r.out, "");
    }
    // A thread count the file asks for beyond 256 is cut, as always, and named.
    ASSERT_TRUE(write_file(path, good + "threads=1000\n"));
    RunResult cut = run_korvalune({"--config", path, "--seconds", "0"}, "", env());
    EXPECT_EQ(cut.err, "[warn] --config " + path + ": threads 1000: above 256; using 256\n" +
                           "error: --seconds 0: below 1\n");

    RunResult r = run_korvalune({"--config", home_}, "", env());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: --config " + home_ + ": Is a directory\n");
    // Endless or blocking sources are refused before a byte is read.
    std::string fifo = home_ + "/fifo.txt";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &special : {std::string("/dev/zero"), std::string("/dev/urandom"), fifo}) {
        r = run_korvalune({"--config", special}, "", env());
        EXPECT_EQ(r.status, 2) << special;
        EXPECT_EQ(r.err, "error: --config " + special + ": not a regular file\n");
    }
}

// A file that others can write is used, with a word about it.
TEST_F(ConfigOption, AFileOthersCanWriteIsWarnedAbout)
{
    std::string path = home_ + "/shared.txt";
    // Nothing listens on the port, so the run needs no pool; the STOP given as input ends it.
    ASSERT_TRUE(write_file(path, "host=127.0.0.1\nport=" + std::to_string(closed_port()) +
                                     "\nwallet=" + WALLET + "\nworker=w\n"));
    // The mode is set by chmod because the umask may strip bits when a file is created. In 0662
    // both the group and others may write.
    ASSERT_EQ(chmod(path.c_str(), 0662), 0);
    RunResult r = run_korvalune({"--config", path}, "STOP\n", env());
    EXPECT_EQ(r.status, 0) << r.err;
    // A reverse search limited to position 0 finds the text only at the very start, so the warning
    // must be the first thing printed.
    EXPECT_EQ(r.err.rfind("[warn] config file " + path + " can be written by others (mode 0662)\n", 0),
              0u)
        << r.err;
}

}  // namespace
