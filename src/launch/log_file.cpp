#include "launch/log_file.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "util/text.h"

namespace {

// Time stamp: "2026-12-22T07:18:56.123Z " is 25 characters; room to spare.
constexpr int STAMP_MAX = 40;
// A [warn] line of this module: the words, a count and a path.
constexpr int NOTE_MAX = 512;
// A path as a [warn] line shows it: 255 characters or so, escapes included.
constexpr int PATH_SHOWN_MAX = 256;

// How a sink is written without blocking: a regular file always takes
// data; a pipe, FIFO or terminal is asked first and given at most what it
// takes whole; a socket (the journal's stream) is sent to without waiting.
enum SinkKind { SINK_FILE, SINK_STREAM, SINK_SOCKET };

struct Sink {
    int fd;
    SinkKind kind;
    const char *name;  // as the [warn] line names it
    uint64_t dropped;  // messages lost since the sink last took one
};

// Set up by log_stream_start and log_file_open while the options are read,
// before any other thread starts; afterwards written under write_lock by the
// thread writing a message (a sink's drop count, the file's reopening).
Sink err_sink = {STDERR_FILENO, SINK_FILE, "standard error", 0};
Sink file_sink = {-1, SINK_FILE, "the log file", 0};
const char *log_path = nullptr;
FILE *stream = nullptr;
// Set by SIGHUP; the next write reopens the file.
std::atomic<int> reopen_requested{0};
// Held while a message is written, so lines of two threads never mix and
// each stamp goes with its line; the stream's own lock is not relied on.
std::mutex write_lock;
// Whether the next byte written to the file begins a line, which then gets
// its stamp; guarded by write_lock.
int at_line_start = 1;

SinkKind kind_of(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
        return SINK_FILE;
    return S_ISSOCK(st.st_mode) ? SINK_SOCKET : SINK_STREAM;
}

// Some of p without waiting; -1 with EAGAIN when the sink takes nothing now.
// A pipe with room takes up to PIPE_BUF bytes whole.
ssize_t write_some(const Sink &s, const char *p, size_t n)
{
    if (s.kind == SINK_SOCKET)
        return send(s.fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (s.kind == SINK_STREAM) {
        pollfd ready = {s.fd, POLLOUT, 0};
        if (poll(&ready, 1, 0) != 1 || !(ready.revents & POLLOUT)) {
            errno = EAGAIN;
            return -1;
        }
        n = n < PIPE_BUF ? n : PIPE_BUF;
    }
    return write(s.fd, p, n);
}

// 1 when all of p went out.
int write_whole(const Sink &s, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write_some(s, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return 0;
        p += w;
        n -= size_t(w);
    }
    return 1;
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
    write_whole(file_sink, stamp, n);
}

// The file's lines, each behind its stamp; 1 when all went out.
int write_stamped(const char *buf, size_t size)
{
    int whole = 1;
    const char *end = buf + size;
    for (const char *p = buf; p < end;) {
        if (at_line_start)
            write_stamp();
        const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
        const char *stop = nl ? nl + 1 : end;
        whole &= write_whole(file_sink, p, size_t(stop - p));
        at_line_start = nl != nullptr;
        p = stop;
    }
    return whole;
}

int write_to(Sink &s, const char *buf, size_t size)
{
    return &s == &file_sink ? write_stamped(buf, size) : write_whole(s, buf, size);
}

// One message to one sink; a sink that lost messages is told how many
// first, once it takes data again.
void deliver(Sink &s, const char *buf, size_t size)
{
    if (s.fd < 0)
        return;
    if (s.dropped > 0) {
        char note[NOTE_MAX];
        int n = snprintf(note, sizeof note,
                         "[warn] %llu message(s) dropped while %s took no data\n",
                         static_cast<unsigned long long>(s.dropped), s.name);
        if (!write_to(s, note, size_t(n))) {
            s.dropped++;
            return;
        }
        s.dropped = 0;
    }
    if (!write_to(s, buf, size))
        s.dropped++;
}

// -q: the lines standard error still shows, by how they begin: warnings,
// errors, the verdicts on blocks and the exit line. The log file keeps all.
const char *const QUIET_KEEPS[] = {
    "[warn]",           "error",          "warning:",
    "[block]",          "[share] accepted (block", "[info] exiting after",
    "subscribe:",       "authorize rejected:", "connect failed",
    "tls: handshake",   "tls: certificate", "tls: could not",
    "tls: SSL_CTX",
};
// Set by log_stream_quiet (-q) before mining starts.
int quiet = 0;
// Whether the line being written to standard error is shown, and whether
// the next byte begins a line; guarded by write_lock.
int err_line_shown = 1;
int err_at_line_start = 1;

int quiet_keeps(const char *line, size_t size)
{
    for (const char *start : QUIET_KEEPS) {
        size_t n = strlen(start);
        if (size >= n && memcmp(line, start, n) == 0)
            return 1;
    }
    return 0;
}

// The lines of buf that -q lets through; a line split over two writes is
// judged by its first part.
std::string quiet_part(const char *buf, size_t size)
{
    std::string shown;
    const char *end = buf + size;
    for (const char *p = buf; p < end;) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
        const char *stop = nl ? nl + 1 : end;
        if (err_at_line_start)
            err_line_shown = quiet_keeps(p, size_t(stop - p));
        if (err_line_shown)
            shown.append(p, size_t(stop - p));
        err_at_line_start = nl != nullptr;
        p = stop;
    }
    return shown;
}

void deliver_everywhere(const char *buf, size_t size)
{
    if (quiet) {
        std::string shown = quiet_part(buf, size);
        if (!shown.empty())
            deliver(err_sink, shown.data(), shown.size());
    } else {
        deliver(err_sink, buf, size);
    }
    deliver(file_sink, buf, size);
}

void on_hangup(int)
{
    reopen_requested.store(1);
}

// "[warn] --log-file PATH " with the path as a person reads it; its length.
int warn_prefix(char *note, size_t size, const char *path)
{
    char shown[PATH_SHOWN_MAX];
    printable_copy(shown, sizeof shown, path);
    return snprintf(note, size, "[warn] --log-file %s ", shown);
}

// The file for the log, or -1 with *why set. O_NONBLOCK keeps a FIFO put in
// its place from holding the open; it means nothing to a regular file.
int open_log(const char *path, const char **why, char *note, size_t note_size)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        *why = errno == ELOOP   ? "a symbolic link; give the file itself"
               : errno == ENXIO ? "not a regular file"
                                : strerror(errno);
        return -1;
    }
    struct stat st;
    *why = fstat(fd, &st) != 0   ? strerror(errno)
           : !S_ISREG(st.st_mode) ? "not a regular file"
           : st.st_uid != geteuid() ? "owned by another user"
                                    : nullptr;
    if (*why) {
        close(fd);
        return -1;
    }
    const mode_t OTHERS_WRITE = S_IWGRP | S_IWOTH;
    if (st.st_mode & OTHERS_WRITE) {
        mode_t mode = st.st_mode & 07777 & ~OTHERS_WRITE;
        fchmod(fd, mode);
        int n = warn_prefix(note, note_size, path);
        snprintf(note + n, note_size - size_t(n), "was writable by others; its mode is now %04o\n",
                 unsigned(mode));
    }
    return fd;
}

// The file moved away by rotation is let go once a new one is open; if none
// can be opened, the old one keeps the lines and the reason is written.
void reopen_if_asked()
{
    if (!reopen_requested.exchange(0))
        return;
    const char *why;
    char note[NOTE_MAX] = "";
    int fd = open_log(log_path, &why, note, sizeof note);
    if (fd < 0) {
        int n = warn_prefix(note, sizeof note, log_path);
        snprintf(note + n, sizeof note - size_t(n), "not reopened (%s); still writing to the old one\n",
                 why);
    } else {
        dup2(fd, file_sink.fd);
        close(fd);
    }
    if (note[0])
        deliver_everywhere(note, strlen(note));
}

// The stream's write: a whole formatted message at a time.
ssize_t stream_write(void *, const char *buf, size_t size)
{
    std::lock_guard<std::mutex> hold(write_lock);
    if (file_sink.fd >= 0)
        reopen_if_asked();
    deliver_everywhere(buf, size);
    return ssize_t(size);
}

}  // namespace

void log_stream_start()
{
    if (stream)
        return;
    cookie_io_functions_t io = {};
    io.write = stream_write;
    stream = fopencookie(nullptr, "w", io);
    if (!stream)
        return;
    // Unbuffered: every message reaches both places at once, also when the
    // process ends with _exit.
    setvbuf(stream, nullptr, _IONBF, 0);
    err_sink.kind = kind_of(STDERR_FILENO);
    stderr = stream;
}

int log_file_open(const char *path, const char **why)
{
    char note[NOTE_MAX] = "";
    int fd = open_log(path, why, note, sizeof note);
    if (fd < 0)
        return 0;
    log_stream_start();
    if (!stream) {
        close(fd);
        *why = strerror(ENOMEM);
        return 0;
    }
    log_path = path;
    file_sink.fd = fd;
    struct sigaction sa = {};
    sa.sa_handler = on_hangup;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGHUP, &sa, nullptr);
    if (note[0])
        fputs(note, stderr);
    return 1;
}

void log_stream_quiet()
{
    std::lock_guard<std::mutex> hold(write_lock);
    quiet = 1;
}

int log_file_active()
{
    return file_sink.fd >= 0;
}
