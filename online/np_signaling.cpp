// The NP signaling library: contexts for the game's set-up, and no connection ever (activation
// always answers the offline code, every query reports an inactive connection). The matching
// library's own signaling events report other players as reachable.
#include "online/np.h"

#include "online/np_guest.h"

#include <cstdio>
#include <mutex>

namespace {

constexpr uint32_t SIG_NOT_INIT = 0x80022A01u;
constexpr uint32_t SIG_ALREADY_INIT = 0x80022A02u;
constexpr uint32_t SIG_INVALID = 0x80022A03u;
constexpr uint32_t SIG_FULL = 0x80022A04u;
constexpr uint32_t SIG_NO_CONNECTION = 0x80022A05u;
constexpr uint32_t SIG_BAD_CONTEXT = 0x80022A06u;
// Also serves as the "none found" value in CreateCtx, since valid ids run from 0 to 7.
constexpr uint32_t CONTEXTS = 8;

struct SignalingContext {
    uint32_t in_use;
    uint64_t handler;  // kept, never called
    uint64_t arg;
};

// The lock guards both the flag and the slots; a context id handed to the game is simply its index
// in the array.
struct SignalingState {
    std::mutex lock;
    bool initialized = false;
    SignalingContext contexts[CONTEXTS] = {};
};

SignalingState s_sig;

}  // namespace

NP_ROW(sceNpSignalingInit_hle) {
    std::printf("[sceNpSignaling] Init()\n");
    std::lock_guard<std::mutex> hold(s_sig.lock);
    if (s_sig.initialized) return np_r3(SIG_ALREADY_INIT);
    // Term leaves the slots as they were, so the wipe here is what keeps contexts of an earlier
    // session from using up places.
    for (SignalingContext &c : s_sig.contexts) c = SignalingContext{};
    s_sig.initialized = true;
    return 0;
}

// Succeeds even when the library was not initialised.
NP_ROW(sceNpSignalingTerm_hle) {
    std::printf("[sceNpSignaling] Term()\n");
    std::lock_guard<std::mutex> hold(s_sig.lock);
    s_sig.initialized = false;
    return 0;
}

NP_ROW(sceNpSignalingCreateCtx_hle) {
    std::printf("[sceNpSignaling] CreateCtx()\n");
    uint32_t out = np_lo32(r6);
    uint32_t id = CONTEXTS;
    {
        std::lock_guard<std::mutex> hold(s_sig.lock);
        if (!s_sig.initialized) return np_r3(SIG_NOT_INIT);
        // The pointer is checked before a slot is claimed, so a refused call uses up no context.
        if (!np_ptr(out, 4)) return np_r3(SIG_INVALID);
        // Stops at the first free slot: with 0 and 1 taken, id becomes 2 and the loop condition
        // fails.
        for (uint32_t i = 0; i < CONTEXTS && id == CONTEXTS; i++) {
            if (s_sig.contexts[i].in_use == 0) {
                s_sig.contexts[i] = SignalingContext{1, r4, r5};
                id = i;
            }
        }
    }
    if (id == CONTEXTS) return np_r3(SIG_FULL);
    np_store32(out, id);
    return 0;
}

NP_ROW(sceNpSignalingDestroyCtx_hle) {
    uint32_t id = np_lo32(r3);
    std::printf("[sceNpSignaling] DestroyCtx(%u)\n", id);
    std::lock_guard<std::mutex> hold(s_sig.lock);
    // The range test has to come first, because it keeps the index inside the array.
    if (id >= CONTEXTS || s_sig.contexts[id].in_use == 0) return np_r3(SIG_BAD_CONTEXT);
    s_sig.contexts[id] = SignalingContext{};
    return 0;
}

NP_ROW(sceNpSignalingActivateConnection_hle) {
    std::printf("[sceNpSignaling] ActivateConnection() - offline\n");
    return np_r3(SIG_NO_CONNECTION);
}

NP_ROW(sceNpSignalingGetConnectionStatus_hle) {
    // All three outputs are checked before the first is written, so a refused call changes none of
    // them.
    if (!np_opt_ok(np_lo32(r5), 4) || !np_opt_ok(np_lo32(r6), 4) || !np_opt_ok(np_lo32(r7), 2))
        return np_r3(SIG_INVALID);
    np_store32_opt(np_lo32(r5), 0);
    np_store32_opt(np_lo32(r6), 0);
    if (np_ptr(np_lo32(r7), 2)) np_store16(np_lo32(r7), 0);
    return 0;
}

NP_ROW(sceNpSignalingGetConnectionInfo_hle) {
    uint32_t info = np_lo32(r5);
    // Unlike the optional outputs of the status query, this one is required: five 32-bit words, 20
    // bytes, all zeroed below.
    if (!np_ptr(info, 20)) return np_r3(SIG_INVALID);
    for (uint32_t i = 0; i < 5; i++) np_store32(info + 4 * i, 0);
    return 0;
}

NP_ROW(sceNpSignalingGetLocalNetInfo_hle) {
    if (!np_opt_ok(np_lo32(r3), 4) || !np_opt_ok(np_lo32(r4), 2)) return np_r3(SIG_INVALID);
    // The local address is reported as IPv4 loopback, and the 16-bit value after it as 0.
    np_store32_opt(np_lo32(r3), 0x7F000001u);
    if (np_ptr(np_lo32(r4), 2)) np_store16(np_lo32(r4), 0);
    return 0;
}

// The context and peer arguments are not looked at, so every query with acceptable pointers
// succeeds with zeros.
NP_ROW(sceNpSignalingGetPeerNetInfo_hle) {
    if (!np_opt_ok(np_lo32(r5), 4) || !np_opt_ok(np_lo32(r6), 2)) return np_r3(SIG_INVALID);
    np_store32_opt(np_lo32(r5), 0);
    if (np_ptr(np_lo32(r6), 2)) np_store16(np_lo32(r6), 0);
    return 0;
}
