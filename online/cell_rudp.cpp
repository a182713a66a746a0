// cellRudp as a table of contexts that never connect. Only Init and CreateContext look at the
// initialised flag; every other call only needs a context in use.
#include "online/cell_rudp.h"

#include "online/net_guest.h"

#include <cstdio>
#include <mutex>

namespace {

// Returned through rc, which sign-extends them: 0x80770001 reaches the guest as
// 0xFFFFFFFF80770001.
constexpr uint32_t RUDP_NOT_INITIALIZED = 0x80770001u;
constexpr uint32_t RUDP_ALREADY_INITIALIZED = 0x80770002u;
constexpr uint32_t RUDP_INVALID_ARGUMENT = 0x80770003u;
constexpr uint32_t RUDP_NO_CONTEXT = 0x80770004u;
constexpr uint32_t RUDP_NOT_CONNECTED = 0x80770005u;
constexpr uint32_t RUDP_INVALID_CONTEXT = 0x80770006u;

constexpr uint32_t CONTEXTS = 8;

struct RudpContext {
    uint32_t in_use;
    uint32_t state;  // always 0: nothing ever connects
    uint64_t handler;
    uint64_t arg;
};

// One lock guards the flag and the table. A context's id is its index, 0 to 7, and an all-zero
// entry is free.
struct RudpState {
    std::mutex lock;
    uint32_t initialized;
    RudpContext contexts[CONTEXTS];
};

RudpState s_rudp{};

// The answer holds only for the moment of the call, as the lock is released on return. That is
// enough for callers that merely choose a result code; Close and DestroyContext change the entry,
// so they check and write under one lock instead.
bool context_ok(uint32_t id) {
    std::lock_guard<std::mutex> hold(s_rudp.lock);
    return id < CONTEXTS && s_rudp.contexts[id].in_use != 0;
}

uint64_t rc(uint32_t code) {
    return net_r3(code);
}

// The one word a call writes; address 0 answers zero_code, another bad range the same.
uint64_t store_word(uint32_t a, uint32_t value, uint32_t zero_code, uint64_t result) {
    // With zero_code 0, as Poll passes, a null or bad address is no error and the call answers 0
    // without writing.
    if (a == 0 || !net_range(a, 4)) return zero_code == 0 ? 0 : rc(zero_code);
    guest_store32(a, value);
    return result;
}

}  // namespace

#define ARGS uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t, uint64_t
#define NO_ARGS uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t

uint64_t cellRudpInit_hle(NO_ARGS) {
    std::printf("[cellRudp] Init()\n");
    std::lock_guard<std::mutex> hold(s_rudp.lock);
    if (s_rudp.initialized != 0) return rc(RUDP_ALREADY_INITIALIZED);
    // Stale contexts are dropped here, not in End, so ids created before an End keep answering
    // until the next Init.
    for (RudpContext &c : s_rudp.contexts) c = RudpContext{};
    s_rudp.initialized = 1;
    return 0;
}

uint64_t cellRudpEnd_hle(NO_ARGS) {
    std::printf("[cellRudp] End()\n");
    std::lock_guard<std::mutex> hold(s_rudp.lock);
    s_rudp.initialized = 0;
    return 0;
}

uint64_t cellRudpCreateContext_hle(ARGS) {
    (void)r3;
    std::printf("[cellRudp] CreateContext()\n");
    uint32_t out = net_lo32(r6);
    uint32_t id = CONTEXTS;
    {
        std::lock_guard<std::mutex> hold(s_rudp.lock);
        if (s_rudp.initialized == 0) return rc(RUDP_NOT_INITIALIZED);
        // Comes after the initialised test and before the search: an uninitialised library is
        // reported first, and a bad pointer claims no context.
        if (out == 0 || !net_range(out, 4)) return rc(RUDP_INVALID_ARGUMENT);
        for (uint32_t i = 0; i < CONTEXTS; i++) {
            if (s_rudp.contexts[i].in_use == 0) {
                // The handler from r4 is narrowed to a guest address; arg from r5 keeps its 64
                // bits.
                s_rudp.contexts[i] = RudpContext{1, 0, net_lo32(r4), r5};
                id = i;
                break;
            }
        }
    }
    // id still equals CONTEXTS when all eight entries were in use.
    if (id == CONTEXTS) return rc(RUDP_NO_CONTEXT);
    guest_store32(out, id);
    return 0;
}

uint64_t cellRudpDestroyContext_hle(ARGS) {
    (void)r4, (void)r5, (void)r6;
    uint32_t id = net_lo32(r3);
    std::printf("[cellRudp] DestroyContext(%u)\n", id);
    std::lock_guard<std::mutex> hold(s_rudp.lock);
    if (id >= CONTEXTS || s_rudp.contexts[id].in_use == 0) return rc(RUDP_INVALID_CONTEXT);
    s_rudp.contexts[id] = RudpContext{};
    return 0;
}

uint64_t cellRudpBind_hle(ARGS) {
    (void)r4, (void)r5, (void)r6;
    return context_ok(net_lo32(r3)) ? 0 : rc(RUDP_INVALID_CONTEXT);
}

uint64_t cellRudpFlush_hle(ARGS) {
    (void)r4, (void)r5, (void)r6;
    return context_ok(net_lo32(r3)) ? 0 : rc(RUDP_INVALID_CONTEXT);
}

uint64_t cellRudpConnect_hle(ARGS) {
    (void)r4, (void)r5, (void)r6;
    std::printf("[cellRudp] Connect() - offline\n");
    // A valid context fails with RUDP_NOT_CONNECTED and a bad id with RUDP_INVALID_CONTEXT, so the
    // guest can tell an offline peer from its own mistake. Send makes the same distinction.
    return context_ok(net_lo32(r3)) ? rc(RUDP_NOT_CONNECTED) : rc(RUDP_INVALID_CONTEXT);
}

uint64_t cellRudpClose_hle(ARGS) {
    (void)r4, (void)r5, (void)r6;
    uint32_t id = net_lo32(r3);
    std::lock_guard<std::mutex> hold(s_rudp.lock);
    if (id >= CONTEXTS || s_rudp.contexts[id].in_use == 0) return rc(RUDP_INVALID_CONTEXT);
    // The context stays in use after a Close; only DestroyContext or a new Init frees its entry.
    s_rudp.contexts[id].state = 0;
    return 0;
}

uint64_t cellRudpSend_hle(ARGS) {
    (void)r4, (void)r5, (void)r6;
    return context_ok(net_lo32(r3)) ? rc(RUDP_NOT_CONNECTED) : rc(RUDP_INVALID_CONTEXT);
}

uint64_t cellRudpRecv_hle(ARGS) {
    (void)r4, (void)r5;
    if (!context_ok(net_lo32(r3))) return rc(RUDP_INVALID_CONTEXT);
    // Both codes are the same, so r6 decides only whether a zero is written; the result is
    // RUDP_NOT_CONNECTED either way.
    return store_word(net_lo32(r6), 0, RUDP_NOT_CONNECTED, rc(RUDP_NOT_CONNECTED));
}

uint64_t cellRudpGetState_hle(ARGS) {
    (void)r5, (void)r6;
    uint32_t id = net_lo32(r3);
    if (!context_ok(id)) return rc(RUDP_INVALID_CONTEXT);
    // Here the output is required: a null or bad r4 gives RUDP_INVALID_ARGUMENT, whereas Poll lets
    // its r5 be null.
    return store_word(net_lo32(r4), 0, RUDP_INVALID_ARGUMENT, 0);
}

uint64_t cellRudpPoll_hle(ARGS) {
    (void)r4, (void)r6;
    if (!context_ok(net_lo32(r3))) return rc(RUDP_INVALID_CONTEXT);
    return store_word(net_lo32(r5), 0, 0, 0);
}

#undef ARGS
#undef NO_ARGS
