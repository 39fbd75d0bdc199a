#include "launch/run_summary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "json/writer.h"
#include "launch/options.h"
#include "mining/run_goal.h"
#include "launch/run_report.h"
#include "mining/pacing.h"
#include "mining/state.h"
#include "monitor/api_pages.h"
#include "util/clock.h"
#include "util/text.h"
#include "version.h"

namespace {

// Set by run_summary_to (the option pass's --summary-json) before mining
// starts; only read after.
const char *g_path = nullptr;

// The file written first, beside the path: the same directory, so that the
// rename is atomic.
std::string temporary_path()
{
    return std::string(g_path) + ".tmp." + std::to_string(getpid());
}

// A new file that is no link: made here, never an existing one.
int create_new(const std::string &path)
{
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

int write_all(int fd, const std::string &text)
{
    for (size_t done = 0; done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        done += size_t(n);
    }
    return 1;
}

// A goal's figure, or null when none was set.
std::string figure_or_null(double v)
{
    return v > 0 ? json_number(v) : "null";
}

std::string goal_json(const RunGoal &goal)
{
    std::string o = "{";
    add_field(o, "time_limit", figure_or_null(goal.time_limit_s));
    add_field(o, "shares", figure_or_null(double(goal.shares)));
    add_field(o, "blocks", figure_or_null(double(goal.blocks)));
    return o + '}';
}

// Writes text to the path by way of a new file renamed over it; the
// reason when it fails.
const char *replace_file(const std::string &text)
{
    std::string temp = temporary_path();
    int fd = create_new(temp);
    if (fd < 0)
        return strerror(errno);
    int ok = write_all(fd, text) && fsync(fd) == 0;
    int err = errno;
    ok = close(fd) == 0 && ok;
    // rename replaces a link made meanwhile at the path, never its target.
    if (!ok || rename(temp.c_str(), g_path) != 0) {
        err = ok ? errno : err;
        unlink(temp.c_str());
        return strerror(err);
    }
    return nullptr;
}

}  // namespace

void run_summary_to(const char *path)
{
    g_path = path;
}

const char *run_summary_path()
{
    return g_path;
}

int run_summary_writable(const char **why)
{
    if (!g_path || !strcmp(g_path, "-"))
        return 1;
    struct stat st;
    if (lstat(g_path, &st) == 0 && S_ISLNK(st.st_mode)) {
        *why = "a symbolic link; the summary is never written through one";
        return 0;
    }
    if (lstat(g_path, &st) == 0 && !S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        return 0;
    }
    std::string temp = temporary_path();
    int fd = create_new(temp);
    if (fd < 0) {
        *why = strerror(errno);
        return 0;
    }
    close(fd);
    unlink(temp.c_str());
    return 1;
}

std::string run_summary_json(const RunGoal &goal)
{
    double seconds = run_seconds();
    uint64_t hashes = G.hashes.load();
    std::string o = "{";
    add_field(o, "version", json_text(KORVALUNE_VERSION));
    add_field(o, "ended", json_text(RUN_END_NAMES[run_end()]));
    add_field(o, "exit_status", std::to_string(run_exit_status(goal)));
    add_field(o, "goal", goal_json(goal));
    add_field(o, "seconds", json_number(seconds));
    add_field(o, "hashes", std::to_string(hashes));
    add_field(o, "hashrate", json_number(per_second(hashes, seconds)));
    add_field(o, "hashrate_limit", figure_or_null(g_hashrate_limit));
    add_field(o, "endpoints", endpoints_json());
    return o + '}';
}

void run_summary_write(const RunGoal &goal)
{
    if (!g_path)
        return;
    std::string text = run_summary_json(goal) + '\n';
    if (!strcmp(g_path, "-")) {
        fflush(stdout);
        write_all(STDOUT_FILENO, text);
        return;
    }
    const char *why = replace_file(text);
    if (why)
    {
        char shown[OPTION_SHOWN_MAX];
        printable_copy(shown, sizeof shown, g_path);
        fprintf(stderr, "[warn] --summary-json %s: not written: %s\n", shown, why);
    }
}
