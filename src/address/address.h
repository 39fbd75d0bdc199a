// Tessaril wallet address rules: zrl (mainnet) and tzrl (testnet) segwit
// addresses, witness version and program checks with a message per failure.
#pragma once

// Message buffer size: every message fits in 159 characters and a NUL.
inline constexpr int ADDRESS_MSG_MAX = 160;

// Human-readable parts of the two networks, as the decoder returns them.
inline constexpr char MAINNET_HRP[] = "zrl";
inline constexpr char TESTNET_HRP[] = "tzrl";

// 0 when valid (msg untouched); 1..5 with a message in msg otherwise.
int validate_zrl_address(const char *address, int require_mainnet, char msg[ADDRESS_MSG_MAX]);
