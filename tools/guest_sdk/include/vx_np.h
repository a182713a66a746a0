/* The NP libraries for guest programs that test them: the NP core, its community calls, the
 * leaderboard contexts and the utilities, with the records they write (big-endian, 32-bit
 * addresses). The leaderboard ranking calls, which take arguments on the stack, are not here.
 *
 * Guest only. The imports are defined once, in src/vx_np_imports.c; a program that calls any of
 * them lists that file among its sources. */
#ifndef VX_NP_H
#define VX_NP_H

#if defined(VX_NATIVE)
#error "vx_np.h is for guest programs only"
#endif

#include "vx_types.h"

/* The 36-byte NP id: the online id (16 bytes and a terminator) first. */
typedef struct {
    char handle[16];
    uint8_t term;
    uint8_t dummy[3];
    uint8_t opt[8];
    uint8_t reserved[8];
} vx_np_id;

int32_t sceNpInit(uint32_t pool_size, void *pool);
int32_t sceNpTerm(void);
int32_t sceNpGetNpId(int32_t user, vx_np_id *out);
int32_t sceNpGetOnlineId(int32_t user, char *out);
int32_t sceNpManagerGetNpId(vx_np_id *out);
int32_t sceNpManagerGetStatus(int32_t *status);
int32_t sceNpManagerGetAccountAge(int32_t *age);
int32_t sceNpSetFakeUsername(const char *name);
int32_t sceNpBasicGetFriendListEntryCount(uint32_t *count);
int32_t sceNpBasicGetBlockListEntryCount(uint32_t *count);
int32_t sceNpUtilCmpNpId(const vx_np_id *a, const vx_np_id *b);
int32_t sceNpScoreCreateTitleCtx(const void *comm_id, const void *passphrase, const vx_np_id *self);
int32_t sceNpScoreDestroyTitleCtx(int32_t title);
int32_t sceNpScoreCreateTransactionCtx(int32_t title);
int32_t sceNpScoreDestroyTransactionCtx(int32_t tx);
int32_t sceNpScoreRecordScore(int32_t tx, uint32_t board, int64_t score, const char *comment, const void *info,
                              uint32_t *rank, void *option);
int32_t sceNpScoreRecordScoreAsync(int32_t tx, uint32_t board, int64_t score, const char *comment,
                                   const void *info, uint32_t *rank, void *option);
int32_t sceNpScorePollAsync(int32_t tx, int32_t *result);

#endif
