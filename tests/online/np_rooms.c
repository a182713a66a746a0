/* Matching against the stand-in service: the context start (with a service, or refused), room
 * searches through a table of filters, a room of twenty members read back through the event data
 * (whole, into 16 bytes and into 4), the signaling events of the members, the service's room
 * pushes (joined, data, message, left, kicked), a join and a leave the service refuses. */
#include "vx_np.h"
#include "vx_sdk.h"
#include "vx_lv2.h"
#include "vx_sysutil.h"

/* Drives one matching context through its life: register callbacks, start, search, create,
   message, wait for the kick, join, leave, terminate. Requests only start work; their outcome
   arrives in on_request, which saves the event key and size for main to fetch the data. Callbacks
   get their turn while main calls cellSysutilCheckCallback, mostly through pump_until, and they
   signal main through volatile flags. Parameters and event data are raw big-endian bytes at fixed
   offsets, written with put32 and read with get32 and get16. */
static const char g_comm[12] = {'N', 'P', 'W', 'R', '0', '5', '2', '1', '3', 0, 0, 0};
static uint16_t g_ctx;
static uint8_t g_param[128] __attribute__((aligned(8)));
/* Shared by main and the callbacks: each fetch of event data overwrites it, so main must finish
   with what it read before it pumps callbacks again. */
static uint8_t g_data[8192] __attribute__((aligned(8)));
/* Room for two filters of 12 bytes each, so filter() takes an index of 0 or 1. */
static uint8_t g_filters[12 * 2] __attribute__((aligned(8)));
static uint16_t g_attr_ids[3] = {0x4C, 0x54, 0x55};
static vx_m2_request_option g_option;

/* request() clears g_done before each wait; g_started and g_kicked are set once and stay set. */
static volatile int g_started, g_start_error, g_done, g_kicked;
static uint32_t g_event, g_key, g_error, g_size;

static void show(const char *what, int32_t rc) {
    vx_printf("%s: %08X\n", what, (uint32_t)rc);
}

/* Most significant byte first, with no alignment needed: 00 00 01 02 reads as 258. */
static uint32_t get32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static uint16_t get16(const uint8_t *p) {
    return (uint16_t)(p[0] << 8 | p[1]);
}
static void put32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24), p[1] = (uint8_t)(v >> 16), p[2] = (uint8_t)(v >> 8), p[3] = (uint8_t)v;
}
/* A pointer inside event data, as an offset into g_data (relocated to g_data's address). */
static uint32_t at(uint32_t addr) {
    /* Null stays 0, which is how list walks find their end. With g_data at 0x10001000, the address
       0x10001040 becomes offset 0x40. */
    return addr == 0 ? 0 : addr - (uint32_t)(uintptr_t)g_data;
}

static void on_context(uint64_t ctx, uint64_t event, uint64_t cause, uint64_t error, uint64_t arg) {
    vx_printf("context %u event 0x%04X cause %u error %08X arg %u\n", (unsigned)ctx, (unsigned)event, (unsigned)cause,
              (unsigned)error, (unsigned)arg);
    /* The error is stored before the flag, because main reads it as soon as it sees g_started. */
    g_start_error = (int)(uint32_t)error;
    g_started = 1;
}

static void on_request(uint64_t ctx, uint64_t req, uint64_t event, uint64_t key, uint64_t error, uint64_t size,
                       uint64_t arg) {
    (void)ctx, (void)req;
    vx_printf("request event 0x%04X error %08X %s data, arg 0x%X\n", (unsigned)event, (unsigned)error,
              size != 0 ? "with" : "without", (unsigned)arg);
    /* Only the key and size are kept here; the waiting code fetches the data itself, with the
       buffer length it wants to try. */
    g_event = (uint32_t)event, g_key = (uint32_t)key, g_error = (uint32_t)error, g_size = (uint32_t)size;
    g_done = 1;
}

static void on_room(uint64_t ctx, uint64_t room, uint64_t event, uint64_t key, uint64_t error, uint64_t size,
                    uint64_t arg) {
    (void)ctx, (void)error;
    int32_t n = sceNpMatching2GetEventData(g_ctx, (uint32_t)key, g_data, sizeof g_data);
    vx_printf("room %llu event 0x%04X (%d bytes) arg %u", (unsigned long long)room, (unsigned)event, n, (unsigned)arg);
    if (event == 0x1101 || event == 0x1102) {
        /* The first word points to the member record, which holds the name pointed at by offset 4
           in line and the member id at offset 56. */
        const uint8_t *m = g_data + at(get32(g_data));
        vx_printf(": member %u '%s' cause %u", get16(m + 56), (const char *)m + 4, g_data[4]);
    } else if (event == 0x1105) {
        vx_printf(": owner %u -> %u", get16(g_data), get16(g_data + 2));
    } else if (event == 0x1103) {
        vx_printf(": cause %u", g_data[0]);
        /* Ends main's wait for the service's pushes. */
        g_kicked = 1;
    }
    vx_printf("\n");
    (void)size;
}

static void on_message(uint64_t ctx, uint64_t room, uint64_t sender, uint64_t event, uint64_t key, uint64_t error,
                       uint64_t size, uint64_t arg) {
    (void)ctx, (void)room, (void)error, (void)size, (void)arg;
    sceNpMatching2GetEventData(g_ctx, (uint32_t)key, g_data, sizeof g_data);
    /* The text comes with its length in the word at 16 and is printed by that length, so it needs
       no terminator; the sender's name is printed up to its zero byte. */
    const uint8_t *text = g_data + at(get32(g_data + 12));
    vx_printf("message event 0x%04X from %u: '%.*s' (from '%s')\n", (unsigned)event, (unsigned)sender,
              (int)get32(g_data + 16), (const char *)text, (const char *)g_data + at(get32(g_data + 8)));
}

static void on_signal(uint64_t ctx, uint64_t room, uint64_t member, uint64_t event, uint64_t error, uint64_t arg) {
    (void)ctx, (void)room, (void)error, (void)arg;
    vx_printf("signaling member %u event 0x%04X\n", (unsigned)member, (unsigned)event);
}

/* The game's loop: checks until the flag is set, at most about five seconds. */
static int pump_until(volatile int *flag) {
    for (int i = 0; i < 5000 && !*flag; i++) {
        cellSysutilCheckCallback();
        /* The flag is tested again so that no sleep follows the check that set it. */
        if (!*flag) sys_timer_usleep(1000);
    }
    return *flag;
}

/* Returns 0 when the call is refused or no callback comes in time. Nonzero means only that the
   callback arrived, which may itself carry an error. g_done is cleared after the call returns, so
   this relies on the callback not running before pump_until. */
static int request(const char *what, int32_t rc) {
    show(what, rc);
    if (rc != 0) return 0;
    g_done = 0;
    return pump_until(&g_done);
}

static void search(const char *what, uint32_t start, uint32_t max, uint32_t mask, uint32_t value, int filters) {
    memset(g_param, 0, sizeof g_param);
    put32(g_param + 16, start);
    put32(g_param + 20, max);
    put32(g_param + 24, mask);
    put32(g_param + 28, value);
    /* With no filters, the pointer and count stay zero from the memset, whatever g_filters still
       holds from an earlier search. */
    if (filters > 0) {
        put32(g_param + 32, (uint32_t)(uintptr_t)g_filters);
        put32(g_param + 36, (uint32_t)filters);
    }
    put32(g_param + 48, (uint32_t)(uintptr_t)g_attr_ids);
    put32(g_param + 52, 3);
    vx_printf("-- search %s\n", what);
    if (!request("search", sceNpMatching2SearchRoom(g_ctx, g_param, &g_option, 0))) return;
    sceNpMatching2GetEventData(g_ctx, g_key, g_data, sizeof g_data);
    vx_printf("range start %u, %u match, %u listed:", get32(g_data), get32(g_data + 4), get32(g_data + 8));
    /* Rooms form a linked list whose first word is the address of the next room; a null link
       becomes offset 0 and ends the loop. */
    for (uint32_t r = at(get32(g_data + 12)); r != 0; r = at(get32(g_data + r)))
        vx_printf(" %u(open %u, flags %08X, %u/%u/%u attrs)", get32(g_data + r + 28), get16(g_data + r + 32),
                  get32(g_data + r + 60), get32(g_data + r + 68), get32(g_data + r + 76), get32(g_data + r + 84));
    vx_printf("\n");
}

/* Fills one slot in place and leaves the other alone. filter(1, 2, 0x4C, 9) puts 2 in byte 12, 00
   4C in bytes 16 and 17, and 00 00 00 09 in bytes 20 to 23. */
static void filter(int i, uint8_t op, uint16_t attr, uint32_t value) {
    memset(g_filters + 12 * i, 0, 12);
    g_filters[12 * i] = op;
    g_filters[12 * i + 4] = (uint8_t)(attr >> 8), g_filters[12 * i + 5] = (uint8_t)attr;
    put32(g_filters + 12 * i + 8, value);
}

int main(void) {
    show("np init", sceNpInit(0x40000, 0));
    show("matching init", sceNpMatching2Init(0x40000, 0, 0));
    show("create", sceNpMatching2CreateContext(0, g_comm, 0, &g_ctx, 0));
    /* Callbacks are registered before the start so its event has somewhere to go. The distinct
       arguments 1 to 4 show that each callback gets its own value back. */
    sceNpMatching2RegisterContextCallback(g_ctx, VX_DESC(on_context), 1);
    sceNpMatching2RegisterRoomEventCallback(g_ctx, VX_DESC(on_room), 2);
    sceNpMatching2RegisterRoomMessageCallback(g_ctx, VX_DESC(on_message), 3);
    sceNpMatching2RegisterSignalingCallback(g_ctx, VX_DESC(on_signal), 4);
    g_option.callback = VX_DESC(on_request);
    g_option.arg = 0x77;
    show("start", sceNpMatching2ContextStart(g_ctx, 10000000));
    pump_until(&g_started);
    if (g_start_error != 0) {
        memset(g_param, 0, sizeof g_param);
        show("search unstarted", sceNpMatching2SearchRoom(g_ctx, g_param, &g_option, 0));
        show("term", sceNpMatching2Term());
        return 0;
    }

    search("all", 0, 10, 0, 0, 0);
    search("from the third, two at most", 3, 2, 0, 0, 0);
    search("full rooms", 0, 10, 0x20000000, 0x20000000, 0);
    filter(0, 1, 0x4C, 2);
    search("value equal to 2", 0, 10, 0, 0, 1);
    filter(0, 5, 0x4C, 1);
    search("value above 1", 0, 10, 0, 0, 1);
    filter(0, 1, 0x4D, 2);
    search("an attribute no room has", 0, 10, 0, 0, 1);
    filter(0, 1, 0x54, 2);
    search("a binary attribute", 0, 10, 0, 0, 1);
    filter(0, 7, 0x4C, 0);
    filter(1, 2, 0x4C, 9);
    search("an unknown operator and not 9", 0, 10, 0, 0, 2);

    vx_printf("-- create a room\n");
    memset(g_param, 0, sizeof g_param);
    put32(g_param + 16, 20);
    if (request("create join", sceNpMatching2CreateJoinRoom(g_ctx, g_param, &g_option, 0))) {
        uint32_t size = g_size;
        int32_t n = sceNpMatching2GetEventData(g_ctx, g_key, g_data, sizeof g_data);
        const uint8_t *room = g_data + at(get32(g_data));
        vx_printf("event data %d bytes (%s): room at +%u, %u members, own member %u, owner %u\n", n,
                  (uint32_t)n == size ? "all" : "short", at(get32(g_data)), get32(room + 40),
                  get16(g_data + at(get32(room + 44)) + 56), get16(g_data + at(get32(room + 48)) + 56));
        /* The marker bytes show where a short copy stops: byte 16, then byte 4 below, prints as EE
           if the call kept to its limit. The same key is read three times, so this also exercises
           repeated reads of one event. */
        memset(g_data, 0xEE, 32);
        n = sceNpMatching2GetEventData(g_ctx, g_key, g_data, 16);
        vx_printf("into 16 bytes: %d, room at +%u, byte 16 %02X\n", n, at(get32(g_data)), g_data[16]);
        memset(g_data, 0xEE, 32);
        n = sceNpMatching2GetEventData(g_ctx, g_key, g_data, 4);
        vx_printf("into 4 bytes: %d, room at +%u, byte 4 %02X\n", n, at(get32(g_data)), g_data[4]);
    }
    /* No flag marks the last signaling event, so a fixed number of checks is made instead of a
       pump_until. */
    for (int i = 0; i < 5; i++) cellSysutilCheckCallback(); /* the members' signaling events */
    int32_t status = -1;
    uint32_t addr = 0;
    uint16_t port = 0;
    sceNpMatching2SignalingGetConnectionStatus(g_ctx, 0x0000000100000042ull, 16, &status, &addr, &port);
    /* The address is split from its top byte down, so 0x7F000001 prints as 127.0.0.1. */
    vx_printf("member 16: status %d at %u.%u.%u.%u:%u\n", status, addr >> 24, (addr >> 16) & 255, (addr >> 8) & 255,
              addr & 255, port);
    sceNpMatching2SignalingGetConnectionStatus(g_ctx, 0x0000000100000042ull, 17, &status, &addr, &port);
    vx_printf("member 17: status %d\n", status);

    vx_printf("-- a message, then the service's pushes\n");
    static const char hello[] = "hi all";
    memset(g_param, 0, sizeof g_param);
    /* The 64-bit room id goes in as two words, high half first: 1 and 0x42 make the
       0x0000000100000042 used in the status calls. */
    put32(g_param + 0, 1), put32(g_param + 4, 0x42);
    g_param[8] = 0;
    put32(g_param + 20, (uint32_t)(uintptr_t)hello);
    /* Six is the length of "hi all" without its terminator. */
    put32(g_param + 24, 6);
    request("message", sceNpMatching2SendRoomMessage(g_ctx, g_param, &g_option, 0));
    /* Returns at once if the kick already came while the message request was being pumped. */
    pump_until(&g_kicked);
    sceNpMatching2SignalingGetConnectionStatus(g_ctx, 0x0000000100000042ull, 2, &status, &addr, &port);
    vx_printf("after the kick, member 2: status %d\n", status);

    vx_printf("-- join again, then a refused leave\n");
    memset(g_param, 0, sizeof g_param);
    put32(g_param + 0, 1), put32(g_param + 4, 0x42);
    request("join", sceNpMatching2JoinRoom(g_ctx, g_param, &g_option, 0));
    for (int i = 0; i < 5; i++) cellSysutilCheckCallback();
    /* g_param still holds the room id from the join. The data is read only when it is exactly the
       eight bytes of a room id, since a refused leave need not carry one. */
    if (request("leave", sceNpMatching2LeaveRoom(g_ctx, g_param, &g_option, 0)) && g_size == 8) {
        sceNpMatching2GetEventData(g_ctx, g_key, g_data, 8);
        vx_printf("left room %08X%08X\n", get32(g_data), get32(g_data + 4));
    }
    /* Matching is shut down before the NP library it was started on top of, the reverse of the
       init order. */
    show("term", sceNpMatching2Term());
    show("np term", sceNpTerm());
    return 0;
}
