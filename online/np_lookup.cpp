// The NP lookup library: title contexts and transactions as slots, and a profile lookup that
// answers with the asked-for player's own NpId and empty details.
#include "online/np.h"

#include "online/np_guest.h"

#include <mutex>

namespace {

constexpr uint32_t LOOKUP_INVALID = 0x8002A106u;
constexpr uint32_t LOOKUP_NULL = 0x8002AA03u;
constexpr uint32_t LOOKUP_FULL = 0x8002AA04u;
constexpr uint32_t TITLES = 8;
constexpr uint32_t TRANSACTIONS = 32;
constexpr uint32_t AVATAR_SIZE_WORD = 204800;

// Both arrays have one extra element so that an id is its own index. Element 0 is never handed
// out, which lets 0 mean "free" in the transaction table.
struct LookupState {
    std::mutex lock;
    bool title_in_use[TITLES + 1] = {};       // ids 1..8
    uint32_t transaction[TRANSACTIONS + 1] = {};  // ids 1..32: the title context, 0 when free
};

LookupState s_lookup;

// The range test comes first and keeps a wrong id from indexing past the table. Only the
// transaction's slot is examined, so destroying its title context does not make it invalid.
bool transaction_ok(uint32_t t) {
    std::lock_guard<std::mutex> hold(s_lookup.lock);
    return t >= 1 && t <= TRANSACTIONS && s_lookup.transaction[t] != 0;
}

uint64_t user_profile(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8, uint64_t r9) {
    if (!transaction_ok(np_lo32(r3))) return np_r3(LOOKUP_INVALID);
    uint32_t npid = np_lo32(r4);
    if (!np_ptr(npid, 36)) return np_r3(LOOKUP_NULL);
    // The NpId is copied to the host before any output is cleared, so the answer stays right even
    // if the game passes overlapping buffers for npid and info.
    uint8_t id[36];
    np_read(npid, id, sizeof id);
    uint32_t info = np_lo32(r5), about = np_lo32(r6), langs = np_lo32(r7), country = np_lo32(r8);
    uint32_t avatar = np_lo32(r9);
    // All five optional outputs are checked before the first write, so a bad pointer leaves every
    // one of them unchanged. The avatar record must span 204804 bytes: 204800 and the word that
    // follows.
    if (!np_opt_ok(info, 212) || !np_opt_ok(about, 64) || !np_opt_ok(langs, 12) || !np_opt_ok(country, 4) ||
        !np_opt_ok(avatar, AVATAR_SIZE_WORD + 4))
        return np_r3(LOOKUP_NULL);
    if (np_ptr(info, 212)) {
        np_zero(info, 212);
        // The whole 36-byte NpId goes to the start of the record, and its first 16 bytes again at
        // offset 36 as the name. Byte 52 stays zero, so a 16-character name is still terminated.
        np_write(info, id, 36);
        np_write(info + 36, id, 16);
    }
    if (np_ptr(about, 64)) np_zero(about, 64);
    if (np_ptr(langs, 12)) {
        np_store32(langs, 1);
        np_store32(langs + 4, 0);
        np_store32(langs + 8, 0);
    }
    // The length is given explicitly because the code is padded with NULs to four bytes; a string
    // copy would stop after "us".
    if (np_ptr(country, 4)) np_write(country, "us\0\0", 4);
    // Only the word behind the image area is written. The 204800 bytes before it keep whatever the
    // game had there.
    if (avatar != 0 && net_range(avatar, AVATAR_SIZE_WORD + 4)) np_store32(avatar + AVATAR_SIZE_WORD, 0);
    return 0;
}

uint64_t avatar_image(uint64_t r3, uint64_t r5) {
    if (!transaction_ok(np_lo32(r3))) return np_r3(LOOKUP_INVALID);
    uint32_t avatar = np_lo32(r5);
    if (!np_opt_ok(avatar, AVATAR_SIZE_WORD + 4)) return np_r3(LOOKUP_NULL);
    if (avatar != 0 && net_range(avatar, AVATAR_SIZE_WORD + 4)) np_store32(avatar + AVATAR_SIZE_WORD, 0);
    return 0;
}

// The profile and avatar calls finish their work before they return, so there is never anything to
// wait for. Poll and Wait share this code and report result 0 for any live transaction.
uint64_t poll(uint64_t r3, uint64_t r4) {
    if (!transaction_ok(np_lo32(r3))) return np_r3(LOOKUP_INVALID);
    if (!np_opt_ok(np_lo32(r4), 4)) return np_r3(LOOKUP_NULL);
    np_store32_opt(np_lo32(r4), 0);
    return 0;
}

}  // namespace

NP_ROW(sceNpLookupCreateTitleCtx_hle) {
    std::lock_guard<std::mutex> hold(s_lookup.lock);
    for (uint32_t i = 1; i <= TITLES; i++) {
        if (!s_lookup.title_in_use[i]) {
            s_lookup.title_in_use[i] = true;
            // The id is returned directly as the result, from 1 to 8. Errors come back
            // sign-extended from np_r3 and are therefore negative, so the two cannot be confused.
            return i;
        }
    }
    return np_r3(LOOKUP_FULL);
}

NP_ROW(sceNpLookupDestroyTitleCtx_hle) {
    uint32_t t = np_lo32(r3);
    std::lock_guard<std::mutex> hold(s_lookup.lock);
    if (t < 1 || t > TITLES || !s_lookup.title_in_use[t]) return np_r3(LOOKUP_INVALID);
    s_lookup.title_in_use[t] = false;
    return 0;
}

NP_ROW(sceNpLookupCreateTransactionCtx_hle) {
    uint32_t t = np_lo32(r3);
    std::lock_guard<std::mutex> hold(s_lookup.lock);
    if (t < 1 || t > TITLES || !s_lookup.title_in_use[t]) return np_r3(LOOKUP_INVALID);
    for (uint32_t i = 1; i <= TRANSACTIONS; i++) {
        if (s_lookup.transaction[i] == 0) {
            // The title id serves as the in-use mark. The check above guarantees that it is at
            // least 1, so a taken slot can never look free.
            s_lookup.transaction[i] = t;
            return i;
        }
    }
    return np_r3(LOOKUP_FULL);
}

NP_ROW(sceNpLookupDestroyTransactionCtx_hle) {
    uint32_t t = np_lo32(r3);
    std::lock_guard<std::mutex> hold(s_lookup.lock);
    if (t < 1 || t > TRANSACTIONS || s_lookup.transaction[t] == 0) return np_r3(LOOKUP_INVALID);
    s_lookup.transaction[t] = 0;
    return 0;
}

NP_ROW(sceNpLookupAbortTransaction_hle) {
    // Only validates the id. The slot stays taken until DestroyTransactionCtx frees it.
    return transaction_ok(np_lo32(r3)) ? 0 : np_r3(LOOKUP_INVALID);
}

NP_ROW(sceNpLookupPollAsync_hle) {
    return poll(r3, r4);
}

NP_ROW(sceNpLookupWaitAsync_hle) {
    return poll(r3, r4);
}

NP_ROW(sceNpLookupUserProfile_hle) {
    return user_profile(r3, r4, r5, r6, r7, r8, r9);
}

NP_ROW(sceNpLookupUserProfileAsync_hle) {
    return user_profile(r3, r4, r5, r6, r7, r8, r9);
}

NP_ROW(sceNpLookupAvatarImage_hle) {
    return avatar_image(r3, r5);
}

NP_ROW(sceNpLookupAvatarImageAsync_hle) {
    return avatar_image(r3, r5);
}
