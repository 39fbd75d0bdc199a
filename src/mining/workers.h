// The hashing workers: T threads that hash the current job of G, each from
// its own nonce start, and queue the shares they find.
#pragma once
#include <pthread.h>

#include "hashing/sha256.h"

// The threads of one run of workers, owned by the caller from spawn to join.
struct WorkerSet {
    int count;            // threads asked for
    int started;          // threads actually running (index 0..started-1)
    pthread_t *threads;
    WorkerCtx *ctx;
};

// Starts T workers (T at least 1); never null.
WorkerSet *spawn_workers(int threads);
// Stops the workers, waits for the ones that started and frees the set.
void join_workers(WorkerSet *set);
// Thread body of one worker; returns null when t_stop ends it.
void *worker_fn(void *ctx);
