#include "setup/prompts.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/line_input.h"
#include "util/text.h"

namespace {

// Answer buffer of yes/no and menu questions: 15 characters and a NUL.
constexpr int SHORT_ANSWER_MAX = 16;

// Signals that end the process while echo is off; each puts the terminal back first.
const int TTY_RESTORE_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int TTY_SIGNAL_COUNT = sizeof TTY_RESTORE_SIGNALS / sizeof TTY_RESTORE_SIGNALS[0];

// Written by hide_input and unhide_input around a prompt whose answer is not
// echoed; read by the signal handler, which puts the terminal back.
termios g_tty_saved;  // the terminal as found
volatile sig_atomic_t g_tty_hidden = 0;

void restore_tty_and_reraise(int sig)
{
    if (g_tty_hidden)
        tcsetattr(STDIN_FILENO, TCSANOW, &g_tty_saved);
    signal(sig, SIG_DFL);
    raise(sig);
}

struct HiddenInput {
    struct sigaction old[TTY_SIGNAL_COUNT];
};

// Turns echo off (the line feed still shows) and arms the restoring handler.
int hide_input(HiddenInput *h)
{
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_tty_saved) != 0)
        return 0;
    struct sigaction sa = {};
    sa.sa_handler = restore_tty_and_reraise;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < TTY_SIGNAL_COUNT; i++)
        sigaction(TTY_RESTORE_SIGNALS[i], &sa, &h->old[i]);
    termios quiet = g_tty_saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    quiet.c_lflag |= ECHONL;
    g_tty_hidden = 1;
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    return 1;
}

void unhide_input(const HiddenInput &h)
{
    tcsetattr(STDIN_FILENO, TCSANOW, &g_tty_saved);
    g_tty_hidden = 0;
    for (int i = 0; i < TTY_SIGNAL_COUNT; i++)
        sigaction(TTY_RESTORE_SIGNALS[i], &h.old[i], nullptr);
}

// One byte of standard input; 0 at the end of input or on a read error.
int next_input_byte(void *, char *c)
{
    for (;;) {
        ssize_t n = read(STDIN_FILENO, c, 1);
        if (n == 1)
            return 1;
        if (n == 0 || errno != EINTR)
            return 0;
    }
}

void ask(const char *label, const char *def)
{
    if (def && def[0])
        printf("%s [%s]: ", label, def);
    else
        printf("%s: ", label);
    fflush(stdout);
}

// Reads the answer to a question already asked, taking def for an empty one.
int read_answer(char *buf, int cap, const char *def)
{
    if (!wiz_read_line(buf, cap)) {
        buf[0] = '\0';
        return 0;
    }
    if (!buf[0] && def && def[0])
        safe_copy(buf, size_t(cap), def);
    return 1;
}

}  // namespace

int wiz_to_int(const char *text)
{
    long v = strtol(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    return v < INT_MIN ? INT_MIN : int(v);
}

int wiz_read_line(char *buf, int cap)
{
    if (!read_line_bytewise(buf, cap, next_input_byte, nullptr))
        return 0;
    strip_line_end(buf);
    return 1;
}

int wiz_yn(const char *question, int def)
{
    const char *hint = def ? "Y/n" : "y/N";
    char answer[SHORT_ANSWER_MAX];
    for (;;) {
        printf("%s [%s]: ", question, hint);
        fflush(stdout);
        if (!wiz_read_line(answer, sizeof answer) || !answer[0])
            return def;
        if (answer[0] == 'y' || answer[0] == 'Y')
            return 1;
        if (answer[0] == 'n' || answer[0] == 'N')
            return 0;
    }
}

int wiz_menu(const char *label, int max, int def)
{
    char answer[SHORT_ANSWER_MAX];
    for (;;) {
        printf("%s [%d]: ", label, def);
        fflush(stdout);
        if (!wiz_read_line(answer, sizeof answer) || !answer[0])
            return def;
        // Blanks typed before the number are no mistake; anything after it is.
        long choice;
        if (read_whole_number(answer + strspn(answer, " \t"), 1, max, &choice) == NUMBER_OK)
            return int(choice);
        printf("  please enter a number from %d to %d\n", 1, max);
    }
}

int wiz_prompt(const char *label, char *buf, int cap, const char *def)
{
    ask(label, def);
    return read_answer(buf, cap, def);
}

int wiz_prompt_hidden(const char *label, char *buf, int cap, const char *def)
{
    // Echo goes off before the question shows, so an answer typed the
    // moment it appears is not echoed either.
    HiddenInput h;
    int hidden = hide_input(&h);
    ask(label, def);
    int got = read_answer(buf, cap, def);
    if (hidden)
        unhide_input(h);
    return got;
}
