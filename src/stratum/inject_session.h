// The wrong shares of one pool session: which real shares they are made
// from, making each kind, pacing them at the plan's rates under the share
// rate cap, sending them and taking the pool's answers to them, which never
// reach the counts, the credit or the goal of the real shares.
#pragma once
#include <cstdint>
#include <mutex>

#include "hashing/u256.h"
#include "mining/share_queue.h"
#include "mining/state.h"
#include "stratum/inject.h"

struct PoolSession;
struct ShareRate;

// Wrong shares' ids count up from here, far above any real share's, so an
// answer tells which it is by its id alone.
inline constexpr int64_t INJECT_ID_FIRST = 1000000000000;
// Wrong shares awaiting an answer; the oldest beyond are counted unanswered.
inline constexpr int INJECT_OPEN_MAX = 1024;
// Real shares kept back to be sent as stale ones once their job is voided.
inline constexpr int STALE_KEPT = 4;
// Real shares sent lately, by id: an acceptance among them can be resent.
inline constexpr int REAL_SENT_KEPT = 16;
// Nonces tried for a hash that misses the share target, for one share.
inline constexpr int LOW_DIFFICULTY_TRIES = 64;

// What a wrong share is made from besides the real share: the job it was
// found on (null when it is no longer at hand), the easiest share target
// the pool may judge it at, the network target and the granted
// version-rolling mask (0 for none).
struct WrongShareBasis {
    const Job *job;
    U256 share_target;
    U256 network_target;
    uint32_t granted_mask;
};

// Makes the nth wrong share of kind from the real share: low-difficulty,
// bad-ntime, bad-version, unknown-job and bad-extranonce2, each with only
// its field changed and each nth one unlike the others, so that no pool
// takes one for a resend. *bits is the sixth parameter to send, set for
// bad-version only (*has_bits 1). 0 when it cannot be made (no job at
// hand for a new nonce, or no hash missing the target among the nonces
// tried) or for a kind made of a real share as it is.
int make_wrong_share(InjectKind kind, const FoundShare &real, const WrongShareBasis &basis,
                     uint32_t nth, FoundShare *out, uint32_t *bits, int *has_bits);

// A real share sent, with its submission's id and the job generation it
// was found on.
struct SentShare {
    FoundShare share;
    int64_t id;
    int32_t job_gen;
};

struct OpenWrongShare {
    int64_t id;
    double sent_s;
    InjectKind kind;
};

struct InjectSession {
    InjectPlan plan;
    InjectCounts *counts;
    // The submitting thread's alone.
    double due[INJECT_KINDS];   // shares of each kind owed by the rates so far
    int64_t paced_ms;           // when due was last brought up to date; 0 before
    uint32_t made[INJECT_KINDS];
    Job job;                    // the session's current job as last seen
    int32_t seen_gen;           // the job_gen it was copied under; -1 for none
    FoundShare stale[STALE_KEPT];
    int32_t stale_gen[STALE_KEPT];
    int stale_count;
    int32_t kept_gen;           // the job the last share was kept back from
    // Shared with the thread that reads the pool's answers.
    std::mutex lock;            // guards the rest; never held with another lock
    SentShare sent[REAL_SENT_KEPT];
    int sent_count, sent_next;
    SentShare accepted;         // the last real share accepted; id 0 for none
    OpenWrongShare open[INJECT_OPEN_MAX];
    int open_count;
    int64_t next_id;
};

// Readies in to send the wrong shares of plan, counted in counts (which
// starts over).
void inject_session_init(InjectSession *in, const InjectPlan &plan, InjectCounts *counts);
// A new connection: the wrong shares still awaiting an answer are counted
// unanswered, and nothing of the old one is built on. Returns in, or null
// when the plan sends nothing; for the session's owner to hang on it.
InjectSession *inject_session_begin(InjectSession *in);

// Sends a real share of session s, or keeps it back to be sent later as a
// stale one (the first share of a job, when stale shares are planned);
// either way it serves as the source of the wrong shares. With nothing
// planned, the share is sent as submit_found sends it.
void submit_real_share(PoolSession *s, const FoundShare &share);
// Sends the wrong shares of session s its plan has made due, each taking a
// share from cap's allowance after the real shares: one that finds none
// waits for a later pass. Also counts the ones unanswered for the silence
// limit.
void send_wrong_shares(PoolSession *s, ShareRate *cap);
// Takes the pool's answer to submission id when it was a wrong share of in
// (null: none sent), counting its verdict, error code and text under its
// kind: 1. Otherwise 0, and an acceptance notes a real share that may be
// sent again as a duplicate.
int inject_answer_taken(InjectSession *in, int64_t id, ShareVerdict verdict, int code,
                        const char *reason);
