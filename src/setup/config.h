// The saved configuration: the WizardConfig record, where its file lives,
// the twelve-line key=value file itself and how a record becomes settings.
#pragma once

// The guided setup's answers, and the contents of the configuration file.
struct WizardConfig {
    char mode[8];          // "pool" or "solo"; 7 characters
    char host[128];        // primary server; 127 characters, as an endpoint host
    char host2[128];       // failover server, empty for none; 127 characters
    char wallet[128];      // 127 characters, the longest address the checker accepts
    char worker[128];      // 127 characters; joined with the wallet into g_worker
    char cpu_profile[16];  // "eco" .. "performance", "maximum", "custom"; 15 characters
    char password[128];    // 127 characters, as g_password
    int port;
    int port2;
    int threads;
    int tls;
    int tls2;
};

// Directory path capacity: 399 characters and a NUL.
inline constexpr int CONFIG_DIR_MAX = 400;
// File path capacity: the directory, "/config.txt" and a NUL (419 characters).
inline constexpr int CONFIG_PATH_MAX = 420;

// $XDG_CONFIG_HOME/korvalune or $HOME/.config/korvalune; 0 when neither is set.
int config_dir_path(char out[CONFIG_DIR_MAX]);
// The directory path and "/config.txt"; 0 when there is no directory path.
int config_file_path(char out[CONFIG_PATH_MAX]);
// 1 when the file was read into c (zeroed first); 0, c untouched, otherwise.
int config_load(WizardConfig *c);
// 1 when c names a server: a host and a port above 0.
int config_usable(const WizardConfig &c);
// Writes the file (owner-only access) and reports the outcome on stdout.
void config_save(const WizardConfig &c);
// Sets N, g_worker and g_password from c; returns its thread count (at least 1).
int config_apply(const WizardConfig &c);
