// The NP store library: contexts can be made, and the store itself never opens.
#include "online/np.h"

#include "online/np_guest.h"

#include <cstdio>
#include <mutex>

namespace {

constexpr uint32_t STORE_UNAVAILABLE = 0x80024304u;
constexpr uint32_t STORE_NULL = 0x80024402u;
constexpr uint32_t STORE_SERVER_ERROR = 0x80024410u;  // also: no free context
constexpr uint32_t STORE_CONTEXTS = 4;

// The index into in_use is the context id handed to the game, so ids run from 0 to 3 and 0 is a
// valid one. The lock covers each search and change of the slots.
struct StoreState {
    std::mutex lock;
    bool in_use[STORE_CONTEXTS] = {};
};

StoreState s_store;

// Clears the optional 64-byte result before answering, so the game never reads stale bytes even
// when the answer is an error. A null pointer skips the clearing but still gets the given answer.
uint64_t zero_result(uint32_t a, uint32_t answer) {
    if (!np_opt_ok(a, 64)) return np_r3(STORE_NULL);
    if (a != 0) np_zero(a, 64);
    return np_r3(answer);
}

}  // namespace

NP_ROW(sceNpCommerce2Init_hle) {
    std::printf("[sceNpCommerce2] Init()\n");
    std::lock_guard<std::mutex> hold(s_store.lock);
    // Init may be repeated and frees each slot, whereas Term leaves them alone. Ids from before an
    // Init can therefore be handed out again after it.
    for (bool &u : s_store.in_use) u = false;
    return 0;
}

NP_ROW(sceNpCommerce2Term_hle) {
    std::printf("[sceNpCommerce2] Term()\n");
    return 0;
}

NP_ROW(sceNpCommerce2CreateCtx_hle) {
    std::printf("[sceNpCommerce2] CreateCtx(version=%u)\n", np_lo32(r3));
    uint32_t out = np_lo32(r6);
    // The output pointer is checked before a slot is taken; otherwise a bad pointer would use up a
    // context whose id the game never learns.
    if (!np_ptr(out, 4)) return np_r3(STORE_NULL);
    // STORE_CONTEXTS doubles as "none found", since valid ids are smaller. With slots 0 and 1
    // taken, the loop sets id to 2 and its second condition ends it; with all four taken, id stays
    // 4 and the call fails below.
    uint32_t id = STORE_CONTEXTS;
    {
        std::lock_guard<std::mutex> hold(s_store.lock);
        for (uint32_t i = 0; i < STORE_CONTEXTS && id == STORE_CONTEXTS; i++) {
            if (!s_store.in_use[i]) {
                s_store.in_use[i] = true;
                id = i;
            }
        }
    }
    if (id == STORE_CONTEXTS) return np_r3(STORE_SERVER_ERROR);
    np_store32(out, id);
    return 0;
}

NP_ROW(sceNpCommerce2DestroyCtx_hle) {
    uint32_t id = np_lo32(r3);
    std::lock_guard<std::mutex> hold(s_store.lock);
    // The bound keeps a wrong id out of the array. An unknown or already free id is ignored and
    // still answers 0.
    if (id < STORE_CONTEXTS) s_store.in_use[id] = false;
    return 0;
}

NP_ROW(sceNpCommerce2CreateSessionStart_hle) {
    std::printf("[sceNpCommerce2] CreateSessionStart \u2014 returning server error\n");
    return np_r3(STORE_SERVER_ERROR);
}

NP_ROW(sceNpCommerce2GetSessionInfo_hle) {
    return zero_result(np_lo32(r4), 0);
}

// GetCategoryContentsStart, GetProductInfoStart and DoCheckoutFinishAsync.
NP_ROW(sceNpCommerce2_server_error_hle) {
    return np_r3(STORE_SERVER_ERROR);
}

// GetProductInfoGetResult and GetCategoryContentsGetResult.
NP_ROW(sceNpCommerce2_empty_result_hle) {
    return zero_result(np_lo32(r4), STORE_SERVER_ERROR);
}

// DoEntitlementListStartAsync, GetProductInfo and GetCategoryInfo.
NP_ROW(sceNpCommerce2_unavailable_hle) {
    return np_r3(STORE_UNAVAILABLE);
}

NP_ROW(sceNpCommerce2DoCheckoutStartAsync_hle) {
    std::printf("[sceNpCommerce] DoCheckoutStartAsync()\n");
    return np_r3(STORE_UNAVAILABLE);
}

NP_ROW(sceNpCommerce2GetResult_hle) {
    if (!np_opt_ok(np_lo32(r4), 4)) return np_r3(STORE_NULL);
    // The call itself succeeds; the failure travels in the stored word, which reports the store as
    // unavailable.
    np_store32_opt(np_lo32(r4), STORE_UNAVAILABLE);
    return 0;
}
