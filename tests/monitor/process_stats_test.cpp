// The process figures: a /proc stat line read field by field whatever the
// command name holds, and this process's own figures as the kernel has them.
#include "monitor/process_stats.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>

namespace {

TEST(ProcessStats, StatLineIsReadPastAnyCommandName)
{
    // Fields 14 and 15 are user and system ticks, 22 the start in ticks
    // since boot, 23 and 24 virtual bytes and resident pages; the name holds
    // the spaces and parentheses a process may give itself.
    const char LINE[] = "4242 (k (x) y) S 1 4242 4242 0 -1 4194560 900 0 0 0 "
                        "1234 56 0 0 30 10 7 0 98765 123456789 2048 18446744073709551615 1 1 0 0 "
                        "0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
    ProcStatLine s;
    ASSERT_EQ(parse_proc_stat(LINE, &s), 1);
    EXPECT_EQ(s.utime, 1234u);
    EXPECT_EQ(s.stime, 56u);
    EXPECT_EQ(s.starttime, 98765u);
    EXPECT_EQ(s.vsize, 123456789u);
    EXPECT_EQ(s.rss, 2048u);
    for (const char *bad : {"", "4242 (k S 1 2", "4242 (k) S 1 4242 4242 0 -1 4194560 900 0 0 0",
                            "4242 (k) S x"})
        EXPECT_EQ(parse_proc_stat(bad, &s), 0) << bad;
}

TEST(ProcessStats, OwnFiguresAreTheKernels)
{
    ProcessStats before;
    ASSERT_EQ(process_stats(&before), 1);
    double now = std::chrono::duration<double>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
    // This process started before now, and not long before.
    EXPECT_LE(before.start_time_s, now + 1);
    EXPECT_GE(before.start_time_s, now - 600);
    EXPECT_GT(before.resident_bytes, 1 << 20);
    EXPECT_GE(before.virtual_bytes, before.resident_bytes);
    EXPECT_GE(before.cpu_seconds, 0);
    rlimit files;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    EXPECT_EQ(before.max_fds, double(files.rlim_cur));
    // One more open descriptor is counted, and only that one.
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    ProcessStats after;
    ASSERT_EQ(process_stats(&after), 1);
    close(fd);
    EXPECT_EQ(after.open_fds, before.open_fds + 1);
}

}  // namespace
