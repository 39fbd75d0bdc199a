// The command line's options: one table of the options with a value and one
// of the flags, the pass that reads the arguments against them, and the
// record the settings are gathered in.
#pragma once
#include <cstddef>

#include "mining/run_goal.h"
#include "node/settings.h"
#include "setup/config.h"
#include "stratum/pool_settings.h"
#include "util/text.h"

// Sessions a run may hold open to a pool side by side: a load test's
// thousand, each one connection on the one event loop.
inline constexpr int SESSIONS_MAX = 1000;

// Unknown arguments kept for their warnings: more than any front-end passes.
inline constexpr int UNKNOWN_ARGS_MAX = 32;

struct LaunchSettings {
    int threads = 1;
    int threads_given = 0;  // by --threads, a --config file or the setup
    PoolSettings pool;      // for every pool session
    RunGoal goal = {};      // --time-limit, --stop-after-shares, --stop-after-blocks
    NodeSettings node;      // for every node session
    int sessions = 1;                // --sessions: pool sessions side by side, 1..SESSIONS_MAX
    double session_ramp_per_s = 50;  // --session-ramp: sessions opened a second, above 0
    int benchmark = 0;
    double seconds = 30;
    int tls = 0;
    int tls2 = 0;
    int endpoints_from_config = 0;    // N holds the --config file's endpoints
    const char *config = nullptr;     // --config FILE
    const char *log_file = nullptr;   // --log-file FILE
    const char *api_bind = nullptr;   // --api-bind as given, for the start-up line
    const char *coinbase_addr = nullptr;  // --coinbase-addr, checked when a node is mined
    const char *probe = nullptr;      // --probe URL
    int json = 0;                     // --json: the probe's report as one JSON object
    int quiet = 0;                    // -q: standard error shows only what needs a look
    const char *unknown[UNKNOWN_ARGS_MAX] = {};  // arguments no option took, in order
    int unknown_count = 0;                  // all of them, also beyond the array
};

// An argument as shown in a message: 255 characters or so, its escapes
// included; longer ones are cut, as they are only named.
inline constexpr int OPTION_SHOWN_MAX = 256;

// The monitoring API's values, taken once the whole line is read because
// whether an address needs a token depends on both.
struct ApiOptions {
    const char *bind = nullptr;
    const char *token = nullptr;
};

// Who a message about an option's value names: the option, or a --config
// file's line and key. "--config " 255 characters " line " 10 digits ": "
// and a key.
inline constexpr int SUBJECT_MAX = 16 + OPTION_SHOWN_MAX + 16 + PRINTABLE_PER_BYTE * CONFIG_KEY_MAX;

struct ParsePass {
    LaunchSettings *s;
    ApiOptions api;
    char subject[SUBJECT_MAX];  // of the option being taken
    // The endpoint the last --url on the command line filled, -1 before one:
    // a login given after it is that pool's own.
    int url_slot;
    int worker_given, password_given;  // for every pool, before any --url
    // The value of --url and --url2 (the first two endpoints) when its scheme
    // asks for plain TCP, which --tls and --tls2 would overrule; else null.
    const char *plain_url[2];
};

struct ValuedOption {
    const char *name;
    void (*take)(const char *value, ParsePass *p);
};

struct Flag {
    const char *name;
    void (*set)(LaunchSettings *s);
};

// Why a port or a host of an endpoint value is refused.
inline constexpr char BAD_PORT_TEXT[] = "the port must be a whole number from 1 to 65535";
inline constexpr char LONG_HOST_TEXT[] = "the host is longer than 127 characters";
inline constexpr char POOL_LOGIN_TEXT[] =
    "a pool's login goes in --worker and --password, not before its host";
inline constexpr char BAD_LOGIN_TEXT[] =
    "the user and password before the host are longer than 255 characters or hold a NUL";

// Ends the run before anything connects, in one line naming the value (and
// the line of a file at fault, when line > 0): a value that would be cut or
// wrapped names another server or file than the one the user gave.
[[noreturn]] void refuse_value(const char *option, const char *value, const char *why,
                               int line = 0);

// Ends the run on a value no option can use, in one line.
[[noreturn]] void refuse(const ParsePass *p, const char *value, const char *why);
// Ends the run on an option given without its value.
[[noreturn]] void needs_value(const ParsePass *p);
// The option with a value, or the flag, of that long name; null when none.
const ValuedOption *find_valued(const char *name);
const Flag *find_flag(const char *name);
// Reads the arguments left to right: an option takes the next argument as
// its value, or the text after "=" in the --name=value form. With applying
// 0 only --config is taken, so that the file is read before the options
// that override it. An option whose value is missing, or is another
// option, ends the run: taking the option as the value would mine with
// settings nobody typed.
void walk_arguments(int argc, char **argv, ParsePass *p, int applying);
// Pools without a login of their own use the one given for all, or else
// the first one given at all: "-o A -u W -o B" mines as W on both.
void share_first_login(const ParsePass *p);
// Fills the next free endpoint from a value as parse_endpoint_url reads it,
// takes a node's user and password from before its host into node as -O
// would, and returns that reading's EndpointUrlResult (1 when filled). With
// every endpoint filled it changes nothing and returns 1 (the command line
// warns).
int add_endpoint(const char *value, NodeSettings *node);
