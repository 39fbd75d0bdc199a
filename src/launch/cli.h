// The command line: the diagnostic pass, the settings pass, the usage text
// and the choice of launch form.
#pragma once

struct LaunchSettings {
    int threads = 1;
    double difficulty = 0;
    int benchmark = 0;
    double seconds = 30;
    int tls = 0;
    int tls2 = 0;
};

// Fills N, g_worker, g_password, the engine and pinning flags and s.
void parse_settings(int argc, char **argv, LaunchSettings *s);
// Fills the next free endpoint from a value as parse_endpoint_url reads it
// and returns that reading's EndpointUrlResult (1 when filled). With both
// endpoints filled it changes nothing and returns 1: surplus endpoints are
// ignored without a message.
int add_endpoint(const char *value);
// Number of online logical processors, at least 1.
int online_cpus();
// The whole entry: returns the exit status (the mining session never returns).
int launch_main(int argc, char **argv);
