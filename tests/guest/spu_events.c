/* SPU threads meet the PPU through events: a mailbox word echoed back as an event sent on port 1,
 * the reply words of the sends, the fifth mailbox word refused while the SPU waits for a signal,
 * signal 2 in OR mode and signal 1 in overwrite mode, a word of no event code delivered to the
 * thread's default queue, a send on the port that connect-to-all chose, and a stop 0x110 that
 * receives what a port sends into its bound SPU queue. */
#include "vx_sdk.h"
#include "vx_spu.h"

extern const unsigned char vx_spu_events_elf[];
extern const unsigned int vx_spu_events_elf_size;

static vx_spu_image g_img;
static vx_spu_args g_args[2];
static uint32_t g_result[16] __attribute__((aligned(128)));

static uint32_t queue(uint32_t type, uint64_t key) {
    vx_queue_attr attr = {VX_SYNC_PRIORITY, type, "spuq"};
    uint32_t id = 0;
    uint32_t rc = sys_event_queue_create(&id, &attr, key, 32);
    if (rc != 0) vx_printf("queue create: %08X\n", rc);
    return id;
}

static void show(const char *what, uint32_t q, uint32_t tid) {
    vx_event ev = {0, 0, 0, 0}, regs = {0, 0, 0, 0};
    uint32_t rc = sys_event_queue_receive_regs(q, &ev, 0, &regs);
    const char *source = regs.source == VX_SPU_EVENT_SOURCE ? "SPU event" : "?";
    if (regs.source == ((uint64_t)tid << 32 | 2)) source = "thread, interrupt flag";
    vx_printf("%s: %08X source %s data1 %llx data2 %llx data3 %llx\n", what, rc, source,
              (unsigned long long)regs.data1, (unsigned long long)regs.data2, (unsigned long long)regs.data3);
}

int main(void) {
    vx_printf("import: %08X\n", vx_spu_image_import(&g_img, vx_spu_events_elf, 0));
    uint32_t q1 = queue(VX_QUEUE_PPU, 0x100), q2 = queue(VX_QUEUE_PPU, 0x200);
    uint32_t gid = 0, tid = 0;
    sys_spu_thread_group_create(&gid, 1, 100, 0);
    g_args[0].arg[0] = VX_SPU_ARG(0);
    sys_spu_thread_initialize(&tid, gid, 0, &g_img, &g_args[0]);
    vx_printf("thread %X connects port 1: %08X\n", tid, sys_spu_thread_connect_event(tid, q1, 1, 1));
    uint8_t port = 0xFF;
    uint32_t rc = sys_spu_thread_group_connect_event_all_threads(gid, q2, 0x2, &port);
    vx_printf("connect all threads, ports 0x2: %08X port %u\n", rc, port);
    rc = sys_spu_thread_group_connect_event_all_threads(gid, q2, 0xA, &port);
    vx_printf("connect all threads, ports 0xA: %08X port %u\n", rc, port);
    vx_printf("connect all threads, ports 0x2 again: %08X\n",
              sys_spu_thread_group_connect_event_all_threads(gid, q2, 0x2, &port));
    vx_printf("signal 2 in OR mode: %08X\n", sys_spu_thread_set_spu_cfg(tid, 2));
    vx_printf("start: %08X\n", sys_spu_thread_group_start(gid));

    vx_printf("mailbox 0x77: %08X\n", sys_spu_thread_write_spu_mb(tid, 0x77));
    show("echo", q1, tid);
    show("the first reply", q1, tid);
    for (uint32_t k = 1; k <= 5; ++k) vx_printf("mailbox %u: %08X\n", k * 10, sys_spu_thread_write_spu_mb(tid, k * 10));
    vx_printf("signals: %08X %08X %08X %08X\n", sys_spu_thread_write_snr(tid, 1, 0x1),
              sys_spu_thread_write_snr(tid, 1, 0x2), sys_spu_thread_write_snr(tid, 0, 0x10),
              sys_spu_thread_write_snr(tid, 0, 0x20));
    show("sum of four mailbox words", q1, tid);
    show("signal 2", q1, tid);
    show("second signal 1", q1, tid);
    show("first signal 1", q1, tid);
    show("notification", q1, tid);
    show("send on port 3", q2, tid);
    uint32_t cause = 0;
    int32_t status = 0;
    vx_printf("join: %08X cause %u\n", sys_spu_thread_group_join(gid, &cause, &status), cause);
    sys_spu_thread_group_destroy(gid);

    /* The receiving thread: its queue key is bound to an SPU queue that a PPU port sends into. */
    uint32_t qs = queue(VX_QUEUE_SPU, 0x300), ppu_q = queue(VX_QUEUE_PPU, 0x400);
    uint32_t g2 = 0, t2 = 0;
    sys_spu_thread_group_create(&g2, 1, 100, 0);
    g_args[1].arg[0] = VX_SPU_ARG(1);
    g_args[1].arg[1] = VX_SPU_ARG(0x55);
    g_args[1].arg[2] = VX_SPU_ARG(VX_ADDR(g_result));
    sys_spu_thread_initialize(&t2, g2, 0, &g_img, &g_args[1]);
    sys_spu_thread_connect_event(t2, qs, 1, 2);
    vx_printf("bind a PPU queue: %08X\n", sys_spu_thread_bind_queue(t2, ppu_q, 0x55));
    vx_printf("bind: %08X, the same queue again: %08X\n", sys_spu_thread_bind_queue(t2, qs, 0x55),
              sys_spu_thread_bind_queue(t2, qs, 0x56));
    uint32_t p = 0;
    sys_event_port_create(&p, 1, 0xABC);
    vx_printf("connect the port: %08X\n", sys_event_port_connect_local(p, qs));
    vx_printf("start: %08X\n", sys_spu_thread_group_start(g2));
    vx_printf("send: %08X\n", sys_event_port_send(p, 0x1111, 0x2222, 0x3333));
    vx_printf("join: %08X cause %u\n", sys_spu_thread_group_join(g2, &cause, &status), cause);
    vx_printf("received: %x %x %x %x\n", g_result[0], g_result[4], g_result[8], g_result[12]);
    sys_spu_thread_group_destroy(g2);
    return 0;
}
