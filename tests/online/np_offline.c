/* The NP libraries offline, as the game calls them: the local player's identity, the community's
 * empty lists, leaderboard contexts whose requests fail at once, and pointers outside guest memory
 * answered with the library's code. */
#include "vx_lv2.h"
#include "vx_np.h"
#include "vx_sdk.h"

/* Runs the whole offline sequence in one straight pass through main: init, identity, community
   counts, bad pointers, then one score request made first blocking and then asynchronously. Each
   call goes through show, which prints its return code, and the output values are printed beside
   it, so the printed text is the whole result. The order matters: the first identity call is made
   before init on purpose, and the score transaction needs the title made before it. */
static vx_np_id g_id;
static vx_np_id g_other;
static char g_online[20];
static const char g_comm[12] = {'N', 'P', 'W', 'R', '0', '5', '2', '1', '3', 0, 0, 0};

static void show(const char *what, int32_t rc) {
    vx_printf("%s: %08X\n", what, (uint32_t)rc);
}

/* A record or a word that would run past the end of guest memory. */
#define OUTSIDE ((void *)0xFFFFFFF0u)
/* Only two bytes remain here below 4 GiB, so a four-byte word crosses the end. */
#define OUTSIDE_WORD ((void *)0xFFFFFFFEu)

int main(void) {
    int32_t status = 99, age = 0, result = 0;
    uint32_t count = 7, rank = 5;

    show("id before init", sceNpGetNpId(0, &g_id));
    show("init", sceNpInit(0x40000, 0));
    show("init again", sceNpInit(0x40000, 0));
    show("fake name", sceNpSetFakeUsername("Quorlin"));
    show("np id", sceNpGetNpId(0, &g_id));
    vx_printf("handle '%s' term %u\n", g_id.handle, g_id.term);
    show("online id", sceNpGetOnlineId(0, g_online));
    vx_printf("online id '%s'\n", g_online);
    show("manager np id", sceNpManagerGetNpId(&g_other));
    show("same id", sceNpUtilCmpNpId(&g_id, &g_other));
    show("status", sceNpManagerGetStatus(&status));
    vx_printf("status %d\n", status);
    show("age", sceNpManagerGetAccountAge(&age));
    vx_printf("age %d\n", age);
    show("friends", sceNpBasicGetFriendListEntryCount(&count));
    vx_printf("friends %u\n", count);
    /* Put back to 7 so that a call which leaves count alone can be told from one that writes a
       count of zero. */
    count = 7;
    show("blocked", sceNpBasicGetBlockListEntryCount(&count));
    vx_printf("blocked %u\n", count);

    show("np id outside", sceNpGetNpId(0, (vx_np_id *)OUTSIDE));
    show("status outside", sceNpManagerGetStatus((int32_t *)OUTSIDE_WORD));
    show("friends outside", sceNpBasicGetFriendListEntryCount((uint32_t *)OUTSIDE_WORD));

    int32_t title = sceNpScoreCreateTitleCtx(g_comm, 0, &g_id);
    show("score title", title);
    int32_t tx = sceNpScoreCreateTransactionCtx(title);
    show("score transaction", tx);
    show("record", sceNpScoreRecordScore(tx, 1, 1234, "gg", 0, &rank, 0));
    vx_printf("rank %u\n", rank);
    show("record async", sceNpScoreRecordScoreAsync(tx, 1, 1234, 0, 0, &rank, 0));
    int32_t rc;
    /* A return of 1 means still pending. With a 1 ms sleep between polls the loop gives up after
       about five seconds, and rc then still holds 1. */
    for (int polls = 0; (rc = sceNpScorePollAsync(tx, &result)) == 1 && polls < 5000; polls++) sys_timer_usleep(1000);
    show("poll", rc);
    vx_printf("result %08X\n", (uint32_t)result);
    show("poll outside", sceNpScorePollAsync(tx, (int32_t *)OUTSIDE_WORD));
    show("bad transaction", sceNpScoreCreateTransactionCtx(9));
    show("destroy transaction", sceNpScoreDestroyTransactionCtx(tx));
    show("destroy title", sceNpScoreDestroyTitleCtx(title));
    show("term", sceNpTerm());
    return 0;
}
