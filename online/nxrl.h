// The online matchmaking and relay service as the runner reaches it: the bytes of its TCP frames,
// UDP datagrams and relay streams with the connection that carries them (nxrl_wire.cpp), and the
// one client per process on top (nxrl_client.cpp) that the socket layer, the NP libraries and the
// system-callback check share.
//
// Everything is IPv4 and off unless both PS3_NET_ONLINE and NXRL_SERVER are set. The link is plain
// TCP and UDP without authentication or encryption: the service's wire format binds, so it stays
// opt-in. The client has no thread of its own: nxrl_pump services it.
//
// Threads: the connection has no lock of its own; the client serialises every use of it under the
// client lock. Library locks (score, matching) may be held when the client is called, never the
// other way round: the client calls reply callbacks, the push handler, the tick hook and the stream
// acceptor with its lock released.
#pragma once

#include "online/online_hooks.h"
#include "platform/platform_net.h"

#include <cstdint>

// ---- Time ----------------------------------------------------------------------------------------

// The clocks of the online services: the connection's waits and keep-alives, the pump's schedules,
// the leaderboard wait, matching's signaling delay and the trophy times. Ticks are monotonic, so a
// clock step never stops keep-alives or schedules; only trophy times read the wall clock.
struct NxrlClockOps {
    uint64_t (*tick_ms)();       // monotonic milliseconds
    uint64_t (*wall_seconds)();  // seconds since 1970-01-01 UTC
    void (*sleep_ms)(uint32_t ms);
};
// Tests replace the clocks; null (or a null entry) puts the host's back.
void nxrl_set_clock_ops(const NxrlClockOps *ops);
uint64_t nxrl_tick_ms();
uint64_t nxrl_wall_seconds();
void nxrl_sleep_ms(uint32_t ms);

// ---- Frames ----------------------------------------------------------------------------------------

constexpr uint8_t NXRL_LOGIN = 0x01;
constexpr uint8_t NXRL_KEEPALIVE = 0x02;
constexpr uint8_t NXRL_STREAM_OPEN = 0x30;
constexpr uint8_t NXRL_STREAM_ACCEPT = 0x31;
constexpr uint8_t NXRL_LOGIN_OK = 0x81;
constexpr uint8_t NXRL_REFUSED = 0x8F;
constexpr uint8_t NXRL_STREAM_READY = 0x96;
constexpr uint8_t NXRL_PUSH_STREAM = 0xA6;
constexpr uint8_t NXRL_PUSH_ROUTE = 0xA7;

constexpr uint32_t NXRL_MAX_PAYLOAD = 0xFFFB;  // so that length = payload + 4 fits 16 bits
constexpr uint32_t NXRL_LOGIN_WAIT_MS = 5000;
constexpr uint32_t NXRL_CONNECT_WAIT_MS = 5000;  // per address: a blocking connect waits minutes
constexpr uint32_t NXRL_SEND_STALL_MS = 5000;    // a send that makes no progress this long kills the link
constexpr uint64_t NXRL_QUEUE_LIMIT = 1u << 20;  // reading pauses while queue and buffer hold this much

// One received frame. The payload is its own allocation of at least one byte (null only in the
// empty frame of a lost connection), owned by whoever holds the record; nxrl_frame_free frees it.
struct NxrlReceivedFrame {
    uint8_t type;
    uint32_t request_id;  // 0 for pushes and short frames
    uint8_t *payload;
    uint32_t length;
};

struct NxrlQueuedFrame {
    NxrlReceivedFrame frame;
    NxrlQueuedFrame *next;
};

// One service connection (alive, then dead for good).
struct NxrlConnection {
    PlatformSocket socket;
    uint32_t next_request_id;  // the last id taken; 0 is never used
    uint8_t *buffer;
    uint64_t used;
    uint64_t capacity;
    NxrlQueuedFrame *head;
    NxrlQueuedFrame *tail;
    uint64_t queued_bytes;      // payload bytes waiting in the queue
    uint64_t last_send_second;  // monotonic seconds of the last completed send
    uint32_t dead;
    uint32_t user_id;
    uint32_t login_tag;
    uint32_t relay_available;
    uint32_t server_addr;  // network order
    uint16_t server_port;  // host order
    uint32_t local_addr;   // network order
};

// Connects (each resolved address in turn, NXRL_CONNECT_WAIT_MS each) and logs in (the title text,
// at most 12 characters; the online id, at most 16; the P2P port). The connection, or null; the
// user id and the address the service sees are written only on success.
NxrlConnection *nxrl_conn_open(const char *host, uint16_t port, const char *title, const char *online_id,
                               uint16_t p2p_port, uint32_t *user_id, uint8_t seen_addr[4]);
// One frame out: its request id, or 0 (payload too long, connection dead, a send failed).
uint32_t nxrl_conn_send(NxrlConnection *c, uint8_t type, const void *payload, uint32_t length);
// Sends and waits for the frame with the request's id: 1 (reply in *out), 0 (time-out), -1 (the
// send failed or the connection died). Frames of other ids stay queued.
int nxrl_conn_call(NxrlConnection *c, uint8_t type, const void *payload, uint32_t length,
                   NxrlReceivedFrame *out, int32_t timeout_ms);
// A keep-alive when one is due, what the socket holds, then the oldest queued frame: 1 (a frame),
// 0 (none), -1 (none, and the connection is dead).
int nxrl_conn_next(NxrlConnection *c, NxrlReceivedFrame *out);
void nxrl_conn_close(NxrlConnection *c);
void nxrl_frame_free(NxrlReceivedFrame *f);
void nxrl_conn_server_address(const NxrlConnection *c, uint32_t *addr, uint16_t *port);
uint32_t nxrl_conn_relay_available(const NxrlConnection *c);
// The code of the last refusal received at login; 0 when the last login got none.
uint32_t nxrl_last_login_error();

// Datagrams.
constexpr uint32_t NXRL_REGISTRATION_SIZE = 17;
constexpr uint32_t NXRL_PROBE_SIZE = 9;
constexpr uint32_t NXRL_RELAY_HEADER = 17;
void nxrl_make_registration(const NxrlConnection *c, uint8_t out[17]);
void nxrl_make_probe(const NxrlConnection *c, uint8_t out[9]);
// length + 17, or 0 when the buffer is smaller.
uint32_t nxrl_make_relay_datagram(const NxrlConnection *c, uint32_t dest_user, const void *data, uint32_t length,
                                  uint8_t *out, uint32_t out_size);
int nxrl_is_datagram(const void *buf, uint32_t length);
int nxrl_parse_registration_reply(const void *buf, uint32_t length, uint8_t addr[4], uint16_t *port);
int nxrl_parse_relay_datagram(const void *buf, uint32_t length, uint32_t *sender, const uint8_t **data,
                              uint32_t *data_length);

// Relay streams, each on a TCP connection of its own to the service: a connected blocking socket
// carrying the stream, or -1 (nothing left open). They read only the connection's fixed fields
// (server address and port, user id, login tag), so callers may pass a copy taken under the lock.
PlatformSocket nxrl_stream_connect(const NxrlConnection *c, uint32_t user_id, uint16_t port, int32_t timeout_ms);
PlatformSocket nxrl_stream_accept(const NxrlConnection *c, uint32_t ticket, int32_t timeout_ms);
PlatformSocket nxrl_stream_open(const NxrlConnection *c, uint8_t type, const void *payload, uint32_t length,
                                int32_t timeout_ms);

// ---- The client --------------------------------------------------------------------------------------

// Called once per request with the reply, or with an empty frame (type 0, no payload) when the
// connection is lost. The payload belongs to the client and is freed after the call.
using NxrlReplyCallback = void (*)(uint64_t context, const NxrlReceivedFrame *frame);
using NxrlPushHandler = void (*)(const NxrlReceivedFrame *frame);
using NxrlTickHook = void (*)();

constexpr uint32_t NXRL_PENDING_SLOTS = 64;
constexpr uint32_t NXRL_PEER_SLOTS = 8;
constexpr uint16_t NXRL_DEFAULT_PORT = 36100;

// 1 when PS3_NET_ONLINE and NXRL_SERVER are both set (read on every call).
int nxrl_online_enabled();
// The player's name: the online id when one applies, else the NP fake user name.
const char *nxrl_player_name();
// The --username option of the command line (tested ahead of PS3_NP_ONLINE_ID by the same rule).
// Start-up sets it before anything asks for the identity; null or empty clears it.
void nxrl_set_username_option(const char *name);
int nxrl_connected();
// Connects and logs in once per process: 0 when a connection exists, -1 otherwise (never retried).
int nxrl_connect(const char *title);
// The request id, or 0 (no connection, 64 requests pending, the send failed).
uint32_t nxrl_request(uint8_t type, const void *payload, uint32_t length, NxrlReplyCallback callback,
                      uint64_t context);
void nxrl_set_push_handler(NxrlPushHandler handler);
void nxrl_set_tick_hook(NxrlTickHook hook);
// Enters a player into the peer table, so that the pump probes it.
void nxrl_note_peer(uint32_t user_id, const uint32_t *addr, uint16_t port);
// The service's user id of this player (0 before a login).
uint32_t nxrl_own_user_id();

// For tests: the client as a new process has it (the connection closed, the identity unresolved,
// every table and hook cleared).
void nxrl_client_reset();
