/* cellSpurs job chains from guest code, on the hand-lifted job image: the job-done events of
 * [JOB, JOB, END] at an attached queue, CALL/RET, a GUARD opened by this thread while the runner
 * waits, a Kick absorbed by a running chain, Shutdown of a chain looping on its guard, local-store
 * layouts (stack 0, descriptor sizes 0/100/2000, two and four cache entries) as the job itself
 * reports them, and job-queue tickets. */
#include "vx_sdk.h"
#include "vx_lv2.h"
#include "vx_spurs.h"

extern const unsigned char vx_spu_job_elf[];
extern const unsigned int vx_spu_job_elf_size;

static vx_spurs g_spurs;
static vx_spurs_job_chain g_chain;
static vx_spurs_job_guard g_guard;
static vx_spurs_job g_job[2];
static uint8_t g_bin[256] __attribute__((aligned(128)));
static uint32_t g_in[8] __attribute__((aligned(128)));
static uint32_t g_cache[64] __attribute__((aligned(128)));
static uint32_t g_out[2][64] __attribute__((aligned(128)));
static uint64_t g_list[8] __attribute__((aligned(128)));
static uint64_t g_sub[4] __attribute__((aligned(128)));
static uint32_t g_jq[32] __attribute__((aligned(128)));
static uint32_t g_jq_attr[16] __attribute__((aligned(128)));
static uint32_t g_queue;

static void show(const char *what, int32_t rc) { vx_printf("%s: %08X\n", what, (uint32_t)rc); }

static uint32_t be32_at(const unsigned char *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* The job binary: the ELF's first loadable segment, copied to an aligned buffer. */
static uint32_t load_binary(void) {
    const unsigned char *ph = vx_spu_job_elf + be32_at(vx_spu_job_elf + 0x1C);
    const uint32_t off = be32_at(ph + 4), size = be32_at(ph + 16);
    for (uint32_t i = 0; i < size && i < sizeof g_bin; ++i) g_bin[i] = vx_spu_job_elf[off + i];
    return size;
}

static void job_init(vx_spurs_job *j, uint32_t bin_size, uint32_t out_slot, uint32_t mbox) {
    uint8_t *b = (uint8_t *)j;
    for (uint32_t i = 0; i < sizeof *j; ++i) b[i] = 0;
    j->ea_binary = VX_ADDR(g_bin);
    j->size_binary = (uint16_t)(bin_size / 16);
    j->size_dma_list = 8;
    j->size_in = 0x100;
    j->size_out = 0x80;
    j->user20 = VX_ADDR(g_out[out_slot]);
    j->user28 = mbox;
    j->lists[0] = (uint64_t)16 << 32 | VX_ADDR(g_in); /* input entry: 16 bytes */
}

/* Joins the chain and prints the data2 of every event that arrived. */
static void join_and_report(void) {
    cellSpursJoinJobChain(&g_chain);
    vx_event ev[16];
    uint32_t n = 0;
    sys_event_queue_tryreceive(g_queue, ev, 16, &n);
    vx_printf("  events:");
    for (uint32_t i = 0; i < n; ++i) {
        if (ev[i].data1 != VX_ADDR(&g_chain)) vx_printf(" (foreign)");
        vx_printf(" %u", (uint32_t)ev[i].data2);
    }
    vx_printf("\n");
}

/* Creates the chain over g_list, runs it to its end and reports its events. */
static void run_and_report(const char *what, uint32_t size_desc) {
    show(what, cellSpursCreateJobChain(&g_spurs, &g_chain, g_list, size_desc, 1, 0, 1, 0));
    cellSpursRunJobChain(&g_chain);
    join_and_report();
}

/* What the job PUT: its output quadword, context block and descriptor copy. */
static void report_layout(uint32_t slot) {
    const uint32_t *o = g_out[slot];
    vx_printf("  out %08X; io %05X regions %05X %05X %05X %05X byte14 %02X counts %08X out %05X scr %05X w24 %u\n",
              o[0], o[4], o[5], o[6], o[7], o[8], o[9] >> 24, o[10], o[11], o[12], o[13]);
    vx_printf("  descriptor copy: binary %s, size %u\n", o[21] == VX_ADDR(g_bin) ? "ours" : "other", o[22] >> 16);
}

int main(void) {
    vx_queue_attr qa = {2, 1, "jcq"};
    show("queue", (int32_t)sys_event_queue_create(&g_queue, &qa, 0x4A43000000000001ull, 64));
    show("initialize", cellSpursInitialize(&g_spurs, 1, 100, 1000, 0));
    uint8_t port = 0;
    show("attach", cellSpursAttachLv2EventQueue(&g_spurs, g_queue, &port, 1));
    const uint32_t bin_size = load_binary();
    vx_printf("job binary %u bytes\n", bin_size);
    for (uint32_t i = 0; i < 8; ++i) g_in[i] = 0x11110000u + i;
    job_init(&g_job[0], bin_size, 0, 0x5A5A0001u);
    job_init(&g_job[1], bin_size, 1, 0x5A5A0002u);

    g_list[0] = VX_ADDR(&g_job[0]);
    g_list[1] = VX_ADDR(&g_job[1]);
    g_list[2] = VX_JC_END;
    run_and_report("two jobs and END", 256);
    report_layout(0);
    report_layout(1);

    g_sub[0] = VX_ADDR(&g_job[0]);
    g_sub[1] = VX_JC_RET;
    g_list[0] = VX_ADDR(g_sub) | VX_JC_CALL;
    g_list[1] = VX_JC_END;
    run_and_report("CALL and RET", 256);

    /* The runner waits on the guard until this thread's notifies reach its count. */
    show("guard", cellSpursJobGuardInitialize(&g_chain, &g_guard, 2, 0, 1));
    g_list[0] = VX_ADDR(&g_guard) | VX_JC_GUARD;
    g_list[1] = VX_ADDR(&g_job[0]);
    g_list[2] = VX_JC_END;
    show("create guarded", cellSpursCreateJobChain(&g_spurs, &g_chain, g_list, 256, 1, 0, 1, 0));
    g_out[0][0] = 0;
    show("run", cellSpursRunJobChain(&g_chain));
    show("kick while running", cellSpursKickJobChain(&g_chain));
    sys_timer_usleep(20000);
    vx_printf("  guard count %u, output before %08X\n", g_guard.count, g_out[0][0]);
    show("notify", cellSpursJobGuardNotify(&g_guard));
    vx_printf("  guard count %u\n", g_guard.count);
    show("notify", cellSpursJobGuardNotify(&g_guard));
    show("join", cellSpursJoinJobChain(&g_chain));
    vx_printf("  guard count %u (re-armed), output %08X\n", g_guard.count, g_out[0][0]);
    vx_event ev[8];
    uint32_t n = 0;
    sys_event_queue_tryreceive(g_queue, ev, 8, &n);
    vx_printf("  %u events (one runner)\n", n);

    /* A chain looping on its closed guard ends at Shutdown. */
    g_list[0] = VX_ADDR(&g_guard) | VX_JC_GUARD;
    g_list[1] = VX_ADDR(g_list) | VX_JC_JUMP;
    show("create looping", cellSpursCreateJobChain(&g_spurs, &g_chain, g_list, 256, 1, 0, 1, 0));
    show("run", cellSpursRunJobChain(&g_chain));
    sys_timer_usleep(10000);
    show("shutdown", cellSpursShutdownJobChain(&g_chain));
    join_and_report();

    /* Layouts: stack 0 is 8 KiB; descriptor sizes 0, 100 and 2000 copy 256, 100 and 1024 bytes;
     * two and four cache entries from the stack top. */
    g_list[0] = VX_ADDR(&g_job[0]);
    g_list[1] = VX_JC_END;
    for (uint32_t i = 0; i < 64; ++i) g_cache[i] = 0xCAC00000u + i;
    const uint32_t sizes[3] = {0, 100, 2000};
    for (uint32_t k = 0; k < 3; ++k) {
        vx_printf("descriptor size %u\n", sizes[k]);
        run_and_report("  layout", sizes[k]);
        report_layout(0);
    }
    g_job[0].size_stack = 0x40;
    g_job[0].size_scratch = 0x10;
    g_job[0].size_cache_list = 16;
    g_job[0].lists[1] = (uint64_t)0x40 << 32 | VX_ADDR(g_cache);
    g_job[0].lists[2] = (uint64_t)0x500 << 32 | VX_ADDR(&g_cache[16]);
    run_and_report("two cache entries", 256);
    report_layout(0);
    g_job[0].size_cache_list = 32;
    g_job[0].lists[3] = (uint64_t)0 << 32 | VX_ADDR(&g_cache[32]);
    g_job[0].lists[4] = (uint64_t)0x10 << 32 | VX_ADDR(&g_cache[48]);
    run_and_report("four cache entries, the third empty", 256);
    report_layout(0);

    /* Job queues hand out tickets; the pushed jobs are not run. */
    show("jq attribute", cellSpursJobQueueAttributeInitialize(g_jq_attr));
    show("jq create", cellSpursCreateJobQueue(&g_spurs, g_jq, g_jq_attr, 0, 0));
    uint32_t ticket = 0;
    show("push", cellSpursJobQueuePush(g_jq, &g_job[0], 64, 0, &ticket));
    vx_printf("  ticket %u\n", ticket);
    show("push", cellSpursJobQueuePush(g_jq, &g_job[0], 64, 0, &ticket));
    vx_printf("  ticket %u\n", ticket);
    show("wait 1", cellSpursJobQueueWait(g_jq, 1));
    for (uint32_t i = 0; i < 300; ++i) cellSpursJobQueuePush(g_jq, &g_job[0], 64, 0, 0);
    show("wait 1 after 300 more", cellSpursJobQueueWait(g_jq, 1));
    uint32_t count = 99;
    show("count", cellSpursJobQueueGetCount(g_jq, &count));
    vx_printf("  count %u\n", count);
    show("finalize", cellSpursFinalize(&g_spurs));
    return 0;
}
