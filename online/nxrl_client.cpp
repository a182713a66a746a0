// The online service client: the player's identity, the one login per process, pending requests,
// the peer table with its probes and relay decisions, and the pump.
//
// Nothing connects at boot: the first leaderboard title context or matching context start makes the
// one attempt, and a failed attempt or a lost connection leaves the process offline for good. The
// pump (every cellSysutilCheckCallback, and leaderboard waits) never blocks on the connection, and
// every callback out of it runs with the client lock released, so it may request again.
#include "online/nxrl.h"

#include "libs/cellSysutil/cell_sysutil.h"
#include "online/np.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Links a sent request to the code waiting for its reply. The id is the one nxrl_conn_send
// returned, and the pump matches it against the request id of each received frame. A slot is used
// once: it is cleared before its callback runs.
struct NxrlPendingRequest {
    uint32_t id;  // 0: free
    NxrlReplyCallback callback;
    uint64_t context;
};

// One remote player, looked up by user id for service messages and by address and port for game
// traffic. An entry made by a route push has address and port 0 until nxrl_note_peer supplies
// them.
struct NxrlPeer {
    uint32_t user_id;  // 0: free
    uint32_t addr;     // network order
    uint16_t port;
    // Counts down to 0 as send_schedules sends probes. nxrl_note_peer refills it only once it is
    // used up, so noting a peer repeatedly does not extend a running series.
    uint32_t probes_left;
    uint64_t next_probe;
    // Time of the first probe to this address, 0 before it. It starts the relay deadline and is
    // kept when the same address is noted again, so a second series of probes does not postpone
    // the relay.
    uint64_t first_probe;
    // Time a datagram last arrived straight from this address, 0 if none has. Any nonzero value
    // stops send_schedules from choosing the relay; relayed datagrams do not touch it.
    uint64_t last_direct;
    uint32_t streams_relayed;
    // Set to 1 by the deadline in send_schedules. A direct datagram arriving later does not clear
    // it; only a changed address or a client reset does.
    uint32_t datagrams_relayed;
};

// Everything the client shares between the pump, the requests and the P2P calls. Each access to
// the other fields happens with the lock held. The mutex is not recursive, so code running under
// it must not call a public function that takes it again.
struct ClientState {
    std::mutex lock;  // the client lock
    // Owned here and released through nxrl_conn_close. It is null before the login and again after
    // a loss, so any code that gives up the lock has to test it again afterwards.
    NxrlConnection *conn = nullptr;
    // Tells "not tried yet" from "tried and failed or lost", both of which have a null connection.
    // Only nxrl_client_reset clears it.
    bool attempted = false;
    uint32_t own_user_id = 0;
    NxrlPendingRequest pending[NXRL_PENDING_SLOTS] = {};
    NxrlPeer peers[NXRL_PEER_SLOTS] = {};
    bool registration_confirmed = false;
    uint64_t next_registration = 0;
    NxrlPushHandler push_handler = nullptr;
    NxrlTickHook tick_hook = nullptr;
    // Called with the client lock held, so a sender that calls back into the client would
    // deadlock.
    NxrlDatagramSender sender = nullptr;
    NxrlStreamAcceptor acceptor = nullptr;
};

ClientState s_client;

// The identity is resolved once, under its own lock (it prints, and the client lock may be held by
// a login of several seconds).
struct IdentityState {
    std::mutex lock;
    int state = 0;  // 0 unresolved, 1 an online id applies, 2 none applies
    char online_id[17] = {};
    std::string option;  // --username
};

IdentityState s_identity;

constexpr uint32_t REGISTER_CONFIRMED_MS = 20000;
constexpr uint32_t REGISTER_RETRY_MS = 500;
constexpr uint32_t PROBES = 5;
constexpr uint32_t PROBE_INTERVAL_MS = 200;
constexpr uint32_t RELAY_AFTER_MS = 3000;
// Both stream limits apply to the connect and then to each wait for bytes separately, so opening a
// stream can take longer in total than the value given here.
constexpr int32_t STREAM_ACCEPT_MS = 5000;
constexpr int32_t STREAM_CONNECT_MS = 12000;
constexpr uint32_t RELAY_STACK_BUFFER = 1536;
constexpr const char *DEFAULT_ONLINE_ID = "DI3Vuzedu";

bool env_set(const char *name) {
    const char *v = std::getenv(name);
    return v != nullptr;
}

// Keeps letters, digits, '_' and '-' (at most 16); valid with at least 3 kept and a letter first.
bool filter_online_id(const char *text, char out[17]) {
    size_t n = 0;
    for (const char *p = text; *p != '\0' && n < 16; p++) {
        unsigned char ch = static_cast<unsigned char>(*p);
        if (std::isalnum(ch) != 0 || ch == '_' || ch == '-') out[n++] = static_cast<char>(ch);
    }
    out[n] = '\0';
    return n >= 3 && std::isalpha(static_cast<unsigned char>(out[0])) != 0;
}

bool try_named(const char *text, char out[17]) {
    if (filter_online_id(text, out)) return true;
    std::printf("[nxrl] \"%s\" is not a valid online ID (3-16 letters, digits, - or _, starting with a letter)\n",
                text);
    return false;
}

// Tries the sources in order: the --username option, PS3_NP_ONLINE_ID, then, only with online play
// enabled, USERNAME and finally the default name. The first valid one wins and is kept until
// nxrl_client_reset. A name given explicitly applies offline too; without one, offline play ends
// in state 2.
void resolve_identity() {
    std::lock_guard<std::mutex> hold(s_identity.lock);
    if (s_identity.state != 0) return;
    char id[17] = {};
    bool found = false;
    if (!s_identity.option.empty()) found = try_named(s_identity.option.c_str(), id);
    const char *env = std::getenv("PS3_NP_ONLINE_ID");
    if (!found && env != nullptr && env[0] != '\0') found = try_named(env, id);
    bool online = nxrl_online_enabled() != 0;
    if (!found) {
        if (!online) {
            s_identity.state = 2;
            return;
        }
        // The host login name only when the player asked for online play.
        const char *user = std::getenv("USERNAME");
        // A rejected candidate may have left characters in id, so the default overwrites the whole
        // string.
        if (user == nullptr || !filter_online_id(user, id)) std::snprintf(id, sizeof id, "%s", DEFAULT_ONLINE_ID);
    }
    std::memcpy(s_identity.online_id, id, sizeof id);
    s_identity.state = 1;
    std::printf("[nxrl] player \"%s\"%s\n", s_identity.online_id, online ? "" : " (offline)");
}

NxrlPeer *peer_by_address(uint32_t addr, uint16_t port) {
    for (NxrlPeer &p : s_client.peers) {
        // Free slots are all zero, so without the user id test a lookup of address 0 and port 0
        // would return one of them.
        if (p.user_id != 0 && p.addr == addr && p.port == port) return &p;
    }
    return nullptr;
}

NxrlPeer *peer_by_user(uint32_t user_id) {
    for (NxrlPeer &p : s_client.peers) {
        // Id 0 marks a free slot. The first test makes a lookup of user 0 fail instead of
        // returning an empty entry.
        if (p.user_id != 0 && p.user_id == user_id) return &p;
    }
    return nullptr;
}

NxrlPeer *free_peer() {
    for (NxrlPeer &p : s_client.peers) {
        if (p.user_id == 0) return &p;
    }
    return nullptr;
}

// The format must take four octets and then the port. The address is in network order, so its
// bytes in memory are already the octets from left to right, whatever the host's byte order.
void print_addr_port(const char *fmt, uint32_t addr, uint16_t port) {
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&addr);
    std::printf(fmt, b[0], b[1], b[2], b[3], port);
}

// Registration and probes; the caller holds the lock and has a connection and a sender.
void send_schedules(uint64_t now) {
    NxrlConnection *c = s_client.conn;
    if (now >= s_client.next_registration) {
        uint8_t d[NXRL_REGISTRATION_SIZE];
        nxrl_make_registration(c, d);
        s_client.sender(d, sizeof d, &c->server_addr, c->server_port);
        // Retries come every 500 ms until nxrl_filter_datagram sees the service's answer, then
        // every 20 seconds. The interval is counted from this pump call, so a late pump sends one
        // registration and does not catch up on missed ones.
        s_client.next_registration = now + (s_client.registration_confirmed ? REGISTER_CONFIRMED_MS : REGISTER_RETRY_MS);
    }
    for (NxrlPeer &p : s_client.peers) {
        if (p.user_id == 0) continue;
        // Five probes leave at least 200 ms apart, at most one per peer and pump call. With a
        // prompt pump and a first probe at 1000 ms, the others go at 1200, 1400, 1600 and 1800 ms.
        if (p.probes_left > 0 && now >= p.next_probe) {
            uint8_t d[NXRL_PROBE_SIZE];
            nxrl_make_probe(c, d);
            s_client.sender(d, sizeof d, &p.addr, p.port);
            if (p.first_probe == 0) p.first_probe = now;
            p.probes_left--;
            p.next_probe = now + PROBE_INTERVAL_MS;
        }
        // Switches to the relay when probing has begun, nothing has come directly and more than
        // 3000 ms have passed: with a first probe at 1000 ms, from 4001 ms on. The first_probe
        // test leaves out entries that have no address yet. Testing datagrams_relayed first makes
        // the switch, and its message, happen once.
        if (p.datagrams_relayed == 0 && p.last_direct == 0 && p.first_probe != 0 && now - p.first_probe > RELAY_AFTER_MS &&
            c->relay_available != 0) {
            p.datagrams_relayed = 1;
            print_addr_port("[nxrl] nothing direct from %u.%u.%u.%u:%u; its datagrams go through the relay\n", p.addr,
                            p.port);
        }
    }
}

// Answers the service's notice that another user wants a stream: opens a relay connection with the
// ticket and hands the socket to the acceptor. Runs without the client lock, which it takes only
// to gather what it needs. The payload holds the ticket and then the user id, both big-endian.
void handle_stream_push(const NxrlReceivedFrame &f) {
    uint32_t ticket = static_cast<uint32_t>(f.payload[0]) << 24 | f.payload[1] << 16 | f.payload[2] << 8 | f.payload[3];
    uint32_t from = static_cast<uint32_t>(f.payload[4]) << 24 | f.payload[5] << 16 | f.payload[6] << 8 | f.payload[7];
    uint32_t addr = 0;
    uint16_t port = 0;
    NxrlConnection copy{};
    bool have = false;
    NxrlStreamAcceptor acceptor;
    {
        std::lock_guard<std::mutex> hold(s_client.lock);
        if (NxrlPeer *p = peer_by_user(from)) {
            addr = p->addr;
            port = p->port;
        }
        acceptor = s_client.acceptor;
        if (s_client.conn != nullptr && acceptor != nullptr) {
            // The network wait below can last seconds, so it works on a copy taken under the lock.
            // The copy shares the original's socket, buffer and queue pointers: only its addresses
            // and login values may be used, and it must never be closed.
            copy = *s_client.conn;
            have = true;
        }
    }
    PlatformSocket s = have ? nxrl_stream_accept(&copy, ticket, STREAM_ACCEPT_MS) : PLATFORM_SOCKET_INVALID;
    std::printf("[nxrl] stream from user %u through the relay: %s\n", from,
                s != PLATFORM_SOCKET_INVALID ? "open" : "failed");
    // The socket now belongs to the acceptor; nothing here closes it. For a user missing from the
    // peer table, the address and port passed on are 0.
    if (s != PLATFORM_SOCKET_INVALID) acceptor(s, &addr, port);
}

void handle_route_push(const NxrlReceivedFrame &f) {
    // Big-endian user id in bytes 8 to 11: 00 00 01 02 is user 258. Bit 0 of byte 12 is the relay
    // flag. The pump checks for at least 13 bytes before calling.
    uint32_t user = static_cast<uint32_t>(f.payload[8]) << 24 | f.payload[9] << 16 | f.payload[10] << 8 | f.payload[11];
    uint32_t relayed = f.payload[12] & 1u;
    {
        std::lock_guard<std::mutex> hold(s_client.lock);
        NxrlPeer *p = peer_by_user(user);
        // The route can arrive before the peer's address is known. The flag is then stored in a
        // new entry without address or probes, and nxrl_note_peer carries it over when it fills in
        // the address. With a full table the route is not recorded.
        if (p == nullptr && user != 0 && (p = free_peer()) != nullptr) {
            *p = NxrlPeer{};
            p->user_id = user;
        }
        if (p != nullptr) p->streams_relayed = relayed;
    }
    if (relayed != 0) std::printf("[nxrl] streams to user %u go through the relay\n", user);
}

// The pump has nothing to do until the client connects or a tick hook is set: from then on every
// cellSysutilCheckCallback runs it.
void offer_pump() {
    sysutil_hooks.online_pump.store(nxrl_pump, std::memory_order_release);
}

}  // namespace

// ---- identity and settings -------------------------------------------------------------------------

int nxrl_online_enabled() {
    return env_set("PS3_NET_ONLINE") && env_set("NXRL_SERVER") ? 1 : 0;
}

// Has an effect only before the identity is first resolved, since resolve_identity keeps its first
// result. Null counts as no option.
void nxrl_set_username_option(const char *name) {
    std::lock_guard<std::mutex> hold(s_identity.lock);
    s_identity.option = name != nullptr ? name : "";
}

// Returns null when no online id applies. Otherwise the pointer refers to static storage, whose
// contents stay the same until nxrl_client_reset.
const char *nxrl_online_id() {
    resolve_identity();
    return s_identity.state == 1 ? s_identity.online_id : nullptr;
}

const char *nxrl_player_name() {
    resolve_identity();
    return s_identity.state == 1 ? s_identity.online_id : np_fake_user_name();
}

uint16_t nxrl_p2p_port() {
    const char *s = std::getenv("PS3_NET_P2P_PORT");
    if (s == nullptr || *s == '\0') return 3658;
    return static_cast<uint16_t>(std::strtoul(s, nullptr, 10));
}

// ---- connection and requests ---------------------------------------------------------------------

int nxrl_connected() {
    std::lock_guard<std::mutex> hold(s_client.lock);
    return s_client.conn != nullptr ? 1 : 0;
}

uint32_t nxrl_own_user_id() {
    std::lock_guard<std::mutex> hold(s_client.lock);
    return s_client.own_user_id;
}

// Returns 0 when connected, now or from an earlier call, and -1 otherwise. With online play
// disabled it returns before attempted is set, so such a call does not use up the one attempt.
int nxrl_connect(const char *title) {
    if (nxrl_online_enabled() == 0) return -1;
    offer_pump();
    // Resolved first: it may print, and it takes its own lock.
    const char *name = nxrl_player_name();
    std::unique_lock<std::mutex> hold(s_client.lock);
    if (s_client.conn != nullptr || s_client.attempted) return s_client.conn != nullptr ? 0 : -1;
    // Set before the login so that a failure counts as well. The lock stays held through the whole
    // login, so a second caller waits and then gets the first one's result.
    s_client.attempted = true;
    char endpoint[256];
    const char *server = std::getenv("NXRL_SERVER");
    std::snprintf(endpoint, sizeof endpoint, "%s", server != nullptr ? server : "");
    uint16_t port = NXRL_DEFAULT_PORT;
    // Splits at the last colon: "host:3000" gives host "host" and port 3000. Without a colon the
    // default port stays.
    if (char *colon = std::strrchr(endpoint, ':')) {
        *colon = '\0';
        port = static_cast<uint16_t>(std::strtoul(colon + 1, nullptr, 10));
    }
    uint16_t p2p = nxrl_p2p_port();
    uint32_t user = 0;
    uint8_t seen[4] = {};
    s_client.conn = nxrl_conn_open(endpoint, port, title != nullptr ? title : "", name, p2p, &user, seen);
    if (s_client.conn != nullptr) s_client.own_user_id = user;
    bool ok = s_client.conn != nullptr;
    // Read before unlocking because the value is guarded by the client lock.
    uint32_t refusal = nxrl_last_login_error();
    hold.unlock();
    if (ok) {
        std::printf("[nxrl] connected to %s:%u as \"%s\" (%s), user %u, seen from %u.%u.%u.%u, p2p port %u\n", endpoint,
                    port, name, title != nullptr ? title : "", user, seen[0], seen[1], seen[2], seen[3], p2p);
    } else if (refusal == 8) {
        std::printf("[nxrl] %s:%u: another player there is already \"%s\" -- pick another with --username. NP stays "
                    "offline\n",
                    endpoint, port, name);
    } else {
        std::printf("[nxrl] could not reach %s:%u -- NP stays offline\n", endpoint, port);
    }
    return ok ? 0 : -1;
}

// Sends a request and remembers who wants the reply. A result of 0 means nothing was registered
// and the callback will not run. Otherwise the pump runs it with the reply, or with an empty frame
// if the connection is lost; a client reset drops it without a call.
uint32_t nxrl_request(uint8_t type, const void *payload, uint32_t length, NxrlReplyCallback callback,
                      uint64_t context) {
    std::lock_guard<std::mutex> hold(s_client.lock);
    if (s_client.conn == nullptr) return 0;
    NxrlPendingRequest *slot = nullptr;
    for (NxrlPendingRequest &p : s_client.pending) {
        if (p.id == 0) {
            slot = &p;
            break;
        }
    }
    // The slot is found before sending, so no request goes out whose reply would have nowhere to
    // go. Holding the lock until the slot is filled keeps the pump from handling the reply too
    // early.
    if (slot == nullptr) return 0;
    uint32_t id = nxrl_conn_send(s_client.conn, type, payload, length);
    if (id == 0) return 0;
    *slot = NxrlPendingRequest{id, callback, context};
    return id;
}

void nxrl_set_push_handler(NxrlPushHandler handler) {
    std::lock_guard<std::mutex> hold(s_client.lock);
    s_client.push_handler = handler;
}

void nxrl_set_tick_hook(NxrlTickHook hook) {
    if (hook != nullptr) offer_pump();
    std::lock_guard<std::mutex> hold(s_client.lock);
    s_client.tick_hook = hook;
}

// A new sender may stand for another socket, so registration starts over: the next pump call sends
// one at once and the quick retries resume. Null stops registrations, probes and relayed
// datagrams.
void nxrl_set_datagram_sender(NxrlDatagramSender sender) {
    std::lock_guard<std::mutex> hold(s_client.lock);
    s_client.sender = sender;
    s_client.registration_confirmed = false;
    s_client.next_registration = 0;
}

void nxrl_set_stream_acceptor(NxrlStreamAcceptor acceptor) {
    std::lock_guard<std::mutex> hold(s_client.lock);
    s_client.acceptor = acceptor;
}

// ---- peers and P2P traffic ----------------------------------------------------------------------------

void nxrl_note_peer(uint32_t user_id, const uint32_t *addr, uint16_t port) {
    if (port == 0) return;
    std::lock_guard<std::mutex> hold(s_client.lock);
    if (user_id == 0 || user_id == s_client.own_user_id) return;
    NxrlPeer *p = peer_by_user(user_id);
    bool same_user = p != nullptr;
    if (p == nullptr) p = free_peer();
    if (p == nullptr) return;
    // A known address gets a fresh series of probes only after the last one ended; its relay
    // choice and its direct-contact time stay.
    if (same_user && p->addr == *addr && p->port == port) {
        if (p->probes_left == 0) {
            p->probes_left = PROBES;
            p->next_probe = 0;
        }
        return;
    }
    // A new address makes the old probe and relay findings worthless, so the entry is rebuilt. The
    // stream route came from the service for the user, not for the address, and is kept.
    uint32_t streams = same_user ? p->streams_relayed : 0;
    *p = NxrlPeer{};
    p->user_id = user_id;
    p->addr = *addr;
    p->port = port;
    p->probes_left = PROBES;
    p->streams_relayed = streams;
}

// Sorts each datagram received on the P2P socket. 0 means the game should get it, possibly
// rewritten in place; 1 means it was for the client and must be dropped. Anything without the
// "NXRL" prefix goes to the game unchanged, but still proves direct contact with a known peer.
int nxrl_filter_datagram(void *data, int32_t *length, uint32_t *addr, uint16_t *port) {
    uint32_t len = *length > 0 ? static_cast<uint32_t>(*length) : 0;
    uint64_t now = nxrl_tick_ms();
    std::lock_guard<std::mutex> hold(s_client.lock);
    if (nxrl_is_datagram(data, len) == 0) {
        if (NxrlPeer *p = peer_by_address(*addr, *port)) p->last_direct = now;
        return 0;
    }
    const uint8_t *b = static_cast<const uint8_t *>(data);
    uint8_t type = b[4];
    bool relay = type == 0x03 && len >= 9;
    bool registration = type == 0x81 && len >= 11;
    if (relay || registration) {
        // Only the service speaks these; anyone else who reaches the P2P port is no peer.
        NxrlConnection *c = s_client.conn;
        if (c == nullptr || *addr != c->server_addr || *port != c->server_port) return 1;
    }
    if (relay) {
        uint32_t sender = 0;
        const uint8_t *payload = nullptr;
        uint32_t n = 0;
        nxrl_parse_relay_datagram(data, len, &sender, &payload, &n);
        NxrlPeer *p = peer_by_user(sender);
        // The game knows peers by address, so a relayed datagram from a user missing from the
        // table cannot be attributed and is dropped.
        if (p == nullptr) return 1;
        // The payload starts 9 bytes into the same buffer, so the ranges can overlap and memcpy
        // would not do. A relayed datagram of 109 bytes reaches the game as 100 bytes that seem to
        // come from the peer itself.
        std::memmove(data, payload, n);
        *length = static_cast<int32_t>(n);
        *addr = p->addr;
        *port = p->port;
        return 0;
    }
    if (registration) {
        uint8_t seen[4];
        uint16_t seen_port = 0;
        nxrl_parse_registration_reply(data, len, seen, &seen_port);
        // Only the first answer moves the next registration 20 seconds ahead, replacing the short
        // retry already scheduled. Later registrations get that interval in send_schedules.
        if (!s_client.registration_confirmed) {
            s_client.registration_confirmed = true;
            s_client.next_registration = now + REGISTER_CONFIRMED_MS;
            std::printf("[nxrl] P2P socket seen at %u.%u.%u.%u:%u\n", seen[0], seen[1], seen[2], seen[3], seen_port);
        }
        return 1;
    }
    // What is left, such as another player's probe, shows that the direct path works. It is noted
    // for the peer and kept from the game.
    if (NxrlPeer *p = peer_by_address(*addr, *port)) p->last_direct = now;
    return 1;
}

// Returns 0 when the relay does not apply or no buffer could be had, 1 when the datagram went to
// the service, and -1 when that send failed.
int nxrl_relay_datagram(const void *data, int32_t length, const uint32_t *addr, uint16_t port) {
    uint32_t len = length > 0 ? static_cast<uint32_t>(length) : 0;
    std::lock_guard<std::mutex> hold(s_client.lock);
    NxrlPeer *p = peer_by_address(*addr, port);
    if (p == nullptr || p->datagrams_relayed == 0 || s_client.conn == nullptr || s_client.sender == nullptr) return 0;
    uint8_t stack[RELAY_STACK_BUFFER];
    uint8_t *buf = stack;
    // Computed in 64 bits so that adding the header to a large length cannot wrap round and pick
    // the stack buffer.
    uint64_t need = static_cast<uint64_t>(len) + NXRL_RELAY_HEADER;
    if (need > RELAY_STACK_BUFFER) {
        buf = need <= 0xFFFFFFFFu ? static_cast<uint8_t *>(std::malloc(need)) : nullptr;
        if (buf == nullptr) return 0;
    }
    uint32_t n = nxrl_make_relay_datagram(s_client.conn, p->user_id, data, len, buf, static_cast<uint32_t>(need));
    NxrlConnection *c = s_client.conn;
    int32_t sent = s_client.sender(buf, static_cast<int32_t>(n), &c->server_addr, c->server_port);
    if (buf != stack) std::free(buf);
    // The relay was chosen: a failed send stays a failure (the sender kept its errno).
    return sent < 0 ? -1 : 1;
}

// -2 means no relay is in use for this address and nothing was tried; -1 means the relay was tried
// and failed. The lock is released before connecting, hence the copy of the connection.
PlatformSocket nxrl_open_stream(const uint32_t *addr, uint16_t port) {
    NxrlConnection copy{};
    uint32_t user = 0;
    {
        std::lock_guard<std::mutex> hold(s_client.lock);
        NxrlPeer *p = peer_by_address(*addr, port);
        if (p == nullptr || p->streams_relayed == 0 || s_client.conn == nullptr) return -2;
        copy = *s_client.conn;
        user = p->user_id;
    }
    PlatformSocket s = nxrl_stream_connect(&copy, user, port, STREAM_CONNECT_MS);
    print_addr_port("[nxrl] stream to %u.%u.%u.%u:%u through the relay: ", *addr, port);
    std::printf("%s\n", s != PLATFORM_SOCKET_INVALID ? "open" : "failed");
    return s != PLATFORM_SOCKET_INVALID ? s : -1;
}

// ---- the pump ------------------------------------------------------------------------------------------

void nxrl_pump() {
    NxrlTickHook tick;
    {
        std::lock_guard<std::mutex> hold(s_client.lock);
        tick = s_client.tick_hook;
    }
    // Called without the lock, so the hook may use the public functions. It also runs while there
    // is no connection.
    if (tick != nullptr) tick();
    uint64_t now = nxrl_tick_ms();
    std::unique_lock<std::mutex> hold(s_client.lock);
    if (s_client.conn != nullptr && s_client.sender != nullptr) send_schedules(now);
    // The condition is tested again after each frame because callbacks run unlocked and may have
    // changed the client.
    while (s_client.conn != nullptr) {
        NxrlReceivedFrame f{};
        int r = nxrl_conn_next(s_client.conn, &f);
        if (r < 0) {
            std::printf("[nxrl] connection lost\n");
            nxrl_conn_close(s_client.conn);
            s_client.conn = nullptr;
            // Each waiting callback gets a frame with no payload and length 0, so no request is
            // left hanging. The connection is already null here, so a callback that requests again
            // gets 0 and does not refill the table.
            for (NxrlPendingRequest &p : s_client.pending) {
                if (p.id == 0) continue;
                NxrlPendingRequest taken = p;
                p = NxrlPendingRequest{};
                hold.unlock();
                NxrlReceivedFrame empty{};
                if (taken.callback != nullptr) taken.callback(taken.context, &empty);
                hold.lock();
            }
            break;
        }
        if (r == 0) break;
        if (f.request_id != 0) {
            NxrlPendingRequest taken{};
            // The slot is emptied before the callback runs, so the callback can use it for a new
            // request. A reply whose id matches no slot is dropped.
            for (NxrlPendingRequest &p : s_client.pending) {
                if (p.id == f.request_id) {
                    taken = p;
                    p = NxrlPendingRequest{};
                    break;
                }
            }
            hold.unlock();
            if (taken.callback != nullptr) taken.callback(taken.context, &f);
        } else {
            NxrlPushHandler push = s_client.push_handler;
            hold.unlock();
            // The lengths cover the bytes the two handlers read. A shorter frame of either type
            // falls through to the push handler.
            if (f.type == NXRL_PUSH_STREAM && f.length >= 10) handle_stream_push(f);
            else if (f.type == NXRL_PUSH_ROUTE && f.length >= 13) handle_route_push(f);
            else if (push != nullptr) push(&f);
        }
        // The payload ends here, so callbacks and push handlers must copy whatever they want to
        // keep.
        nxrl_frame_free(&f);
        hold.lock();
    }
}

// Puts the client and the identity back to their starting state, which also allows a new login
// attempt. Pending callbacks are discarded without being called.
void nxrl_client_reset() {
    std::lock_guard<std::mutex> hold(s_client.lock);
    nxrl_conn_close(s_client.conn);
    s_client.conn = nullptr;
    s_client.attempted = false;
    s_client.own_user_id = 0;
    for (NxrlPendingRequest &p : s_client.pending) p = NxrlPendingRequest{};
    for (NxrlPeer &p : s_client.peers) p = NxrlPeer{};
    s_client.registration_confirmed = false;
    s_client.next_registration = 0;
    s_client.push_handler = nullptr;
    s_client.tick_hook = nullptr;
    s_client.sender = nullptr;
    s_client.acceptor = nullptr;
    // Taken while the client lock is held. Code holding the identity lock must therefore not take
    // the client lock, or the two could deadlock.
    std::lock_guard<std::mutex> id_hold(s_identity.lock);
    s_identity.state = 0;
    std::memset(s_identity.online_id, 0, sizeof s_identity.online_id);
    s_identity.option.clear();
}
