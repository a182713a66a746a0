/* The NP libraries for guest programs that test them: the NP core, its community calls, the
 * leaderboards, matching and the utilities, with the records they write (big-endian, 32-bit
 * addresses). The ranking calls take thirteen or fourteen arguments, so the compiler puts the
 * last ones in the caller's stack frame, as the game's code does.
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
int32_t sceNpScoreWaitAsync(int32_t tx, int32_t *result);
int32_t sceNpScoreAbortTransaction(int32_t tx);
int32_t sceNpScoreGetRankingByRange(int32_t tx, uint32_t board, uint32_t start_rank, void *ranks, uint64_t ranks_size,
                                    void *comments, uint64_t comments_size, void *infos, uint64_t infos_size,
                                    uint64_t array_num, uint64_t *last_sort_date, uint32_t *total, void *option);
int32_t sceNpScoreGetRankingByRangeAsync(int32_t tx, uint32_t board, uint32_t start_rank, void *ranks,
                                         uint64_t ranks_size, void *comments, uint64_t comments_size, void *infos,
                                         uint64_t infos_size, uint64_t array_num, uint64_t *last_sort_date,
                                         uint32_t *total, int32_t prio, void *option);
int32_t sceNpScoreGetRankingByNpId(int32_t tx, uint32_t board, const vx_np_id *ids, uint64_t ids_size, void *ranks,
                                   uint64_t ranks_size, void *comments, uint64_t comments_size, void *infos,
                                   uint64_t infos_size, uint64_t array_num, uint64_t *last_sort_date, uint32_t *total,
                                   void *option);

/* A ranking record (128 bytes) and the by-player form (136 bytes, the record at +8). */
typedef struct {
    vx_np_id id;
    char online_name[52];
    uint32_t serial_rank;
    uint32_t rank;
    uint32_t highest_rank;
    uint32_t pad0;
    int64_t score;
    uint8_t pad1[8];
    uint64_t record_date;
} vx_np_score_rank;

typedef struct {
    uint32_t has_data;
    uint32_t pad;
    vx_np_score_rank rank;
} vx_np_score_player_rank;

_Static_assert(sizeof(vx_np_id) == 36, "NP id layout");
_Static_assert(sizeof(vx_np_score_rank) == 128, "rank record layout");
_Static_assert(sizeof(vx_np_score_player_rank) == 136, "player rank record layout");

/* ---- Matching ---------------------------------------------------------------------------------- */

/* Callbacks get every argument as a 64-bit register. */
typedef struct {
    vx_addr callback;
    uint32_t arg;
    uint32_t timeout;
    uint16_t app_id;
    uint8_t pad[2];
} vx_m2_request_option;

int32_t sceNpMatching2Init(uint32_t pool_size, int32_t prio, void *param);
int32_t sceNpMatching2Term(void);
int32_t sceNpMatching2CreateContext(const vx_np_id *self, const void *comm_id, const void *passphrase,
                                    uint16_t *ctx_id, uint32_t option);
int32_t sceNpMatching2DestroyContext(uint16_t ctx_id);
int32_t sceNpMatching2ContextStart(uint16_t ctx_id, uint64_t timeout);
int32_t sceNpMatching2RegisterContextCallback(uint16_t ctx_id, vx_addr callback, uint32_t arg);
int32_t sceNpMatching2RegisterRoomEventCallback(uint16_t ctx_id, vx_addr callback, uint32_t arg);
int32_t sceNpMatching2RegisterRoomMessageCallback(uint16_t ctx_id, vx_addr callback, uint32_t arg);
int32_t sceNpMatching2RegisterSignalingCallback(uint16_t ctx_id, vx_addr callback, uint32_t arg);
int32_t sceNpMatching2SearchRoom(uint16_t ctx_id, const void *param, const vx_m2_request_option *option,
                                 uint32_t *request_id);
int32_t sceNpMatching2CreateJoinRoom(uint16_t ctx_id, const void *param, const vx_m2_request_option *option,
                                     uint32_t *request_id);
int32_t sceNpMatching2JoinRoom(uint16_t ctx_id, const void *param, const vx_m2_request_option *option,
                               uint32_t *request_id);
int32_t sceNpMatching2LeaveRoom(uint16_t ctx_id, const void *param, const vx_m2_request_option *option,
                                uint32_t *request_id);
int32_t sceNpMatching2SendRoomMessage(uint16_t ctx_id, const void *param, const vx_m2_request_option *option,
                                      uint32_t *request_id);
int32_t sceNpMatching2GetEventData(uint16_t ctx_id, uint32_t key, void *buf, uint32_t size);
int32_t sceNpMatching2SignalingGetConnectionStatus(uint16_t ctx_id, uint64_t room_id, uint16_t member_id,
                                                   int32_t *status, uint32_t *addr, uint16_t *port);

#endif
