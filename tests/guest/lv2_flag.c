/* LV2 event flags: AND and OR conditions, the two clear modes, try-waits, timed
 * waits of both timeout ranges, clear and get, 64-bit patterns, ids that are not live, the wait
 * with bits 0 that copies the word at r29 to r29 + 36 and answers 0 at once, and waits on another
 * thread released by a set. */
#include "vx_sdk.h"
#include "vx_lv2.h"

/* The preset value is what gets returned if the get call fails without writing, so a dead id shows
   up in the output as that marker. */
static uint64_t pattern_of(uint32_t id) {
    uint64_t p = 0xBADBADBADBADBADBull;
    sys_event_flag_get(id, &p);
    return p;
}

/* The result word starts as a marker, so the output tells whether the wait wrote it. The pattern
   is read only after the wait has returned, which makes the effect of the clear mode visible. */
static void wait_case(uint32_t id, const char *what, uint64_t bits, uint32_t mode,
                      uint64_t timeout) {
    uint64_t result = 0xBADBADBADBADBADBull;
    uint32_t rc = sys_event_flag_wait(id, bits, mode, &result, timeout);
    vx_printf("%s: %08X result %llx pattern now %llx\n", what, rc, (unsigned long long)result,
              (unsigned long long)pattern_of(id));
}

/* Same report as wait_case for the call that takes no timeout, so an unmet condition has to come
   back at once. */
static void trywait_case(uint32_t id, const char *what, uint64_t bits, uint32_t mode) {
    uint64_t result = 0xBADBADBADBADBADBull;
    uint32_t rc = sys_event_flag_trywait(id, bits, mode, &result);
    vx_printf("%s: %08X result %llx pattern now %llx\n", what, rc, (unsigned long long)result,
              (unsigned long long)pattern_of(id));
}

/* Another thread's wait, released by a set on this thread: answers the pattern it saw. */
static uint32_t g_wait_flag;
/* An error code takes the place of the pattern in the thread's exit status, so main prints one
   value for either outcome. */
static uint64_t flag_waiter(uint64_t mode) {
    uint64_t result = 0;
    uint32_t rc = sys_event_flag_wait(g_wait_flag, 0x3, (uint32_t)mode, &result, 0);
    return rc != 0 ? rc : result;
}

/* The completion shim's words: +0 is copied to +36. */
static uint32_t shim_block[16];

int main(void) {
    vx_flag_attr attr = {VX_SYNC_PRIORITY, 1, "flag1"};
    uint32_t id = 0;
    uint32_t rc = sys_event_flag_create(&id, &attr, 0x5);
    vx_printf("create(0x5): %08X id %u pattern %llx\n", rc, id,
              (unsigned long long)pattern_of(id));

    /* The pattern 0x5 holds bit 0 but not bit 1, so AND 0x3 is unmet and nobody will set the
       missing bit. Both this wait and the next have to run out. */
    wait_case(id, "AND 0x3, 2000 us", 0x3, VX_FLAG_AND, 2000);
    wait_case(id, "AND 0x3, 500 us", 0x3, VX_FLAG_AND, 500);
    trywait_case(id, "try AND 0x3", 0x3, VX_FLAG_AND);
    /* Bit 0 alone meets OR 0x3. No clear mode is given, so the pattern should stay 0x5 for the
       cases below. */
    trywait_case(id, "try OR 0x3", 0x3, VX_FLAG_OR);
    wait_case(id, "OR 0x3", 0x3, VX_FLAG_OR, 0);
    /* 0xA asks for bits 1 and 3, and 0x5 has neither, so even OR has to time out. */
    wait_case(id, "OR 0xA, 1000 us", 0xA, VX_FLAG_OR, 1000);

    /* The pattern becomes 0x7. Clearing the waited bits 0x3 should then leave 0x4. */
    vx_printf("set 0x2: %08X\n", sys_event_flag_set(id, 0x2));
    wait_case(id, "AND 0x3 clear bits", 0x3, VX_FLAG_AND | VX_FLAG_CLEAR, 0);
    /* Back to 0x7 from 0x4. The clear-all mode should also drop bit 2, which was not waited for,
       and leave 0. */
    vx_printf("set 0x3: %08X\n", sys_event_flag_set(id, 0x3));
    wait_case(id, "OR 0x3 clear all", 0x3, VX_FLAG_OR | VX_FLAG_CLEAR_ALL, 0);
    vx_printf("set 0x30: %08X\n", sys_event_flag_set(id, 0x30));
    trywait_case(id, "try AND 0x30 clear bits", 0x30, VX_FLAG_AND | VX_FLAG_CLEAR);
    /* The previous try-wait consumed 0x30, so this one finds nothing set. */
    trywait_case(id, "try OR 0x30 clear all (none set)", 0x30, VX_FLAG_OR | VX_FLAG_CLEAR_ALL);

    vx_printf("set 0xFF: %08X\n", sys_event_flag_set(id, 0xFF));
    /* The mask names the bits to keep: 0xFF becomes 0x0F, and the wait on bit 63 and 0xF below
       relies on these four bits surviving. */
    rc = sys_event_flag_clear(id, 0x0F);
    vx_printf("clear with mask 0x0F: %08X pattern %llx\n", rc, (unsigned long long)pattern_of(id));
    rc = sys_event_flag_set(id, 0x8000000000000000ull);
    vx_printf("set bit 63: %08X pattern %llx\n", rc, (unsigned long long)pattern_of(id));
    /* Bit 63 checks that the pattern is not cut to 32 bits anywhere on the way. All set bits are
       waited for, so clearing them leaves 0. */
    wait_case(id, "AND bit 63 and 0xF clear bits", 0x800000000000000Full,
              VX_FLAG_AND | VX_FLAG_CLEAR, 0);

    /* The completion shim: answers 0 at once whatever the id, the word at r29 lands at r29 + 36. */
    shim_block[0] = 0xCAFEBABEu;
    /* Index 9 is byte offset 36. It is preset to a different value so that the copy can be seen. */
    shim_block[9] = 0x11111111u;
    /* A marker that shows in the output whether the shim writes the result word. */
    uint64_t result = 0x1234;
    rc = vx_event_flag_wait_r29(id, 0, VX_FLAG_AND, &result, 0, VX_PTR(shim_block));
    vx_printf("bits 0 on flag %u: %08X word at +36 %08X word at +0 %08X result %llx\n", id, rc,
              shim_block[9], shim_block[0], (unsigned long long)result);
    /* A new source word, since word 9 still holds the previous copy and an unchanged value would
       prove nothing. */
    shim_block[0] = 0x01020304u;
    rc = vx_event_flag_wait_r29(0, 0, VX_FLAG_OR, NULL, 1000, VX_PTR(shim_block));
    vx_printf("bits 0 on id 0: %08X word at +36 %08X\n", rc, shim_block[9]);
    rc = vx_event_flag_wait_r29(id, 0, VX_FLAG_AND, NULL, 0, 0);
    vx_printf("bits 0 with r29 = 0: %08X\n", rc);
    /* Adding 36 to this address passes the end of the 32-bit range: 0xFFFFFFF0 + 0x24 is
       0x100000014. */
    rc = vx_event_flag_wait_r29(id, 0, VX_FLAG_AND, NULL, 0, 0xFFFFFFF0u);
    vx_printf("bits 0 with r29 at the top of the address space: %08X\n", rc);
    vx_printf("pattern unchanged by the shim: %llx\n", (unsigned long long)pattern_of(id));

    uint32_t id2 = 0;
    rc = sys_event_flag_create(&id2, NULL, 0);
    vx_printf("create without attribute: %08X id %u pattern %llx\n", rc, id2,
              (unsigned long long)pattern_of(id2));
    wait_case(id2, "OR 0x1 on 0, 3000 us", 0x1, VX_FLAG_OR, 3000);

    vx_printf("destroy %u: %08X\n", id, sys_event_flag_destroy(id));
    /* The marker reveals whether a failed get still writes through the pointer. */
    uint64_t p = 0x77;
    rc = sys_event_flag_get(id, &p);
    vx_printf("get on the destroyed id: %08X (untouched: %s)\n", rc, p == 0x77 ? "yes" : "no");
    /* These ids are expected to be dead, so the order in which the calls below are evaluated as
       arguments does not matter. */
    static const uint32_t bad_ids[] = {0, 257};
    for (unsigned i = 0; i < 2; ++i) {
        uint32_t b = bad_ids[i];
        vx_printf("id %u: wait %08X trywait %08X set %08X clear %08X get %08X destroy %08X\n", b,
                  sys_event_flag_wait(b, 1, VX_FLAG_OR, NULL, 1000),
                  sys_event_flag_trywait(b, 1, VX_FLAG_OR, NULL), sys_event_flag_set(b, 1),
                  sys_event_flag_clear(b, 0), sys_event_flag_get(b, NULL),
                  sys_event_flag_destroy(b));
    }
    vx_printf("wait on the destroyed id: %08X\n", sys_event_flag_wait(id, 1, VX_FLAG_OR, NULL, 1000));
    vx_printf("destroy %u: %08X\n", id2, sys_event_flag_destroy(id2));

    /* a wait on another thread for AND 0x3 on 0x5, released by a set of 0x2 */
    static const uint32_t modes[] = {VX_FLAG_AND | VX_FLAG_CLEAR, VX_FLAG_AND | VX_FLAG_CLEAR_ALL,
                                     VX_FLAG_AND};
    /* Each pass creates a fresh flag, so one mode's clearing cannot affect the next. */
    for (unsigned i = 0; i < 3; ++i) {
        sys_event_flag_create(&g_wait_flag, NULL, 0x5);
        uint64_t t = 0, status = 0;
        sys_ppu_thread_create(&t, VX_DESC(flag_waiter), modes[i], 1000, 0x10000,
                              VX_THREAD_JOINABLE, "waiter");
        /* Gives the thread time to block. If it is late, the pattern is already 0x7 and the wait
           is met at once, with the same result printed. */
        sys_timer_usleep(2000);
        sys_event_flag_set(g_wait_flag, 0x2);
        /* The join must come before the pattern is read and the flag destroyed, so that the waiter
           has finished with it. The patterns left should be 0x4, 0 and 0x7 in the order of modes. */
        sys_ppu_thread_join(t, &status);
        vx_printf("mode %02X on another thread: result %llx, pattern after %llx\n", modes[i],
                  (unsigned long long)status, (unsigned long long)pattern_of(g_wait_flag));
        sys_event_flag_destroy(g_wait_flag);
    }
    return 0;
}
