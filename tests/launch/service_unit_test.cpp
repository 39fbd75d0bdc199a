// contrib/korvalune.service as systemd reads it: systemd-analyze verify
// finds nothing to say, and it runs the miner unattended, confined, and
// again after a failure.
#include <gtest/gtest.h>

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

TEST(ServiceUnit, SystemdFindsNothingToSayAboutIt)
{
    std::string text = read_all(UNIT);
    ASSERT_FALSE(text.empty());
    for (const char *line :
         {"Restart=on-failure", "User=korvalune", "NoNewPrivileges=yes", "ProtectSystem=strict",
          "ProtectHome=yes", "ExecStart=/usr/local/bin/korvalune --config /etc/korvalune/"})
        EXPECT_NE(text.find(std::string("\n") + line), std::string::npos) << line;

    std::string dir = make_temp_dir();
    // A unit that cannot be wrong tells whether the tool runs here at all
    // (in some containers it cannot reach what it needs).
    RunResult probe = verify(dir, "probe.service",
                             "[Service]\nType=oneshot\nExecStart=/bin/true\n");
    if (probe.status != 0 || !probe.err.empty()) {
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "systemd-analyze verify cannot run here: status " << probe.status << ": "
                     << probe.err;
    }
    // The unit points at the installed binary; verify checks that it is
    // there, so the built one stands in for it.
    size_t at = text.find(INSTALLED_BIN);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, strlen(INSTALLED_BIN), KORVALUNE_BIN);
    RunResult r = verify(dir, "korvalune.service", text);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::filesystem::remove_all(dir);
}

}  // namespace
