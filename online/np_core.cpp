// The NP core library: who the player is and a fixed account, without any platform account. The
// player is the online client's online id or, without one, the fake user name ("DI3Vuzedu" unless
// the game sets another); the account is an adult one in the US region with English first. The
// sign-in status follows whether the online service is enabled. Also the two initialisation flags
// of the leaderboard library.
#include "online/np.h"

#include "libs/cellSysutil/cell_sysutil.h"
#include "online/np_guest.h"
#include "online/nxrl.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr uint32_t NP_NOT_INIT = 0x8002AA01u;
constexpr uint32_t NP_ALREADY_INIT = 0x8002AA02u;
constexpr uint32_t NP_NULL = 0x8002AA03u;
constexpr uint32_t SCORE_ALREADY_INIT = 0x8002A101u;
constexpr uint32_t SCORE_NOT_INIT = 0x8002A102u;

// The status is stored as an unsigned word, so offline reaches the game as 0xFFFFFFFF.
constexpr int32_t STATUS_OFFLINE = -1;
constexpr int32_t STATUS_ONLINE = 3;

struct NpCoreState {
    std::mutex lock;
    bool initialized = false;
    bool score_initialized = false;
    // Sixteen characters and a closing NUL. sceNpSetFakeUsername keeps the last byte zero.
    char fake_name[17] = "DI3Vuzedu";
    int32_t last_status = -2;  // so that the first query is logged
};

NpCoreState s_np;

// Takes s_np.lock itself, and std::mutex is not recursive, so code that already holds the lock
// must read s_np.initialized directly, as Init, Term and the score calls do.
bool initialized() {
    std::lock_guard<std::mutex> hold(s_np.lock);
    return s_np.initialized;
}

std::string player_name() {
    // The fake name may change under the game's hands; the copy is taken under the lock.
    const char *online = nxrl_online_id();
    // The online id wins whenever there is one; a fake name set by the game then stays stored but
    // unused here.
    if (online != nullptr) return online;
    std::lock_guard<std::mutex> hold(s_np.lock);
    return s_np.fake_name;
}

// At most max characters of the player name at a + at (the record was zeroed).
void write_name(uint32_t a, uint32_t at, uint32_t max, const std::string &name) {
    // The copy carries no NUL of its own and depends on the zeroed record for it. "DI3Vuzedu" with
    // max 16 writes bytes 0 to 8, and the rest stay zero.
    np_write(a + at, name.data(), name.size() < max ? name.size() : max);
}

// Shared path of the name records: check the core, check the whole record, take the name, clear
// the record, then let fill place the name. Nothing is written when a check fails. The offsets
// used by fill must lie within size, as nothing below checks them again, and user serves only the
// log line.
uint64_t write_record(uint32_t a, uint32_t size, const char *what, int32_t user, void (*fill)(uint32_t, const std::string &)) {
    if (!initialized()) return np_r3(NP_NOT_INIT);
    if (!np_ptr(a, size)) return np_r3(NP_NULL);
    std::string name = player_name();
    np_zero(a, size);
    fill(a, name);
    std::printf("[sceNp] %s(user=%d) -> \"%s\"\n", what, user, name.c_str());
    return 0;
}

// Fits both the 36-byte NpId and the 20-byte online id. A full 16-character name still ends in a
// NUL, because byte 16 was zeroed and is not written.
void fill_npid(uint32_t a, const std::string &n) {
    write_name(a, 0, 16, n);
}
// The record has 48 bytes, so 47 characters leave the last one as the closing NUL.
void fill_online_name(uint32_t a, const std::string &n) {
    write_name(a, 0, 47, n);
}
// The NpId takes the first 36 bytes and the online name follows it. At most bytes 36 to 82 are
// written there, so byte 83 stays zero, as does the rest of the 212-byte record.
void fill_profile(uint32_t a, const std::string &n) {
    write_name(a, 0, 16, n);
    write_name(a, 36, 47, n);
}

uint64_t get_npid(uint32_t user, uint32_t a) {
    return write_record(a, 36, "GetNpId", static_cast<int32_t>(user), fill_npid);
}
uint64_t get_online_id(uint32_t user, uint32_t a) {
    return write_record(a, 20, "GetOnlineId", static_cast<int32_t>(user), fill_npid);
}
uint64_t get_online_name(uint32_t user, uint32_t a) {
    return write_record(a, 48, "GetOnlineName", static_cast<int32_t>(user), fill_online_name);
}
// Repeats the checks of write_record instead of using it, because a single result word goes
// through np_store32 and not through a plain byte copy.
uint64_t get_account_age(uint32_t user, uint32_t a) {
    if (!initialized()) return np_r3(NP_NOT_INIT);
    if (!np_ptr(a, 4)) return np_r3(NP_NULL);
    np_store32(a, 25);
    std::printf("[sceNp] GetAccountAge(user=%d) -> 25\n", static_cast<int32_t>(user));
    return 0;
}

}  // namespace

const char *np_fake_user_name() {
    // The buffer lives for the process; a reader racing sceNpSetFakeUsername sees either name.
    return s_np.fake_name;
}

bool np_is_initialized() {
    return initialized();
}

NP_ROW(sceNpSetFakeUsername_hle) {
    uint32_t a = np_lo32(r3);
    // A null name keeps the current one and counts as success.
    if (a == 0) return 0;
    std::string name = np_text(a, 16);
    std::lock_guard<std::mutex> hold(s_np.lock);
    // Clearing first stops the tail of a longer old name from showing: "Al" copied over
    // "DI3Vuzedu" would otherwise read "Al3Vuzedu". np_text returns at most 16 bytes, so the 17th
    // stays zero as the terminator.
    std::memset(s_np.fake_name, 0, sizeof s_np.fake_name);
    std::memcpy(s_np.fake_name, name.data(), name.size());
    return 0;
}

NP_ROW(sceNpInit_hle) {
    // Must come before the lock below, because player_name may take the same mutex and would
    // deadlock if called while it is held.
    std::string name = player_name();
    std::printf("[sceNp] Init(poolSize=%u, username=\"%s\")\n", np_lo32(r3), name.c_str());
    std::lock_guard<std::mutex> hold(s_np.lock);
    if (s_np.initialized) return np_r3(NP_ALREADY_INIT);
    s_np.initialized = true;
    return 0;
}

NP_ROW(sceNpTerm_hle) {
    std::printf("[sceNp] Term()\n");
    std::lock_guard<std::mutex> hold(s_np.lock);
    if (!s_np.initialized) return np_r3(NP_NOT_INIT);
    // The leaderboard flag is left as it is, so a score library that was started still counts as
    // started after the core ends.
    s_np.initialized = false;
    return 0;
}

NP_ROW(sceNpGetNpId_hle) {
    return get_npid(np_lo32(r3), np_lo32(r4));
}

NP_ROW(sceNpGetOnlineId_hle) {
    return get_online_id(np_lo32(r3), np_lo32(r4));
}

NP_ROW(sceNpGetOnlineName_hle) {
    return get_online_name(np_lo32(r3), np_lo32(r4));
}

NP_ROW(sceNpGetUserProfile_hle) {
    return write_record(np_lo32(r4), 212, "GetUserProfile", static_cast<int32_t>(np_lo32(r3)), fill_profile);
}

NP_ROW(sceNpGetAccountRegion_hle) {
    if (!initialized()) return np_r3(NP_NOT_INIT);
    uint32_t a = np_lo32(r4);
    if (!np_ptr(a, 4)) return np_r3(NP_NULL);
    // The low two bytes, 0x55 and 0x53, are the ASCII letters "US"; the upper half of the word is
    // zero.
    np_store32(a, 0x00005553u);
    std::printf("[sceNp] GetAccountRegion(user=%d) -> US\n", static_cast<int32_t>(np_lo32(r3)));
    return 0;
}

NP_ROW(sceNpGetAccountAge_hle) {
    return get_account_age(np_lo32(r3), np_lo32(r4));
}

NP_ROW(sceNpGetMyLanguages_hle) {
    if (!initialized()) return np_r3(NP_NOT_INIT);
    uint32_t a = np_lo32(r3);
    if (!np_ptr(a, 12)) return np_r3(NP_NULL);
    // Three language words: the first, 1, is reported as English in the log line, and the two
    // zeros leave the other places empty.
    np_store32(a, 1);
    np_store32(a + 4, 0);
    np_store32(a + 8, 0);
    std::printf("[sceNp] GetMyLanguages() -> English\n");
    return 0;
}

NP_ROW(sceNpManagerGetStatus_hle) {
    if (!initialized()) return np_r3(NP_NOT_INIT);
    uint32_t a = np_lo32(r3);
    if (!np_ptr(a, 4)) return np_r3(NP_NULL);
    // The status tells whether the online service is enabled, not whether a connection is up, so a
    // game can see ONLINE before any login has been made.
    int32_t status = nxrl_online_enabled() != 0 ? STATUS_ONLINE : STATUS_OFFLINE;
    np_store32(a, static_cast<uint32_t>(status));
    bool changed;
    {
        // Comparing and updating under one lock lets only one of several racing queries log a
        // given change. The starting value -2 equals neither status, so the first query counts as
        // a change.
        std::lock_guard<std::mutex> hold(s_np.lock);
        changed = s_np.last_status != status;
        s_np.last_status = status;
    }
    if (changed) std::printf("[sceNp] ManagerGetStatus() -> %s\n", status == STATUS_ONLINE ? "ONLINE" : "OFFLINE");
    return 0;
}

NP_ROW(sceNpManagerRegisterCallback_hle) {
    if (!initialized()) return np_r3(NP_NOT_INIT);
    std::printf("[sceNp] ManagerRegisterCallback()\n");
    uint32_t callback = np_lo32(r3);
    // The callback address is not stored. With the service enabled, one online event is queued
    // right here; with it disabled, or with a null callback, the call succeeds and queues nothing.
    if (nxrl_online_enabled() != 0 && callback != 0) {
        // Event 3 (online), result 0, the game's argument; no event ever says offline.
        uint64_t args[8] = {3, 0, np_lo32(r4), 0, 0, 0, 0, 0};
        cellSysutilQueueGuestCallbackArgs(callback, args);
    }
    return 0;
}

NP_ROW(sceNpManagerGetNpId_hle) {
    // The manager calls carry no user number, so 0 is passed for the log line, and their buffer is
    // in r3 instead of r4.
    return get_npid(0, np_lo32(r3));
}

NP_ROW(sceNpManagerGetOnlineId_hle) {
    return get_online_id(0, np_lo32(r3));
}

NP_ROW(sceNpManagerGetOnlineName_hle) {
    return get_online_name(0, np_lo32(r3));
}

NP_ROW(sceNpManagerGetAccountAge_hle) {
    return get_account_age(0, np_lo32(r3));
}

NP_ROW(sceNpManagerGetContentRatingFlag_hle) {
    if (!initialized()) return np_r3(NP_NOT_INIT);
    // Both pointers are checked before either word is stored, so a bad second pointer leaves the
    // first output untouched.
    if (!np_opt_ok(np_lo32(r3), 4) || !np_opt_ok(np_lo32(r4), 4)) return np_r3(NP_NULL);
    np_store32_opt(np_lo32(r3), 0);
    np_store32_opt(np_lo32(r4), 25);
    return 0;
}

NP_ROW(sceNpManagerGetChatRestrictionFlag_hle) {
    if (!initialized()) return np_r3(NP_NOT_INIT);
    if (!np_opt_ok(np_lo32(r3), 4)) return np_r3(NP_NULL);
    np_store32_opt(np_lo32(r3), 0);
    return 0;
}

NP_ROW(sceNpScoreInit_hle) {
    std::lock_guard<std::mutex> hold(s_np.lock);
    // The library's own flag is tested first: a second ScoreInit answers SCORE_ALREADY_INIT even
    // if the core has ended in the meantime.
    if (s_np.score_initialized) return np_r3(SCORE_ALREADY_INIT);
    if (!s_np.initialized) return np_r3(NP_NOT_INIT);
    s_np.score_initialized = true;
    return 0;
}

NP_ROW(sceNpScoreTerm_hle) {
    std::lock_guard<std::mutex> hold(s_np.lock);
    // A library that was never started answers SCORE_NOT_INIT whatever the core's state. The core
    // error appears only when the score flag is set, and the flag then stays set.
    if (!s_np.score_initialized) return np_r3(SCORE_NOT_INIT);
    if (!s_np.initialized) return np_r3(NP_NOT_INIT);
    s_np.score_initialized = false;
    return 0;
}
