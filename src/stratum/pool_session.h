// One pool connection and everything that lives and dies with it: the
// socket, the TLS session and its lock, the write lock, the login offered,
// the lines that came during the handshake, a reconnect request and the
// submissions waiting for their verdicts. The session loop owns one record
// per connection and hands it to the handshake, the reader thread, the
// dispatcher and the submitter; nothing of it outlives the connection.
#pragma once
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "mining/state.h"
#include "stratum/endpoints.h"
#include "stratum/reconnect.h"
#include "stratum/session_record.h"
#include "stratum/verdict.h"

// Line buffer size: 8191 bytes of line and a NUL.
inline constexpr int NET_LINE_MAX = 8192;

struct InjectSession;

// Lines the pool sent during the handshake besides its answers (such as the
// first difficulty and job), at most this many, kept in order to be
// dispatched before anything else once the handshake is done.
inline constexpr int HANDSHAKE_EARLY_MAX = 64;

// Kept packed, each line ended by a line feed (which no line holds), and
// only as long as the handshake lasts: a few hundred bytes in the usual
// case rather than room for the worst, which a thousand sessions would pay
// a thousand times.
struct EarlyLines {
    std::string bytes;
    int count;
};
// Keeps len bytes of line after the others; 0 when HANDSHAKE_EARLY_MAX
// lines are kept already.
int early_lines_keep(EarlyLines *early, const char *line, int len);
// Forgets them, and gives back the room they took.
void early_lines_clear(EarlyLines *early);

// Bytes read from the connection ahead of the line being taken: a system
// call reads a buffer's worth, not a byte.
struct ReadBuffer {
    char bytes[16384];
    int start;  // the bytes not yet taken are [start, end)
    int end;
};

// The worker name goes to the pool (authorize and every submit) cut to this
// many bytes before escaping.
inline constexpr int WORKER_CUT = 250;

// Lines for a connection that its owner's event loop writes as the socket
// takes them, never waiting on it (a session among many on one thread):
// writers queue them here, whole, up to WRITE_QUEUE_MAX bytes. Off for a
// connection that is written in place.
inline constexpr size_t WRITE_QUEUE_MAX = 64 * 1024;
struct WriteQueue {
    int on;
    std::string bytes;  // not yet taken by the socket, oldest first
};

// Bounds a session may set on its own waits below the run's, in seconds; 0
// keeps the run's (the probe keeps its connections within its own end).
struct WaitCaps {
    int connect_s;
    int answer_s;
};

struct PoolSession {
    int slot = 0;                       // the endpoint's place in the run's list, for what
                                        // the run keeps per endpoint
    // Where the session's jobs, targets, extranonces, mask and verdict counts
    // go: the run's state unless the session's owner hands it another.
    MiningState *state = &G;
    // Where its verdicts' reasons, credit and losses and the end of its
    // connection are noted besides the totals: the run's one session's
    // record unless the owner hands it another.
    SessionRecord *record = &g_session_record;
    Endpoint ep = {};                   // what is connected to, as it was when the session began
    WaitCaps caps = {};
    int fd = -1;                        // -1 while no socket is open
    SSL *ssl = nullptr;                 // null for plain TCP and while closed
    std::mutex tls_lock;                // every call into the TLS library
    std::mutex write_lock;              // one whole line at a time
    std::atomic<int> end_errno;         // of the read or write that met the end; 0 = closed
    std::atomic<int64_t> last_read_s;   // monotonic second of the last byte read
    int offer_rolling;                  // 1 from the start: mining.configure is offered
    int configure_sent;                 // mining.configure went out first
    int hung_up_on_configure;           // and the pool closed without a word
    std::atomic<int> rolling;           // granted: every submit carries the rolled bits
    std::atomic<uint32_t> granted_mask; // ours AND the pool's, once granted
    char worker[256];                   // wallet.workername, 255 characters
    char password[128];                 // 127 characters
    int login_refused = 0;              // 1 once the pool answered the authorize with a no
    EarlyLines early;
    ReadBuffer in;                      // read ahead; kept from the handshake to the reader
    WriteQueue out;                     // on: written by the owner's event loop
    ReconnectRequest reconnect;
    VerdictBook verdicts;
    // The wrong shares sent beside the real ones and their answers; null
    // when none are sent. Its owner hangs it on the session.
    InjectSession *inject = nullptr;
};

// Makes s a fresh, unconnected session for ep (at slot of the run's list)
// with this login, no wait caps and version rolling offered; for the thread
// that owns s, while no other thread uses it.
void pool_session_begin(PoolSession *s, int slot, const Endpoint &ep, const char *worker,
                        const char *password);
