// How the miner mines on a node: the RPC credentials (a user and password,
// or the node's cookie file read again at every connect), the payout
// address and its output script, and the template poll interval.
#pragma once
#include <string>

#include "address/address.h"
#include "node/block.h"

// Reason buffer for the settings' one-line refusals.
inline constexpr int NODE_WHY_MAX = 200;

struct NodeSettings {
    char rpc_user[128];       // 127 characters
    char rpc_password[128];   // 127 characters; never printed
    char rpc_cookie[400];     // cookie file path, 399 characters
    char address[128];        // --coinbase-addr as given, 127 characters
    SegwitAddress payout_address;
    uint8_t payout[OUTPUT_SCRIPT_MAX];
    int payout_len;           // 0 until an address was taken
    int gbt_poll_s;           // seconds between template polls
};

extern NodeSettings g_node;

// Decodes the payout address into its output script; 0 with a reason.
int node_take_address(const char *address, char why[NODE_WHY_MAX]);
// The user:password of the next connect: the cookie file's content read
// now, or the configured user and password; 0 with a reason.
int node_credentials(std::string *userpass, char why[NODE_WHY_MAX]);
// Whether the payout address's prefix belongs to the chain the node names
// (main, test, testnet4, signet, regtest): 1 when it does, or the chain is
// one korvalune does not know.
int node_address_fits_chain(const char *hrp, const char *chain);
