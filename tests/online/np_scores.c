/* Leaderboards against the stand-in service: a score recorded with a long comment, rankings by
 * range through the thirteen-argument call (arrayNum 250 goes out as 100, first rank 0 as 1) with
 * record times 0 and 1 and an 80-byte comment, rankings by player, a request never answered, an
 * aborted request whose reply comes late, and the connection dropped by the service. */
#include "vx_np.h"
#include "vx_sdk.h"

static const char g_comm[12] = {'N', 'P', 'W', 'R', '0', '5', '2', '1', '3', 0, 0, 0};
static vx_np_score_rank g_ranks[4];
static vx_np_score_player_rank g_players[2];
static char g_comments[4][64];
static vx_np_id g_ids[2];
static char g_long[100];

static void show(const char *what, int32_t rc) {
    vx_printf("%s: %08X\n", what, (uint32_t)rc);
}

static void fill(void *p, uint32_t n) {
    uint8_t *b = p;
    for (uint32_t i = 0; i < n; i++) b[i] = 0xEE;
}

static void show_rank(const vx_np_score_rank *r, const char *comment) {
    vx_printf("  '%s' name '%s' rank %u/%u/%u score %lld time %llu comment '%s'\n", r->id.handle, r->online_name,
              r->serial_rank, r->rank, r->highest_rank, (long long)r->score, (unsigned long long)r->record_date,
              comment);
}

int main(void) {
    uint32_t rank = 0, total = 0;
    uint64_t sort_date = 99;
    int32_t result = 0;

    show("init", sceNpInit(0x40000, 0));
    int32_t title = sceNpScoreCreateTitleCtx(g_comm, 0, 0);
    show("title", title);
    int32_t tx = sceNpScoreCreateTransactionCtx(title);
    show("transaction", tx);

    for (int i = 0; i < 80; i++) g_long[i] = (char)('a' + i % 26);
    show("record", sceNpScoreRecordScore(tx, 3, 123456, g_long, 0, &rank, 0));
    vx_printf("temporary rank %u\n", rank);

    fill(g_ranks, sizeof g_ranks);
    fill(g_comments, sizeof g_comments);
    int32_t n = sceNpScoreGetRankingByRange(tx, 3, 0, g_ranks, sizeof g_ranks, g_comments, sizeof g_comments, 0, 0, 250,
                                            &sort_date, &total, 0);
    show("range", n);
    vx_printf("total %u sort date %llu\n", total, (unsigned long long)sort_date);
    for (int i = 0; i < n && i < 4; i++) show_rank(&g_ranks[i], g_comments[i]);
    vx_printf("comment 2 length %u, byte after the three records %02X\n", (uint32_t)vx_strlen(g_comments[1]),
              ((const uint8_t *)&g_ranks[3])[0]);

    memset(g_ids, 0, sizeof g_ids);
    memcpy(g_ids[0].handle, "nobody", 6);
    memcpy(g_ids[1].handle, "Guest", 5);
    fill(g_players, sizeof g_players);
    n = sceNpScoreGetRankingByNpId(tx, 3, g_ids, sizeof g_ids, g_players, sizeof g_players, 0, 0, 0, 0, 2, &sort_date,
                                   &total, 0);
    show("by player", n);
    for (int i = 0; i < n && i < 2; i++) {
        vx_printf("  has data %u, kept %08X\n", g_players[i].has_data, g_players[i].pad);
        show_rank(&g_players[i].rank, "");
    }

    /* A request the service never answers stays pending until the game gives up on it. */
    show("async 5", sceNpScoreGetRankingByRangeAsync(tx, 5, 1, g_ranks, sizeof g_ranks, 0, 0, 0, 0, 4, 0, &total, 0, 0));
    for (int i = 0; i < 3; i++) show("poll silent", sceNpScorePollAsync(tx, &result));
    show("abort silent", sceNpScoreAbortTransaction(tx));
    show("poll", sceNpScorePollAsync(tx, &result));
    vx_printf("given up %08X\n", (uint32_t)result);

    /* Aborted while the service holds the reply; the next request gets only its own. */
    fill(g_ranks, sizeof g_ranks);
    show("async 99", sceNpScoreGetRankingByRangeAsync(tx, 99, 1, g_ranks, sizeof g_ranks, 0, 0, 0, 0, 4, 0, &total, 0, 0));
    show("abort", sceNpScoreAbortTransaction(tx));
    show("poll", sceNpScorePollAsync(tx, &result));
    vx_printf("aborted result %08X\n", (uint32_t)result);
    show("async 98", sceNpScoreGetRankingByRangeAsync(tx, 98, 1, g_ranks, sizeof g_ranks, 0, 0, 0, 0, 4, 0, &total, 0, 0));
    show("wait", sceNpScoreWaitAsync(tx, &result));
    vx_printf("result %d total %u first '%s'\n", result, total, g_ranks[0].id.handle);

    /* The service drops the connection on board 4: this request and every later one fail. */
    show("record on 4", sceNpScoreRecordScore(tx, 4, 1, "x", 0, &rank, 0));
    show("record after", sceNpScoreRecordScore(tx, 3, 1, "x", 0, &rank, 0));
    show("destroy", sceNpScoreDestroyTransactionCtx(tx));
    show("destroy title", sceNpScoreDestroyTitleCtx(title));
    show("term", sceNpTerm());
    return 0;
}
