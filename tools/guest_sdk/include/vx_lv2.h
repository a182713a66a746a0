/* The LV2 kernel and sysPrxForUser for guest programs that test them: `sc` wrappers taking up to
 * eight arguments (r3..r10), typed wrappers of the kernel calls, the attribute records the kernel
 * reads, the kernel's result codes, and the firmware functions of sysPrxForUser as imports.
 *
 * Guest only: these calls have no host counterpart, so a program that includes this header is
 * checked against a committed expected output (vextor_guest_expect), not against a native build.
 *
 * The firmware imports are defined once, in src/vx_lv2_imports.c; a program that calls any of them
 * lists that file among its sources. */
#ifndef VX_LV2_H
#define VX_LV2_H

#if defined(VX_NATIVE)
#error "vx_lv2.h is for guest programs only: LV2 calls have no native build"
#endif

#include "vx_types.h"

/* ---- Result codes ------------------------------------------------------------------------------ */

#define VX_EAGAIN 0x80010001u
/* All these codes have bit 31 set, so compare them with a 32-bit value. A raw 64-bit r3 that held
   the code sign-extended, 0xFFFFFFFF80010002, would not equal VX_EINVAL; VX_RC cuts the upper half
   off first. */
#define VX_EINVAL 0x80010002u
#define VX_ENOSYS 0x80010003u
#define VX_ENOMEM 0x80010004u
#define VX_ESRCH 0x80010005u
#define VX_EDEADLK 0x80010008u
#define VX_EPERM 0x80010009u
#define VX_EBUSY 0x8001000Au
#define VX_ETIMEDOUT 0x8001000Bu
#define VX_EFAULT 0x8001000Du
#define VX_ECANCELED 0x80010013u
#define VX_EISCONN 0x80010015u
#define VX_ENOTCONN 0x80010016u

/* ---- System calls ------------------------------------------------------------------------------ */

/* One `sc` with the number in r11 and eight arguments in r3..r10; the kernel may change r0,
 * r3-r12, cr0, ctr and xer, and memory. The result is r3. */
static inline uint64_t vx_sc(uint64_t n, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                             uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8) {
    /* GCC honours these register bindings only at the asm statement itself. The values are already
       evaluated parameters, so no call can run between the assignments and the sc and overwrite
       r3..r11. */
    register uint64_t r11 __asm__("r11") = n;
    register uint64_t r3 __asm__("r3") = a1;
    register uint64_t r4 __asm__("r4") = a2;
    register uint64_t r5 __asm__("r5") = a3;
    register uint64_t r6 __asm__("r6") = a4;
    register uint64_t r7 __asm__("r7") = a5;
    register uint64_t r8 __asm__("r8") = a6;
    register uint64_t r9 __asm__("r9") = a7;
    register uint64_t r10 __asm__("r10") = a8;
    /* The registers are in-out operands because the kernel may change them; as plain inputs, the
       compiler could reuse their old values afterwards. The memory clobber makes it store
       attribute records before the call and reload ids and results after it, and volatile keeps a
       call whose result is ignored. */
    __asm__ volatile("sc"
                     : "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7), "+r"(r8), "+r"(r9),
                       "+r"(r10), "+r"(r11)
                     :
                     : "r0", "r12", "cr0", "ctr", "xer", "memory");
    return r3;
}

/* Arguments a call does not use go in as 0, not as whatever the registers last held, so a test
   gives the kernel the same input on every run. */
#define VX_SC0(n) vx_sc((n), 0, 0, 0, 0, 0, 0, 0, 0)
/* The cast widens by the argument's own type: an int32_t of -1 becomes 0xFFFFFFFFFFFFFFFF, a
   uint32_t of 0xFFFFFFFF stays 0x00000000FFFFFFFF. Signedness at the call site therefore decides
   what the kernel sees in the upper half. */
#define VX_SC1(n, a) vx_sc((n), (uint64_t)(a), 0, 0, 0, 0, 0, 0, 0)
#define VX_SC2(n, a, b) vx_sc((n), (uint64_t)(a), (uint64_t)(b), 0, 0, 0, 0, 0, 0)
#define VX_SC3(n, a, b, c) vx_sc((n), (uint64_t)(a), (uint64_t)(b), (uint64_t)(c), 0, 0, 0, 0, 0)
#define VX_SC4(n, a, b, c, d)                                                                    \
    vx_sc((n), (uint64_t)(a), (uint64_t)(b), (uint64_t)(c), (uint64_t)(d), 0, 0, 0, 0)
/* The fifth argument lands in r7. The event flag wait passes its timeout there, and the timer
   connection its second data word. */
#define VX_SC5(n, a, b, c, d, e)                                                                 \
    vx_sc((n), (uint64_t)(a), (uint64_t)(b), (uint64_t)(c), (uint64_t)(d), (uint64_t)(e), 0, 0, 0)

/* The kernel's 32-bit result code of a call. */
#define VX_RC(x) ((uint32_t)(x))
/* A guest address as a system-call argument. */
#define VX_PTR(p) ((uint64_t)(uintptr_t)(p))

/* ---- Attribute records (big-endian, as the kernel reads them) ---------------------------------- */

#define VX_SYNC_PRIORITY 2u
/* Recursive and not recursive are two separate non-zero values, so a zeroed record selects
   neither; set the field explicitly. */
#define VX_SYNC_RECURSIVE 0x10u
#define VX_SYNC_NOT_RECURSIVE 0x20u

/* Four words fill 16 bytes, so key falls at +16 with no padding and the record is 32 bytes. Adding
   or reordering a field would shift what the kernel reads. */
typedef struct vx_mutex_attr {
    uint32_t protocol;
    uint32_t recursive; /* VX_SYNC_RECURSIVE makes the mutex recursive */
    uint32_t pshared;
    uint32_t adaptive;
    uint64_t key;
    /* In C an eight-character literal may fill this array without a terminating zero, so do not
       treat it as an ordinary string. */
    char name[8]; /* at +24 */
} vx_mutex_attr;

/* This record has no protocol word: pshared comes first, while in the semaphore and rwlock records
   it is second. All are 16 bytes, so size alone does not show a mix-up. */
typedef struct vx_cond_attr {
    uint32_t pshared;
    uint32_t flags;
    char name[8]; /* at +8 */
} vx_cond_attr;

typedef struct vx_sem_attr {
    uint32_t protocol;
    uint32_t pshared;
    char name[8]; /* at +8 */
} vx_sem_attr;

typedef struct vx_rwlock_attr {
    uint32_t protocol;
    uint32_t pshared;
    char name[8]; /* at +8 */
} vx_rwlock_attr;

/* The second word here is type, where the semaphore and rwlock records have pshared. */
typedef struct vx_queue_attr {
    uint32_t protocol;
    uint32_t type;
    char name[8]; /* at +8 */
} vx_queue_attr;

typedef struct vx_flag_attr {
    uint32_t protocol;
    uint32_t type;
    char name[8]; /* at +8 */
} vx_flag_attr;

/* An event as the kernel writes it to guest memory. */
typedef struct vx_event {
    /* The field order matches r4..r7 on return from a receive. A record is 32 bytes, so an array
       for sys_event_queue_tryreceive needs 32 times count. */
    uint64_t source;
    uint64_t data1;
    uint64_t data2;
    uint64_t data3;
} vx_event;

/* Event flag modes. */
#define VX_FLAG_AND 0x01u
/* Combine one of AND or OR with at most one clear mode. Waiting for bits 0x3 on pattern 0x5
   succeeds with OR, as bit 0 is set, but not with AND, as bit 1 is clear. After the OR wait,
   VX_FLAG_CLEAR leaves 0x4 and VX_FLAG_CLEAR_ALL leaves 0. */
#define VX_FLAG_OR 0x02u
#define VX_FLAG_CLEAR 0x10u     /* clear the requested bits after a successful wait */
#define VX_FLAG_CLEAR_ALL 0x20u /* clear the whole pattern */

/* ---- Threads (41..49) -------------------------------------------------------------------------- */

#define VX_THREAD_JOINABLE 1u

static inline uint32_t sys_ppu_thread_yield(void) {
    return VX_RC(VX_SC0(43));
}
/* Thread ids are 64-bit, unlike the 32-bit ids of the other kernel objects here. The call blocks
   until the thread ends, and status receives the value given to sys_ppu_thread_exit. */
static inline uint32_t sys_ppu_thread_join(uint64_t id, uint64_t *status) {
    return VX_RC(VX_SC2(44, id, VX_PTR(status)));
}
static inline uint32_t sys_ppu_thread_detach(uint64_t id) {
    return VX_RC(VX_SC1(45, id));
}
/* There is no id argument: the question is about the calling thread. */
static inline uint32_t sys_ppu_thread_get_join_state(uint32_t *joinable) {
    return VX_RC(VX_SC1(46, VX_PTR(joinable)));
}
static inline uint32_t sys_ppu_thread_get_priority(uint64_t id, uint32_t *priority) {
    return VX_RC(VX_SC2(48, id, VX_PTR(priority)));
}

/* ---- Mutexes (100..104) and condition variables (105..110) -------------------------------------- */

static inline uint32_t sys_mutex_create(uint32_t *id, const vx_mutex_attr *attr) {
    return VX_RC(VX_SC2(100, VX_PTR(id), VX_PTR(attr)));
}
static inline uint32_t sys_mutex_destroy(uint32_t id) {
    return VX_RC(VX_SC1(101, id));
}
/* LV2 takes a timeout of 0 as no limit, not as a poll; use sys_mutex_trylock to test without
   blocking. The same holds for the other waits here that take timeout_us. */
static inline uint32_t sys_mutex_lock(uint32_t id, uint64_t timeout_us) {
    return VX_RC(VX_SC2(102, id, timeout_us));
}
static inline uint32_t sys_mutex_trylock(uint32_t id) {
    return VX_RC(VX_SC1(103, id));
}
static inline uint32_t sys_mutex_unlock(uint32_t id) {
    return VX_RC(VX_SC1(104, id));
}
/* The mutex is bound at creation, which is why sys_cond_wait takes only the condition's id. */
static inline uint32_t sys_cond_create(uint32_t *id, uint32_t mutex, const vx_cond_attr *attr) {
    return VX_RC(VX_SC3(105, VX_PTR(id), mutex, VX_PTR(attr)));
}
static inline uint32_t sys_cond_destroy(uint32_t id) {
    return VX_RC(VX_SC1(106, id));
}
/* The caller must hold the bound mutex. The kernel releases it while the thread sleeps and takes
   it again before a normal wake returns, so test the awaited state again in a loop. */
static inline uint32_t sys_cond_wait(uint32_t id, uint64_t timeout_us) {
    return VX_RC(VX_SC2(107, id, timeout_us));
}
/* A signal with no waiter is not remembered. Change the shared state under the mutex, so that a
   later waiter sees it and does not sleep. */
static inline uint32_t sys_cond_signal(uint32_t id) {
    return VX_RC(VX_SC1(108, id));
}
static inline uint32_t sys_cond_signal_all(uint32_t id) {
    return VX_RC(VX_SC1(109, id));
}

/* ---- Semaphores (90..94, 114) ------------------------------------------------------------------ */

static inline uint32_t sys_semaphore_create(uint32_t *id, const vx_sem_attr *attr, int32_t initial,
                                            int32_t maximum) {
    /* The counts are signed and widened with their sign, so a test can pass -1 and the kernel gets
       a negative 64-bit value, not 4294967295. */
    return VX_RC(VX_SC4(90, VX_PTR(id), VX_PTR(attr), (int64_t)initial, (int64_t)maximum));
}
static inline uint32_t sys_semaphore_destroy(uint32_t id) {
    return VX_RC(VX_SC1(91, id));
}
static inline uint32_t sys_semaphore_wait(uint32_t id, uint64_t timeout_us) {
    return VX_RC(VX_SC2(92, id, timeout_us));
}
static inline uint32_t sys_semaphore_trywait(uint32_t id) {
    return VX_RC(VX_SC1(93, id));
}
static inline uint32_t sys_semaphore_post(uint32_t id, int32_t count) {
    return VX_RC(VX_SC2(94, id, (int64_t)count));
}
static inline uint32_t sys_semaphore_get_value(uint32_t id, int32_t *value) {
    return VX_RC(VX_SC2(114, id, VX_PTR(value)));
}

/* ---- Read/write locks (120..125, 127, 148) ----------------------------------------------------- */

static inline uint32_t sys_rwlock_create(uint32_t *id, const vx_rwlock_attr *attr) {
    return VX_RC(VX_SC2(120, VX_PTR(id), VX_PTR(attr)));
}
static inline uint32_t sys_rwlock_destroy(uint32_t id) {
    return VX_RC(VX_SC1(121, id));
}
static inline uint32_t sys_rwlock_rlock(uint32_t id, uint64_t timeout_us) {
    return VX_RC(VX_SC2(122, id, timeout_us));
}
static inline uint32_t sys_rwlock_tryrlock(uint32_t id) {
    return VX_RC(VX_SC1(123, id));
}
/* Readers and writers release through different calls, 124 here and 127 for the writer; pair each
   with the way the lock was taken. */
static inline uint32_t sys_rwlock_runlock(uint32_t id) {
    return VX_RC(VX_SC1(124, id));
}
static inline uint32_t sys_rwlock_wlock(uint32_t id, uint64_t timeout_us) {
    return VX_RC(VX_SC2(125, id, timeout_us));
}
static inline uint32_t sys_rwlock_wunlock(uint32_t id) {
    return VX_RC(VX_SC1(127, id));
}
static inline uint32_t sys_rwlock_trywlock(uint32_t id) {
    return VX_RC(VX_SC1(148, id));
}

/* ---- Event queues (128..133) and ports (134..138) ---------------------------------------------- */

static inline uint32_t sys_event_queue_create(uint32_t *id, const vx_queue_attr *attr, uint64_t key,
                                              int32_t size) {
    return VX_RC(VX_SC4(128, VX_PTR(id), VX_PTR(attr), key, (int64_t)size));
}
static inline uint32_t sys_event_queue_destroy(uint32_t id) {
    return VX_RC(VX_SC1(129, id));
}
/* The event comes back both at `ev` (when not null) and in r4..r7, which `regs` receives (when
 * not null). */
static inline uint32_t sys_event_queue_receive_regs(uint32_t id, vx_event *ev, uint64_t timeout_us,
                                                    vx_event *regs) {
    /* This call cannot go through vx_sc, which returns r3 alone and would lose the event words in
       r4..r7. */
    register uint64_t r11 __asm__("r11") = 130;
    register uint64_t r3 __asm__("r3") = id;
    register uint64_t r4 __asm__("r4") = VX_PTR(ev);
    /* r4 goes in as the address for the event and comes back as its source. r5 likewise goes in as
       the timeout and comes back as data1. */
    register uint64_t r5 __asm__("r5") = timeout_us;
    register uint64_t r6 __asm__("r6") = 0;
    register uint64_t r7 __asm__("r7") = 0;
    /* r8..r10 are not operands here, so they stand in the clobber list instead. */
    __asm__ volatile("sc"
                     : "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7), "+r"(r11)
                     :
                     : "r0", "r8", "r9", "r10", "r12", "cr0", "ctr", "xer", "memory");
    /* The copy is made whatever the result code. If a failing call left the registers alone,
       source would hold the ev address and data1 the timeout, so check the result before using
       regs. */
    if (regs != NULL) {
        regs->source = r4;
        regs->data1 = r5;
        regs->data2 = r6;
        regs->data3 = r7;
    }
    return VX_RC(r3);
}
static inline uint32_t sys_event_queue_receive(uint32_t id, vx_event *ev, uint64_t timeout_us) {
    /* With regs null the event reaches the caller only through ev; if ev is null as well, its
       words are dropped. */
    return sys_event_queue_receive_regs(id, ev, timeout_us, NULL);
}
static inline uint32_t sys_event_queue_tryreceive(uint32_t id, vx_event *array, int32_t count,
                                                  uint32_t *number) {
    /* The array must have room for count records; number receives how many were taken. This call
       does not wait for an event. */
    return VX_RC(VX_SC4(131, id, VX_PTR(array), (int64_t)count, VX_PTR(number)));
}
static inline uint32_t sys_event_queue_drain(uint32_t id) {
    return VX_RC(VX_SC1(133, id));
}
static inline uint32_t sys_event_port_create(uint32_t *id, int32_t type, uint64_t name) {
    return VX_RC(VX_SC3(134, VX_PTR(id), (int64_t)type, name));
}
static inline uint32_t sys_event_port_destroy(uint32_t id) {
    return VX_RC(VX_SC1(135, id));
}
/* Connect before sending: a port without a queue answers VX_ENOTCONN. */
static inline uint32_t sys_event_port_connect_local(uint32_t port, uint32_t queue) {
    return VX_RC(VX_SC2(136, port, queue));
}
static inline uint32_t sys_event_port_disconnect(uint32_t port) {
    return VX_RC(VX_SC1(137, port));
}
/* Only three data words are passed. The receiver's fourth word, source, identifies the port and is
   not chosen per send. */
static inline uint32_t sys_event_port_send(uint32_t port, uint64_t d1, uint64_t d2, uint64_t d3) {
    return VX_RC(VX_SC4(138, port, d1, d2, d3));
}

/* ---- Event flags (82..87, 118, 139) ------------------------------------------------------------ */

static inline uint32_t sys_event_flag_create(uint32_t *id, const vx_flag_attr *attr,
                                             uint64_t initial) {
    return VX_RC(VX_SC3(82, VX_PTR(id), VX_PTR(attr), initial));
}
static inline uint32_t sys_event_flag_destroy(uint32_t id) {
    return VX_RC(VX_SC1(83, id));
}
static inline uint32_t sys_event_flag_wait(uint32_t id, uint64_t bits, uint32_t mode,
                                           uint64_t *result, uint64_t timeout_us) {
    return VX_RC(VX_SC5(85, id, bits, mode, VX_PTR(result), timeout_us));
}
/* A wait with bits 0 and r29 set to `r29` for the call (the kernel's completion shim reads it). */
static inline uint32_t vx_event_flag_wait_r29(uint32_t id, uint64_t bits, uint32_t mode,
                                              uint64_t *result, uint64_t timeout_us,
                                              uint64_t r29_value) {
    /* The bits argument goes to the kernel as the caller gave it; nothing here forces it to 0. */
    register uint64_t r11 __asm__("r11") = 85;
    register uint64_t r3 __asm__("r3") = id;
    register uint64_t r4 __asm__("r4") = bits;
    register uint64_t r5 __asm__("r5") = mode;
    register uint64_t r6 __asm__("r6") = VX_PTR(result);
    register uint64_t r7 __asm__("r7") = timeout_us;
    /* r29 is callee-saved in the PowerPC ABI, so the compiler preserves the caller's value around
       this use. As an input-only operand it is also assumed unchanged by the call. */
    register uint64_t r29 __asm__("r29") = r29_value;
    __asm__ volatile("sc"
                     : "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7), "+r"(r11)
                     : "r"(r29)
                     : "r0", "r8", "r9", "r10", "r12", "cr0", "ctr", "xer", "memory");
    return VX_RC(r3);
}
static inline uint32_t sys_event_flag_trywait(uint32_t id, uint64_t bits, uint32_t mode,
                                              uint64_t *result) {
    return VX_RC(VX_SC4(86, id, bits, mode, VX_PTR(result)));
}
static inline uint32_t sys_event_flag_set(uint32_t id, uint64_t bits) {
    return VX_RC(VX_SC2(87, id, bits));
}
/* LV2 ANDs the pattern with mask, so mask names the bits to keep. To clear bit 1 of pattern 0x7,
   pass ~0x2, which leaves 0x5; passing 0x2 would leave only that bit. */
static inline uint32_t sys_event_flag_clear(uint32_t id, uint64_t mask) {
    return VX_RC(VX_SC2(118, id, mask));
}
static inline uint32_t sys_event_flag_get(uint32_t id, uint64_t *pattern) {
    return VX_RC(VX_SC2(139, id, VX_PTR(pattern)));
}

/* ---- Timers (70..76), sleeps (141, 142) and time (145, 147) ------------------------------------ */

static inline uint32_t sys_timer_create(uint32_t *id) {
    return VX_RC(VX_SC1(70, VX_PTR(id)));
}
static inline uint32_t sys_timer_destroy(uint32_t id) {
    return VX_RC(VX_SC1(71, id));
}
static inline uint32_t sys_timer_start(uint32_t id, uint64_t base_time, uint64_t period_us) {
    return VX_RC(VX_SC3(73, id, base_time, period_us));
}
static inline uint32_t sys_timer_stop(uint32_t id) {
    return VX_RC(VX_SC1(74, id));
}
/* The caller picks source here, so one queue serving several timers can tell them apart. */
static inline uint32_t sys_timer_connect_event_queue(uint32_t id, uint32_t queue, uint64_t source,
                                                     uint64_t d1, uint64_t d2) {
    return VX_RC(VX_SC5(75, id, queue, source, d1, d2));
}
static inline uint32_t sys_timer_disconnect_event_queue(uint32_t id) {
    return VX_RC(VX_SC1(76, id));
}
/* Microseconds in 64 bits, whereas sys_timer_sleep takes whole seconds in 32 bits. */
static inline uint32_t sys_timer_usleep(uint64_t us) {
    return VX_RC(VX_SC1(141, us));
}
static inline uint32_t sys_timer_sleep(uint32_t seconds) {
    return VX_RC(VX_SC1(142, seconds));
}
static inline uint32_t sys_time_get_current_time(uint64_t *sec, uint64_t *nsec) {
    return VX_RC(VX_SC2(145, VX_PTR(sec), VX_PTR(nsec)));
}
/* r3 is the frequency itself and not a result code, so it is returned without VX_RC. Divide a
   vx_mftb difference by it to get seconds: 80,000 ticks at 80,000,000 per second are 1 ms. */
static inline uint64_t sys_time_get_timebase_frequency(void) {
    return VX_SC0(147);
}

/* The time base (mftb). */
static inline uint64_t vx_mftb(void) {
    /* volatile keeps two reads from being merged into one. There is no memory clobber, so the
       compiler may still move ordinary loads and stores across the read. */
    uint64_t tb;
    __asm__ volatile("mftb %0" : "=r"(tb));
    return tb;
}

/* ---- sysPrxForUser (imports, defined in src/vx_lv2_imports.c) ---------------------------------- */

/* Lightweight mutex and condition, as the firmware lays them out. */
typedef struct vx_lwmutex {
    uint32_t owner; /* guest thread id of the holder, 0 when free */
    uint32_t waiter;
    uint32_t attribute;
    uint32_t recursion;
    uint32_t sleep_queue;
    uint32_t reserved;
} vx_lwmutex;

typedef struct vx_lwmutex_attr {
    uint32_t protocol;
    uint32_t recursive;
    char name[8];
} vx_lwmutex_attr;

typedef struct vx_lwcond {
    /* A 32-bit guest address, which keeps the record at 8 bytes. The mutex must stay at that
       address for as long as the condition is used. */
    vx_addr lwmutex;
    uint32_t id;
} vx_lwcond;

typedef struct vx_lwcond_attr {
    char name[8];
} vx_lwcond_attr;

/* The imports return int32_t, so error codes look negative: VX_EINVAL is -2147418110. Comparing
   with the macro still works, because C converts the int to unsigned. Pass VX_THREAD_JOINABLE in
   flags if the thread will be joined. */
int32_t sys_ppu_thread_create(uint64_t *id, vx_addr entry, uint64_t arg, int32_t priority,
                              uint64_t stack_size, uint64_t flags, const char *name);
/* The call does not return, but the declaration does not tell the compiler so. */
void sys_ppu_thread_exit(uint64_t status);
int32_t sys_ppu_thread_get_id(uint64_t *id);
/* Callers must share the same once word, for example a static one, or init runs again for each
   separate word. */
int32_t sys_ppu_thread_once(uint32_t *once, vx_addr init);
uint64_t sys_time_get_system_time(void);

int32_t sys_lwmutex_create(vx_lwmutex *m, const vx_lwmutex_attr *attr);
int32_t sys_lwmutex_destroy(vx_lwmutex *m);
int32_t sys_lwmutex_lock(vx_lwmutex *m, uint64_t timeout_us);
int32_t sys_lwmutex_trylock(vx_lwmutex *m);
int32_t sys_lwmutex_unlock(vx_lwmutex *m);
int32_t sys_lwcond_create(vx_lwcond *c, vx_lwmutex *m, const vx_lwcond_attr *attr);
int32_t sys_lwcond_destroy(vx_lwcond *c);
/* As with the kernel condition, hold the lightweight mutex given at creation before waiting. */
int32_t sys_lwcond_wait(vx_lwcond *c, uint64_t timeout_us);
int32_t sys_lwcond_signal(vx_lwcond *c);
int32_t sys_lwcond_signal_all(vx_lwcond *c);

int32_t _sys_printf(const char *fmt, ...);
/* Nothing limits the output length here, so dst must fit the whole text; _sys_snprintf takes the
   size of dst. */
int32_t _sys_sprintf(char *dst, const char *fmt, ...);
int32_t _sys_snprintf(char *dst, uint32_t size, const char *fmt, ...);

void *_sys_malloc(uint32_t size);
void *_sys_memalign(uint32_t alignment, uint32_t size);
void *_sys_realloc(void *p, uint32_t size);
int32_t _sys_free(void *p);
int32_t sys_heap_create_heap(uint32_t *id, uint32_t unused, uint32_t size);
int32_t sys_heap_destroy_heap(uint32_t id);
/* Blocks belong to the heap named here: give them back through sys_heap_free with the same id, not
   through _sys_free. */
void *sys_heap_malloc(uint32_t heap, uint32_t size);
void *sys_heap_memalign(uint32_t heap, uint32_t alignment, uint32_t size);
int32_t sys_heap_free(uint32_t heap, void *p);
uint32_t sys_heap_create_heap_ret(void);

#endif
