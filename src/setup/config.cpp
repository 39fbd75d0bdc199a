#include "setup/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hashing/hex.h"
#include "launch/cli.h"
#include "setup/prompts.h"
#include "stratum/endpoints.h"

namespace {

// Line buffer: 511 characters of a line and a NUL; a longer line is read on
// as a line of its own.
constexpr int CONFIG_LINE_MAX = 512;

const char SAVE_FAILED[] = "Could not save configuration (directory not writable?)\n";

const char *env_value(const char *name)
{
    const char *v = getenv(name);
    return v && v[0] ? v : nullptr;
}

void strip_line_end(char *line)
{
    size_t len = strlen(line);
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
        line[--len] = '\0';
}

struct TextKey {
    const char *key;
    size_t offset;
    size_t size;
};

const TextKey TEXT_KEYS[] = {
    {"mode", offsetof(WizardConfig, mode), sizeof WizardConfig::mode},
    {"host", offsetof(WizardConfig, host), sizeof WizardConfig::host},
    {"host2", offsetof(WizardConfig, host2), sizeof WizardConfig::host2},
    {"wallet", offsetof(WizardConfig, wallet), sizeof WizardConfig::wallet},
    {"worker", offsetof(WizardConfig, worker), sizeof WizardConfig::worker},
    {"cpu_profile", offsetof(WizardConfig, cpu_profile), sizeof WizardConfig::cpu_profile},
    {"password", offsetof(WizardConfig, password), sizeof WizardConfig::password},
};

struct IntKey {
    const char *key;
    int WizardConfig::*field;
};

const IntKey INT_KEYS[] = {
    {"port", &WizardConfig::port},   {"port2", &WizardConfig::port2},
    {"threads", &WizardConfig::threads}, {"tls", &WizardConfig::tls},
    {"tls2", &WizardConfig::tls2},
};

// Stores one key=value line; lines without "=" and unknown keys change nothing.
void store_line(WizardConfig *c, char *line)
{
    char *eq = strchr(line, '=');
    if (!eq)
        return;
    *eq = '\0';
    const char *value = eq + 1;
    for (const TextKey &k : TEXT_KEYS)
        if (!strcmp(line, k.key)) {
            safe_copy(reinterpret_cast<char *>(c) + k.offset, k.size, value);
            return;
        }
    for (const IntKey &k : INT_KEYS)
        if (!strcmp(line, k.key)) {
            c->*k.field = wiz_to_int(value);
            return;
        }
}

// Opens path for writing with owner-only access, also when it already
// existed with wider permissions: the file holds the pool password.
FILE *open_private(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    FILE *f = fchmod(fd, 0600) == 0 ? fdopen(fd, "w") : nullptr;
    if (!f)
        close(fd);
    return f;
}

void write_lines(FILE *f, const WizardConfig &c)
{
    fprintf(f, "mode=%s\nhost=%s\nport=%d\nhost2=%s\nport2=%d\n", c.mode, c.host, c.port,
            c.host2, c.port2);
    fprintf(f, "wallet=%s\nworker=%s\nthreads=%d\ncpu_profile=%s\n", c.wallet, c.worker,
            c.threads, c.cpu_profile);
    fprintf(f, "password=%s\ntls=%d\ntls2=%d\n", c.password, c.tls, c.tls2);
}

}  // namespace

int config_dir_path(char out[CONFIG_DIR_MAX])
{
    if (const char *xdg = env_value("XDG_CONFIG_HOME"))
        snprintf(out, CONFIG_DIR_MAX, "%s/korvalune", xdg);
    else if (const char *home = env_value("HOME"))
        snprintf(out, CONFIG_DIR_MAX, "%s/.config/korvalune", home);
    else
        return 0;
    return 1;
}

int config_file_path(char out[CONFIG_PATH_MAX])
{
    char dir[CONFIG_DIR_MAX];
    if (!config_dir_path(dir))
        return 0;
    snprintf(out, CONFIG_PATH_MAX, "%s/config.txt", dir);
    return 1;
}

int config_load(WizardConfig *c)
{
    char path[CONFIG_PATH_MAX];
    if (!config_file_path(path))
        return 0;
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    memset(c, 0, sizeof *c);
    char line[CONFIG_LINE_MAX];
    while (fgets(line, sizeof line, f)) {
        strip_line_end(line);
        store_line(c, line);
    }
    fclose(f);
    return 1;
}

int config_usable(const WizardConfig &c)
{
    return c.host[0] != '\0' && c.port > 0;
}

void config_save(const WizardConfig &c)
{
    char path[CONFIG_PATH_MAX];
    char dir[CONFIG_DIR_MAX];
    if (!config_file_path(path) || !config_dir_path(dir)) {
        fputs(SAVE_FAILED, stdout);
        return;
    }
    mkdir(dir, 0700);
    FILE *f = open_private(path);
    if (!f) {
        fputs(SAVE_FAILED, stdout);
        return;
    }
    write_lines(f, c);
    // A full disk shows only here; saying "Saved" then would be a lie.
    int failed = ferror(f);
    if (fclose(f) != 0 || failed)
        fputs(SAVE_FAILED, stdout);
    else
        printf("Saved to %s\n", path);
}

int config_apply(const WizardConfig &c)
{
    N.count = 1;
    safe_copy(N.ep[0].host, sizeof N.ep[0].host, c.host);
    N.ep[0].port = c.port;
    N.ep[0].tls = c.tls;
    if (c.host2[0]) {
        N.count = 2;
        safe_copy(N.ep[1].host, sizeof N.ep[1].host, c.host2);
        N.ep[1].port = c.port2;
        N.ep[1].tls = c.tls2;
    }
    snprintf(g_worker, sizeof g_worker, "%s.%s", c.wallet, c.worker);
    safe_copy(g_password, sizeof g_password, c.password[0] ? c.password : "x");
    return c.threads < 1 ? 1 : c.threads;
}
