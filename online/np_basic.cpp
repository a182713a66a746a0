// The NP basic library (presence, messages, friends, invitations): a signed-in player with no
// friends, no messages and nobody to invite. It accepts calls once it or the NP core is
// initialised.
#include "online/np.h"

#include "online/np_guest.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace {

constexpr uint32_t BASIC_NOT_INIT = 0x8002AA01u;
constexpr uint32_t BASIC_ALREADY_INIT = 0x8002AA02u;
constexpr uint32_t BASIC_NULL = 0x8002AA03u;
constexpr uint32_t BASIC_NOT_SENT = 0x8002AA07u;
constexpr uint32_t BASIC_NO_ENTRY = 0x8002AA08u;
constexpr uint32_t BASIC_NO_EVENT = 0x8002A66Au;

std::atomic<bool> s_basic_initialized{false};

// Either flag is enough. A game that only started the NP core passes, and after sceNpBasicTerm the
// calls still work for as long as the core stays initialised.
bool usable() {
    return s_basic_initialized.load() || np_is_initialized();
}

// The error BASIC_NOT_INIT takes precedence over whatever code the caller would answer. A code of
// 0 means success and stays 0 through np_r3.
uint64_t when_usable(uint32_t code) {
    return np_r3(usable() ? code : BASIC_NOT_INIT);
}

// The first 16 characters of an NpId's online id for a log line.
std::string npid_text(uint32_t a) {
    return np_ptr(a, 1) ? np_text(a, 16) : std::string("(null)");
}

// The pointer is the only condition checked here. A null or partly unmapped word is refused before
// the store, so a failing call writes nothing.
uint64_t write_zero_count(uint32_t a) {
    if (!np_ptr(a, 4)) return np_r3(BASIC_NULL);
    np_store32(a, 0);
    return 0;
}

}  // namespace

NP_ROW(sceNpBasicInit_hle) {
    std::printf("[sceNpBasic] Init(poolSize=%u)\n", np_lo32(r4));
    // The exchange sets the flag and fetches its old value in one atomic step, so of two racing
    // Init calls exactly one gets 0 and the other gets BASIC_ALREADY_INIT.
    bool was = s_basic_initialized.exchange(true);
    return was ? np_r3(BASIC_ALREADY_INIT) : 0;
}

NP_ROW(sceNpBasicTerm_hle) {
    std::printf("[sceNpBasic] Term()\n");
    // Only this library's own flag is cleared. The core's flag is separate, so usable() may still
    // be true afterwards.
    bool was = s_basic_initialized.exchange(false);
    return was ? 0 : np_r3(BASIC_NOT_INIT);
}

NP_ROW(sceNpBasicGetEvent_hle) {
    return np_r3(BASIC_NO_EVENT);
}

NP_ROW(sceNpBasicRegisterHandler_hle) {
    std::printf("[sceNpBasic] RegisterHandler()\n");
    // The handler address is not kept, which is why UnregisterHandler has nothing to remove and
    // answers in the same way.
    return when_usable(0);
}

NP_ROW(sceNpBasicUnregisterHandler_hle) {
    std::printf("[sceNpBasic] UnregisterHandler()\n");
    return when_usable(0);
}

NP_ROW(sceNpBasicGetFriendListEntryCount_hle) {
    return write_zero_count(np_lo32(r3));
}

NP_ROW(sceNpBasicGetBlockListEntryCount_hle) {
    return write_zero_count(np_lo32(r3));
}

NP_ROW(sceNpBasicGetFriendListEntry_hle) {
    return when_usable(BASIC_NO_ENTRY);
}

NP_ROW(sceNpBasicGetFriendPresence_hle) {
    return when_usable(BASIC_NO_ENTRY);
}

NP_ROW(sceNpBasicSetPresence_hle) {
    std::printf("[sceNpBasic] SetPresence()\n");
    // The initialisation error wins over a bad pointer. The presence data is only tested for a
    // usable first byte and then dropped.
    if (!usable()) return np_r3(BASIC_NOT_INIT);
    return np_ptr(np_lo32(r3), 1) ? 0 : np_r3(BASIC_NULL);
}

NP_ROW(sceNpBasicSendMessage_hle) {
    std::printf("[sceNpBasic] SendMessage(to=%s)\n", npid_text(np_lo32(r3)).c_str());
    return when_usable(BASIC_NOT_SENT);
}

NP_ROW(sceNpBasicSendMessageAttachment_hle) {
    // The subject is read for the log line alone. A bad pointer shows as "(null)" and does not
    // change the answer, and a long text is cut at 256 bytes.
    std::string subject = np_ptr(np_lo32(r4), 1) ? np_text(np_lo32(r4), 256) : std::string("(null)");
    std::printf("[sceNpBasic] SendMessageAttachment(to=%s, subj=%s)\n", npid_text(np_lo32(r3)).c_str(),
                subject.c_str());
    return when_usable(BASIC_NOT_SENT);
}

NP_ROW(sceNpBasicSendInGameInvitation_hle) {
    std::printf("[sceNpBasic] SendInGameInvitation(to=%s)\n", npid_text(np_lo32(r3)).c_str());
    return when_usable(BASIC_NOT_SENT);
}

NP_ROW(sceNpBasicRecvInGameInvitation_hle) {
    if (!usable()) return np_r3(BASIC_NOT_INIT);
    // The output word is optional: null passes, while a non-null address outside guest memory is
    // refused before anything is stored. A good pointer receives 0 even though the call then
    // answers BASIC_NO_ENTRY.
    if (!np_opt_ok(np_lo32(r5), 4)) return np_r3(BASIC_NULL);
    np_store32_opt(np_lo32(r5), 0);
    return np_r3(BASIC_NO_ENTRY);
}

NP_ROW(sceNpBasicAddBlockListEntry_hle) {
    std::printf("[sceNpBasic] AddBlockListEntry(%s)\n", npid_text(np_lo32(r3)).c_str());
    return when_usable(0);
}

NP_ROW(sceNpBasicGetPlayersHistoryEntryCount_hle) {
    return write_zero_count(np_lo32(r4));
}

NP_ROW(sceNpBasicAddPlayersHistoryAsync_hle) {
    if (!np_opt_ok(np_lo32(r6), 4)) return np_r3(BASIC_NULL);
    // The word at r6 is a fixed 1, not a counter. No history entry is recorded, so
    // GetPlayersHistoryEntryCount keeps storing 0.
    np_store32_opt(np_lo32(r6), 1);
    return 0;
}
