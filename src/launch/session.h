// The mining session loop: connection cycles with failover, the poll loop
// that submits shares and prints statistics, teardown and reconnection.
#pragma once

// Mines until a stop is requested, then ends the process with status 0.
[[noreturn]] void run_mining_session(int threads, double difficulty);
