#include "mining/share_queue.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "mining/loss_report.h"

namespace {

constexpr uint64_t QUEUE_PLACES = SHARE_QUEUE_PLACES;

// A bounded ring shared by many producers and consumers. Each place has a
// sequence number: equal to a position when the place is free for the
// producer of that position, one above once the share is written, and
// QUEUE_PLACES above once it has been taken out. Taking a position is one
// compare-and-swap; the share is published by a release store of the
// sequence number, so a reader never sees a half-written entry.
struct Place {
    // The sequence number less the place's index, so that all-zero memory is
    // the empty ring and no page is touched before it is used.
    std::atomic<uint64_t> seq_less_index;
    FoundShare share;
};

struct Ring {
    Place places[QUEUE_PLACES];
    alignas(64) std::atomic<uint64_t> tail;  // next position to fill
    alignas(64) std::atomic<uint64_t> head;  // next position to take
};

Ring g_ring;

LossReport g_queue_full;

uint64_t place_index(const Place *place)
{
    return uint64_t(place - g_ring.places);
}

uint64_t seq_of(const Place *place, std::memory_order order)
{
    return place->seq_less_index.load(order) + place_index(place);
}

void publish(Place *place, uint64_t seq)
{
    place->seq_less_index.store(seq - place_index(place), std::memory_order_release);
}

// Takes the next position of counter (tail for a producer, head for a
// consumer) once its place's sequence number reads position + seq_offset;
// null when the queue is full (producer) or empty (consumer).
Place *claim(std::atomic<uint64_t> &counter, uint64_t seq_offset)
{
    uint64_t pos = counter.load(std::memory_order_relaxed);
    for (;;) {
        Place *place = &g_ring.places[pos & (QUEUE_PLACES - 1)];
        int64_t gap = int64_t(seq_of(place, std::memory_order_acquire) - (pos + seq_offset));
        if (gap == 0) {
            if (counter.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed))
                return place;
        } else if (gap < 0) {
            return nullptr;
        } else {
            pos = counter.load(std::memory_order_relaxed);
        }
    }
}

}  // namespace

int share_queue_push(const FoundShare &share)
{
    Place *place = claim(g_ring.tail, 0);
    if (!place)
        return 0;
    uint64_t seq = seq_of(place, std::memory_order_relaxed);
    place->share = share;
    publish(place, seq + 1);
    return 1;
}

int share_queue_pop(FoundShare *out)
{
    Place *place = claim(g_ring.head, 1);
    if (!place)
        return 0;
    uint64_t seq = seq_of(place, std::memory_order_relaxed);
    *out = place->share;
    publish(place, seq - 1 + QUEUE_PLACES);
    return 1;
}

void share_queue_clear()
{
    FoundShare dropped;
    while (share_queue_pop(&dropped)) {
    }
}

int share_queue_count()
{
    uint64_t head = g_ring.head.load(std::memory_order_relaxed);
    uint64_t tail = g_ring.tail.load(std::memory_order_relaxed);
    return tail > head ? int(tail - head) : 0;
}

namespace {
// Shares that went unsubmitted because their session had ended.
std::atomic<uint64_t> g_dropped_unsubmitted{0};
}  // namespace

int share_queue_drop_unsubmitted(int already)
{
    FoundShare share;
    int dropped = already;
    while (share_queue_pop(&share))
        dropped++;
    shares_count_dropped(dropped);
    return dropped;
}

void shares_count_dropped(int dropped)
{
    g_dropped_unsubmitted.fetch_add(uint64_t(dropped));
}

uint64_t shares_dropped_unsubmitted()
{
    return g_dropped_unsubmitted.load();
}

namespace {

// 1 for the first call with a generation newer than every earlier one.
int claim_generation(std::atomic<int32_t> *newest, int32_t job_gen)
{
    // Generations only grow, so a worker still on an older job cannot take
    // the place back and let a second hash of the newer one through.
    int32_t seen = newest->load(std::memory_order_relaxed);
    while (seen < job_gen)
        if (newest->compare_exchange_weak(seen, job_gen, std::memory_order_relaxed))
            return 1;
    return 0;
}

}  // namespace

int share_queue_admit_block_only(MiningState *m, int32_t job_gen)
{
    return claim_generation(&m->block_only_gen, job_gen);
}

int share_queue_first_block(MiningState *m, int32_t job_gen)
{
    return claim_generation(&m->first_block_gen, job_gen);
}

int share_drop_report_due(int64_t now_ms, uint64_t *dropped)
{
    return loss_report_due(&g_queue_full, now_ms, dropped);
}
