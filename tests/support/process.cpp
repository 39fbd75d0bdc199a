/*
 * Starts child programs on pipes, feeds their standard input and gathers what they print while
 * they run. The Process constructor spawns the child and starts one drain thread for each output
 * pipe; these append to out_ and err_ under mu_ and wake waiters through cv_. The text waits test
 * those strings, while wait_exit reaps the child and then lets both drains reach the end of their
 * pipes, so output read after it is complete. The destructor kills a child still running before it
 * joins the threads.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

extern char **environ;

namespace {

// Changes apply in order, so the last one for a key wins: {"A=1", "A"} leaves A unset, {"A",
// "A=1"} leaves it set once.
std::vector<std::string> merged_environment(const EnvChanges &changes)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; e++)
        env.emplace_back(*e);
    for (const std::string &change : changes) {
        std::string key = change.substr(0, change.find('='));
        std::erase_if(env, [&](const std::string &entry) {
            // The '=' is part of the comparison, so a change to PATH tests five characters,
            // "PATH=", and leaves an entry such as PATH_X=1 alone.
            return entry.compare(0, key.size() + 1, key + "=") == 0;
        });
        if (change.find('=') != std::string::npos)
            env.push_back(change);
    }
    return env;
}

// The pointers lead into the given strings, which must stay alive and unchanged while the result
// is in use. The closing null is the end mark that posix_spawn looks for.
std::vector<char *> c_strings(std::vector<std::string> &strings)
{
    std::vector<char *> out;
    for (std::string &s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

int decode_status(int raw)
{
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    // A child killed by SIGKILL (9) gives 137, as a shell would report it.
    return 128 + WTERMSIG(raw);
}

// Starts argv with pipes on its three standard streams.
pid_t spawn_piped(const std::vector<std::string> &argv, const EnvChanges &env, int *in_fd,
                  int *out_fd, int *err_fd)
{
    // The -1 marks let the cleanup below close just the pipes that were opened before one failed.
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    *in_fd = *out_fd = *err_fd = -1;
    // Close-on-exec keeps the raw pipe ends out of the child; the dup2 copies on 0, 1 and 2 lose
    // the flag and survive. A child holding the write end of its own input would never see that
    // input end.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            if (fd >= 0)
                close(fd);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal dispositions, whatever the test set.
    sigset_t all;
    // An ignored signal stays ignored across exec, so without this the child would inherit the
    // SIGPIPE setting made in the Process constructor.
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> args = argv, envs = merged_environment(env);
    std::vector<char *> cargs = c_strings(args), cenv = c_strings(envs);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] has to be a path to the program. It returns an
    // error number rather than setting a negative result.
    if (posix_spawn(&pid, cargs[0], &actions, &attr, cargs.data(), cenv.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child's ends must be closed here, even after a failed spawn: while this process held a
    // write end, the drain threads would never read end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    *in_fd = in[1];
    *out_fd = out[0];
    *err_fd = err[0];
    return pid;
}

}  // namespace

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

RunResult run_program(const std::vector<std::string> &argv, const std::string &input,
                      const EnvChanges &env)
{
    Process p(argv, env);
    // The drain threads are already running, so a child that prints a lot before it has read all
    // its input cannot block against this write.
    p.send(input);
    p.close_stdin();
    // After 600 seconds the status is -1, the output is what has arrived so far, and the
    // destructor of p ends the child.
    int status = p.wait_exit(600);
    return RunResult{status, p.out(), p.err()};
}

RunResult run_korvalune(const std::vector<std::string> &args, const std::string &input,
                        const EnvChanges &env)
{
    std::vector<std::string> argv = {KORVALUNE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, input, env);
}

Process::Process(const std::vector<std::string> &argv, const EnvChanges &env)
{
    ::signal(SIGPIPE, SIG_IGN);  // a test writing to a process that has ended
    int out_fd, err_fd;
    // On failure pid_ stays -1 and wait_exit returns -1 at once; the drains end by themselves, on
    // end of file or on a descriptor of -1.
    pid_ = spawn_piped(argv, env, &in_fd_, &out_fd, &err_fd);
    out_thread_ = std::thread([this, out_fd] { drain(out_fd, &out_); });
    err_thread_ = std::thread([this, err_fd] { drain(err_fd, &err_); });
}

Process::~Process()
{
    // A time-out of 0 still polls once, so a child that has already ended is reaped here and not
    // signalled.
    if (wait_exit(0) < 0) {
        signal(SIGKILL);
        wait_exit(30);
    }
    close_stdin();
    out_thread_.join();
    err_thread_.join();
}

void Process::drain(int fd, std::string *into)
{
    char buf[65536];
    for (;;) {
        // The read runs without the lock, so a silent child does not hold up out(), err() or the
        // waits.
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        std::lock_guard<std::mutex> hold(mu_);
        into->append(buf, size_t(n));
        cv_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> hold(mu_);
    // wait_exit waits for this count to reach 0, which is why it drops only after the last append.
    open_streams_--;
    cv_.notify_all();
}

bool Process::send(const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        // A pipe may take only part of the text, so the loop goes on from done. With SIGPIPE
        // ignored, a child that has gone shows up as a failed write and false.
        ssize_t n = write(in_fd_, text.data() + done, text.size() - done);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

void Process::close_stdin()
{
    if (in_fd_ >= 0)
        close(in_fd_);
    // Forgetting the descriptor makes a second call harmless; run_program closes the input and the
    // destructor does so again, when the number may belong to another file.
    in_fd_ = -1;
}

void Process::signal(int sig)
{
    // Once the child is reaped its pid can be given to another process, so nothing is sent after
    // status_ is set.
    if (pid_ > 0 && status_ < 0)
        kill(pid_, sig);
}

bool Process::wait_text(const std::string *stream, const std::string &needle, size_t n,
                        double timeout_s)
{
    std::unique_lock<std::mutex> hold(mu_);
    // The condition is tested before the first sleep, so text that came earlier counts at once.
    // The stream is read with mu_ held, as the drains write it.
    return cv_.wait_for(hold, std::chrono::duration<double>(timeout_s), [&] {
        return count_of(*stream, needle) >= n;
    });
}

bool Process::wait_err(const std::string &needle, double timeout_s)
{
    return wait_text(&err_, needle, 1, timeout_s);
}

bool Process::wait_out(const std::string &needle, double timeout_s)
{
    return wait_text(&out_, needle, 1, timeout_s);
}

// Counts from the start of the stream, not since the last call: to see one more line after two,
// ask for 3.
bool Process::wait_err_count(const std::string &needle, size_t n, double timeout_s)
{
    return wait_text(&err_, needle, n, timeout_s);
}

int Process::wait_exit(double timeout_s)
{
    // A child can be reaped only once, so its status is kept and later calls return it.
    if (status_ >= 0 || pid_ <= 0)
        return status_;
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        int raw;
        pid_t r = waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            status_ = decode_status(raw);
            // Output written just before the exit is still in the pipes.
            std::unique_lock<std::mutex> hold(mu_);
            // Waiting releases mu_, which the drains need to finish. The 10 second limit comes on
            // top of timeout_s and covers a pipe still held open by a descendant of the child.
            cv_.wait_for(hold, std::chrono::seconds(10), [&] { return open_streams_ == 0; });
            return status_;
        }
        if (seconds_since(start) >= timeout_s)
            return -1;
        usleep(2000);
    }
}

std::string Process::err()
{
    std::lock_guard<std::mutex> hold(mu_);
    return err_;
}

std::string Process::out()
{
    std::lock_guard<std::mutex> hold(mu_);
    return out_;
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    // Moving on by one byte counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

int wait_thread_count(pid_t pid, int n)
{
    // A process that has gone counts as none, rather than throwing.
    auto count = [pid] {
        std::error_code gone;
        // The task directory has one entry per thread; if it cannot be opened the iterator equals
        // the end and the distance is 0, so n = 0 waits for the process to go.
        std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", gone);
        return int(std::distance(tasks, std::filesystem::directory_iterator{}));
    };
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int seen = count();
    while (seen != n && std::chrono::steady_clock::now() < give_up) {
        usleep(20000);
        seen = count();
    }
    return seen;
}

bool thread_is_asleep(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the command name, which is in parentheses and may
    // hold spaces of its own.
    size_t name_end = line.rfind(')');
    return name_end != std::string::npos && line.compare(name_end, 3, ") S") == 0;
}

std::string make_temp_dir()
{
    const char *base = getenv("TMPDIR");
    // mkdtemp overwrites the six X in place, hence the writable, terminated copy below. An empty
    // TMPDIR counts as unset, and failure gives an empty string.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/korvalune-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

bool write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
    return bool(f);
}
