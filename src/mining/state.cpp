#include "mining/state.h"

#include <cstring>

MiningState G;

std::atomic<int32_t> g_stop{0};
std::atomic<int32_t> t_stop{0};
std::atomic<int32_t> g_paused{0};
std::atomic<int32_t> g_restart_req{0};
std::atomic<int32_t> g_want_threads{0};
std::atomic<int32_t> g_affinity{1};
std::atomic<int32_t> g_fast_engine{1};
std::atomic<int32_t> g_running_threads{0};
std::atomic<uint64_t> g_worker_hashes[WORKERS_MAX];

std::atomic<uint32_t> g_en1b{0};
std::atomic<int32_t> g_en2_len{4};

void en1b_store(const uint8_t bytes[4])
{
    uint32_t word;
    memcpy(&word, bytes, sizeof word);
    g_en1b.store(word);
}

void en1b_load(uint8_t bytes[4])
{
    uint32_t word = g_en1b.load();
    memcpy(bytes, &word, sizeof word);
}

U256 share_target_get()
{
    std::lock_guard<std::mutex> hold(G.lock);
    return G.share_target;
}

void share_target_set(const U256 &target, double diff)
{
    std::lock_guard<std::mutex> hold(G.lock);
    G.share_target = target;
    G.diff.store(diff);
}
