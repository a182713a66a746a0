// The NP clans library: it initialises, and every clan service is unavailable.
#include "online/np.h"

#include "online/np_guest.h"

#include <atomic>
#include <cstdio>

namespace {

constexpr uint32_t CLANS_NOT_INIT = 0x80022301u;
constexpr uint32_t CLANS_ALREADY_INIT = 0x80022302u;
constexpr uint32_t CLANS_UNAVAILABLE = 0x80022304u;

std::atomic<bool> s_clans_initialized{false};

}  // namespace

NP_ROW(sceNpClansInit_hle) {
    std::printf("[sceNpClans] Init()\n");
    return s_clans_initialized.exchange(true) ? np_r3(CLANS_ALREADY_INIT) : 0;
}

NP_ROW(sceNpClansTerm_hle) {
    std::printf("[sceNpClans] Term()\n");
    s_clans_initialized.store(false);
    return 0;
}

NP_ROW(sceNpClansCreateClan_hle) {
    std::printf("[sceNpClans] CreateClan() - offline\n");
    return np_r3(CLANS_UNAVAILABLE);
}

// GetClanInfo, LeaveClan, GetMemberList, SearchByName and JoinClan.
NP_ROW(sceNpClans_unavailable_hle) {
    return np_r3(CLANS_UNAVAILABLE);
}

NP_ROW(sceNpClansCheckCallback_hle) {
    return s_clans_initialized.load() ? 0 : np_r3(CLANS_NOT_INIT);
}
