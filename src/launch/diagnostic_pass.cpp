#include "launch/diagnostic_pass.h"

#include "launch/option_word.h"
#include "launch/options.h"

int run_diagnostic_pass(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        OptionWord w = read_word(argv[i]);
        const Option *d = find_option(w.name);
        if (!d || !d->run)
            continue;
        if (d->kind == DIAGNOSTIC && !w.value)
            return d->run(nullptr);
        if (d->kind == DIAGNOSTIC_VALUE && w.value)
            return d->run(w.value);
        if (d->kind == DIAGNOSTIC_VALUE && i + 1 < argc)
            return d->run(argv[i + 1]);
    }
    return -1;
}
