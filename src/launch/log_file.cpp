#include "launch/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

// Time stamp: "2026-12-22T07:18:56.123Z " is 25 characters; room to spare.
constexpr int STAMP_MAX = 40;

const char *log_path = nullptr;
int log_fd = -1;
// Set by SIGHUP; the next write reopens the file.
std::atomic<int> reopen_requested{0};
// Held while a message is written, so lines of two threads never mix and
// each stamp goes with its line; the stream's own lock is not relied on.
std::mutex write_lock;
// Whether the next byte written begins a line, which then gets its stamp;
// guarded by write_lock.
int at_line_start = 1;

int open_log(const char *path)
{
    return open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

void on_hangup(int)
{
    reopen_requested.store(1);
}

void write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= size_t(w);
    }
}

void write_stamp()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc;
    gmtime_r(&now.tv_sec, &utc);
    char stamp[STAMP_MAX];
    size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    n += size_t(snprintf(stamp + n, sizeof stamp - n, ".%03ldZ ", now.tv_nsec / 1000000));
    write_all(log_fd, stamp, n);
}

// The file moved away by rotation is let go once a new one is open; if none
// can be opened, the old one keeps the lines.
void reopen_if_asked()
{
    if (!reopen_requested.exchange(0))
        return;
    int fd = open_log(log_path);
    if (fd < 0)
        return;
    dup2(fd, log_fd);
    close(fd);
}

// The stream's write: a whole formatted message at a time.
ssize_t tee_write(void *, const char *buf, size_t size)
{
    std::lock_guard<std::mutex> hold(write_lock);
    write_all(STDERR_FILENO, buf, size);
    reopen_if_asked();
    const char *end = buf + size;
    for (const char *p = buf; p < end;) {
        if (at_line_start)
            write_stamp();
        const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
        const char *stop = nl ? nl + 1 : end;
        write_all(log_fd, p, size_t(stop - p));
        at_line_start = nl != nullptr;
        p = stop;
    }
    return ssize_t(size);
}

}  // namespace

int log_file_open(const char *path)
{
    int fd = open_log(path);
    if (fd < 0)
        return 0;
    cookie_io_functions_t io = {};
    io.write = tee_write;
    FILE *tee = fopencookie(nullptr, "w", io);
    if (!tee) {
        close(fd);
        return 0;
    }
    // Unbuffered: every message reaches both places at once, also when the
    // process ends with _exit.
    setvbuf(tee, nullptr, _IONBF, 0);
    log_path = path;
    log_fd = fd;
    struct sigaction sa = {};
    sa.sa_handler = on_hangup;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGHUP, &sa, nullptr);
    stderr = tee;
    return 1;
}
