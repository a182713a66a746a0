// cellNet and cellNetCtl. The resolver looks names up synchronously at StartAsynDNS, so PollDNS
// only reports whether that happened; handlers are kept but never called, and the start dialog
// reports its three stages through the system events at once.
#include "online/cell_net.h"

#include "libs/cellSysutil/cell_sysutil.h"
#include "online/net_guest.h"
#include "online/sys_net.h"
#include "runtime/env_switch.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Results in this file pass through rc, so the guest sees these codes sign-extended to 64 bits.
// The two libraries share the codes but not always their use: a bad output pointer is NET_INVALID
// for the resolver calls and NET_INVALID_ADDR for the cellNetCtl calls.
constexpr uint32_t NET_NOT_INITIALIZED = 0x80130101u;
constexpr uint32_t NET_ALREADY_INITIALIZED = 0x80130102u;
constexpr uint32_t NET_INVALID = 0x80130103u;  // resolver id, lookup, output; handler slots full
// ResolverCreate answers this when all eight slots are taken; DelHandler answers it for an id in
// range whose slot is free.
constexpr uint32_t NET_NO_SLOT = 0x80130104u;
constexpr uint32_t NET_INVALID_HANDLER_ID = 0x80130105u;
constexpr uint32_t NET_UNKNOWN_CODE = 0x80130106u;
constexpr uint32_t NET_INVALID_ADDR = 0x80130107u;

constexpr uint32_t RESOLVERS = 8;
constexpr uint32_t HANDLERS = 3;
constexpr uint32_t INFO_SIZE = 256;

// An all-zero slot is a free one, so clearing a slot also frees it. The index in the table is the
// id the guest holds, 0 to 7.
struct NetResolverSlot {
    uint32_t in_use;
    uint32_t addr;  // network order bytes, as looked up
    // Set once a lookup has ended, whether or not it found an address, and cleared when the slot
    // is created or destroyed.
    uint32_t done;
};

struct NetCtlHandlerSlot {
    uint32_t in_use;
    uint64_t handler;
    uint64_t arg;
};

// lock guards net_initialized and the resolvers, ctl_lock guards ctl_initialized and the handlers.
// No function here holds both, so there is no lock order to keep; code that needs both would have
// to introduce one.
struct CellNetState {
    std::mutex lock;
    uint32_t net_initialized;
    NetResolverSlot resolvers[RESOLVERS];
    std::mutex ctl_lock;
    uint32_t ctl_initialized;
    NetCtlHandlerSlot handlers[HANDLERS];
};

CellNetState s_cn{};
std::atomic<int> s_online{-1};
std::atomic<CellNetEventQueueFn> s_event_queue{nullptr};

bool online() {
    return env_switch_present(&s_online, "PS3_NET_ONLINE");
}

void queue_event(uint32_t slot, uint32_t status, uint32_t param) {
    // Loaded once into a local, so the null test and the call use the same pointer even if another
    // thread installs a different function in between.
    CellNetEventQueueFn fn = s_event_queue.load(std::memory_order_acquire);
    (fn != nullptr ? fn : cellSysutilQueueEvent)(slot, status, param);
}

uint64_t rc(uint32_t code) {
    return net_r3(code);
}

// The lock covers only the read of the flag, so a Term on another thread may follow at once. The
// callers GetState, GetInfo and GetNatInfo touch no handler slot; AddHandler and DelHandler do,
// and therefore test the flag under the lock they keep.
bool ctl_initialized() {
    std::lock_guard<std::mutex> hold(s_cn.ctl_lock);
    return s_cn.ctl_initialized != 0;
}

// 32-bit FNV-1a.
uint32_t fnv1a(const char *s) {
    uint32_t h = 0x811C9DC5u;
    for (; *s != '\0'; s++) {
        // The cast keeps bytes of 0x80 and above from being sign-extended where char is signed,
        // which would flip the upper 24 bits of the hash as well.
        h ^= static_cast<uint8_t>(*s);
        // Unsigned overflow wraps modulo 2^32, which the hash relies on. The text "a" gives
        // 0xE40C292C.
        h *= 16777619u;
    }
    return h;
}

// Copies the NUL too and checks no bound: info must have room for the whole text. The callers pass
// short literals into a 256-byte buffer.
void put_text(uint8_t *info, const char *text) {
    std::memcpy(info, text, std::strlen(text) + 1);
}

}  // namespace

void cell_net_set_event_queue(CellNetEventQueueFn fn) {
    s_event_queue.store(fn, std::memory_order_release);
}

// Each macro names only the registers its functions read and leaves the others unnamed, but all
// keep eight uint64_t parameters, because the definitions must match the header's declarations.
#define ARGS1 uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t
#define ARGS2 uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t
#define ARGS3 uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t
#define NO_ARGS uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t

// ---- cellNet ------------------------------------------------------------------------------------------

uint64_t cellNetInitialize_hle(NO_ARGS) {
    std::printf("[cellNet] Initialize()\n");
    {
        std::lock_guard<std::mutex> hold(s_cn.lock);
        if (s_cn.net_initialized != 0) return rc(NET_ALREADY_INITIALIZED);
    }
    // Called with the lock released, so s_cn.lock is not held while another module does its own
    // set-up.
    sys_net_initialize();
    std::lock_guard<std::mutex> hold(s_cn.lock);
    std::memset(s_cn.resolvers, 0, sizeof s_cn.resolvers);
    s_cn.net_initialized = 1;
    return 0;
}

uint64_t cellNetFinalize_hle(NO_ARGS) {
    std::printf("[cellNet] Finalize()\n");
    std::lock_guard<std::mutex> hold(s_cn.lock);
    if (s_cn.net_initialized == 0) return rc(NET_NOT_INITIALIZED);
    // Only the flag drops. Resolver slots keep their contents until the next Initialize clears the
    // table.
    s_cn.net_initialized = 0;
    return 0;
}

uint64_t cellNetResolverCreate_hle(ARGS1) {
    std::printf("[cellNet] ResolverCreate()\n");
    uint32_t out = net_lo32(r3);
    // Tested before a slot is claimed, so a bad pointer cannot use up one of the eight slots.
    if (out == 0 || !net_range(out, 4)) return rc(NET_INVALID);
    // RESOLVERS is one past the last valid id and stands for "no free slot" after the search.
    uint32_t id = RESOLVERS;
    {
        std::lock_guard<std::mutex> hold(s_cn.lock);
        for (uint32_t i = 0; i < RESOLVERS; i++) {
            if (s_cn.resolvers[i].in_use == 0) {
                s_cn.resolvers[i] = NetResolverSlot{1, 0, 0};
                id = i;
                break;
            }
        }
    }
    if (id == RESOLVERS) return rc(NET_NO_SLOT);
    guest_store32(out, id);
    return 0;
}

uint64_t cellNetResolverDestroy_hle(ARGS1) {
    uint32_t id = net_lo32(r3);
    std::printf("[cellNet] ResolverDestroy(id=%u)\n", id);
    std::lock_guard<std::mutex> hold(s_cn.lock);
    if (id >= RESOLVERS || s_cn.resolvers[id].in_use == 0) return rc(NET_INVALID);
    s_cn.resolvers[id] = NetResolverSlot{};
    return 0;
}

uint64_t cellNetResolverStartAsynDNS_hle(ARGS3) {
    uint32_t id = net_lo32(r3), name = net_lo32(r4), out = net_lo32(r5);
    std::string host;
    // A name without a NUL in its first 4096 bytes counts as a failed lookup, not as a bad
    // argument: the slot is still marked done below.
    bool terminated = name != 0 && net_text(name, 4096, &host);
    std::printf("[cellNet] ResolverStartAsynDNS(id=%u, host=%s)\n", id, name != 0 ? host.c_str() : "(null)");
    if (id >= RESOLVERS || name == 0 || out == 0 || !net_range(out, 4)) return rc(NET_INVALID);
    {
        // The slot is checked in a short lock of its own, since the lookup that follows may take
        // long and would otherwise hold up every other resolver call.
        std::lock_guard<std::mutex> hold(s_cn.lock);
        if (s_cn.resolvers[id].in_use == 0) return rc(NET_INVALID);
    }
    // Zeroed so that the copy into word reads defined bytes even when the lookup is skipped or
    // fails.
    PlatformSockAddr found{};
    bool ok = terminated && platform_net_lookup(host.c_str(), 4, &found, 1) > 0;
    uint32_t word = 0;
    std::memcpy(&word, found.addr, 4);
    {
        std::lock_guard<std::mutex> hold(s_cn.lock);
        NetResolverSlot &slot = s_cn.resolvers[id];
        // Looked at again because a ResolverDestroy may have freed the slot during the lookup; a
        // free slot must stay all zero.
        if (slot.in_use != 0) {
            // Set on failure too, so PollDNS reports the request as finished. The failure itself
            // shows only in this function's result, and out is then left unwritten.
            slot.done = 1;
            if (ok) slot.addr = word;
        }
    }
    if (!ok) {
        std::printf("[cellNet] DNS lookup failed for %s\n", host.c_str());
        return rc(NET_INVALID);
    }
    const uint8_t *b = found.addr;
    guest_store32(out, static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                           static_cast<uint32_t>(b[2]) << 8 | b[3]);
    std::printf("[cellNet] Resolved %s -> 0x%08X\n", host.c_str(),
                static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
                    static_cast<uint32_t>(b[3]) << 24);
    return 0;
}

uint64_t cellNetResolverPollDNS_hle(ARGS2) {
    uint32_t id = net_lo32(r3), out = net_lo32(r4);
    uint32_t done;
    {
        std::lock_guard<std::mutex> hold(s_cn.lock);
        if (id >= RESOLVERS || s_cn.resolvers[id].in_use == 0) return rc(NET_INVALID);
        done = s_cn.resolvers[id].done;
    }
    // A null output is accepted, but only after the id has been checked, so the call can serve as
    // a test of the id.
    if (out == 0) return 0;
    if (!net_range(out, 4)) return rc(NET_INVALID);
    // 0 means finished and 1 means no lookup has ended yet on this slot.
    guest_store32(out, done != 0 ? 0u : 1u);
    return 0;
}

// ---- cellNetCtl --------------------------------------------------------------------------------------

uint64_t cellNetCtlInit_hle(NO_ARGS) {
    std::printf("[cellNetCtl] Init()\n");
    std::lock_guard<std::mutex> hold(s_cn.ctl_lock);
    if (s_cn.ctl_initialized != 0) return rc(NET_ALREADY_INITIALIZED);
    std::memset(s_cn.handlers, 0, sizeof s_cn.handlers);
    s_cn.ctl_initialized = 1;
    return 0;
}

// Succeeds without a preceding Init as well. Clearing the table makes all handler ids invalid at
// once.
uint64_t cellNetCtlTerm_hle(NO_ARGS) {
    std::printf("[cellNetCtl] Term()\n");
    std::lock_guard<std::mutex> hold(s_cn.ctl_lock);
    std::memset(s_cn.handlers, 0, sizeof s_cn.handlers);
    s_cn.ctl_initialized = 0;
    return 0;
}

uint64_t cellNetCtlGetState_hle(ARGS1) {
    if (!ctl_initialized()) return rc(NET_NOT_INITIALIZED);
    uint32_t out = net_lo32(r3);
    if (out == 0 || !net_range(out, 4)) return rc(NET_INVALID_ADDR);
    if (online()) {
        guest_store32(out, 3);
        std::printf("[cellNetCtl] GetState() -> IPObtained\n");
        return 0;
    }
    // Offline, the guest gets both a state of 0 and an error, the same code as when Init has not
    // run; only the written word tells the two apart.
    guest_store32(out, 0);
    std::printf("[cellNetCtl] GetState() -> error NOT_INITIALIZED (offline mode)\n");
    return rc(NET_NOT_INITIALIZED);
}

uint64_t cellNetCtlGetInfo_hle(ARGS2) {
    if (!ctl_initialized()) return rc(NET_NOT_INITIALIZED);
    int32_t code = static_cast<int32_t>(r3);
    uint32_t out = net_lo32(r4);
    // The whole 256 bytes must be writable whatever the code, because the full record is written
    // back each time.
    if (out == 0 || !net_range(out, INFO_SIZE)) return rc(NET_INVALID_ADDR);
    // Starts as zeros, so each case fills in only what differs. Numbers are laid out big-endian by
    // hand, which puts a small value in byte 3.
    uint8_t info[INFO_SIZE] = {};
    bool served = true;
    switch (code) {
    case 1:
    case 13:
    case 21: break;
    case 2: {
        const char *id = sys_net_client().online_id();
        // The low 24 bits of the hash become the last three bytes, so the same id gives the same
        // address on each run. Id "a" gives 00:04:1F:0C:29:2C; a null or empty id gives
        // 00:04:1F:AB:CD:EF.
        uint32_t h = id != nullptr && id[0] != '\0' ? fnv1a(id) : 0xABCDEFu;
        const uint8_t mac[6] = {0x00, 0x04, 0x1F, static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 8),
                                static_cast<uint8_t>(h)};
        std::memcpy(info, mac, sizeof mac);
        break;
    }
    // 1500 is 0x05DC, so bytes 2 and 3 become 0x05 and 0xDC.
    case 3: info[2] = 1500 >> 8, info[3] = 1500 & 0xFF; break;
    case 4: info[3] = online() ? 1 : 0; break;
    case 5: info[3] = 5; break;
    case 16: {
        uint8_t a[4];
        if (platform_net_host_ipv4(a)) {
            std::snprintf(reinterpret_cast<char *>(info), INFO_SIZE, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
        } else {
            put_text(info, "192.168.1.100");
        }
        break;
    }
    case 17: put_text(info, "255.255.255.0"); break;
    case 18: put_text(info, "192.168.1.1"); break;
    case 19: put_text(info, "8.8.8.8"); break;
    case 20: put_text(info, "8.8.4.4"); break;
    case 24: info[3] = 1; break;
    default: served = false; break;
    }
    // Runs for unknown codes too: the guest's buffer is zeroed before the error is returned.
    net_write_bytes(out, info, INFO_SIZE);
    if (!served) {
        std::printf("[cellNetCtl] GetInfo(code=%d) - unknown code\n", code);
        return rc(NET_UNKNOWN_CODE);
    }
    std::printf("[cellNetCtl] GetInfo(code=%d) -> OK\n", code);
    return 0;
}

uint64_t cellNetCtlGetNatInfo_hle(ARGS1) {
    if (!ctl_initialized()) return rc(NET_NOT_INITIALIZED);
    uint32_t out = net_lo32(r3);
    if (out == 0 || !net_range(out, 20)) return rc(NET_INVALID_ADDR);
    // Five big-endian words: 20 (the record's own size), 0, 0, 2 and 0.
    const uint8_t nat[20] = {0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0};
    net_write_bytes(out, nat, sizeof nat);
    std::printf("[cellNetCtl] GetNatInfo() -> NAT Type 2\n");
    return 0;
}

uint64_t cellNetCtlAddHandler_hle(ARGS3) {
    // The handler is cut to a 32-bit guest address, while arg keeps all 64 bits as passed.
    uint64_t handler = net_lo32(r3), arg = r4;
    uint32_t out = net_lo32(r5);
    uint32_t id = HANDLERS;
    {
        std::lock_guard<std::mutex> hold(s_cn.ctl_lock);
        if (s_cn.ctl_initialized == 0) return rc(NET_NOT_INITIALIZED);
        if (handler == 0 || out == 0 || !net_range(out, 4)) return rc(NET_INVALID_ADDR);
        for (uint32_t i = 0; i < HANDLERS; i++) {
            if (s_cn.handlers[i].in_use == 0) {
                s_cn.handlers[i] = NetCtlHandlerSlot{1, handler, arg};
                id = i;
                break;
            }
        }
    }
    // A full table answers NET_INVALID here, unlike ResolverCreate, which answers NET_NO_SLOT.
    if (id == HANDLERS) return rc(NET_INVALID);
    guest_store32(out, id);
    std::printf("[cellNetCtl] AddHandler(hid=%d)\n", static_cast<int>(id));
    return 0;
}

uint64_t cellNetCtlDelHandler_hle(ARGS1) {
    uint32_t id = net_lo32(r3);
    {
        std::lock_guard<std::mutex> hold(s_cn.ctl_lock);
        if (s_cn.ctl_initialized == 0) return rc(NET_NOT_INITIALIZED);
        if (id >= HANDLERS) return rc(NET_INVALID_HANDLER_ID);
        if (s_cn.handlers[id].in_use == 0) return rc(NET_NO_SLOT);
        s_cn.handlers[id] = NetCtlHandlerSlot{};
    }
    std::printf("[cellNetCtl] DelHandler(hid=%d)\n", static_cast<int>(id));
    return 0;
}

uint64_t cellNetCtlNetStartDialogLoadAsync_hle(NO_ARGS) {
    std::printf("[cellNetCtl] NetStartDialogLoadAsync() -> auto-connect\n");
    // Two separate loops, so all four slots have their 0x801 queued before the first 0x802.
    for (uint32_t slot = 0; slot < 4; slot++) queue_event(slot, 0x801, 0);
    for (uint32_t slot = 0; slot < 4; slot++) queue_event(slot, 0x802, 0);
    return 0;
}

uint64_t cellNetCtlNetStartDialogAbortAsync_hle(NO_ARGS) {
    std::printf("[cellNetCtl] NetStartDialogAbortAsync()\n");
    return 0;
}

uint64_t cellNetCtlNetStartDialogUnloadAsync_hle(ARGS1) {
    uint32_t result = net_lo32(r3);
    if (result != 0) {
        // Checked before anything is queued, so a bad pointer ends the call without events. A null
        // result is allowed and just skips the write.
        if (!net_range(result, 8)) return rc(NET_INVALID_ADDR);
        const uint8_t zero[4] = {};
        // Only bytes 4 to 7 are cleared; the first word stays as the guest left it.
        net_write_bytes(result + 4, zero, 4);
    }
    std::printf("[cellNetCtl] NetStartDialogUnloadAsync() -> result=0 (connected)\n");
    for (uint32_t slot = 0; slot < 4; slot++) queue_event(slot, 0x803, 0);
    return 0;
}

#undef ARGS1
#undef ARGS2
#undef ARGS3
#undef NO_ARGS
