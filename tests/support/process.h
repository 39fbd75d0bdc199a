// Runs programs for tests: one-shot runs with captured output and status,
// and background processes whose output is watched as it arrives.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Environment changes: "KEY=VALUE" sets, "KEY" alone removes.
using EnvChanges = std::vector<std::string>;

struct RunResult {
    int status;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Runs argv to its end with the given standard input.
RunResult run_program(const std::vector<std::string> &argv, const std::string &input = "",
                      const EnvChanges &env = {});
// Runs the built korvalune with the given arguments.
RunResult run_korvalune(const std::vector<std::string> &args, const std::string &input = "",
                        const EnvChanges &env = {});

// A background process; killed and reaped when destroyed.
class Process {
public:
    Process(const std::vector<std::string> &argv, const EnvChanges &env = {});
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    bool send(const std::string &text);  // to standard input
    void close_stdin();
    void signal(int sig);
    // True once standard error (or output) holds needle, within timeout seconds.
    bool wait_err(const std::string &needle, double timeout_s = 30);
    bool wait_out(const std::string &needle, double timeout_s = 30);
    // Waits for the count of needle in standard error to reach n.
    bool wait_err_count(const std::string &needle, size_t n, double timeout_s = 30);
    // Exit status (or 128 + signal), -1 when it has not ended within timeout.
    int wait_exit(double timeout_s = 30);
    std::string err();
    std::string out();

private:
    void drain(int fd, std::string *into);
    bool wait_text(const std::string *stream, const std::string &needle, size_t n,
                   double timeout_s);

    pid_t pid_ = -1;
    int in_fd_ = -1;
    int status_ = -1;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string out_, err_;
    int open_streams_ = 2;
    std::thread out_thread_, err_thread_;
};

size_t count_of(const std::string &text, const std::string &needle);
// Seconds on the steady clock since start.
double seconds_since(std::chrono::steady_clock::time_point start);
// Waits (up to 10 s) for the process to run exactly n threads; the count seen last.
int wait_thread_count(pid_t pid, int n);
// True while thread tid of this process sleeps in the kernel (state S), as
// one blocked reading a socket does.
bool thread_is_asleep(pid_t tid);
// A fresh empty directory under the system's temporary directory.
std::string make_temp_dir();
// Writes text to path; true on success.
bool write_file(const std::string &path, const std::string &text);
