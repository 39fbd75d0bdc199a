// --json-fuzz-file as a user runs it: the corpus records, the early stops
// and the watchdog's report.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

// The length prefix is little-endian, lowest byte first: 100 becomes 64 00 00 00 in hex. The shift
// binds tighter than the mask, so each byte is shifted down before it is cut to eight bits.
std::string record_len(uint32_t len)
{
    std::string b(4, '\0');
    for (int i = 0; i < 4; i++)
        b[size_t(i)] = char(len >> (8 * i) & 0xff);
    return b;
}

std::string record(const std::string &payload)
{
    return record_len(uint32_t(payload.size())) + payload;
}

std::string case_line(int index, size_t len)
{
    return "[json-fuzz] case " + std::to_string(index) + " len=" + std::to_string(len) + "\n";
}

// The count covers completed cases only. A corpus that breaks off at case 1 has finished case 0
// and reports 1.
std::string done_line(int cases)
{
    return "[json-fuzz] done: " + std::to_string(cases) + " cases processed, no crash/hang\n";
}

// The text stops right before the branch array, after its comma, so that notify_with_branches can
// supply the list and close the message.
const std::string NOTIFY_HEAD = R"({"id":1,"method":"mining.notify","params":["j",")" +
                                std::string(64, '0') + R"(","01","02",)";

// Commas go before every branch but the first, so n = 0 gives a valid empty list. Each branch is
// 64 hex digits.
std::string notify_with_branches(int n)
{
    std::string list = "[";
    for (int i = 0; i < n; i++) {
        if (i)
            list += ',';
        list += '"' + std::string(64, 'f') + '"';
    }
    return NOTIFY_HEAD + list + R"(],"20000000","1d00ffff","5f5e1000",true]})";
}

// DEEP_201 is balanced, while DEEP_50000 opens arrays and closes none.
const std::string DEEP_201 = std::string(201, '[') + std::string(201, ']');
const std::string DEEP_50000 = std::string(50000, '[');

// The corpus holds raw bytes and may contain NULs, so it is a std::string. The err field is the
// entire expected standard error, and why labels a failure.
struct CorpusCase {
    const char *why;
    std::string corpus;
    std::string err;
};

// The table is built at start-up from NOTIFY_HEAD and the DEEP strings. Initialization follows
// definition order within a file, so those constants must stay above it. A tail too short for a
// length prefix ends the run silently, whereas a full prefix without its payload is reported as
// truncated. The bogus length 0x4000001 is 67108865, one above the largest accepted, and the valid
// record after it is not run.
static const CorpusCase CORPORA[] = {
    {"empty file", "", done_line(0)},
    {"one empty case", record(""), case_line(0, 0) + done_line(1)},
    {"cases of every kind",
     record("") + record(notify_with_branches(2)) + record("{\"a\":") + record(std::string(5000, '"')),
     case_line(0, 0) + case_line(1, notify_with_branches(2).size()) + case_line(2, 5) +
         case_line(3, 5000) + done_line(4)},
    {"trailing fragment of 3 bytes", record("[]") + "abc", case_line(0, 2) + done_line(1)},
    {"truncated last case", record("[1]") + record_len(100) + std::string(50, 'x'),
     case_line(0, 3) + "json-fuzz: truncated corpus at case 1\n" + done_line(1)},
    {"bogus length", record("[1]") + record_len(0x4000001) + record("[2]"),
     case_line(0, 3) + "json-fuzz: bogus length 67108865 at case 1, stopping file\n" + done_line(1)},
    // The largest length is accepted; the missing payload then ends the run.
    {"largest length", record_len(0x4000000) + "{}",
     "json-fuzz: truncated corpus at case 0\n" + done_line(0)},
    {"deep nesting and too many branches",
     record(DEEP_201) + record(DEEP_50000) + record(notify_with_branches(65)),
     case_line(0, DEEP_201.size()) + case_line(1, DEEP_50000.size()) +
         case_line(2, notify_with_branches(65).size()) + done_line(3)},
};

TEST(JsonFuzzFile, RunsEveryRecordAndStopsAtABadOne)
{
    std::string dir = make_temp_dir();
    for (const CorpusCase &c : CORPORA) {
        // Each case overwrites the same file, so only one corpus exists at a time.
        std::string path = dir + "/corpus.bin";
        ASSERT_TRUE(write_file(path, c.corpus));
        RunResult r = run_korvalune({"--json-fuzz-file", path});
        // Damaged corpora also end with status 0; only the messages tell them apart.
        EXPECT_EQ(r.status, 0) << c.why;
        EXPECT_EQ(r.err, c.err) << c.why;
        EXPECT_EQ(r.out, "") << c.why;
    }
    std::filesystem::remove_all(dir);
}

TEST(JsonFuzzFile, MissingCorpusFails)
{
    std::string dir = make_temp_dir();
    RunResult r = run_korvalune({"--json-fuzz-file", dir + "/absent.bin"});
    // A corpus that cannot be opened is a failure, unlike one that opens and turns out to be
    // damaged.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "json-fuzz: cannot open " + dir + "/absent.bin\n");
    std::filesystem::remove_all(dir);
}

// The seed corpus of the libFuzzer target, packed by the project's tool, runs
// through the harness case by case.
TEST(JsonFuzzFile, RunsTheSeedCorpusPackedByMakeFuzzCorpus)
{
    std::string seeds = std::string(KORVALUNE_SOURCE_DIR) + "/fuzz/corpus/json";
    std::vector<std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(seeds))
        files.push_back(entry.path().filename());
    // Directory iteration has no defined order. The expected lines number the cases by sorted file
    // name, so the packer has to store the seeds in that order too.
    std::sort(files.begin(), files.end());
    // A minimum count keeps an almost empty seed directory from passing with next to nothing run.
    ASSERT_GE(files.size(), 10u);

    std::string dir = make_temp_dir();
    RunResult packed = run_program(
        {PYTHON3_BIN, std::string(KORVALUNE_SOURCE_DIR) + "/tools/make-fuzz-corpus", seeds,
         dir + "/seeds.bin"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    RunResult r = run_korvalune({"--json-fuzz-file", dir + "/seeds.bin"});
    EXPECT_EQ(r.status, 0);
    std::string expected;
    // The size on disk is the expected case length, so this also checks that packing leaves the
    // length of each seed unchanged.
    for (size_t i = 0; i < files.size(); i++)
        expected += case_line(int(i), std::filesystem::file_size(seeds + "/" + files[i]));
    EXPECT_EQ(r.err, expected + done_line(int(files.size())));
    std::filesystem::remove_all(dir);
}

// The watchdog fires while a case runs; a corpus fed through a pipe holds the
// harness there long enough to deliver the alarm by hand.
TEST(JsonFuzzFile, WatchdogReportsTheHangAndEnds124)
{
    std::string dir = make_temp_dir();
    std::string fifo = dir + "/corpus.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The harness must be started first, because opening a FIFO for writing blocks until a reader
    // has it open.
    Process p({KORVALUNE_BIN, "--json-fuzz-file", fifo});
    int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The second record promises 10 bytes and none are sent, so the harness finishes case 0 and
    // then waits for the payload of case 1.
    std::string first = record("[1]") + record_len(10);
    ASSERT_EQ(write(fd, first.data(), first.size()), ssize_t(first.size()));
    // Seeing the line for case 0 proves that the harness has started and is reading records before
    // the signal is sent.
    ASSERT_TRUE(p.wait_err(case_line(0, 3)));
    p.signal(SIGALRM);
    EXPECT_EQ(p.wait_exit(), 124);
    // The write end stays open until the process has ended. Closing it earlier would give the
    // reader end of file, and the run would stop on a truncated record instead of waiting.
    close(fd);
    EXPECT_EQ(p.err(), case_line(0, 3) + "[json-fuzz] TIMEOUT (hang) on current case\n");
    std::filesystem::remove_all(dir);
}

}  // namespace
