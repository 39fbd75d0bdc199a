#include "monitor/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// A stat line is some 300 bytes; /proc/stat's head, with "btime", lies well
// within the first few kilobytes on machines of any size.
constexpr size_t PROC_TEXT_MAX = 4096;

// Reads up to PROC_TEXT_MAX - 1 bytes of path into text; 0 when it cannot.
int read_proc(const char *path, char (&text)[PROC_TEXT_MAX])
{
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    return n > 0;
}

// The system's boot time, in Unix seconds, from /proc/stat; 0 when unknown.
unsigned long long boot_time_s()
{
    char text[PROC_TEXT_MAX];
    if (!read_proc("/proc/stat", text))
        return 0;
    const char *line = strstr(text, "\nbtime ");
    unsigned long long btime = 0;
    return line && sscanf(line, "\nbtime %llu", &btime) == 1 ? btime : 0;
}

// Entries of /proc/self/fd other than the one reading it; -1 when unknown.
int open_fd_count()
{
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int count = 0;
    while (dirent *e = readdir(dir))
        if (e->d_name[0] != '.')
            count++;
    closedir(dir);
    return count - 1;
}

}  // namespace

int parse_proc_stat(const char *text, ProcStatLine *out)
{
    const char *name_end = strrchr(text, ')');
    if (!name_end)
        return 0;
    // Fields 3 (state) to 24 (rss), counted from the pid as field 1.
    char state;
    unsigned long long skip;
    ProcStatLine s;
    int n = sscanf(name_end + 1,
                   " %c %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu "
                   "%llu %llu %llu %llu %llu %llu %llu",
                   &state, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip,
                   &s.utime, &s.stime, &skip, &skip, &skip, &skip, &skip, &skip, &s.starttime,
                   &s.vsize, &s.rss);
    if (n != 22)
        return 0;
    *out = s;
    return 1;
}

int process_stats(ProcessStats *stats)
{
    char text[PROC_TEXT_MAX];
    ProcStatLine line;
    if (!read_proc("/proc/self/stat", text) || !parse_proc_stat(text, &line))
        return 0;
    double ticks = double(sysconf(_SC_CLK_TCK));
    unsigned long long boot = boot_time_s();
    int fds = open_fd_count();
    rlimit files;
    if (ticks <= 0 || boot == 0 || fds < 0 || getrlimit(RLIMIT_NOFILE, &files) != 0)
        return 0;
    stats->cpu_seconds = double(line.utime + line.stime) / ticks;
    stats->resident_bytes = double(line.rss) * double(sysconf(_SC_PAGESIZE));
    stats->virtual_bytes = double(line.vsize);
    stats->start_time_s = double(boot) + double(line.starttime) / ticks;
    stats->open_fds = fds;
    stats->max_fds = double(files.rlim_cur);
    return 1;
}
