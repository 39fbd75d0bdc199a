// Fuzz target for the Bech32 decoder and the address rules: any bytes as
// an address text, checked for crashes and for the decoder's output limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "address/address.h"
#include "address/bech32.h"

namespace {

void check_decoder(const char *text)
{
    char hrp[16];      // the decoder's HRP: 15 characters and a NUL
    uint8_t data[65];  // the decoder's data values: version and 64 program values
    size_t len = 0;
    if (!bech32_decode(text, hrp, data, &len))
        return;
    size_t hrp_len = strnlen(hrp, sizeof hrp);
    if (hrp_len < 1 || hrp_len > 15 || len > 65)
        abort();
    for (size_t i = 0; i < len; i++)
        if (data[i] > 31)
            abort();
}

void check_validator(const char *text, int require_mainnet)
{
    char msg[ADDRESS_MSG_MAX];
    int code = validate_zrl_address(text, require_mainnet, msg);
    if (code < 0 || code > 5)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    std::string text(reinterpret_cast<const char *>(bytes), size);  // NUL-terminated copy
    check_decoder(text.c_str());
    check_validator(text.c_str(), 0);
    check_validator(text.c_str(), 1);
    return 0;
}
