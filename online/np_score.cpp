// The NP leaderboard library: title contexts and transactions as slots, recording a score and
// fetching rankings through the online service (frames 32, 33 and 34, replies 0xB0 and 0xB1).
// Offline, unreachable or after a lost connection every context operation still works and every
// request completes at once with 0x8002A1A1; nothing is kept locally.
//
// A transaction is started on the calling guest thread and completed by its reply callback inside
// nxrl_pump, which the waits call. Each start bumps the slot's generation and the reply carries it,
// so a late reply (after abort, time-out or a new request on the slot) finds a different generation
// and is dropped; reply, abort, time-out and destroy all finish under the score lock, first wins.
#include "online/np.h"

#include "online/np_guest.h"
#include "online/nxrl.h"
#include "online/online_startup.h"
#include "runtime/hle/hle.h"
#include "runtime/ppu/ppu_context.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr uint32_t SCORE_INVALID = 0x8002A106u;
constexpr uint32_t SCORE_ABORTED = 0x8002A10Au;
constexpr uint32_t SCORE_FAILED = 0x8002A1A1u;
constexpr uint32_t SCORE_FULL = 0x8002AA04u;
constexpr uint32_t TITLES = 8;
constexpr uint32_t TRANSACTIONS = 32;
// This caps the number of entries asked for, which travels in one byte. The transaction keeps the
// game's own array size.
constexpr uint32_t MAX_COUNT = 100;
// One less than COMMENT_SLOT, so a comment of full length still leaves a zero byte at the end of
// its slot.
constexpr uint32_t MAX_COMMENT = 63;
constexpr uint32_t WAIT_PASSES = 1000;
constexpr uint32_t WAIT_SLEEP_MS = 10;
constexpr uint32_t RANK_RECORD = 128;
constexpr uint32_t PLAYER_RANK_RECORD = 136;
constexpr uint32_t COMMENT_SLOT = 64;
constexpr uint64_t TICK_EPOCH = 0xDCBFFEFF2BC000ull;  // microseconds from 0001-01-01 to 1970-01-01

constexpr uint8_t FRAME_RECORD = 32;
constexpr uint8_t FRAME_RANGE = 33;
constexpr uint8_t FRAME_NPID = 34;
constexpr uint8_t REPLY_RECORD = 0xB0;
constexpr uint8_t REPLY_RANKING = 0xB1;

// FREE is 0, so the zero-initialised table starts with every slot free. A finished slot can go
// from DONE straight back to PENDING when it is used for another request.
enum : uint32_t { FREE = 0, CREATED = 1, PENDING = 2, DONE = 3 };

// The output addresses are kept here because the reply writes through them later, when the call
// that supplied them may already have returned.
struct NpScoreTransaction {
    uint32_t state;
    uint32_t title;
    uint32_t result;
    uint32_t rank_addr;
    uint32_t rank_array;
    uint32_t comment_array;
    uint32_t total_addr;
    uint32_t sort_date_addr;
    uint32_t array_num;
    uint32_t kind;  // 0 by range, 1 by player
    uint32_t generation;
};

struct ScoreState {
    std::mutex lock;
    // Entry 0 of both tables is unused. Slot numbers serve directly as ids, and 0 is free to mean
    // "none".
    bool title_in_use[TITLES + 1] = {};
    NpScoreTransaction tx[TRANSACTIONS + 1] = {};
};

ScoreState s_score;

uint64_t reply_context(uint32_t id, uint32_t generation) {
    // Generation 3 on slot 5 gives 0x0000000300000005, and pending_for takes the two halves apart
    // again.
    return static_cast<uint64_t>(generation) << 32 | id;
}

// Caller holds the lock.
NpScoreTransaction *live(uint32_t id) {
    if (id < 1 || id > TRANSACTIONS || s_score.tx[id].state == FREE) return nullptr;
    return &s_score.tx[id];
}

// The pending transaction a reply's context names, or null when it ended or moved on.
NpScoreTransaction *pending_for(uint64_t context) {
    uint32_t id = static_cast<uint32_t>(context);
    NpScoreTransaction *t = live(id);
    if (t == nullptr || t->state != PENDING || t->generation != static_cast<uint32_t>(context >> 32)) return nullptr;
    return t;
}

// Caller holds the lock.
void finish(NpScoreTransaction *t, uint32_t result) {
    t->state = DONE;
    t->result = result;
}

// Stores a host image of whole 8-byte words through the guest store sequence.
void store_words(uint32_t a, const uint8_t *image, uint32_t size) {
    // The image is already in the guest's big-endian order, so each word is read as big-endian and
    // stored as a number. The size must be a multiple of 8, which holds for the 128-byte and
    // 64-byte images used here.
    for (uint32_t off = 0; off < size; off += 8) np_store64(a + off, np_be64(image + off));
}

uint64_t to_tick(uint64_t seconds) {
    // A time of 0 stays 0 instead of turning into the tick of 1970.
    return seconds == 0 ? 0 : seconds * 1000000ull + TICK_EPOCH;
}

void record_reply(uint64_t context, const NxrlReceivedFrame *f) {
    // The callback takes the score lock itself, and the mutex is not recursive. nxrl_pump must
    // therefore never be called with the lock held.
    std::lock_guard<std::mutex> hold(s_score.lock);
    NpScoreTransaction *t = pending_for(context);
    if (t == nullptr) return;
    if (f->type == REPLY_RECORD && f->length >= 4) {
        // The rank is stored before the transaction is finished, and under the same lock, so a
        // waiter that sees it done finds the rank in place.
        if (np_ptr(t->rank_addr, 4)) np_store32(t->rank_addr, np_be32(f->payload));
        finish(t, 0);
    } else {
        finish(t, SCORE_FAILED);
    }
}

void ranking_reply(uint64_t context, const NxrlReceivedFrame *f) {
    std::lock_guard<std::mutex> hold(s_score.lock);
    NpScoreTransaction *t = pending_for(context);
    if (t == nullptr) return;
    if (f->type != REPLY_RANKING || f->length < 6) {
        finish(t, SCORE_FAILED);
        return;
    }
    const uint8_t *p = f->payload;
    uint32_t total = np_be32(p);
    uint32_t count = np_be16(p + 4);
    uint32_t off = 6;
    uint32_t written = 0;
    for (uint32_t i = 0; i < t->array_num && i < count; i++) {
        // An entry is 38 bytes plus its comment: rank 4, name 16, 8 bytes copied as they are,
        // comment length 2, the comment, then a time of 8. A cut-off entry ends the loop, and
        // those before it still count.
        if (f->length - off < 38) break;
        uint32_t g = np_be16(p + off + 28);
        if (f->length - off - 38 < g) break;
        const uint8_t *e = p + off;
        uint32_t rank = np_be32(e);
        uint64_t span = t->kind == 0 ? RANK_RECORD : PLAYER_RANK_RECORD;
        // Computed wide: an array near the top of the window must not wrap to its bottom.
        uint64_t at = static_cast<uint64_t>(t->rank_array) + span * i;
        uint32_t dest = static_cast<uint32_t>(at);
        // A record outside guest memory is skipped; the entry still counts.
        if (t->rank_array != 0 && at + span <= 0x100000000ull && net_range(dest, span)) {
            // A by-player record has 8 bytes in front, whose first word says whether the player
            // has a rank. With the array at 0x1000, entry 1 starts at 0x1088 and its ranking data
            // at 0x1090.
            if (t->kind == 1) {
                np_store32(dest, rank != 0 ? 1 : 0);
                dest += 8;
            }
            uint8_t rec[RANK_RECORD] = {};
            size_t idn = strnlen(reinterpret_cast<const char *>(e + 4), 16);
            std::memcpy(rec, e + 4, idn);
            std::memcpy(rec + 36, e + 4, idn);
            np_put32(rec + 88, rank);
            np_put32(rec + 92, rank);
            np_put32(rec + 96, rank);
            // These bytes are big-endian both on the wire and in the guest, so they are copied
            // without conversion.
            std::memcpy(rec + 104, e + 20, 8);
            np_put64(rec + 120, to_tick(np_be64(e + 30 + g)));
            store_words(dest, rec, RANK_RECORD);
        }
        uint64_t slot_at = static_cast<uint64_t>(t->comment_array) + uint64_t{COMMENT_SLOT} * i;
        uint32_t slot = static_cast<uint32_t>(slot_at);
        if (t->comment_array != 0 && slot_at + COMMENT_SLOT <= 0x100000000ull && net_range(slot, COMMENT_SLOT)) {
            uint8_t c[COMMENT_SLOT] = {};
            std::memcpy(c, e + 30, g < MAX_COMMENT ? g : MAX_COMMENT);
            store_words(slot, c, COMMENT_SLOT);
        }
        // The step is taken even when nothing was written for this entry, since the next one
        // starts after this comment.
        off += 38 + g;
        written++;
    }
    if (np_ptr(t->total_addr, 4)) np_store32(t->total_addr, total);
    if (np_ptr(t->sort_date_addr, 8)) np_store64(t->sort_date_addr, 0);
    // A successful ranking request ends with the number of entries read as its result, so 0 means
    // an empty answer and not a failure.
    finish(t, written);
}

// Runs the client until the transaction is no longer pending, at most about ten seconds.
uint32_t wait_result(uint32_t id) {
    uint32_t generation;
    {
        std::lock_guard<std::mutex> hold(s_score.lock);
        NpScoreTransaction *t = live(id);
        if (t == nullptr) return SCORE_INVALID;
        // The generation is remembered so that the wait also ends if another thread starts a new
        // request on this slot.
        generation = t->generation;
    }
    for (uint32_t pass = 0;; pass++) {
        {
            std::lock_guard<std::mutex> hold(s_score.lock);
            NpScoreTransaction *t = live(id);
            if (t == nullptr) return SCORE_INVALID;
            if (t->state != PENDING || t->generation != generation) return t->result;
            // The limit is tested only after the state, so a reply that arrived in the last pass
            // is still used. 1000 passes of 10 ms make up the ten seconds.
            if (pass == WAIT_PASSES) {
                finish(t, SCORE_FAILED);
                return t->result;
            }
        }
        // The lock is not held here, because the reply callbacks take it. The slot can be
        // destroyed meanwhile, so it is looked up again afterwards.
        nxrl_pump();
        {
            std::lock_guard<std::mutex> hold(s_score.lock);
            NpScoreTransaction *t = live(id);
            if (t == nullptr) return SCORE_INVALID;
            // Checking right after the pump lets a reply that has just been handled return without
            // a further sleep.
            if (t->state != PENDING || t->generation != generation) return t->result;
        }
        nxrl_sleep_ms(WAIT_SLEEP_MS);
    }
}

// Marks the transaction pending under a new generation; 0 when the id names none.
uint32_t begin(uint32_t id, NpScoreTransaction **out) {
    NpScoreTransaction *t = live(id);
    if (t == nullptr) return 0;
    t->state = PENDING;
    // The new generation makes a reply to an earlier request on this slot stale.
    t->generation++;
    *out = t;
    return t->generation;
}

// Sends the request of a transaction begun under the lock; on any failure it completes with
// 0x8002A1A1 at once. Caller holds the lock (the library lock comes before the client lock).
void send_or_fail(NpScoreTransaction *t, uint32_t id, uint32_t generation, uint8_t type, const uint8_t *payload,
                  uint32_t length, NxrlReplyCallback reply) {
    if (nxrl_connected() == 0 || nxrl_request(type, payload, length, reply, reply_context(id, generation)) == 0)
        finish(t, SCORE_FAILED);
}

uint32_t record_start(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r8) {
    uint32_t id = np_lo32(r3);
    std::lock_guard<std::mutex> hold(s_score.lock);
    NpScoreTransaction *t = nullptr;
    uint32_t generation = begin(id, &t);
    if (generation == 0) return SCORE_INVALID;
    t->rank_addr = np_lo32(r8);
    // Being offline is not an error of the start: the call returns 0, and the failure is found in
    // the transaction's result by a poll or wait.
    if (nxrl_connected() == 0) {
        finish(t, SCORE_FAILED);
        return 0;
    }
    std::string comment = np_text(np_lo32(r6), MAX_COMMENT);
    uint32_t board = np_lo32(r4);
    int64_t score = static_cast<int64_t>(r5);
    // The fixed part is 15 bytes: board 4, a zero byte, score 8 and comment length 2. The limit
    // passed to np_text is what keeps the comment inside this buffer.
    uint8_t payload[15 + MAX_COMMENT];
    np_put32(payload, board);
    payload[4] = 0;
    np_put64(payload + 5, static_cast<uint64_t>(score));
    np_put16(payload + 13, static_cast<uint16_t>(comment.size()));
    std::memcpy(payload + 15, comment.data(), comment.size());
    std::printf("[sceNpScore] RecordScore(board %u, %lld)\n", board, static_cast<long long>(score));
    send_or_fail(t, id, generation, FRAME_RECORD, payload, static_cast<uint32_t>(15 + comment.size()), record_reply);
    return 0;
}

// A 64-bit argument in the caller's stack frame (arguments 9 and up); 0 when it is not guest memory.
uint64_t stack_arg(const PpuContext *ctx, uint32_t offset) {
    // The sum is made in 64 bits so that it cannot wrap. 0xFFFFFFF8 is the last address at which 8
    // bytes still fit.
    uint64_t a = static_cast<uint32_t>(ctx->gpr[1]) + static_cast<uint64_t>(offset);
    if (a > 0xFFFFFFF8ull || !net_range(static_cast<uint32_t>(a), 8)) return 0;
    return vm_peek64(static_cast<uint32_t>(a));
}

// Both ranking calls are reduced to this one form, so ranking_start need not know which register
// or stack slot a value came from. kind tells them apart.
struct RankingArgs {
    uint32_t id, board, first_rank, npid_array, rank_array, comment_array, array_num, sort_date, total;
    uint32_t kind;
};

RankingArgs range_args(const PpuContext *c) {
    RankingArgs a{};
    a.id = np_lo32(c->gpr[3]);
    a.board = np_lo32(c->gpr[4]);
    a.first_rank = np_lo32(c->gpr[5]);
    a.rank_array = np_lo32(c->gpr[6]);
    a.comment_array = np_lo32(c->gpr[8]);
    // The by-player call has its three stack arguments 8 bytes further on, at 128, 136 and 144.
    a.array_num = np_lo32(stack_arg(c, 120));
    a.sort_date = np_lo32(stack_arg(c, 128));
    a.total = np_lo32(stack_arg(c, 136));
    a.kind = 0;
    return a;
}

RankingArgs npid_args(const PpuContext *c) {
    RankingArgs a{};
    a.id = np_lo32(c->gpr[3]);
    a.board = np_lo32(c->gpr[4]);
    a.npid_array = np_lo32(c->gpr[5]);
    a.rank_array = np_lo32(c->gpr[7]);
    a.comment_array = np_lo32(c->gpr[9]);
    a.array_num = np_lo32(stack_arg(c, 128));
    a.sort_date = np_lo32(stack_arg(c, 136));
    a.total = np_lo32(stack_arg(c, 144));
    a.kind = 1;
    return a;
}

uint32_t ranking_start(const RankingArgs &a) {
    std::lock_guard<std::mutex> hold(s_score.lock);
    NpScoreTransaction *t = nullptr;
    uint32_t generation = begin(a.id, &t);
    if (generation == 0) return SCORE_INVALID;
    // The reply reads these fields, so they are set before the request is sent.
    t->kind = a.kind;
    t->rank_array = a.rank_array;
    t->comment_array = a.comment_array;
    t->array_num = a.array_num;
    t->sort_date_addr = a.sort_date;
    t->total_addr = a.total;
    if (nxrl_connected() == 0) {
        finish(t, SCORE_FAILED);
        return 0;
    }
    uint32_t count = a.array_num < MAX_COUNT ? a.array_num : MAX_COUNT;
    if (a.kind == 0) {
        uint8_t p[10];
        np_put32(p, a.board);
        // Ranks count from 1, so a first rank of 0 is sent as 1.
        np_put32(p + 4, a.first_rank == 0 ? 1 : a.first_rank);
        p[8] = 0;
        p[9] = static_cast<uint8_t>(count);
        send_or_fail(t, a.id, generation, FRAME_RANGE, p, sizeof p, ranking_reply);
    } else {
        // Each name has a fixed 16-byte field after the 6-byte header, so two players make 38
        // bytes. The buffer starts zeroed, which pads shorter names.
        std::vector<uint8_t> p(6 + 16 * count, 0);
        np_put32(p.data(), a.board);
        p[4] = 0;
        p[5] = static_cast<uint8_t>(count);
        for (uint32_t i = 0; i < count; i++) {
            // An NP id outside guest memory is sent as an empty name.
            uint64_t at = static_cast<uint64_t>(a.npid_array) + 36ull * i;
            if (a.npid_array == 0 || at > 0xFFFFFFFFull || !net_range(static_cast<uint32_t>(at), 36)) continue;
            std::string name = np_text(static_cast<uint32_t>(at), 16);
            std::memcpy(p.data() + 6 + 16 * i, name.data(), name.size());
        }
        send_or_fail(t, a.id, generation, FRAME_NPID, p.data(), static_cast<uint32_t>(p.size()), ranking_reply);
    }
    return 0;
}

void ranking_async(PpuContext *c, RankingArgs (*args)(const PpuContext *)) {
    c->gpr[3] = np_r3(ranking_start(args(c)));
}

// Waits only when the start returned 0. The guest then gets the transaction's result: the number
// of entries or an error code.
void ranking_sync(PpuContext *c, RankingArgs (*args)(const PpuContext *)) {
    RankingArgs a = args(c);
    uint32_t r = ranking_start(a);
    c->gpr[3] = np_r3(r != 0 ? r : wait_result(a.id));
}

void range_async_override(PpuContext *c) {
    ranking_async(c, range_args);
}
void range_override(PpuContext *c) {
    ranking_sync(c, range_args);
}
void npid_async_override(PpuContext *c) {
    ranking_async(c, npid_args);
}
void npid_override(PpuContext *c) {
    ranking_sync(c, npid_args);
}

}  // namespace

void np_score_register_overrides() {
    static const struct {
        const char *name;
        HleOverrideHandler handler;
    } rows[] = {
        {"sceNpScoreGetRankingByRangeAsync", range_async_override},
        {"sceNpScoreGetRankingByRange", range_override},
        {"sceNpScoreGetRankingByNpIdAsync", npid_async_override},
        {"sceNpScoreGetRankingByNpId", npid_override},
    };
    for (const auto &row : rows) ppu_hle_override(nid_from_name(row.name), row.name, row.handler);
}

NP_ROW(sceNpScoreCreateTitleCtx_hle) {
    uint32_t slot = 0;
    {
        std::lock_guard<std::mutex> hold(s_score.lock);
        for (uint32_t i = 1; i <= TITLES && slot == 0; i++) {
            if (!s_score.title_in_use[i]) slot = i;
        }
        if (slot == 0) return np_r3(SCORE_FULL);
        // The slot is claimed under the lock, which is released before nxrl_connect, so connecting
        // does not hold up other score calls.
        s_score.title_in_use[slot] = true;
    }
    uint32_t comm = np_lo32(r3);
    // Nine id characters, one byte that is not read, and a number at offset 10: "ABCD12345" with
    // number 0 gives "ABCD12345_00".
    if (np_ptr(comm, 11)) {
        char id[10] = {};
        np_read(comm, id, 9);
        char title[16];
        std::snprintf(title, sizeof title, "%s_%02u", id, static_cast<unsigned>(vm_peek8(comm + 10)));
        // Only the first attempt of the process counts; its answer is the client's business.
        nxrl_connect(title);
    }
    return slot;
}

NP_ROW(sceNpScoreDestroyTitleCtx_hle) {
    uint32_t id = np_lo32(r3);
    std::lock_guard<std::mutex> hold(s_score.lock);
    if (id < 1 || id > TITLES || !s_score.title_in_use[id]) return np_r3(SCORE_INVALID);
    s_score.title_in_use[id] = false;
    return 0;
}

NP_ROW(sceNpScoreCreateTransactionCtx_hle) {
    uint32_t title = np_lo32(r3);
    std::lock_guard<std::mutex> hold(s_score.lock);
    if (title < 1 || title > TITLES || !s_score.title_in_use[title]) return np_r3(SCORE_INVALID);
    for (uint32_t i = 1; i <= TRANSACTIONS; i++) {
        NpScoreTransaction &t = s_score.tx[i];
        if (t.state != FREE) continue;
        // The generation outlives the reset of the slot. Starting again from 0 could let a late
        // reply to the previous owner match the new one.
        uint32_t g = t.generation + 1;
        t = NpScoreTransaction{};
        t.state = CREATED;
        t.title = title;
        t.generation = g;
        return i;
    }
    return np_r3(SCORE_FULL);
}

NP_ROW(sceNpScoreDestroyTransactionCtx_hle) {
    std::lock_guard<std::mutex> hold(s_score.lock);
    NpScoreTransaction *t = live(np_lo32(r3));
    if (t == nullptr) return np_r3(SCORE_INVALID);
    // A thread still waiting on this slot finds it gone and returns SCORE_INVALID, and a pending
    // reply is dropped.
    t->state = FREE;
    t->generation++;
    return 0;
}

NP_ROW(sceNpScoreAbortTransaction_hle) {
    std::lock_guard<std::mutex> hold(s_score.lock);
    NpScoreTransaction *t = live(np_lo32(r3));
    if (t == nullptr) return np_r3(SCORE_INVALID);
    // Only a pending request is changed; a finished one keeps its result, and the call returns 0
    // either way.
    if (t->state == PENDING) finish(t, SCORE_ABORTED);
    return 0;
}

NP_ROW(sceNpScorePollAsync_hle) {
    uint32_t id = np_lo32(r3), out = np_lo32(r4);
    bool pending;
    {
        std::lock_guard<std::mutex> hold(s_score.lock);
        NpScoreTransaction *t = live(id);
        if (t == nullptr) return np_r3(SCORE_INVALID);
        pending = t->state == PENDING;
    }
    // One pump gives a waiting reply the chance to be handled, so a game that only polls still
    // makes progress. The answer is 1 while pending, and 0 once the result has been stored.
    if (pending) nxrl_pump();
    std::lock_guard<std::mutex> hold(s_score.lock);
    NpScoreTransaction *t = live(id);
    if (t == nullptr) return np_r3(SCORE_INVALID);
    if (t->state == PENDING) return 1;
    if (np_ptr(out, 4)) np_store32(out, t->result);
    return 0;
}

NP_ROW(sceNpScoreWaitAsync_hle) {
    uint32_t id = np_lo32(r3), out = np_lo32(r4);
    uint32_t r = wait_result(id);
    // SCORE_INVALID is returned at once only if the slot is really gone; otherwise the value is
    // stored and returned like any other result.
    if (r == SCORE_INVALID) {
        std::lock_guard<std::mutex> hold(s_score.lock);
        if (live(id) == nullptr) return np_r3(SCORE_INVALID);
    }
    if (np_ptr(out, 4)) np_store32(out, r);
    return np_r3(r);
}

NP_ROW(sceNpScoreRecordScoreAsync_hle) {
    return np_r3(record_start(r3, r4, r5, r6, r8));
}

NP_ROW(sceNpScoreRecordScore_hle) {
    uint32_t r = record_start(r3, r4, r5, r6, r8);
    return np_r3(r != 0 ? r : wait_result(np_lo32(r3)));
}
