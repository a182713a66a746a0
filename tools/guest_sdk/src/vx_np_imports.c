/* The NP functions that vx_np.h declares, as firmware imports: the runner dispatches each call by
 * the NID of its name. */
#include "vx_sdk.h"
#include "vx_np.h"

/* Declares the NP imports for account queries, score ranking and room matching. Score calls build
   on one another: a title context is created first, a transaction context is made from it, and the
   record and ranking calls take that transaction. Both create calls have no output parameter, so
   the id comes back as the return value. The Async forms are followed up with poll, wait or abort
   on the same transaction, and the Async range query has an extra prio before option. Matching
   calls use a 16-bit context id and write a request_id, with callbacks registered per context and
   event data fetched by key. */
VX_IMPORT(int32_t, sceNpInit, (uint32_t pool_size, void *pool))
VX_IMPORT(int32_t, sceNpTerm, (void))
VX_IMPORT(int32_t, sceNpGetNpId, (int32_t user, vx_np_id *out))
VX_IMPORT(int32_t, sceNpGetOnlineId, (int32_t user, char *out))
VX_IMPORT(int32_t, sceNpManagerGetNpId, (vx_np_id *out))
VX_IMPORT(int32_t, sceNpManagerGetStatus, (int32_t *status))
VX_IMPORT(int32_t, sceNpManagerGetAccountAge, (int32_t *age))
VX_IMPORT(int32_t, sceNpSetFakeUsername, (const char *name))
VX_IMPORT(int32_t, sceNpBasicGetFriendListEntryCount, (uint32_t *count))
VX_IMPORT(int32_t, sceNpBasicGetBlockListEntryCount, (uint32_t *count))
VX_IMPORT(int32_t, sceNpUtilCmpNpId, (const vx_np_id *a, const vx_np_id *b))
VX_IMPORT(int32_t, sceNpScoreCreateTitleCtx, (const void *comm_id, const void *passphrase, const vx_np_id *self))
VX_IMPORT(int32_t, sceNpScoreDestroyTitleCtx, (int32_t title))
VX_IMPORT(int32_t, sceNpScoreCreateTransactionCtx, (int32_t title))
VX_IMPORT(int32_t, sceNpScoreDestroyTransactionCtx, (int32_t tx))
VX_IMPORT(int32_t, sceNpScoreRecordScore, (int32_t tx, uint32_t board, int64_t score, const char *comment,
                                           const void *info, uint32_t *rank, void *option))
VX_IMPORT(int32_t, sceNpScoreRecordScoreAsync, (int32_t tx, uint32_t board, int64_t score, const char *comment,
                                                const void *info, uint32_t *rank, void *option))
VX_IMPORT(int32_t, sceNpScorePollAsync, (int32_t tx, int32_t *result))
VX_IMPORT(int32_t, sceNpScoreWaitAsync, (int32_t tx, int32_t *result))
VX_IMPORT(int32_t, sceNpScoreAbortTransaction, (int32_t tx))
VX_IMPORT(int32_t, sceNpScoreGetRankingByRange,
          (int32_t tx, uint32_t board, uint32_t start_rank, void *ranks, uint64_t ranks_size, void *comments,
           uint64_t comments_size, void *infos, uint64_t infos_size, uint64_t array_num, uint64_t *last_sort_date,
           uint32_t *total, void *option))
VX_IMPORT(int32_t, sceNpScoreGetRankingByRangeAsync,
          (int32_t tx, uint32_t board, uint32_t start_rank, void *ranks, uint64_t ranks_size, void *comments,
           uint64_t comments_size, void *infos, uint64_t infos_size, uint64_t array_num, uint64_t *last_sort_date,
           uint32_t *total, int32_t prio, void *option))
VX_IMPORT(int32_t, sceNpScoreGetRankingByNpId,
          (int32_t tx, uint32_t board, const vx_np_id *ids, uint64_t ids_size, void *ranks, uint64_t ranks_size,
           void *comments, uint64_t comments_size, void *infos, uint64_t infos_size, uint64_t array_num,
           uint64_t *last_sort_date, uint32_t *total, void *option))
VX_IMPORT(int32_t, sceNpMatching2Init, (uint32_t pool_size, int32_t prio, void *param))
VX_IMPORT(int32_t, sceNpMatching2Term, (void))
VX_IMPORT(int32_t, sceNpMatching2CreateContext,
          (const vx_np_id *self, const void *comm_id, const void *passphrase, uint16_t *ctx_id, uint32_t option))
VX_IMPORT(int32_t, sceNpMatching2DestroyContext, (uint16_t ctx_id))
VX_IMPORT(int32_t, sceNpMatching2ContextStart, (uint16_t ctx_id, uint64_t timeout))
VX_IMPORT(int32_t, sceNpMatching2RegisterContextCallback, (uint16_t ctx_id, vx_addr callback, uint32_t arg))
VX_IMPORT(int32_t, sceNpMatching2RegisterRoomEventCallback, (uint16_t ctx_id, vx_addr callback, uint32_t arg))
VX_IMPORT(int32_t, sceNpMatching2RegisterRoomMessageCallback, (uint16_t ctx_id, vx_addr callback, uint32_t arg))
VX_IMPORT(int32_t, sceNpMatching2RegisterSignalingCallback, (uint16_t ctx_id, vx_addr callback, uint32_t arg))
VX_IMPORT(int32_t, sceNpMatching2SearchRoom,
          (uint16_t ctx_id, const void *param, const vx_m2_request_option *option, uint32_t *request_id))
VX_IMPORT(int32_t, sceNpMatching2CreateJoinRoom,
          (uint16_t ctx_id, const void *param, const vx_m2_request_option *option, uint32_t *request_id))
VX_IMPORT(int32_t, sceNpMatching2JoinRoom,
          (uint16_t ctx_id, const void *param, const vx_m2_request_option *option, uint32_t *request_id))
VX_IMPORT(int32_t, sceNpMatching2LeaveRoom,
          (uint16_t ctx_id, const void *param, const vx_m2_request_option *option, uint32_t *request_id))
VX_IMPORT(int32_t, sceNpMatching2SendRoomMessage,
          (uint16_t ctx_id, const void *param, const vx_m2_request_option *option, uint32_t *request_id))
VX_IMPORT(int32_t, sceNpMatching2GetEventData, (uint16_t ctx_id, uint32_t key, void *buf, uint32_t size))
VX_IMPORT(int32_t, sceNpMatching2SignalingGetConnectionStatus,
          (uint16_t ctx_id, uint64_t room_id, uint16_t member_id, int32_t *status, uint32_t *addr, uint16_t *port))
