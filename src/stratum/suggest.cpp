#include "stratum/suggest.h"

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "json/writer.h"
#include "stratum/net.h"
#include "stratum/requests.h"
#include "util/session_line.h"
#include "util/text.h"

namespace {

// Set by suggest_difficulty_take (the option pass's --suggest-difficulty,
// or a --config line) before any thread starts; read as each pool session
// is authorized.
// 0 = none.
double g_suggested = 0;

// The difficulty as a JSON number in its shortest exact form; the brackets
// and a double's longest shortest form fit.
constexpr int NUMBER_MAX = 32;

}  // namespace

SuggestParse parse_suggested_difficulty(const char *text, double *value)
{
    double v = 0;
    NumberRead r = read_decimal_number(text, 0, DBL_MAX, &v);
    if (r == NUMBER_NONE)
        return SUGGEST_MALFORMED;
    // 0 and what underflows to it are no difficulty a pool can set.
    if (r != NUMBER_OK || !(v > 0))
        return SUGGEST_OUT_OF_RANGE;
    *value = v;
    return SUGGEST_OK;
}

int suggest_difficulty_take(const char *text)
{
    SuggestParse r = parse_suggested_difficulty(text, &g_suggested);
    if (r == SUGGEST_OK)
        return 1;
    char shown[PRINTABLE_PER_BYTE * 64];  // the first 63 characters, each as \xHH at worst
    printable_copy(shown, sizeof shown, text);
    if (r == SUGGEST_MALFORMED)
        fprintf(stderr,
                "error: --suggest-difficulty expects a positive decimal number such as 16384 or "
                "0.5, not \"%s\"\n",
                shown);
    else
        fprintf(stderr, "error: --suggest-difficulty %s is out of range: it must be above 0 and finite\n",
                shown);
    return 0;
}

void suggest_difficulty_send(PoolSession *s)
{
    if (!(g_suggested > 0))
        return;
    char params[NUMBER_MAX + 3];
    snprintf(params, sizeof params, "[%s]", json_number(g_suggested).c_str());
    char request[REQUEST_FRAME + sizeof params + sizeof "mining.suggest_difficulty"];
    request_line(request, sizeof request, REQUEST_SUGGEST_DIFFICULTY, "mining.suggest_difficulty",
                 params);
    net_write_shared(s, request);
}

int suggest_difficulty_answered(const JsonValue *root)
{
    if (!jid_is(root, REQUEST_SUGGEST_DIFFICULTY))
        return 0;
    const JsonValue *error = jobj(root, "error");
    const JsonValue *result = jobj(root, "result");
    if ((error && error->type != JSON_NULL) || (result && result->type == JSON_BOOL && !result->boolean))
        session_line("[info] the pool refused the suggested difficulty; it sets the difficulty itself\n");
    return 1;
}
