// The NP utility library: a bandwidth test that always measured 100 Mbit/s both ways, the NP
// environment word, the online id check and NpId comparisons. No initialisation check.
#include "online/np.h"

#include "online/np_guest.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// Answers the utility calls locally, with no network use: the bandwidth test reports a constant,
// and the environment word is whatever was last stored, 0 until then. That word is the only state
// kept, and being atomic it needs no lock. The calls need no particular order; those that take
// guest addresses check them before use and return UTIL_NULL for bad ones.
constexpr uint32_t UTIL_NULL = 0x80022502u;
constexpr uint32_t UTIL_INVALID_ID = 0x80022505u;
constexpr uint32_t NPID_SIZE = 36;

std::atomic<int32_t> s_np_env{0};

// The guest's id unchanged: 3 to 16 characters, a letter first, then letters, digits, '_', '-'.
bool online_id_valid(uint32_t a) {
    std::string s;
    if (!net_text(a, 17, &s)) return false;  // unterminated within 17 bytes: too long
    // The length test comes first, so an empty string is refused before s[0] is looked at. The
    // cast is needed because the ctype functions are undefined for negative values, which bytes
    // from 0x80 up become where char is signed.
    if (s.size() < 3 || s.size() > 16 || std::isalpha(static_cast<unsigned char>(s[0])) == 0) return false;
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u) == 0 && u != '_' && u != '-') return false;
    }
    return true;
}

}  // namespace

NP_ROW(sceNpUtilBandwidthTestInitStart_hle) {
    std::printf("[sceNpUtil] BandwidthTestInitStart()\n");
    return 0;
}

NP_ROW(sceNpUtilBandwidthTestGetStatus_hle) {
    uint32_t a = np_lo32(r3);
    if (!np_ptr(a, 20)) return np_r3(UTIL_NULL);
    uint8_t rec[20] = {};
    uint64_t bits;
    double rate = 100000000.0;
    // np_put64 takes an integer, so the double's bits are copied into one: 100000000.0 becomes
    // 0x4197D78400000000, stored at offsets 0 and 8. The last four bytes stay 0.
    std::memcpy(&bits, &rate, sizeof bits);
    np_put64(rec, bits);
    np_put64(rec + 8, bits);
    np_write(a, rec, sizeof rec);
    return 0;
}

NP_ROW(sceNpUtilBandwidthTestShutdown_hle) {
    std::printf("[sceNpUtil] BandwidthTestShutdown()\n");
    return 0;
}

NP_ROW(sceNpUtilBandwidthTestAbort_hle) {
    std::printf("[sceNpUtil] BandwidthTestAbort()\n");
    return 0;
}

NP_ROW(sceNpUtilGetNpEnv_hle) {
    uint32_t a = np_lo32(r3);
    if (!np_ptr(a, 4)) return np_r3(UTIL_NULL);
    np_store32(a, static_cast<uint32_t>(s_np_env.load()));
    return 0;
}

NP_ROW(sceNpUtilSetNpEnv_hle) {
    int32_t v = static_cast<int32_t>(np_lo32(r3));
    s_np_env.store(v);
    std::printf("[sceNpUtil] SetNpEnv(%d)\n", v);
    return 0;
}

NP_ROW(sceNpUtilCheckOnlineId_hle) {
    uint32_t a = np_lo32(r3);
    // Only the first byte is checked here; a readable id that is unterminated or malformed gets
    // UTIL_INVALID_ID instead.
    if (!np_ptr(a, 1)) return np_r3(UTIL_NULL);
    return online_id_valid(a) ? 0 : np_r3(UTIL_INVALID_ID);
}

NP_ROW(sceNpUtilGetParentalControlInfo_hle) {
    if (!np_opt_ok(np_lo32(r3), 4) || !np_opt_ok(np_lo32(r4), 4)) return np_r3(UTIL_NULL);
    np_store32_opt(np_lo32(r3), 18);
    np_store32_opt(np_lo32(r4), 0);
    return 0;
}

NP_ROW(sceNpUtilCmpNpId_hle) {
    uint32_t a = np_lo32(r3), b = np_lo32(r4);
    if (!np_ptr(a, NPID_SIZE) || !np_ptr(b, NPID_SIZE)) return np_r3(UTIL_NULL);
    // All 36 bytes count, and a difference returns plain 1, not an error code.
    return std::memcmp(net_host(a), net_host(b), NPID_SIZE) == 0 ? 0 : 1;
}

NP_ROW(sceNpUtilCmpNpIdInOrder_hle) {
    uint32_t a = np_lo32(r3), b = np_lo32(r4), order = np_lo32(r5);
    if (!np_ptr(a, NPID_SIZE) || !np_ptr(b, NPID_SIZE) || !np_ptr(order, 4)) return np_r3(UTIL_NULL);
    const uint8_t *pa = static_cast<const uint8_t *>(net_host(a));
    const uint8_t *pb = static_cast<const uint8_t *>(net_host(b));
    int32_t cmp = 0;
    // memcmp promises only a sign, so the loop takes the difference of the first unequal bytes:
    // 0x61 against 0x63 gives -2, stored as 0xFFFFFFFE. Equal ids store 0.
    for (uint32_t i = 0; i < NPID_SIZE && cmp == 0; i++) cmp = static_cast<int32_t>(pa[i]) - static_cast<int32_t>(pb[i]);
    np_store32(order, static_cast<uint32_t>(cmp));
    return 0;
}
