// contrib/korvalune.service as systemd reads it: systemd-analyze verify
// finds nothing to say, systemd-analyze security rates its exposure 2.0 at
// most, and it runs the miner unattended, confined, with every setting from
// the configuration file, and again after any failure but an unusable
// configuration.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/process.h"

namespace {

const char UNIT[] = KORVALUNE_SOURCE_DIR "/contrib/korvalune.service";
const char INSTALLED_BIN[] = "/usr/local/bin/korvalune";

std::string read_all(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// systemd-analyze verify on unit text; its status and everything it said.
// The manual pages are not looked up: the tree's own is not installed.
RunResult verify(const std::string &dir, const std::string &name, const std::string &text)
{
    std::string path = dir + "/" + name;
    if (!write_file(path, text))
        return {-1, "", "cannot write " + path};
    RunResult r = run_program({"/usr/bin/env", "systemd-analyze", "verify", "--man=no", path});
    r.err = r.out + r.err;
    return r;
}

// The unit as systemd would find it installed: it points at the installed
// binary, which systemd checks for, so the built one stands in for it.
std::string unit_with_built_binary()
{
    std::string text = read_all(UNIT);
    size_t at = text.find(INSTALLED_BIN);
    if (at != std::string::npos)
        text.replace(at, strlen(INSTALLED_BIN), KORVALUNE_BIN);
    return text;
}

// Whether systemd-analyze runs here at all (in some containers it cannot
// reach what it needs), judged on a unit that cannot be wrong.
bool analyze_runs(const std::string &dir, std::string *why)
{
    RunResult probe = verify(dir, "probe.service",
                             "[Service]\nType=oneshot\nExecStart=/bin/true\n");
    *why = "status " + std::to_string(probe.status) + ": " + probe.err;
    return probe.status == 0 && probe.err.empty();
}

TEST(ServiceUnit, SystemdFindsNothingToSayAboutIt)
{
    std::string text = read_all(UNIT);
    ASSERT_FALSE(text.empty());
    for (const char *line :
         {"Restart=on-failure", "User=korvalune", "NoNewPrivileges=yes", "ProtectSystem=strict",
          "ProtectHome=yes", "LogsDirectory=korvalune", "CapabilityBoundingSet=\n",
          "SystemCallFilter=@system-service", "MemoryDenyWriteExecute=yes",
          "PrivateUsers=yes", "UMask=0077",
          // Everything else comes from the file, the API and the log file too.
          "ExecStart=/usr/local/bin/korvalune --config /etc/korvalune/config.txt\n"})
        EXPECT_NE(text.find(std::string("\n") + line), std::string::npos) << line;

    std::string dir = make_temp_dir();
    std::string why;
    if (!analyze_runs(dir, &why)) {
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "systemd-analyze verify cannot run here: " << why;
    }
    RunResult r = verify(dir, "korvalune.service", unit_with_built_binary());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::filesystem::remove_all(dir);
}

// systemd-analyze's own score of what the service could do if taken over:
// 2.0 at most, where the unit as first shipped scored 6.5.
TEST(ServiceUnit, ExposureIsTwoAtMost)
{
    std::string dir = make_temp_dir();
    std::string why;
    if (!analyze_runs(dir, &why)) {
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "systemd-analyze cannot run here: " << why;
    }
    std::string path = dir + "/korvalune.service";
    ASSERT_TRUE(write_file(path, unit_with_built_binary()));
    RunResult r = run_program(
        {"/usr/bin/env", "systemd-analyze", "security", "--offline=yes", "--no-pager", path});
    std::filesystem::remove_all(dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string OVERALL = "Overall exposure level for korvalune.service: ";
    size_t at = r.out.find(OVERALL);
    ASSERT_NE(at, std::string::npos) << r.out;
    double exposure = strtod(r.out.c_str() + at + OVERALL.size(), nullptr);
    EXPECT_LE(exposure, 2.0) << r.out;
    EXPECT_GT(exposure, 0.0) << r.out;
}

// The unit gives up on the one status that starting again cannot mend: the
// status korvalune ends with on a configuration it cannot use.
TEST(ServiceUnit, RestartsOnAnyFailureButAnUnusableConfiguration)
{
    EXPECT_NE(read_all(UNIT).find("\nRestartPreventExitStatus=2\n"), std::string::npos);
    std::string dir = make_temp_dir();
    ASSERT_TRUE(write_file(dir + "/config.txt", "colour = blue\n"));
    EXPECT_EQ(run_korvalune({"--config", dir + "/config.txt"}).status, 2);
    EXPECT_EQ(run_korvalune({"--config", dir + "/missing.txt"}).status, 2);
    std::filesystem::remove_all(dir);
}

}  // namespace
