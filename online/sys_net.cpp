// The guest's sockets on host sockets: the descriptor table, guest socket addresses, errno words,
// polling and select over guest descriptor lists, the address texts and name lookups, and the P2P
// sockets the online client shares.
//
// A descriptor's slot holds its host socket and the guest-visible flags. Every operation takes a
// reference on the slot under the table lock and works on the host socket without it; close marks
// the slot closed, shuts the host socket down (so a thread blocked on it wakes) and drops its own
// reference, and the host socket is closed by whoever drops the last one. A slot is reusable only
// then, so no host descriptor is ever used after it was closed.
#include "online/sys_net.h"

#include "online/net_guest.h"
#include "online/online_startup.h"
#include "runtime/env_switch.h"
#include "runtime/hle/hle.h"
#include "runtime/ppu/ppu_context.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

// Runs the guest's socket calls on host sockets through one set of operations, reached two ways:
// override rows that pass the caller's registers, and main-table rows that pass plain arguments.
// Both first select the calling thread's errno slot. An operation on a descriptor then claims its
// slot, checks guest addresses, calls the platform layer and turns a failure into a stored errno
// and an error result. P2P sockets also consult the client's function table, which may relay,
// consume or replace their traffic; streams it hands over wait in a small queue. The table, that
// queue and the name buffers have separate locks, never held together here.
constexpr uint32_t SLOT_COUNT = 128;
constexpr uint32_t THREAD_WORDS = 65;  // guest thread ids 1..64; 0 for every other caller
// Sizes the stack arrays of poll and select. op_poll refuses a count of 65 and op_select refuses
// the 65th descriptor asked for, both with EINVAL.
constexpr uint32_t POLL_MAX = 64;
// A ninth relay stream that arrives while eight still wait for an accept is closed by
// sys_net_relay_accept.
constexpr uint32_t RELAY_QUEUE_MAX = 8;

// Guest errno values named here.
constexpr uint32_t E_BADF = 9;
constexpr uint32_t E_NOMEM = 12;
constexpr uint32_t E_FAULT = 14;
constexpr uint32_t E_INVAL = 22;
// Host errors are compared with these guest numbers directly, so the code relies on
// platform_net_last_error answering in the guest's numbering.
constexpr uint32_t E_WOULDBLOCK = 35;
constexpr uint32_t E_INPROGRESS = 36;
constexpr uint32_t E_AFNOSUPPORT = 47;
constexpr uint32_t E_TIMEDOUT = 60;
constexpr uint32_t E_CONNREFUSED = 61;

// Guest poll bits.
constexpr uint16_t G_POLLIN = 0x0001;
constexpr uint16_t G_POLLOUT = 0x0004;
constexpr uint16_t G_POLLERR = 0x0008;
constexpr uint16_t G_POLLHUP = 0x0010;
constexpr uint16_t G_POLLNVAL = 0x0020;

// Guest message flags.
constexpr uint32_t G_MSG_PEEK = 0x2;
constexpr uint32_t G_MSG_WAITALL = 0x40;
constexpr uint32_t G_MSG_DONTWAIT = 0x80;

// Plain data, cleared with memset. A slot is free only when both in_use and refs are 0: after a
// close in_use is 0 at once, while refs keeps the slot from being claimed again until the last
// operation leaves.
struct SysNetSocket {
    PlatformSocket host;
    uint32_t in_use;
    uint32_t nonblocking;
    uint32_t p2p;
    uint32_t stream;
    // Taken from offset 8 of the address record of a P2P bind and inherited by accepted sockets.
    // The host socket never sees it; recvfrom writes it back to the guest.
    uint16_t vport;
    uint32_t listening;
    uint32_t refs;     // operations between their claim and their release
    uint32_t closing;  // closed by the guest; the host socket goes with the last reference
};

struct RelayEntry {
    PlatformSocket socket;
    uint32_t addr;  // network order
    uint16_t port;  // host order
};

struct SysNetState {
    std::mutex lock;  // the table, the relay descriptor, the per-thread errno state, the guest words
    bool table_ready;
    SysNetSocket slots[SLOT_COUNT];
    // The P2P datagram socket through which sys_net_relay_send sends, or -1 for none. Bind tests
    // for a negative value, so a zeroed field would look like a registered socket.
    int32_t relay_descriptor;
    uint32_t last_errno[THREAD_WORDS];
    // Guest addresses, 0 until that thread first asks for its errno location; fail writes through
    // them only after that.
    uint32_t errno_word[THREAD_WORDS];
    uint32_t h_errno_word;
    uint32_t ntoa_buffer;
    uint32_t hostent_block;

    std::mutex queue_lock;  // the relay accept queue only
    RelayEntry queue[RELAY_QUEUE_MAX];
    uint32_t queue_count;

    std::mutex hostent_lock;  // fills of the shared hostent block and ntoa buffer
};

SysNetState s_net{};
std::atomic<SysNetGuestAlloc> s_alloc{nullptr};
std::atomic<const SysNetClientOps *> s_client{nullptr};
// Starts at -1 so that the first traced select prints even when it finds nothing ready.
std::atomic<int32_t> s_last_select_count{-1};
std::atomic<int> s_trace{-1};

thread_local uint32_t t_caller = 0;       // index into the per-thread errno state
thread_local uint32_t t_relay_errno = 0;  // set by a failed sys_net_relay_send

// Filled by position, so the order must match the fields of SysNetClientOps. Used whenever no
// other table is installed.
const SysNetClientOps k_client_default = {
    nxrl_p2p_port,        nxrl_set_datagram_sender, nxrl_set_stream_acceptor, nxrl_relay_datagram,
    nxrl_filter_datagram, nxrl_open_stream,         nxrl_online_id,
};

bool trace_on() {
    return env_switch_present(&s_trace, "PS3_NET_TRACE");
}

// Makes the caller's guest thread the owner of the errno state for one operation.
struct NetCaller {
    uint32_t saved;
    // Thread 64 uses slot 64; thread 65 falls back to slot 0, which it shares with every other
    // caller outside 1..64. The old index comes back at the end of the scope, so nested operations
    // keep their own.
    explicit NetCaller(uint64_t tid) : saved(t_caller) { t_caller = tid >= 1 && tid <= 64 ? static_cast<uint32_t>(tid) : 0; }
    ~NetCaller() { t_caller = saved; }
    NetCaller(const NetCaller &) = delete;
    NetCaller &operator=(const NetCaller &) = delete;
};

// 0 when the host thread runs no guest context, which selects the shared errno slot.
uint64_t current_tid() {
    const PpuContext *ctx = g_host_thread.current_context;
    return ctx != nullptr ? ctx->tid : 0;
}

// Returns 0 when no allocator has been registered, which callers handle like a failed allocation.
uint32_t guest_alloc(uint32_t size) {
    SysNetGuestAlloc fn = s_alloc.load(std::memory_order_acquire);
    return fn != nullptr ? fn(size, 16) : 0;
}

// Runs its body once; later calls leave open descriptors alone. Until it has run, every descriptor
// lookup fails with EBADF.
void table_init() {
    std::lock_guard<std::mutex> hold(s_net.lock);
    if (s_net.table_ready) return;
    platform_net_startup();
    for (SysNetSocket &s : s_net.slots) {
        std::memset(&s, 0, sizeof s);
        // Zero would not mean "no socket" here, since op_connect takes any handle from 0 up as
        // valid.
        s.host = PLATFORM_SOCKET_INVALID;
    }
    s_net.relay_descriptor = -1;
    s_net.table_ready = true;
}

// Records the errno for the calling thread and returns the error result. It takes the table lock,
// so calling it with that lock held would deadlock.
uint64_t fail(uint32_t e) {
    uint32_t word;
    {
        std::lock_guard<std::mutex> hold(s_net.lock);
        s_net.last_errno[t_caller] = e;
        word = s_net.errno_word[t_caller];
    }
    // The guest may read errno through the address it got earlier, so that word is kept current on
    // every failure.
    if (word != 0) guest_store32(word, e);
    return net_r3(SYS_NET_ERROR_BASE | e);
}

// A host failure; an expired time-out of a blocking socket answers ETIMEDOUT, as on Winsock.
uint64_t fail_host(bool blocking_wait) {
    uint32_t e = static_cast<uint32_t>(platform_net_last_error());
    // A would-block error on a socket the guest left blocking can only come from an expired
    // time-out: error 35 becomes 60. With blocking_wait false it stays 35.
    if (blocking_wait && (e == E_WOULDBLOCK || e == E_INPROGRESS)) e = E_TIMEDOUT;
    return fail(e);
}

bool descriptor_in_range(uint32_t d) {
    // One comparison covers both ends: descriptor 0 wraps to 0xFFFFFFFF and fails, so slot 0 is
    // never handed out.
    return d - 1u <= SYS_NET_DESCRIPTORS - 1u;
}

// A reference on an open descriptor's slot for the length of one operation.
struct SlotRef {
    uint32_t d = 0;
    SysNetSocket s{};  // the slot as it was when claimed
    explicit SlotRef(uint32_t descriptor) {
        if (!descriptor_in_range(descriptor)) return;
        std::lock_guard<std::mutex> hold(s_net.lock);
        SysNetSocket &slot = s_net.slots[descriptor];
        if (!s_net.table_ready || slot.in_use == 0) return;
        // Counted before the lock is let go, so a close from now on cannot free the host socket
        // copied into s.
        slot.refs++;
        s = slot;
        d = descriptor;
    }
    ~SlotRef() { release(); }
    SlotRef(const SlotRef &) = delete;
    SlotRef &operator=(const SlotRef &) = delete;
    explicit operator bool() const { return d != 0; }
    void release();
    // Whether another thread closed the descriptor since the claim.
    bool closed_meanwhile() const {
        std::lock_guard<std::mutex> hold(s_net.lock);
        // Our reference keeps the slot from being claimed again, so in_use == 0 can only mean that
        // this very descriptor was closed. Valid only on a successful claim.
        return s_net.slots[d].in_use == 0;
    }
    // The slot's flags now.
    SysNetSocket fresh() const {
        std::lock_guard<std::mutex> hold(s_net.lock);
        return s_net.slots[d];
    }
};

// Drops one reference; the last one of a closed descriptor closes its host socket.
void slot_release(uint32_t d) {
    PlatformSocket doomed = PLATFORM_SOCKET_INVALID;
    {
        std::lock_guard<std::mutex> hold(s_net.lock);
        SysNetSocket &slot = s_net.slots[d];
        slot.refs--;
        // closing is tested too because refs also falls to 0 after every ordinary operation on an
        // open descriptor.
        if (slot.refs == 0 && slot.closing != 0) {
            doomed = slot.host;
            std::memset(&slot, 0, sizeof slot);
            slot.host = PLATFORM_SOCKET_INVALID;
        }
    }
    // Closed outside the lock, so a slow host close does not hold up operations on other
    // descriptors.
    if (doomed != PLATFORM_SOCKET_INVALID) platform_socket_close(doomed);
}

void SlotRef::release() {
    // Clearing d makes a second release, such as the destructor's, do nothing.
    if (d == 0) return;
    slot_release(d);
    d = 0;
}

// The lowest free slot for a new host socket, or -1 when all 127 are taken.
int32_t slot_claim(PlatformSocket host, uint32_t p2p, uint32_t stream, uint16_t vport) {
    std::lock_guard<std::mutex> hold(s_net.lock);
    for (uint32_t d = 1; d <= SYS_NET_DESCRIPTORS; d++) {
        SysNetSocket &slot = s_net.slots[d];
        // A closed slot with operations still inside has in_use 0 but refs above 0. Taking it
        // would let those operations release a stranger's socket.
        if (slot.in_use != 0 || slot.refs != 0) continue;
        std::memset(&slot, 0, sizeof slot);
        slot.host = host;
        slot.in_use = 1;
        slot.p2p = p2p;
        slot.stream = stream;
        slot.vport = vport;
        return static_cast<int32_t>(d);
    }
    return -1;
}

uint32_t relay_queue_count() {
    std::lock_guard<std::mutex> hold(s_net.queue_lock);
    return s_net.queue_count;
}

bool relay_queue_take(RelayEntry *out) {
    std::lock_guard<std::mutex> hold(s_net.queue_lock);
    if (s_net.queue_count == 0) return false;
    *out = s_net.queue[0];
    // Shifts the rest down to keep arrival order; with at most eight entries the copying is cheap.
    for (uint32_t i = 1; i < s_net.queue_count; i++) s_net.queue[i - 1] = s_net.queue[i];
    s_net.queue_count--;
    return true;
}

// ---- guest records ----------------------------------------------------------------------------------

PlatformSockAddr read_sockaddr(uint32_t a) {
    PlatformSockAddr out{};
    out.family = 4;
    out.port = vm_peek16(a + 2);
    net_read_bytes(a + 4, out.addr, 4);
    return out;
}

// Writes a 16-byte guest record: length 16, family 2, the port high byte first, then the address.
// Port 3658 is stored as 0E 4A. Bytes 8 to 15 become zero, so a P2P caller must store its port at
// offset 8 afterwards.
void write_sockaddr(uint32_t a, const PlatformSockAddr &s) {
    uint8_t img[16] = {};
    img[0] = 16;
    img[1] = 2;
    img[2] = static_cast<uint8_t>(s.port >> 8);
    img[3] = static_cast<uint8_t>(s.port);
    std::memcpy(img + 4, s.addr, 4);
    net_write_bytes(a, img, sizeof img);
}

// Copies the four bytes unchanged, so the word is in network order, as the client's calls expect.
uint32_t addr_word(const PlatformSockAddr &s) {
    uint32_t w;
    std::memcpy(&w, s.addr, 4);
    return w;
}

// The address argument of bind and connect: 0 (or no guest memory) is EINVAL, a record that runs off
// the window EFAULT; 0 when read.
uint32_t address_arg(uint32_t addr, PlatformSockAddr *out) {
    if (addr == 0 || vm_base == nullptr) return E_INVAL;
    if (!net_range(addr, 16)) return E_FAULT;
    *out = read_sockaddr(addr);
    return 0;
}

// An optional output: 0 means none, any other address must be guest memory.
bool out_ok(uint32_t a, uint64_t len) {
    return a == 0 || net_range(a, len);
}

// Sums that would wrap stay at the 64-bit maximum, so an enormous guest time-out cannot turn into
// a short one.
uint64_t sat_add(uint64_t a, uint64_t b) {
    return a > ~0ull - b ? ~0ull : a + b;
}

// The b != 0 test also guards the division.
uint64_t sat_mul(uint64_t a, uint64_t b) {
    return b != 0 && a > ~0ull / b ? ~0ull : a * b;
}

// The buffer and length of a send or receive: address 0 reaches the host as a null buffer; the
// count is held to what a 32-bit result can report.
bool data_range(uint32_t buf, uint32_t len, void **host, size_t *n) {
    // Range-checks the full guest length, before it is cut to 0x7FFFFFFF. A null buffer skips the
    // check, so callers that touch the data test the host pointer first.
    if (buf != 0 && !net_range(buf, len)) return false;
    *host = buf != 0 ? net_host(buf) : nullptr;
    *n = len > 0x7FFFFFFFu ? 0x7FFFFFFFu : len;
    return true;
}

// Prints one line with local time to the millisecond. A null peer prints as "-" with port 0, and
// the host error is looked up only for a negative result.
void trace_line(const char *op, uint32_t d, const PlatformSockAddr *peer, int64_t result) {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    unsigned ms = static_cast<unsigned>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char where[24];
    if (peer != nullptr) {
        std::snprintf(where, sizeof where, "%u.%u.%u.%u", peer->addr[0], peer->addr[1], peer->addr[2],
                      peer->addr[3]);
    } else {
        std::snprintf(where, sizeof where, "-");
    }
    std::printf("[sys_net %02u:%02u:%02u.%03u] %s(%d) %s:%u -> %d (host error %d)\n",
                static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
                static_cast<unsigned>(tm.tm_sec), ms, op, static_cast<int>(d), where,
                peer != nullptr ? peer->port : 0u, static_cast<int>(result),
                result < 0 ? platform_net_last_error() : 0);
}

// ---- operations ---------------------------------------------------------------------------------------
// Each has the main-table shape: r3..r10 in, r3 out.

#define NET_ARGS uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8, uint64_t, uint64_t

// Marks the slot closed under the lock, then shuts the host socket down outside it. Only the first
// of two racing closes finds in_use set; the other gets EBADF.
uint64_t close_descriptor(uint32_t d) {
    PlatformSocket host;
    bool was_relay = false;
    {
        std::lock_guard<std::mutex> hold(s_net.lock);
        if (!descriptor_in_range(d) || !s_net.table_ready || s_net.slots[d].in_use == 0) {
            host = PLATFORM_SOCKET_INVALID;
        } else {
            SysNetSocket &slot = s_net.slots[d];
            slot.in_use = 0;
            slot.closing = 1;
            // This reference keeps the host socket alive until the shutdown below is done, even if
            // every other operation leaves in between.
            slot.refs++;
            host = slot.host;
            if (s_net.relay_descriptor == static_cast<int32_t>(d)) {
                s_net.relay_descriptor = -1;
                was_relay = true;
            }
        }
    }
    if (host == PLATFORM_SOCKET_INVALID) return fail(E_BADF);
    // Uninstalls the sender, since the descriptor it sent through is going. Another P2P datagram
    // socket takes over only when it is bound later.
    if (was_relay) sys_net_client().set_datagram_sender(nullptr);
    // Wakes any thread still blocked on it; the last reference closes it.
    platform_socket_shutdown(host, 2);
    // If no other operation is inside, this drops the last reference and closes the host socket
    // here.
    slot_release(d);
    return 0;
}

uint64_t op_socket(NET_ARGS) {
    (void)r6, (void)r7, (void)r8;
    int32_t family = static_cast<int32_t>(r3), type = static_cast<int32_t>(r4), protocol = static_cast<int32_t>(r5);
    table_init();
    if (family != 2) return fail(E_INVAL);
    PlatformSockType host_type;
    uint32_t p2p = 0, stream = 0;
    int host_protocol = protocol;
    switch (type) {
    case 1: host_type = PLATFORM_SOCK_STREAM; stream = 1; break;
    case 2: host_type = PLATFORM_SOCK_DGRAM; break;
    // The two P2P types become ordinary host datagram and stream sockets. The guest's protocol
    // number is replaced by 0, so the host picks the default for the type.
    case 6: host_type = PLATFORM_SOCK_DGRAM; p2p = 1; host_protocol = 0; break;
    case 10: host_type = PLATFORM_SOCK_STREAM; p2p = 1; stream = 1; host_protocol = 0; break;
    default: return fail(E_INVAL);
    }
    PlatformSocket host = platform_socket_open(4, host_type, host_protocol);
    if (host == PLATFORM_SOCKET_INVALID) return fail_host(false);
    int32_t d = slot_claim(host, p2p, stream, 0);
    // The host socket has no owner yet when the table is full, so it must be closed here or it
    // would leak.
    if (d < 0) {
        platform_socket_close(host);
        return fail(E_NOMEM);
    }
    std::printf("[sys_net] socket(%d, %d, %d) -> %d\n", 2, type, protocol, d);
    return static_cast<uint64_t>(d);
}

uint64_t op_close(NET_ARGS) {
    (void)r4, (void)r5, (void)r6, (void)r7, (void)r8;
    return close_descriptor(net_lo32(r3));
}

// An ordinary socket binds to the guest's address and port. A P2P socket binds to the client's P2P
// port on all interfaces, and the guest's port at offset 8 is only remembered.
uint64_t op_bind(NET_ARGS) {
    (void)r5, (void)r6, (void)r7, (void)r8;
    SlotRef ref(net_lo32(r3));
    if (!ref) return fail(E_BADF);
    uint32_t addr = net_lo32(r4);
    PlatformSockAddr a;
    if (uint32_t e = address_arg(addr, &a)) return fail(e);
    if (ref.s.p2p != 0) {
        uint16_t vport = vm_peek16(addr + 8);
        {
            std::lock_guard<std::mutex> hold(s_net.lock);
            s_net.slots[ref.d].vport = vport;
        }
        a.port = sys_net_client().p2p_port();
        std::memset(a.addr, 0, 4);
        // Allows more than one P2P stream socket to ask for the shared P2P port.
        if (ref.s.stream != 0) platform_socket_set_option(ref.s.host, PLATFORM_SO_REUSEADDR, 1);
    }
    if (platform_socket_bind(ref.s.host, &a) != 0) {
        // Only a P2P stream may fall back: if the shared port is refused it takes any free port
        // (0). Other sockets report the failure.
        if (ref.s.p2p == 0 || ref.s.stream == 0) return fail_host(false);
        a.port = 0;
        if (platform_socket_bind(ref.s.host, &a) != 0) return fail_host(false);
    }
    std::printf("[sys_net] bind(%d, %u.%u.%u.%u:%u%s)\n", static_cast<int>(ref.d), a.addr[0], a.addr[1],
                a.addr[2], a.addr[3], a.port, ref.s.p2p != 0 ? ", p2p" : "");
    if (ref.s.p2p != 0 && ref.s.stream == 0) {
        bool registered = false;
        {
            std::lock_guard<std::mutex> hold(s_net.lock);
            // The first P2P datagram socket to bind becomes the relay's way out; later ones leave
            // it in place.
            if (s_net.relay_descriptor < 0) {
                s_net.relay_descriptor = static_cast<int32_t>(ref.d);
                registered = true;
            }
        }
        // Called after the lock is released, because the client may call straight back into code
        // that takes it.
        if (registered) sys_net_client().set_datagram_sender(sys_net_relay_send);
    }
    return 0;
}

uint64_t op_listen(NET_ARGS) {
    (void)r5, (void)r6, (void)r7, (void)r8;
    SlotRef ref(net_lo32(r3));
    if (!ref) return fail(E_BADF);
    if (platform_socket_listen(ref.s.host, static_cast<int32_t>(r4)) != 0) return fail_host(false);
    {
        std::lock_guard<std::mutex> hold(s_net.lock);
        // Set only after the host accepted the listen; accept and poll look at the relay queue
        // only for sockets with this flag.
        s_net.slots[ref.d].listening = 1;
    }
    // From here on the client can hand over relay streams, which wait in the queue for an accept
    // on a listening P2P stream socket.
    if (ref.s.p2p != 0) sys_net_client().set_stream_acceptor(sys_net_relay_accept);
    std::printf("[sys_net] listen(%d)\n", static_cast<int>(ref.d));
    return 0;
}

uint64_t op_accept(NET_ARGS) {
    (void)r6, (void)r7, (void)r8;
    SlotRef ref(net_lo32(r3));
    if (!ref) return fail(E_BADF);
    uint32_t addr_out = net_lo32(r4), len_out = net_lo32(r5);
    // Checked before a connection is taken off the queue, so none is lost to a bad output.
    if (!out_ok(addr_out, 16) || !out_ok(len_out, 4)) return fail(E_FAULT);
    SysNetSocket s = ref.fresh();
    bool relay_listener = s.p2p != 0 && s.stream != 0;
    if (relay_listener && s.nonblocking == 0) {
        // A relay stream arriving in the queue does not make the host socket readable. The wait
        // therefore runs in slices of 100 ms and looks at the queue and for a close between them.
        for (;;) {
            if (ref.fresh().listening != 0 && relay_queue_count() > 0) break;
            PlatformPollEntry e{ref.s.host, PLATFORM_POLL_IN, 0};
            // Any non-zero answer ends the wait, errors included; the accept below then reports
            // the error.
            if (platform_socket_poll(&e, 1, 100) != 0) break;
            if (ref.closed_meanwhile()) return fail(E_BADF);
        }
        // The guest may have changed the blocking mode during the wait, so the flags are read
        // again.
        s = ref.fresh();
    }
    PlatformSocket accepted = PLATFORM_SOCKET_INVALID;
    PlatformSockAddr peer{};
    peer.family = 4;
    RelayEntry entry;
    // Order matters: listening is tested before an entry is taken, so none is removed for a socket
    // that does not listen. Relay streams go ahead of direct connections, and an entry without a
    // socket falls through to the host accept.
    if (relay_listener && s.listening != 0 && relay_queue_take(&entry) && entry.socket != PLATFORM_SOCKET_INVALID) {
        accepted = entry.socket;
        // Relay streams are handed over in blocking mode, so the listener's mode is applied here.
        platform_socket_set_nonblocking(accepted, s.nonblocking != 0);
        peer.port = entry.port;
        std::memcpy(peer.addr, &entry.addr, 4);
    }
    if (accepted == PLATFORM_SOCKET_INVALID) {
        // The new socket takes the listener's mode, as accepted sockets do on Winsock.
        accepted = platform_socket_accept(ref.s.host, s.nonblocking != 0, &peer);
        if (accepted == PLATFORM_SOCKET_INVALID) {
            if (ref.closed_meanwhile()) return fail(E_BADF);
            return fail_host(s.nonblocking == 0);
        }
    }
    // The new descriptor inherits the P2P flag and virtual port, so later calls on it take the
    // same P2P paths as the listener.
    int32_t nd = slot_claim(accepted, s.p2p, 1, s.vport);
    if (nd < 0) {
        platform_socket_close(accepted);
        return fail(E_NOMEM);
    }
    if (s.nonblocking != 0) {
        std::lock_guard<std::mutex> hold(s_net.lock);
        s_net.slots[nd].nonblocking = 1;
    }
    if (trace_on()) std::printf("[sys_net] accept(%d) -> %d\n", static_cast<int>(ref.d), nd);
    if (addr_out != 0) {
        write_sockaddr(addr_out, peer);
        // Must follow write_sockaddr, which zeroes these bytes.
        if (s.p2p != 0) guest_store16(addr_out + 8, peer.port);
    }
    if (len_out != 0) guest_store32(len_out, 16);
    return static_cast<uint64_t>(nd);
}

uint64_t op_connect(NET_ARGS) {
    (void)r5, (void)r6, (void)r7, (void)r8;
    SlotRef ref(net_lo32(r3));
    if (!ref) return fail(E_BADF);
    uint32_t addr = net_lo32(r4);
    PlatformSockAddr a;
    if (uint32_t e = address_arg(addr, &a)) return fail(e);
    bool p2p_stream = ref.s.p2p != 0 && ref.s.stream != 0;
    if (p2p_stream) {
        uint16_t vport = vm_peek16(addr + 8);
        // A port at offset 8 replaces the ordinary one: port 3658 with 5000 at offset 8 connects
        // to 5000, while 0 there keeps 3658.
        if (vport != 0) a.port = vport;
    }
    std::printf("[sys_net] connect(%d, %u.%u.%u.%u:%u)\n", static_cast<int>(ref.d), a.addr[0], a.addr[1],
                a.addr[2], a.addr[3], a.port);
    SysNetSocket s = ref.fresh();
    if (p2p_stream) {
        uint32_t word = addr_word(a);
        PlatformSocket relayed = sys_net_client().open_stream(&word, a.port);
        // Three outcomes: -1 is a refusal and ends the call, 0 or more is a connected relay
        // socket, and any other negative value goes on to the direct connect.
        if (relayed == -1) return fail(E_CONNREFUSED);
        if (relayed >= 0) {
            platform_socket_set_nonblocking(relayed, s.nonblocking != 0);
            PlatformSocket old;
            {
                std::lock_guard<std::mutex> hold(s_net.lock);
                SysNetSocket &slot = s_net.slots[ref.d];
                old = slot.host;
                slot.host = relayed;
            }
            platform_socket_close(old);
            return 0;
        }
    }
    if (platform_socket_connect(ref.s.host, &a) == 0) return 0;
    // Read right after the failed connect, before any other call can replace the host's last
    // error.
    uint32_t e = static_cast<uint32_t>(platform_net_last_error());
    if (e == E_WOULDBLOCK || e == E_INPROGRESS) {
        // A blocking connect ends this way only when its send time-out expired.
        return fail(s.nonblocking != 0 ? E_INPROGRESS : E_TIMEDOUT);
    }
    uint64_t r = fail(e);
    if (trace_on()) std::printf("[sys_net] connect(%d) failed, errno %u\n", static_cast<int>(ref.d), e);
    return r;
}

uint64_t op_shutdown(NET_ARGS) {
    (void)r5, (void)r6, (void)r7, (void)r8;
    SlotRef ref(net_lo32(r3));
    if (!ref) return fail(E_BADF);
    if (platform_socket_shutdown(ref.s.host, static_cast<int32_t>(r4)) != 0) return fail_host(false);
    return 0;
}

// Shared by send and by sendto without a destination. Of the guest's flags only DONTWAIT reaches
// the host.
uint64_t send_on(SlotRef &ref, uint32_t buf, uint32_t len, uint32_t flags, const char *op) {
    void *host;
    size_t n;
    if (!data_range(buf, len, &host, &n)) return fail(E_FAULT);
    bool dontwait = (flags & G_MSG_DONTWAIT) != 0;
    // The host's MSG_DONTWAIT: no window between a readiness test and the send.
    int64_t sent = platform_socket_send(ref.s.host, host, n, dontwait ? PLATFORM_MSG_DONTWAIT : 0);
    if (trace_on()) trace_line(op, ref.d, nullptr, sent);
    // The mode is read after the send, because another thread may have changed it. Only a send
    // that was meant to block turns would-block into ETIMEDOUT.
    if (sent < 0) return fail_host(!dontwait && ref.fresh().nonblocking == 0);
    return static_cast<uint64_t>(sent);
}

uint64_t op_send(NET_ARGS) {
    (void)r7, (void)r8;
    SlotRef ref(net_lo32(r3));
    if (!ref) return fail(E_BADF);
    return send_on(ref, net_lo32(r4), net_lo32(r5), net_lo32(r6), "send");
}

uint64_t op_sendto(NET_ARGS) {
    (void)r8;
    SlotRef ref(net_lo32(r3));
    if (!ref) return fail(E_BADF);
    uint32_t buf = net_lo32(r4), len = net_lo32(r5), flags = net_lo32(r6), dest = net_lo32(r7);
    // Without a destination this is a plain send, and the relay is not asked.
    if (dest == 0) return send_on(ref, buf, len, flags, "send");
    if (vm_base == nullptr) return fail(E_INVAL);
    void *host;
    size_t n;
    if (!data_range(buf, len, &host, &n) || !net_range(dest, 16)) return fail(E_FAULT);
    PlatformSockAddr to = read_sockaddr(dest);
    if (ref.s.p2p != 0 && host != nullptr) {
        uint32_t word = addr_word(to);
        // Cleared first so that an old value cannot be mistaken for this call's failure. The
        // sender sets it on this same thread when it fails; if the relay fails without it, the
        // guest gets EINVAL.
        t_relay_errno = 0;
        int r = sys_net_client().relay_datagram(host, static_cast<int32_t>(n), &word, to.port);
        // The relay took the datagram, so the full length counts as sent and the host socket is
        // left alone.
        if (r == 1) return static_cast<uint64_t>(n);
        if (r < 0) return fail(t_relay_errno != 0 ? t_relay_errno : E_INVAL);
    }
    bool dontwait = (flags & G_MSG_DONTWAIT) != 0;
    int64_t sent = platform_socket_sendto(ref.s.host, host, n, dontwait ? PLATFORM_MSG_DONTWAIT : 0, &to);
    if (trace_on()) trace_line("sendto", ref.d, &to, sent);
    if (sent < 0) return fail_host(!dontwait && ref.fresh().nonblocking == 0);
    return static_cast<uint64_t>(sent);
}

// Translates the three known flags one by one; other guest bits are dropped.
int recv_flags(uint32_t flags) {
    int f = 0;
    if (flags & G_MSG_PEEK) f |= PLATFORM_MSG_PEEK;
    if (flags & G_MSG_WAITALL) f |= PLATFORM_MSG_WAITALL;
    if (flags & G_MSG_DONTWAIT) f |= PLATFORM_MSG_DONTWAIT;
    return f;
}

uint64_t op_recv(NET_ARGS) {
    (void)r7, (void)r8;
    SlotRef ref(net_lo32(r3));
    if (!ref) return fail(E_BADF);
    void *host;
    size_t n;
    if (!data_range(net_lo32(r4), net_lo32(r5), &host, &n)) return fail(E_FAULT);
    uint32_t flags = net_lo32(r6);
    int64_t got = platform_socket_recv(ref.s.host, host, n, recv_flags(flags));
    // A close on another thread shuts the socket down, which can make this receive return 0 like a
    // peer's orderly end. The test tells the two apart and answers EBADF.
    if (got <= 0 && ref.closed_meanwhile()) return fail(E_BADF);
    if (got < 0) return fail_host((flags & G_MSG_DONTWAIT) == 0 && ref.fresh().nonblocking == 0);
    if (trace_on()) trace_line("recv", ref.d, nullptr, got);
    return static_cast<uint64_t>(got);
}

uint64_t op_recvfrom(NET_ARGS) {
    SlotRef ref(net_lo32(r3));
    if (!ref) return fail(E_BADF);
    uint32_t flags = net_lo32(r6), addr_out = net_lo32(r7), len_out = net_lo32(r8);
    void *host;
    size_t n;
    // The outputs are checked before a datagram is consumed.
    if (!data_range(net_lo32(r4), net_lo32(r5), &host, &n) || !out_ok(addr_out, 16) || !out_ok(len_out, 4))
        return fail(E_FAULT);
    PlatformSockAddr from{};
    int64_t got;
    for (;;) {
        // Starts each round empty, so nothing remains of the sender of a datagram the client
        // consumed.
        from = PlatformSockAddr{};
        got = platform_socket_recvfrom(ref.s.host, host, n, recv_flags(flags), &from);
        if (got <= 0 && ref.closed_meanwhile()) return fail(E_BADF);
        if (got < 0) return fail_host((flags & G_MSG_DONTWAIT) == 0 && ref.fresh().nonblocking == 0);
        // Ordinary sockets, empty datagrams and null buffers go to the guest unfiltered.
        if (got == 0 || ref.s.p2p == 0 || host == nullptr) break;
        int32_t len32 = static_cast<int32_t>(got);
        uint32_t word = addr_word(from);
        uint16_t port = from.port;
        // A non-zero answer means the client consumed the datagram, and the loop receives the next
        // one. On a non-blocking socket it ends with would-block once nothing is left.
        if (sys_net_client().filter_datagram(host, &len32, &word, &port) == 0) {
            // The client may shorten the datagram but not lengthen it. With 100 bytes received, 80
            // stays 80, 120 becomes 100 and -5 becomes 0.
            got = len32 < 0 ? 0 : len32 > got ? got : len32;
            std::memcpy(from.addr, &word, 4);
            from.port = port;
            break;
        }
    }
    from.family = 4;
    if (trace_on()) trace_line("recvfrom", ref.d, &from, got);
    if (addr_out != 0) {
        write_sockaddr(addr_out, from);
        // Offset 8 gets this socket's own virtual port, not the sender's. It must follow
        // write_sockaddr, which clears the field.
        if (ref.s.p2p != 0) guest_store16(addr_out + 8, ref.fresh().vport);
    }
    if (len_out != 0) guest_store32(len_out, 16);
    return static_cast<uint64_t>(got);
}

uint64_t op_setsockopt(NET_ARGS) {
    (void)r8;
    SlotRef ref(net_lo32(r3));
    if (!ref) return fail(E_BADF);
    uint32_t level = net_lo32(r4), option = net_lo32(r5), val = net_lo32(r6), vlen = net_lo32(r7);
    // Stays 0 when the guest gives no value or fewer than 4 bytes, so such a call turns a switch
    // option off.
    uint32_t value = 0;
    if (val != 0 && vlen >= 4) {
        if (!net_range(val, 4)) return fail(E_FAULT);
        value = vm_peek32(val);
    }
    PlatformSocket h = ref.s.host;
    int r = 0;
    if (level == 0xFFFF) {
        switch (option) {
        case 0x0004:
        // Two guest options share the host's one address-reuse switch, so whichever is set last
        // decides.
        case 0x0200: r = platform_socket_set_option(h, PLATFORM_SO_REUSEADDR, static_cast<int>(value)); break;
        case 0x0008: r = platform_socket_set_option(h, PLATFORM_SO_KEEPALIVE, static_cast<int>(value)); break;
        case 0x0020: r = platform_socket_set_option(h, PLATFORM_SO_BROADCAST, static_cast<int>(value)); break;
        case 0x0080: {
            uint32_t on = 0, seconds = 0;
            if (val != 0) {
                if (!net_range(val, 8)) return fail(E_FAULT);
                on = vm_peek32(val);
                seconds = vm_peek32(val + 4);
            }
            // Both words are cut to 16 bits for the host; a null value leaves lingering off.
            r = platform_socket_set_linger(h, static_cast<uint16_t>(on), static_cast<uint16_t>(seconds));
            break;
        }
        case 0x1001: r = platform_socket_set_option(h, PLATFORM_SO_SNDBUF, static_cast<int>(value)); break;
        case 0x1002: r = platform_socket_set_option(h, PLATFORM_SO_RCVBUF, static_cast<int>(value)); break;
        case 0x1005:
        case 0x1006: {
            // Kept to the microsecond: a time-out below 1 ms must not become "no time-out".
            uint64_t us = 0;
            if (vlen >= 16) {
                if (val != 0) {
                    if (!net_range(val, 16)) return fail(E_FAULT);
                    // The long form is 64-bit seconds and microseconds: 2 s and 500000 us give
                    // 2500000. Saturation keeps huge values huge.
                    us = sat_add(sat_mul(vm_peek64(val), 1000000u), vm_peek64(val + 8));
                }
            } else if (val != 0) {
                if (!net_range(val, 4)) return fail(E_FAULT);
                // The short form is a 32-bit count of milliseconds: 1500 gives 1500000 us.
                us = static_cast<uint64_t>(vm_peek32(val)) * 1000u;
            }
            r = platform_socket_set_timeout(h, option == 0x1005, us);
            break;
        }
        case 0x1100: {
            r = platform_socket_set_nonblocking(h, value != 0);
            // The slot's flag follows the host only on success; it decides whether a would-block
            // error is reported as such or as a time-out.
            if (r == 0) {
                std::lock_guard<std::mutex> hold(s_net.lock);
                s_net.slots[ref.d].nonblocking = value != 0 ? 1 : 0;
            }
            break;
        }
        // Accepted without effect, so the guest sees success.
        case 0x1101:
        case 0x1102: break;
        default:
            // Unknown options are logged and succeed, because r is still 0.
            std::printf("[sys_net] setsockopt(%d, SOL_SOCKET, 0x%X) ignored\n", static_cast<int>(ref.d), option);
            break;
        }
    } else if (level == 6 && option == 1) {
        r = platform_socket_set_option(h, PLATFORM_TCP_NODELAY, static_cast<int>(value));
    } else {
        std::printf("[sys_net] setsockopt(%d, level %d, 0x%X) ignored\n", static_cast<int>(ref.d),
                    static_cast<int>(level), option);
    }
    if (r != 0) return fail_host(false);
    return 0;
}

uint64_t op_getsockopt(NET_ARGS) {
    (void)r8;
    SlotRef ref(net_lo32(r3));
    if (!ref) return fail(E_BADF);
    uint32_t level = net_lo32(r4), option = net_lo32(r5), val_out = net_lo32(r6), len_out = net_lo32(r7);
    if (!out_ok(val_out, 4) || !out_ok(len_out, 4)) return fail(E_FAULT);
    int value = 0;
    int r = 0;
    if (level == 0xFFFF) {
        switch (option) {
        case 0x1001: r = platform_socket_get_option(ref.s.host, PLATFORM_SO_SNDBUF, &value); break;
        case 0x1002: r = platform_socket_get_option(ref.s.host, PLATFORM_SO_RCVBUF, &value); break;
        case 0x1007: r = platform_socket_get_option(ref.s.host, PLATFORM_SO_ERROR, &value); break;
        case 0x1008: r = platform_socket_get_option(ref.s.host, PLATFORM_SO_TYPE, &value); break;
        // Answered from the slot, which op_setsockopt keeps in step with the host socket.
        case 0x1100: value = static_cast<int>(ref.fresh().nonblocking); break;
        // Other options, and other levels, report success with the value 0.
        default: break;
        }
    }
    if (r != 0) return fail_host(false);
    if (val_out != 0) guest_store32(val_out, static_cast<uint32_t>(value));
    if (len_out != 0) guest_store32(len_out, 4);
    return 0;
}

// Shared by getsockname and getpeername. Both outputs are optional and are checked before the host
// is asked.
uint64_t name_of(uint64_t r3, uint64_t r4, uint64_t r5, bool peer) {
    SlotRef ref(net_lo32(r3));
    if (!ref) return fail(E_BADF);
    uint32_t addr_out = net_lo32(r4), len_out = net_lo32(r5);
    if (!out_ok(addr_out, 16) || !out_ok(len_out, 4)) return fail(E_FAULT);
    PlatformSockAddr a{};
    int r = peer ? platform_socket_peer(ref.s.host, &a) : platform_socket_name(ref.s.host, &a);
    if (r != 0) return fail_host(false);
    if (addr_out != 0) write_sockaddr(addr_out, a);
    if (len_out != 0) guest_store32(len_out, 16);
    return 0;
}

uint64_t op_getsockname(NET_ARGS) {
    (void)r6, (void)r7, (void)r8;
    return name_of(r3, r4, r5, false);
}

uint64_t op_getpeername(NET_ARGS) {
    (void)r6, (void)r7, (void)r8;
    return name_of(r3, r4, r5, true);
}

// The poll core over guest descriptors: the number of entries with results (invalid descriptors
// included), or -1 with the errno in *error. The descriptors stay referenced for the wait, so a
// close during it cannot hand their host sockets to someone else.
int32_t poll_core(const int32_t *fds, const uint16_t *events, uint16_t *revents, uint32_t count,
                  int64_t timeout_ms, uint32_t *error) {
    PlatformPollEntry host[POLL_MAX];
    uint32_t host_index[POLL_MAX];  // guest entry of each host entry
    bool relay_listener[POLL_MAX];  // asks POLLIN on a listening P2P stream socket
    // One entry per claimed reference, so a descriptor listed twice is claimed and released twice.
    uint32_t refs[POLL_MAX];
    uint32_t nhost = 0, nrefs = 0, invalid = 0;
    bool pending = false;
    for (uint32_t i = 0; i < count && i < POLL_MAX; i++) {
        revents[i] = 0;
        uint32_t d = static_cast<uint32_t>(fds[i]);
        SysNetSocket s{};
        bool ok = false;
        if (descriptor_in_range(d)) {
            std::lock_guard<std::mutex> hold(s_net.lock);
            SysNetSocket &slot = s_net.slots[d];
            if (s_net.table_ready && slot.in_use != 0) {
                // Claimed in the same lock hold as the in_use test, so no close can slip in
                // between.
                slot.refs++;
                s = slot;
                ok = true;
            }
        }
        if (!ok) {
            // An invalid entry never reaches the host list, hence host_index: if guest entry 0 is
            // invalid and entry 1 valid, host entry 0 maps to guest entry 1.
            revents[i] = G_POLLNVAL;
            invalid++;
            continue;
        }
        refs[nrefs++] = d;
        uint16_t ev = 0;
        if (events[i] & G_POLLIN) ev |= PLATFORM_POLL_IN;
        if (events[i] & G_POLLOUT) ev |= PLATFORM_POLL_OUT;
        relay_listener[nhost] = (events[i] & G_POLLIN) && s.p2p != 0 && s.stream != 0 && s.listening != 0;
        if (relay_listener[nhost] && relay_queue_count() > 0) pending = true;
        host[nhost] = PlatformPollEntry{s.host, ev, 0};
        host_index[nhost++] = i;
    }
    // Results already exist in both cases, so the host is only asked for its present state.
    // Waiting could block although a relay stream is queued, as the queue does not wake the host
    // poll.
    if (invalid != 0 || pending) timeout_ms = 0;
    int32_t result;
    if (nhost == 0) {
        // No valid and no invalid entry means an empty list, which serves as a plain sleep. A
        // negative time-out returns at once here.
        if (timeout_ms > 0) platform_socket_poll(host, 0, timeout_ms);
        result = static_cast<int32_t>(invalid);
    } else if (platform_socket_poll(host, nhost, timeout_ms) < 0) {
        *error = static_cast<uint32_t>(platform_net_last_error());
        result = -1;
    } else {
        // Read again after the wait, since a stream may have been queued during it.
        bool queued = relay_queue_count() > 0;
        uint32_t results = invalid;
        for (uint32_t k = 0; k < nhost; k++) {
            uint16_t r = host[k].revents, out = 0;
            if ((relay_listener[k] && queued) || (r & PLATFORM_POLL_IN)) out |= G_POLLIN;
            if (r & PLATFORM_POLL_OUT) out |= G_POLLOUT;
            if (r & PLATFORM_POLL_ERR) out |= G_POLLERR;
            if (r & PLATFORM_POLL_HUP) out |= G_POLLHUP;
            if (r & PLATFORM_POLL_NVAL) out |= G_POLLNVAL;
            revents[host_index[k]] = out;
            // Counts entries, not bits: one readable, one invalid and one idle descriptor give 2.
            if (out != 0) results++;
        }
        result = static_cast<int32_t>(results);
    }
    // Every path after the claims comes through here; an early return above would leave slots
    // referenced forever.
    for (uint32_t k = 0; k < nrefs; k++) slot_release(refs[k]);
    return result;
}

uint64_t op_poll(NET_ARGS) {
    (void)r6, (void)r7, (void)r8;
    uint32_t fds = net_lo32(r3), count = net_lo32(r4);
    int32_t timeout = static_cast<int32_t>(r5);
    // An empty list may come with a null address; poll_core then only waits.
    if (count > POLL_MAX || (count != 0 && fds == 0)) return fail(E_INVAL);
    if (count != 0 && !net_range(fds, static_cast<uint64_t>(count) * 8u)) return fail(E_FAULT);
    int32_t d[POLL_MAX] = {};
    uint16_t ev[POLL_MAX] = {}, rev[POLL_MAX] = {};
    for (uint32_t i = 0; i < count; i++) {
        // A guest entry is 8 bytes: the descriptor at 0, the requested bits at 4 and the result
        // bits at 6.
        d[i] = static_cast<int32_t>(vm_peek32(fds + 8 * i));
        ev[i] = vm_peek16(fds + 8 * i + 4);
    }
    uint32_t error = 0;
    int32_t r = poll_core(d, ev, rev, count, timeout, &error);
    if (r < 0) return fail(error);
    for (uint32_t i = 0; i < count; i++) guest_store16(fds + 8 * i + 6, rev[i]);
    return static_cast<uint64_t>(r);
}

uint64_t op_select(NET_ARGS) {
    (void)r8;
    int32_t nfds_in = static_cast<int32_t>(r3);
    uint32_t sets[3] = {net_lo32(r4), net_lo32(r5), net_lo32(r6)};
    uint32_t timeout_addr = net_lo32(r7);
    // Capped at 1024, the number of bits in a 128-byte set; a negative count asks about nothing.
    uint32_t nfds = nfds_in < 0 ? 0 : nfds_in > 1024 ? 1024 : static_cast<uint32_t>(nfds_in);
    for (uint32_t set : sets) {
        if (set != 0 && !net_range(set, 128)) return fail(E_FAULT);
    }
    int64_t timeout_ms = -1;
    if (timeout_addr != 0) {
        if (!net_range(timeout_addr, 16)) return fail(E_FAULT);
        // Adding 999 rounds up to whole milliseconds: 1 us waits 1 ms rather than not at all,
        // while 0 stays 0. Without a time-out record the value is -1.
        uint64_t us = sat_add(sat_add(sat_mul(vm_peek64(timeout_addr), 1000000u), vm_peek64(timeout_addr + 8)), 999u);
        uint64_t ms = us / 1000u;
        timeout_ms = ms > 0x7FFFFFFFFFFFull ? 0x7FFFFFFFFFFFll : static_cast<int64_t>(ms);
    }
    // Descriptor 37 is bit 5 of the word at offset 4.
    auto bit = [](uint32_t set, uint32_t d) { return (vm_peek32(set + (d / 32) * 4) >> (d % 32)) & 1u; };
    int32_t d[POLL_MAX] = {};
    uint16_t ev[POLL_MAX] = {}, rev[POLL_MAX] = {};
    uint32_t asked = 0;
    for (uint32_t fd = 0; fd < nfds; fd++) {
        bool in_read = sets[0] != 0 && bit(sets[0], fd) != 0;
        bool in_write = sets[1] != 0 && bit(sets[1], fd) != 0;
        if (!in_read && !in_write) continue;
        // Refused before any slot is claimed, so there is nothing to release.
        if (asked == POLL_MAX) return fail(E_INVAL);
        d[asked] = static_cast<int32_t>(fd);
        ev[asked] = in_write ? static_cast<uint16_t>(G_POLLOUT | (in_read ? G_POLLIN : 0)) : G_POLLIN;
        asked++;
    }
    uint32_t error = 0;
    int32_t r = poll_core(d, ev, rev, asked, timeout_ms, &error);
    if (r < 0) return fail(error);
    uint32_t words[2][32] = {};
    uint32_t ready = 0;
    for (uint32_t i = 0; i < asked; i++) {
        // Invalid descriptors are left out of the sets and the count, though they made poll_core
        // return without waiting.
        if (rev[i] & G_POLLNVAL) continue;
        uint32_t fd = static_cast<uint32_t>(d[i]);
        // Errors and hang-ups count as readable, since a read would then return at once. For
        // writing only an error counts, not a hang-up. A descriptor ready both ways adds 2 to the
        // count.
        if ((ev[i] & G_POLLIN) && (rev[i] & (G_POLLIN | G_POLLERR | G_POLLHUP))) {
            words[0][fd / 32] |= 1u << (fd % 32);
            ready++;
        }
        if ((ev[i] & G_POLLOUT) && (rev[i] & (G_POLLOUT | G_POLLERR))) {
            words[1][fd / 32] |= 1u << (fd % 32);
            ready++;
        }
    }
    for (uint32_t k = 0; k < 3; k++) {
        if (sets[k] == 0) continue;
        // Each given set is overwritten in full, even when nothing is ready; the third is always
        // cleared, as exceptions are not polled.
        for (uint32_t w = 0; w < 32; w++) guest_store32(sets[k] + 4 * w, k < 2 ? words[k][w] : 0u);
    }
    if (trace_on()) {
        int32_t last = s_last_select_count.load(std::memory_order_relaxed);
        // Repeated empty results print once, so a game that polls every frame does not flood the
        // log.
        if (ready != 0 || last != 0) {
            std::printf("[sys_net] socketselect(nfds %d, %d fds asked) -> %d ready\n", static_cast<int>(nfds),
                        static_cast<int>(asked), static_cast<int>(ready));
            s_last_select_count.store(static_cast<int32_t>(ready), std::memory_order_relaxed);
        }
    }
    return ready;
}

// A guest address text: dotted-quad IPv4 only; false when absent, unterminated or rejected.
bool read_ipv4_text(uint32_t text, uint8_t out[4]) {
    std::string s;
    // A dotted quad has at most 15 characters; anything longer is refused without reading on.
    if (text == 0 || !net_text(text, 64, &s)) return false;
    return platform_net_parse_ipv4(s.c_str(), out);
}

uint64_t op_inet_pton(NET_ARGS) {
    (void)r6, (void)r7, (void)r8;
    uint32_t text = net_lo32(r4), out = net_lo32(r5);
    if (static_cast<int32_t>(r3) != 2) {
        // Called only to record the errno; this function's own error result is all ones.
        fail(E_AFNOSUPPORT);
        return ~0ull;
    }
    if (text == 0 || out == 0 || vm_base == nullptr || !net_range(out, 4)) {
        fail(E_FAULT);
        return ~0ull;
    }
    uint8_t a[4];
    // Bad text is not an error here: it returns 0 and leaves errno and the output alone.
    if (!read_ipv4_text(text, a)) return 0;
    net_write_bytes(out, a, 4);
    return 1;
}

uint64_t op_inet_aton(NET_ARGS) {
    (void)r5, (void)r6, (void)r7, (void)r8;
    uint32_t text = net_lo32(r3), out = net_lo32(r4);
    uint8_t a[4];
    if (!read_ipv4_text(text, a)) return 0;
    // Without an output the call only checks the text.
    if (out != 0) {
        if (!net_range(out, 4)) return 0;
        net_write_bytes(out, a, 4);
    }
    return 1;
}

uint64_t op_inet_addr(NET_ARGS) {
    (void)r4, (void)r5, (void)r6, (void)r7, (void)r8;
    uint8_t a[4];
    if (!read_ipv4_text(net_lo32(r3), a)) return 0xFFFFFFFFull;
    return static_cast<uint64_t>(a[0]) << 24 | static_cast<uint64_t>(a[1]) << 16 | static_cast<uint64_t>(a[2]) << 8 | a[3];
}

// A guest block the module keeps for the process, made on first use.
uint32_t kept_block(uint32_t *slot, uint32_t size) {
    std::lock_guard<std::mutex> hold(s_net.lock);
    // A failed allocation leaves the slot 0, so the next call tries again.
    if (*slot == 0) *slot = guest_alloc(size);
    return *slot;
}

uint64_t op_inet_ntoa(NET_ARGS) {
    (void)r4, (void)r5, (void)r6, (void)r7, (void)r8;
    uint32_t a = net_lo32(r3);
    // One buffer serves all threads, and the next call overwrites the text. Its 16 bytes hold the
    // longest address, 15 characters and a terminator.
    uint32_t buf = kept_block(&s_net.ntoa_buffer, 16);
    if (buf == 0 || !net_range(buf, 16)) return 0;
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    std::lock_guard<std::mutex> hold(s_net.hostent_lock);
    net_write_bytes(buf, text, std::strlen(text) + 1);
    return buf;
}

uint64_t op_gethostbyname(NET_ARGS) {
    (void)r4, (void)r5, (void)r6, (void)r7, (void)r8;
    uint32_t name = net_lo32(r3);
    uint32_t block = kept_block(&s_net.hostent_block, 320);
    if (block == 0 || vm_base == nullptr || name == 0 || !net_range(block, 320)) return 0;
    std::string text;
    bool terminated = net_text(name, 4096, &text);
    PlatformSockAddr found{};
    // The lookup can take long, so the block's lock is taken only afterwards, to fill it in.
    if (terminated && platform_net_lookup(text.c_str(), 4, &found, 1) > 0) {
        std::lock_guard<std::mutex> hold(s_net.hostent_lock);
        uint8_t zero[320] = {};
        net_write_bytes(block, zero, sizeof zero);
        // Layout: the name pointer leads to +64, the alias list at +32 is empty, and the address
        // list at +40 holds one pointer to the address at +48 and an end mark. Family is 2 and
        // address length 4.
        guest_store32(block + 0, block + 64);
        guest_store32(block + 4, block + 32);
        guest_store32(block + 8, 2);
        guest_store32(block + 12, 4);
        guest_store32(block + 16, block + 40);
        guest_store32(block + 32, 0);
        guest_store32(block + 40, block + 48);
        guest_store32(block + 44, 0);
        net_write_bytes(block + 48, found.addr, 4);
        // The name starts at 64 and is cut to 255 bytes, ending at 319 at most. The block's last
        // byte thus stays zero and terminates it.
        size_t n = text.size() < 255 ? text.size() : 255;
        net_write_bytes(block + 64, text.data(), n);
        std::printf("[sys_net] gethostbyname('%s') -> %u.%u.%u.%u\n", text.c_str(), found.addr[0], found.addr[1],
                    found.addr[2], found.addr[3]);
        return block;
    }
    std::printf("[sys_net] gethostbyname('%s') failed\n", text.c_str());
    uint32_t word = kept_block(&s_net.h_errno_word, 4);
    if (word != 0 && net_range(word, 4)) guest_store32(word, 1);
    return 0;
}

uint64_t op_errno_loc(NET_ARGS) {
    (void)r3, (void)r4, (void)r5, (void)r6, (void)r7, (void)r8;
    uint32_t word, value;
    {
        std::lock_guard<std::mutex> hold(s_net.lock);
        // Made in the same lock hold that reads the last errno, so the guest's first look already
        // shows an earlier failure of this thread.
        if (s_net.errno_word[t_caller] == 0) s_net.errno_word[t_caller] = guest_alloc(4);
        word = s_net.errno_word[t_caller];
        value = s_net.last_errno[t_caller];
    }
    if (word == 0 || !net_range(word, 4)) return 0;
    guest_store32(word, value);
    return word;
}

uint64_t op_h_errno_loc(NET_ARGS) {
    (void)r3, (void)r4, (void)r5, (void)r6, (void)r7, (void)r8;
    return kept_block(&s_net.h_errno_word, 4);
}

uint64_t op_initialize(NET_ARGS) {
    (void)r3, (void)r4, (void)r5, (void)r6, (void)r7, (void)r8;
    return sys_net_initialize();
}

uint64_t op_finalize(NET_ARGS) {
    (void)r3, (void)r4, (void)r5, (void)r6, (void)r7, (void)r8;
    // Closes whatever is still open, one descriptor at a time. The lock is dropped before
    // close_descriptor, which takes it itself and checks the slot again.
    for (uint32_t d = 1; d <= SYS_NET_DESCRIPTORS; d++) {
        bool open;
        {
            std::lock_guard<std::mutex> hold(s_net.lock);
            open = s_net.table_ready && s_net.slots[d].in_use != 0;
        }
        if (open) close_descriptor(d);
    }
    return 0;
}

#undef NET_ARGS

// An override row: the same operation with its arguments from the caller's registers.
void online_call(PpuContext *ctx, HleMainHandler op) {
    // Selects the errno slot of the guest thread that owns the registers before the operation can
    // fail.
    NetCaller caller(ctx->tid);
    ctx->gpr[3] = op(ctx->gpr[3], ctx->gpr[4], ctx->gpr[5], ctx->gpr[6], ctx->gpr[7], ctx->gpr[8],
                     ctx->gpr[9], ctx->gpr[10]);
}

struct OnlineRow {
    const char *name;
    HleOverrideHandler handler;
};

// The firmware's export names, in registration order.
const OnlineRow k_online_rows[] = {
    {"socket", [](PpuContext *c) { online_call(c, op_socket); }},
    {"socketclose", [](PpuContext *c) { online_call(c, op_close); }},
    {"bind", [](PpuContext *c) { online_call(c, op_bind); }},
    {"listen", [](PpuContext *c) { online_call(c, op_listen); }},
    {"accept", [](PpuContext *c) { online_call(c, op_accept); }},
    {"connect", [](PpuContext *c) { online_call(c, op_connect); }},
    {"shutdown", [](PpuContext *c) { online_call(c, op_shutdown); }},
    {"send", [](PpuContext *c) { online_call(c, op_send); }},
    {"sendto", [](PpuContext *c) { online_call(c, op_sendto); }},
    {"recv", [](PpuContext *c) { online_call(c, op_recv); }},
    {"recvfrom", [](PpuContext *c) { online_call(c, op_recvfrom); }},
    {"setsockopt", [](PpuContext *c) { online_call(c, op_setsockopt); }},
    {"getsockopt", [](PpuContext *c) { online_call(c, op_getsockopt); }},
    {"getsockname", [](PpuContext *c) { online_call(c, op_getsockname); }},
    {"getpeername", [](PpuContext *c) { online_call(c, op_getpeername); }},
    {"socketpoll", [](PpuContext *c) { online_call(c, op_poll); }},
    {"socketselect", [](PpuContext *c) { online_call(c, op_select); }},
    {"inet_aton", [](PpuContext *c) { online_call(c, op_inet_aton); }},
    {"inet_addr", [](PpuContext *c) { online_call(c, op_inet_addr); }},
    {"inet_ntoa", [](PpuContext *c) { online_call(c, op_inet_ntoa); }},
    {"inet_pton", [](PpuContext *c) { online_call(c, op_inet_pton); }},
    {"gethostbyname", [](PpuContext *c) { online_call(c, op_gethostbyname); }},
    {"_sys_net_errno_loc", [](PpuContext *c) { online_call(c, op_errno_loc); }},
    {"_sys_net_h_errno_loc", [](PpuContext *c) { online_call(c, op_h_errno_loc); }},
    {"sys_net_initialize_network_ex", [](PpuContext *c) { online_call(c, op_initialize); }},
    {"sys_net_finalize_network", [](PpuContext *c) { online_call(c, op_finalize); }},
    {"sys_net_free_thread_context", ppu_hle_return_ok},
    {"sys_net_abort_resolver", ppu_hle_return_ok},
};

}  // namespace

// Only the pointer is kept, so the table must stay alive while it is installed. Null brings the
// default client back.
void sys_net_set_client_ops(const SysNetClientOps *ops) {
    s_client.store(ops, std::memory_order_release);
}

const SysNetClientOps &sys_net_client() {
    const SysNetClientOps *ops = s_client.load(std::memory_order_acquire);
    return ops != nullptr ? *ops : k_client_default;
}

uint32_t sys_net_initialize() {
    table_init();
    return 0;
}

void sys_net_register_online(GuestAllocFn alloc) {
    // The allocator and the table are ready before the first row is installed, so no override can
    // run without them.
    s_alloc.store(alloc, std::memory_order_release);
    table_init();
    for (const OnlineRow &row : k_online_rows) ppu_hle_override(nid_from_name(row.name), row.name, row.handler);
    std::printf("[sys_net] PS3_NET_ONLINE: host sockets registered (%u exports)\n",
                static_cast<unsigned>(sizeof k_online_rows / sizeof k_online_rows[0]));
}

// The sender given to the client. It sends from the guest's own P2P socket, so the peer sees that
// socket's address and port.
int32_t sys_net_relay_send(const void *data, int32_t length, const uint32_t *addr, uint16_t port) {
    int32_t d;
    {
        std::lock_guard<std::mutex> hold(s_net.lock);
        d = s_net.table_ready ? s_net.relay_descriptor : -1;
    }
    // Without a relay descriptor this passes 0, which claims nothing and leads to EBADF. The claim
    // keeps the socket open during the send.
    SlotRef ref(d > 0 ? static_cast<uint32_t>(d) : 0u);
    if (!ref) {
        t_relay_errno = E_BADF;
        return -1;
    }
    PlatformSockAddr to{};
    to.family = 4;
    to.port = port;
    std::memcpy(to.addr, addr, 4);
    int64_t sent = platform_socket_sendto(ref.s.host, data, length > 0 ? static_cast<size_t>(length) : 0u, 0, &to);
    if (sent < 0) {
        t_relay_errno = static_cast<uint32_t>(platform_net_last_error());
        return -1;
    }
    return static_cast<int32_t>(sent);
}

void sys_net_relay_accept(PlatformSocket socket, const uint32_t *addr, uint16_t port) {
    {
        std::lock_guard<std::mutex> hold(s_net.queue_lock);
        // The queue owns the socket from here until an accept takes it. When the queue is full the
        // socket is closed below, after the lock is released.
        if (s_net.queue_count < RELAY_QUEUE_MAX) {
            s_net.queue[s_net.queue_count++] = RelayEntry{socket, *addr, port};
            return;
        }
    }
    if (socket != PLATFORM_SOCKET_INVALID) platform_socket_close(socket);
}

// The handle comes without a reference, so a later close of the descriptor can end it while the
// caller still holds it.
PlatformSocket sys_net_host_socket(uint32_t descriptor) {
    if (!descriptor_in_range(descriptor)) return PLATFORM_SOCKET_INVALID;
    std::lock_guard<std::mutex> hold(s_net.lock);
    const SysNetSocket &slot = s_net.slots[descriptor];
    return s_net.table_ready && slot.in_use != 0 ? slot.host : PLATFORM_SOCKET_INVALID;
}

uint32_t sys_net_open_count() {
    std::lock_guard<std::mutex> hold(s_net.lock);
    uint32_t n = 0;
    for (uint32_t d = 1; d <= SYS_NET_DESCRIPTORS; d++) n += s_net.table_ready && s_net.slots[d].in_use != 0;
    return n;
}

// ---- main-table rows -----------------------------------------------------------------------------

#define SYS_NET_MAIN_ROW(name, op)                                                                  \
    uint64_t name(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8,     \
                  uint64_t r9, uint64_t r10) {                                                      \
        NetCaller caller(current_tid());                                                            \
        return op(r3, r4, r5, r6, r7, r8, r9, r10);                                                 \
    }

// Each row runs the same operation as its override twin, but finds the guest thread through the
// current host thread, since it receives no register context.
SYS_NET_MAIN_ROW(sys_net_initialize_network_ex_hle, op_initialize)
SYS_NET_MAIN_ROW(sys_net_finalize_network_hle, op_finalize)
SYS_NET_MAIN_ROW(sys_net_bnet_socket_hle, op_socket)
SYS_NET_MAIN_ROW(sys_net_bnet_close_hle, op_close)
SYS_NET_MAIN_ROW(sys_net_bnet_bind_hle, op_bind)
SYS_NET_MAIN_ROW(sys_net_bnet_listen_hle, op_listen)
SYS_NET_MAIN_ROW(sys_net_bnet_accept_hle, op_accept)
SYS_NET_MAIN_ROW(sys_net_bnet_connect_hle, op_connect)
SYS_NET_MAIN_ROW(sys_net_bnet_shutdown_hle, op_shutdown)
SYS_NET_MAIN_ROW(sys_net_bnet_send_hle, op_send)
SYS_NET_MAIN_ROW(sys_net_bnet_sendto_hle, op_sendto)
SYS_NET_MAIN_ROW(sys_net_bnet_recv_hle, op_recv)
SYS_NET_MAIN_ROW(sys_net_bnet_recvfrom_hle, op_recvfrom)
SYS_NET_MAIN_ROW(sys_net_bnet_setsockopt_hle, op_setsockopt)
SYS_NET_MAIN_ROW(sys_net_bnet_getsockopt_hle, op_getsockopt)
SYS_NET_MAIN_ROW(sys_net_bnet_getsockname_hle, op_getsockname)
SYS_NET_MAIN_ROW(sys_net_bnet_getpeername_hle, op_getpeername)
SYS_NET_MAIN_ROW(sys_net_bnet_poll_hle, op_poll)
SYS_NET_MAIN_ROW(sys_net_bnet_select_hle, op_select)
SYS_NET_MAIN_ROW(sys_net_bnet_inet_pton_hle, op_inet_pton)
SYS_NET_MAIN_ROW(sys_net_bnet_inet_aton_hle, op_inet_aton)
SYS_NET_MAIN_ROW(sys_net_bnet_inet_addr_hle, op_inet_addr)
SYS_NET_MAIN_ROW(sys_net_bnet_inet_ntoa_hle, op_inet_ntoa)
SYS_NET_MAIN_ROW(sys_net_bnet_gethostbyname_hle, op_gethostbyname)
SYS_NET_MAIN_ROW(sys_net_errno_loc_hle, op_errno_loc)

#undef SYS_NET_MAIN_ROW
