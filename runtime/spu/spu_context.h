// The state of one SPU as lifted SPU code, the interpreter and the SPU runtime see it. Generated
// sources compile against this header: the field order is part of their contract, and fields may
// only be appended after `drain_return_pc`.
//
// A context is large (its own 256 KiB local store) and lives on the heap or in its owner's record,
// never in a small stack frame. One host thread drives it at a time; other threads touch only its
// mailbox queues (under their spin locks), its local store, `event_status` (atomically) and the
// fields guarded by `ch_lock` or the reservation spin lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>

constexpr uint32_t SPU_LS_SIZE = 0x40000;
constexpr uint32_t SPU_LS_MASK = 0x3FFFF;       // byte addresses
constexpr uint32_t SPU_LS_INSN_MASK = 0x3FFFC;  // instruction addresses
constexpr uint32_t SPU_LS_QUAD_MASK = 0x3FFF0;  // quadword addresses

// `status` values.
constexpr uint32_t SPU_STATUS_RUNNING = 1;
constexpr uint32_t SPU_STATUS_STOPPED = 2;
constexpr uint32_t SPU_STATUS_HALTED = 4;
constexpr uint32_t SPU_STATUS_WAITING = 8;

// `event_status` / `event_mask` bits (channel 0). The lock-line bit is the architecture's, the one SPU
// code tests.
constexpr uint32_t SPU_EVENT_TAG_UPDATE = 0x1;
constexpr uint32_t SPU_EVENT_LIST_STALL = 0x2;
constexpr uint32_t SPU_EVENT_LOST_RESERVATION = 0x400;

// The halt code the interpreter stores with status 4.
constexpr uint32_t SPU_INTERP_HALT_CODE = 0x1000;

// One SPU register: four words in host byte order, word 0 the preferred slot (the most significant
// word of the big-endian register). SPU byte j lies at host byte j ^ 3; the preferred halfword is the
// low half of word 0.
union alignas(16) SpuReg {
    uint32_t _u32[4];
    uint16_t _u16[8];  // host order: _u16[2k] is the low (odd) halfword of word k
    uint8_t _u8[16];   // host order: SPU byte j is _u8[j ^ 3]
};
static_assert(sizeof(SpuReg) == 16);

// A queue of mailbox or signal words. Every access to front, count, slots and head happens under
// `lock` (exchange 1 until the old value is 0; store 0 to release).
struct SpuMailboxQueue {
    uint32_t front;  // the value at the head, readable without popping
    uint32_t count;  // 0 to 64
    uint32_t slots[64];
    uint32_t head;
    uint32_t lock;
};

constexpr uint32_t SPU_MBOX_DEPTH = 64;

// A local-store range that holds lifted code copied in by DMA; image 0 marks a free span.
struct SpuCodeSpan {
    uint32_t ls_start;
    uint32_t size;
    uint32_t source_ea;
    int32_t image;
};

struct SpuMfcRegs {
    uint32_t lsa;
    uint32_t eah;
    uint32_t eal;
    uint32_t size;
    uint32_t tag_id;
    uint32_t tag_mask;
    uint32_t tag_status;
};

struct SpuInReply {
    uint32_t values[4];
    uint32_t count;
    uint32_t read_index;
};

struct SpuIntFrame;

struct alignas(16) SpuContext {
    SpuReg regs[128];
    alignas(16) uint8_t ls_mem[SPU_LS_SIZE];  // the SPU's memory, big-endian
    uint8_t *ls;                              // what every access uses: ls_mem, or a raw SPU's window
    uint32_t pc;                              // readers mask with SPU_LS_MASK
    alignas(8) uint32_t status;               // stores of a stop write status and stop_code at once
    uint32_t stop_code;
    uint32_t thread_id;
    uint32_t group_id;
    int32_t image;
    uint32_t dec_value;
    uint64_t dec_time;
    uint32_t srr0;
    uint32_t event_status;  // other threads OR into it: access through spu_event_status_*
    uint32_t event_mask;
    SpuMailboxQueue out_mbox;
    SpuMailboxQueue in_mbox;
    SpuInReply in_reply;
    SpuMailboxQueue out_intr_mbox;
    SpuMailboxQueue signal1;
    SpuMailboxQueue signal2;
    SpuMfcRegs mfc;
    uint32_t resv_ea;
    uint32_t resv_active;
    uint32_t atomic_status;
    uint64_t getllar_count;
    alignas(16) uint8_t resv_line[128];
    int32_t pm_mode;
    int32_t overlay_image;
    SpuCodeSpan code_spans[4];
    uint32_t depth;
    uint32_t hops;
    uint64_t lockstep_hops;
    uint64_t lockstep_mark;
    uint64_t lockstep_waited;
    std::condition_variable ch_cv;
    std::mutex ch_lock;
    uint32_t int_enabled;
    SpuIntFrame *int_frame;
    uint32_t list_parked;
    uint32_t list_stall_status;
    uint32_t list_state[6][32];
    uint32_t in_interrupt;
    uint32_t int_saved_pc;
    SpuReg int_saved_regs[128];
    uint32_t drain_return_pc;
    // The runtime's own (not part of the generated code's contract): non-zero asks the run to end by
    // the halt exit at its next hop or wait slice (group terminate, raw-SPU destroy). Any thread
    // sets it; access through spu_stop_requested / spu_request_stop.
    uint32_t stop_request;
    // The context's MFC engine record while one exists (created by the first MFC channel access,
    // released after the run); the record names the context back.
    struct SpuMfcEngine *mfc_engine;
};

static_assert(std::is_standard_layout_v<SpuContext>);
static_assert(offsetof(SpuContext, status) % 8 == 0, "a stop stores status and stop_code as one u64");
static_assert(offsetof(SpuContext, stop_code) == offsetof(SpuContext, status) + 4);

// status and stop_code as one 64-bit store, stop_code in the upper half. Atomic (a plain move on the
// host): other threads poll the status, a raw SPU's through its SPU_Status register.
inline void spu_store_status_code(SpuContext *ctx, uint32_t status, uint32_t code) {
    typedef uint64_t __attribute__((may_alias)) StatusPair;
    const uint64_t v = static_cast<uint64_t>(code) << 32 | status;
    unsigned char *at = reinterpret_cast<unsigned char *>(ctx) + offsetof(SpuContext, status);
    __atomic_store_n(reinterpret_cast<StatusPair *>(at), v, __ATOMIC_RELAXED);
}

// The status alone, as the SPU's own thread sets it; release order for the threads that poll it (a
// raw SPU's SPU_Status register reads it with acquire), a plain move on the host.
inline void spu_store_status(SpuContext *ctx, uint32_t status) {
    std::atomic_ref<uint32_t>(ctx->status).store(status, std::memory_order_release);
}

// Pending events: reservation breaks and producers on other threads OR bits in.
inline uint32_t spu_event_status_load(SpuContext *ctx) {
    return std::atomic_ref<uint32_t>(ctx->event_status).load(std::memory_order_acquire);
}
inline void spu_event_status_or(SpuContext *ctx, uint32_t bits) {
    std::atomic_ref<uint32_t>(ctx->event_status).fetch_or(bits, std::memory_order_acq_rel);
}
inline void spu_event_status_clear(SpuContext *ctx, uint32_t bits) {
    std::atomic_ref<uint32_t>(ctx->event_status).fetch_and(~bits, std::memory_order_acq_rel);
}

// Whether the context holds a reservation: a break on another thread clears it (under the
// reservation spin lock), so a reader without that lock loads it atomically.
inline uint32_t spu_resv_active_load(SpuContext *ctx) {
    return std::atomic_ref<uint32_t>(ctx->resv_active).load(std::memory_order_acquire);
}

inline bool spu_stop_requested(SpuContext *ctx) {
    return std::atomic_ref<uint32_t>(ctx->stop_request).load(std::memory_order_relaxed) != 0;
}
inline void spu_request_stop(SpuContext *ctx, uint32_t on) {
    std::atomic_ref<uint32_t>(ctx->stop_request).store(on, std::memory_order_release);
}

// Zeroes every plain field and builds ch_cv and ch_lock afresh (nobody may wait on them); `ls` is
// left null. Value-initialising the record zeroes it before constructing the two host objects.
inline void spu_context_zero(SpuContext *ctx) {
    ctx->~SpuContext();
    ::new (static_cast<void *>(ctx)) SpuContext();
}

// A zeroed context on the heap with `ls` pointing at its own local store; null when the host has no
// memory for it.
inline SpuContext *spu_context_new() {
    SpuContext *ctx = new (std::nothrow) SpuContext();
    if (ctx != nullptr) ctx->ls = ctx->ls_mem;
    return ctx;
}
inline void spu_context_delete(SpuContext *ctx) {
    delete ctx;
}

// Reads the big-endian word at a local-store address (masked to a word).
inline uint32_t spu_ls_word(const SpuContext *ctx, uint32_t ls) {
    uint32_t v;
    std::memcpy(&v, ctx->ls + (ls & SPU_LS_INSN_MASK), 4);
    return __builtin_bswap32(v);
}
inline void spu_ls_set_word(SpuContext *ctx, uint32_t ls, uint32_t value) {
    value = __builtin_bswap32(value);
    std::memcpy(ctx->ls + (ls & SPU_LS_INSN_MASK), &value, 4);
}
