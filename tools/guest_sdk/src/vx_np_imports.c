/* The NP functions that vx_np.h declares, as firmware imports: the runner dispatches each call by
 * the NID of its name. */
#include "vx_sdk.h"
#include "vx_np.h"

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
