#include "launch/usage.h"

#include <cstdio>
#include <cstring>

namespace {

// The lines front-ends know, kept as they are; the option table's lines follow.
const char LAUNCH_FORMS[] =
    "Run with no arguments in an interactive terminal for a guided setup wizard.\n\n"
    "usage: korvalune --mode <pool|solo> --url <host:port> [--url2 <host:port>]\n"
    "                  --worker <wallet.workername> [--password <pw>] [--threads N]\n"
    "                  [--difficulty N] [--engine fast|ref] [--no-affinity]\n"
    "                  [--tls] [--tls2] [--tls-ca <ca_bundle.pem>]\n"
    "       korvalune --wizard            (force the interactive setup wizard)\n"
    "       korvalune --validate-address <addr>   (check a wallet address, no network)\n"
    "       korvalune --benchmark [--threads N] [--seconds N]\n"
    "       korvalune --selftest | --address-test | --help | --version\n"
    "\nWhile running (either launch form), commands on stdin control a live session:\n"
    "  PAUSE | RESUME | STOP | RESTART | THREADS <n>\n";

// Rows are indented by two; the text starts in the column after the name's.
constexpr int INDENT = 2;
constexpr int NAME_COLUMN = 25;

}  // namespace

void usage_print_line(const char *shown, const char *help)
{
    if (!shown) {
        printf("\n%s\n", help);
        return;
    }
    // A name as wide as its column stands on a line of its own.
    bool own_line = strlen(shown) >= NAME_COLUMN;
    if (own_line)
        printf("%*s%s\n", INDENT, "", shown);
    for (const char *line = help; line;) {
        const char *end = strchr(line, '\n');
        int len = end ? int(end - line) : int(strlen(line));
        if (line == help && !own_line)
            printf("%*s%-*s%.*s\n", INDENT, "", NAME_COLUMN, shown, len, line);
        else
            printf("%*s%.*s\n", INDENT + NAME_COLUMN, "", len, line);
        line = end ? end + 1 : nullptr;
    }
}

void usage_print_head()
{
    printf("%s\n\n%s", BANNER, LAUNCH_FORMS);
}

int print_version(const char *)
{
    printf("Korvalune v%s\n", KORVALUNE_VERSION);
    return 0;
}
