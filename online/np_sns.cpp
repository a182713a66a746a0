// The NP social-network library: it initialises, and posting is unavailable.
#include "online/np.h"

#include "online/np_guest.h"

#include <atomic>
#include <cstdio>

namespace {

constexpr uint32_t SNS_NOT_INIT = 0x80024501u;
constexpr uint32_t SNS_ALREADY_INIT = 0x80024502u;
constexpr uint32_t SNS_UNAVAILABLE = 0x80024504u;

// The flag is the library's whole state, so an atomic is enough and no lock is needed.
std::atomic<bool> s_sns_initialized{false};

}  // namespace

NP_ROW(sceNpSnsInit_hle) {
    std::printf("[sceNpSns] Init()\n");
    // The exchange sets the flag and returns its old value in one step, so of two racing calls
    // exactly one sees false and returns 0.
    return s_sns_initialized.exchange(true) ? np_r3(SNS_ALREADY_INIT) : 0;
}

NP_ROW(sceNpSnsTerm_hle) {
    std::printf("[sceNpSns] Term()\n");
    // Clearing an already clear flag is harmless, so Term needs no earlier Init.
    s_sns_initialized.store(false);
    return 0;
}

NP_ROW(sceNpSnsFbCheckThisUserAccount_hle) {
    std::printf("[sceNpSns] FbCheckThisUserAccount() - offline\n");
    return np_r3(SNS_UNAVAILABLE);
}

NP_ROW(sceNpSnsFbGetLongAccessToken_hle) {
    return np_r3(SNS_UNAVAILABLE);
}

NP_ROW(sceNpSnsFbPostFeedMessage_hle) {
    std::printf("[sceNpSns] FbPostFeedMessage() - offline\n");
    return np_r3(SNS_UNAVAILABLE);
}

NP_ROW(sceNpSnsCheckCallback_hle) {
    // The one call here whose answer depends on Init.
    return s_sns_initialized.load() ? 0 : np_r3(SNS_NOT_INIT);
}
