#include "launch/config_merge.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "launch/option_word.h"
#include "mining/workers.h"

namespace {

// A flag's value in a file: 1 to set it, 0 to leave it; -1 when neither.
int flag_value(const char *value)
{
    const char *const on[] = {"1", "yes", "true", "on"};
    const char *const off[] = {"0", "no", "false", "off"};
    for (const char *v : on)
        if (!strcasecmp(value, v))
            return 1;
    for (const char *v : off)
        if (!strcasecmp(value, v))
            return 0;
    return -1;
}

// A file's line of a setting the setup does not know: the option spelled
// as its key takes the value as it would on the command line. The values
// are kept for the run (the log file and the API address are read later).
void take_file_setting(const ConfigSetting &item, ParsePass *p)
{
    char shown_path[OPTION_SHOWN_MAX], shown_key[CONFIG_KEY_MAX * PRINTABLE_PER_BYTE];
    printable_copy(shown_path, sizeof shown_path, p->s->config);
    printable_copy(shown_key, sizeof shown_key, item.key);
    snprintf(p->subject, sizeof p->subject, "--config %s line %d: %s", shown_path, item.line,
             shown_key);
    char option_name[CONFIG_KEY_MAX + 2];
    snprintf(option_name, sizeof option_name, "--%s", item.key);
    OptionWord w = read_word(option_name);
    const Option *option = find_option(w.name);
    // The options read before the pass or by the launch choice, and the
    // diagnostics, set nothing a file could hold.
    if (!option || !option->take) {
        fprintf(stderr, "error: %s: unknown key\n", p->subject);
        exit(2);
    }
    if (option->kind == OPTION_FLAG) {
        int on = flag_value(item.value);
        if (on < 0)
            refuse(p, item.value, "expected 1 or 0 (yes or no)");
        if (on)
            option->take(nullptr, p);
        return;
    }
    if (!item.value[0])
        needs_value(p);
    // A file's login is every pool's, wherever its url lines stand.
    p->url_slot = -1;
    option->take(item.value, p);
}

}  // namespace

void take_config_file(ParsePass *p, SavedConfig *c)
{
    // Filled here, by the one file a run reads; the values stay in use for
    // the whole run.
    static ConfigSettings other;
    LaunchSettings *s = p->s;
    ConfigFault fault = {};
    if (!config_read(s->config, c, &fault, &other))
        refuse_value("--config", s->config, errno ? strerror(errno) : fault.what);
    if (fault.what[0])
        refuse_value("--config", s->config, fault.what, fault.line);
    if (fault.threads_cut) {
        char shown[OPTION_SHOWN_MAX];
        printable_copy(shown, sizeof shown, s->config);
        fprintf(stderr, "[warn] --config %s: threads %d: above %d; using %d\n", shown,
                fault.threads_cut, WORKERS_MAX, WORKERS_MAX);
    }
    s->threads = config_apply(*c);
    s->threads_given = c->threads > 0;
    for (int i = 0; i < other.count; i++)
        take_file_setting(other.item[i], p);
    s->endpoints_from_config = 1;
    // The file's logins are every pool's, so the command line can override them.
    p->url_slot = -1;
}
