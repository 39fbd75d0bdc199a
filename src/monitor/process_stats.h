// The process's own figures as every Prometheus client library exports
// them: CPU time, memory, start time and file descriptors, read from
// /proc/self on each call.
#pragma once

struct ProcessStats {
    double cpu_seconds;     // user and system time
    double resident_bytes;
    double virtual_bytes;
    double start_time_s;    // Unix time the process started
    double open_fds;
    double max_fds;         // the soft limit on open descriptors
};

// The fields of a /proc/<pid>/stat line that the figures come from, in the
// kernel's units (clock ticks, pages).
struct ProcStatLine {
    unsigned long long utime, stime, starttime, vsize, rss;
};

// Reads a /proc/<pid>/stat line into *out: 1, or 0 when it is not one.
// The command name in parentheses may hold spaces and parentheses itself.
int parse_proc_stat(const char *text, ProcStatLine *out);
// 1 with *stats filled; 0 when /proc could not be read (the figures are
// then not to be shown).
int process_stats(ProcessStats *stats);
