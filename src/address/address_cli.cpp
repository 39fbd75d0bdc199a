#include "address/address_cli.h"

#include <cstdio>
#include <cstring>

#include "address/address.h"
#include "address/bech32.h"

namespace {

struct AddressCase {
    const char *address;
    int require_mainnet;
    int want;
};

// tzrl, version 0, the 20-byte program 0x00..0x13, Bech32 checksum.
const char TZRL_V0_PROGRAM_20[] = "tzrl1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnqfs05l";

// The fixed address table: both mainnet program lengths, testnet with and
// without the mainnet requirement, a broken checksum, a foreign prefix and
// two texts that are no Bech32 at all.
const AddressCase ADDRESS_CASES[] = {
    // zrl, version 0, the 20-byte program 0x00..0x13, Bech32 checksum
    {"zrl1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnhmnx84", 1, 0},
    // zrl, version 0, the 32-byte program 0x00..0x1f, Bech32 checksum
    {"zrl1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0s4g3aq6", 1, 0},
    {TZRL_V0_PROGRAM_20, 1, 2},
    {TZRL_V0_PROGRAM_20, 0, 0},
    // the first address with its last checksum character changed to x
    {"zrl1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnhmnx8x", 1, 1},
    // the 20-byte program under the foreign prefix bc
    {"bc1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysn4v0345", 1, 2},
    {"not-an-address", 1, 1},
    {"", 1, 1},
};

} // namespace

int validate_address_cmd(const char *address)
{
    char msg[ADDRESS_MSG_MAX];
    if (validate_zrl_address(address, 0, msg)) {
        printf("INVALID %s\n", msg);
        return 1;
    }
    char hrp[16];      // the decoder's HRP: 15 characters and a NUL
    uint8_t data[65];  // the decoder's data values: version and 64 program values
    size_t count = 0;
    bech32_decode(address, hrp, data, &count);
    printf("OK network=%s\n", strcmp(hrp, MAINNET_HRP) ? "testnet" : "mainnet");
    return 0;
}

int address_test_cmd(const char *)
{
    int all_ok = 1;
    size_t index = 0;
    for (const AddressCase &c : ADDRESS_CASES) {
        char msg[ADDRESS_MSG_MAX];
        int got = validate_zrl_address(c.address, c.require_mainnet, msg);
        int ok = got == c.want;
        all_ok &= ok;
        printf("ADDRTEST [%zu] addr=%s require_mainnet=%d got=%d want=%d %s\n", index++,
               c.address[0] ? c.address : "(empty)", c.require_mainnet, got, c.want,
               ok ? "OK" : "FAIL");
    }
    puts(all_ok ? "address-test OK" : "address-test FAIL");
    return all_ok ? 0 : 1;
}
