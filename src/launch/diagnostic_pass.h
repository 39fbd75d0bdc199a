// The diagnostics the command line runs instead of mining (usage, version,
// self-tests, the engine's checks, the offline address checks): the pass
// that runs the first one the option table knows among the arguments.
#pragma once

// Runs the first diagnostic named among the arguments and returns its exit
// status; -1 when the arguments name none. One that takes an argument takes
// the next one, or the text after "=" in the --name=value form.
int run_diagnostic_pass(int argc, char **argv);
