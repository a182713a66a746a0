// The NP libraries of the firmware as main-table rows (r3..r10 in, the CELL result out), and what
// they share with each other and with the online client.
//
// Offline is the default: without PS3_NET_ONLINE and NXRL_SERVER the libraries answer from local
// state (the local player, no peers) and every request that needs the service ends with its
// library's offline error. Guest pointers outside guest memory count as null: a required one gets
// the library's null-pointer code, an optional one is skipped.
#pragma once

#include <cstdint>

// NP_MAIN and NP_ROW spell the same eight uint64_t parameters and must stay in step. C++ overloads
// on parameter types, so a definition with one parameter more, or of another type, would be a
// separate function and the declared one would stay undefined at link time. NP_MAIN leaves the
// semicolon to its use, while NP_ROW is followed directly by a body. NP_ROW names the registers r3
// to r10 for that body and marks each maybe_unused, so a row that reads only r3 compiles without
// warnings about the rest.
#define NP_MAIN(name) \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)
// A row's definition, its registers named.
#define NP_ROW(name)                                                                                  \
    uint64_t name([[maybe_unused]] uint64_t r3, [[maybe_unused]] uint64_t r4, [[maybe_unused]] uint64_t r5, \
                  [[maybe_unused]] uint64_t r6, [[maybe_unused]] uint64_t r7, [[maybe_unused]] uint64_t r8, \
                  [[maybe_unused]] uint64_t r9, [[maybe_unused]] uint64_t r10)

// ---- Services between the libraries -----------------------------------------------------------------

// The NP fake user name (17 bytes, "DI3Vuzedu" until sceNpSetFakeUsername); the online client's
// fallback name.
const char *np_fake_user_name();
// Whether sceNpInit ran (and sceNpTerm did not since).
bool np_is_initialized();

// ---- Main-table rows (tools/hle_nids.list) ----------------------------------------------------------

NP_MAIN(sceNp2Init_hle);
// The rows stand in byte order of their names: digits before capitals, capitals before the
// underscore. The compiler does not depend on it, but a new row put in its sorted place is easy to
// find and a duplicate easy to spot.
NP_MAIN(sceNp2Term_hle);
NP_MAIN(sceNpBasicAddBlockListEntry_hle);
NP_MAIN(sceNpBasicAddPlayersHistoryAsync_hle);
NP_MAIN(sceNpBasicGetBlockListEntryCount_hle);
NP_MAIN(sceNpBasicGetEvent_hle);
NP_MAIN(sceNpBasicGetFriendListEntryCount_hle);
// Follows the EntryCount row because the underscore of _hle (0x5F) sorts after the C of Count
// (0x43).
NP_MAIN(sceNpBasicGetFriendListEntry_hle);
NP_MAIN(sceNpBasicGetFriendPresence_hle);
NP_MAIN(sceNpBasicGetPlayersHistoryEntryCount_hle);
NP_MAIN(sceNpBasicInit_hle);
NP_MAIN(sceNpBasicRecvInGameInvitation_hle);
NP_MAIN(sceNpBasicRegisterHandler_hle);
NP_MAIN(sceNpBasicSendInGameInvitation_hle);
NP_MAIN(sceNpBasicSendMessageAttachment_hle);
NP_MAIN(sceNpBasicSendMessage_hle);
NP_MAIN(sceNpBasicSetPresence_hle);
NP_MAIN(sceNpBasicTerm_hle);
NP_MAIN(sceNpBasicUnregisterHandler_hle);
NP_MAIN(sceNpClansCheckCallback_hle);
NP_MAIN(sceNpClansCreateClan_hle);
NP_MAIN(sceNpClansInit_hle);
NP_MAIN(sceNpClansTerm_hle);
// A name that goes on with an underscore right after the library's prefix sorts behind that
// library's other rows, since 0x5F is above every capital letter.
NP_MAIN(sceNpClans_unavailable_hle);
NP_MAIN(sceNpCommerce2CreateCtx_hle);
NP_MAIN(sceNpCommerce2CreateSessionStart_hle);
NP_MAIN(sceNpCommerce2DestroyCtx_hle);
NP_MAIN(sceNpCommerce2DoCheckoutStartAsync_hle);
NP_MAIN(sceNpCommerce2GetResult_hle);
NP_MAIN(sceNpCommerce2GetSessionInfo_hle);
NP_MAIN(sceNpCommerce2Init_hle);
NP_MAIN(sceNpCommerce2Term_hle);
NP_MAIN(sceNpCommerce2_empty_result_hle);
NP_MAIN(sceNpCommerce2_server_error_hle);
NP_MAIN(sceNpCommerce2_unavailable_hle);
NP_MAIN(sceNpGetAccountAge_hle);
NP_MAIN(sceNpGetAccountRegion_hle);
NP_MAIN(sceNpGetMyLanguages_hle);
NP_MAIN(sceNpGetNpId_hle);
NP_MAIN(sceNpGetOnlineId_hle);
NP_MAIN(sceNpGetOnlineName_hle);
NP_MAIN(sceNpGetUserProfile_hle);
// The place in the list says nothing about call order. np_is_initialized answers false until this
// row has run, although many of the rows above it sort earlier.
NP_MAIN(sceNpInit_hle);
NP_MAIN(sceNpLookupAbortTransaction_hle);
NP_MAIN(sceNpLookupAvatarImageAsync_hle);
// The plain and the Async row are two functions with the same signature, so the compiler cannot
// notice when one is used in place of the other; only the name keeps them apart.
NP_MAIN(sceNpLookupAvatarImage_hle);
NP_MAIN(sceNpLookupCreateTitleCtx_hle);
NP_MAIN(sceNpLookupCreateTransactionCtx_hle);
NP_MAIN(sceNpLookupDestroyTitleCtx_hle);
NP_MAIN(sceNpLookupDestroyTransactionCtx_hle);
NP_MAIN(sceNpLookupPollAsync_hle);
NP_MAIN(sceNpLookupUserProfileAsync_hle);
NP_MAIN(sceNpLookupUserProfile_hle);
NP_MAIN(sceNpLookupWaitAsync_hle);
NP_MAIN(sceNpManagerGetAccountAge_hle);
NP_MAIN(sceNpManagerGetChatRestrictionFlag_hle);
NP_MAIN(sceNpManagerGetContentRatingFlag_hle);
NP_MAIN(sceNpManagerGetNpId_hle);
// A separate symbol from sceNpGetOnlineId_hle, as the Manager rows for the NP id, the online name
// and the account age are from their shorter namesakes. Each needs its own definition.
NP_MAIN(sceNpManagerGetOnlineId_hle);
NP_MAIN(sceNpManagerGetOnlineName_hle);
NP_MAIN(sceNpManagerGetStatus_hle);
NP_MAIN(sceNpManagerRegisterCallback_hle);
NP_MAIN(sceNpMatching2ContextStart_hle);
NP_MAIN(sceNpMatching2ContextStop_hle);
NP_MAIN(sceNpMatching2CreateContext_hle);
NP_MAIN(sceNpMatching2CreateJoinRoom_hle);
NP_MAIN(sceNpMatching2CreateServerContext_hle);
NP_MAIN(sceNpMatching2DeleteServerContext_hle);
NP_MAIN(sceNpMatching2DestroyContext_hle);
NP_MAIN(sceNpMatching2GetEventData_hle);
NP_MAIN(sceNpMatching2GetServerIdListLocal_hle);
NP_MAIN(sceNpMatching2GetServerInfo_hle);
NP_MAIN(sceNpMatching2GetWorldInfoList_hle);
NP_MAIN(sceNpMatching2Init_hle);
NP_MAIN(sceNpMatching2JoinRoom_hle);
NP_MAIN(sceNpMatching2KickoutRoomMember_hle);
NP_MAIN(sceNpMatching2LeaveRoom_hle);
NP_MAIN(sceNpMatching2RegisterContextCallback_hle);
NP_MAIN(sceNpMatching2RegisterRoomEventCallback_hle);
NP_MAIN(sceNpMatching2RegisterRoomMessageCallback_hle);
NP_MAIN(sceNpMatching2RegisterSignalingCallback_hle);
NP_MAIN(sceNpMatching2SearchRoom_hle);
NP_MAIN(sceNpMatching2SendRoomMessage_hle);
NP_MAIN(sceNpMatching2SetDefaultRequestOptParam_hle);
NP_MAIN(sceNpMatching2SetRoomDataExternal_hle);
NP_MAIN(sceNpMatching2SetRoomDataInternal_hle);
NP_MAIN(sceNpMatching2SignalingGetConnectionStatus_hle);
NP_MAIN(sceNpMatching2SignalingGetPingInfo_hle);
NP_MAIN(sceNpMatching2Term_hle);
NP_MAIN(sceNpMatching2_context_only_hle);
NP_MAIN(sceNpMatching2_not_started_hle);
NP_MAIN(sceNpScoreAbortTransaction_hle);
NP_MAIN(sceNpScoreCreateTitleCtx_hle);
NP_MAIN(sceNpScoreCreateTransactionCtx_hle);
NP_MAIN(sceNpScoreDestroyTitleCtx_hle);
NP_MAIN(sceNpScoreDestroyTransactionCtx_hle);
NP_MAIN(sceNpScoreInit_hle);
NP_MAIN(sceNpScorePollAsync_hle);
NP_MAIN(sceNpScoreRecordScoreAsync_hle);
NP_MAIN(sceNpScoreRecordScore_hle);
NP_MAIN(sceNpScoreTerm_hle);
NP_MAIN(sceNpScoreWaitAsync_hle);
// Changes the name that np_fake_user_name answers. The online client falls back on that name, so
// the effect is not limited to the NP libraries.
NP_MAIN(sceNpSetFakeUsername_hle);
NP_MAIN(sceNpSignalingActivateConnection_hle);
NP_MAIN(sceNpSignalingCreateCtx_hle);
NP_MAIN(sceNpSignalingDestroyCtx_hle);
NP_MAIN(sceNpSignalingGetConnectionInfo_hle);
NP_MAIN(sceNpSignalingGetConnectionStatus_hle);
NP_MAIN(sceNpSignalingGetLocalNetInfo_hle);
NP_MAIN(sceNpSignalingGetPeerNetInfo_hle);
NP_MAIN(sceNpSignalingInit_hle);
NP_MAIN(sceNpSignalingTerm_hle);
NP_MAIN(sceNpSnsCheckCallback_hle);
NP_MAIN(sceNpSnsFbCheckThisUserAccount_hle);
NP_MAIN(sceNpSnsFbGetLongAccessToken_hle);
NP_MAIN(sceNpSnsFbPostFeedMessage_hle);
NP_MAIN(sceNpSnsInit_hle);
NP_MAIN(sceNpSnsTerm_hle);
// After this row np_is_initialized answers false again, until the next sceNpInit.
NP_MAIN(sceNpTerm_hle);
NP_MAIN(sceNpTrophyCreateContext_hle);
NP_MAIN(sceNpTrophyCreateHandle_hle);
NP_MAIN(sceNpTrophyDestroyContext_hle);
NP_MAIN(sceNpTrophyDestroyHandle_hle);
NP_MAIN(sceNpTrophyGetGameInfo_hle);
NP_MAIN(sceNpTrophyGetGameProgress_hle);
NP_MAIN(sceNpTrophyGetRequiredDiskSpace_hle);
NP_MAIN(sceNpTrophyGetTrophyInfo_hle);
NP_MAIN(sceNpTrophyGetTrophyUnlockState_hle);
NP_MAIN(sceNpTrophyInit_hle);
NP_MAIN(sceNpTrophyRegisterContext_hle);
NP_MAIN(sceNpTrophySetStoragePath_hle);
NP_MAIN(sceNpTrophyTerm_hle);
NP_MAIN(sceNpTrophyUnlockTrophy_hle);
NP_MAIN(sceNpTusAddAndGetVariable_hle);
NP_MAIN(sceNpTusCreateCtx_hle);
NP_MAIN(sceNpTusDeleteMultiSlotData_hle);
NP_MAIN(sceNpTusDeleteMultiSlotVariable_hle);
NP_MAIN(sceNpTusDestroyCtx_hle);
NP_MAIN(sceNpTusGetData_hle);
NP_MAIN(sceNpTusGetVariable_hle);
NP_MAIN(sceNpTusInit_hle);
NP_MAIN(sceNpTusSetData_hle);
NP_MAIN(sceNpTusSetVariable_hle);
NP_MAIN(sceNpTusTerm_hle);
NP_MAIN(sceNpTusTryAndSetVariable_hle);
NP_MAIN(sceNpUtilBandwidthTestAbort_hle);
NP_MAIN(sceNpUtilBandwidthTestGetStatus_hle);
NP_MAIN(sceNpUtilBandwidthTestInitStart_hle);
NP_MAIN(sceNpUtilBandwidthTestShutdown_hle);
NP_MAIN(sceNpUtilCheckOnlineId_hle);
NP_MAIN(sceNpUtilCmpNpIdInOrder_hle);
NP_MAIN(sceNpUtilCmpNpId_hle);
NP_MAIN(sceNpUtilGetNpEnv_hle);
NP_MAIN(sceNpUtilGetParentalControlInfo_hle);
// A declaration here only makes a row visible to other sources. The row also needs exactly one
// definition, through NP_ROW, with the same name including the _hle suffix; a misspelt definition
// still compiles and shows up only as an undefined symbol where the declared name is used.
NP_MAIN(sceNpUtilSetNpEnv_hle);
