// The online service's bytes and the connection that carries them.
//
// TCP frames: type (1 byte), length (2 bytes, big-endian: the bytes after this field), then for
// every type outside 0xA0..0xAF with length >= 4 a 4-byte request id and length - 4 bytes of
// payload; pushes (0xA0..0xAF) and short frames carry their whole body as payload with id 0. UDP
// datagrams start with "NXRL" and a type byte. Relay streams are TCP connections of their own,
// opened with one frame and answered with 0x96.
//
// The connection never blocks on reads (they stop at would-block) and never lets the peer run it
// out of memory: frames are cut after every read and reading pauses while the queue and the buffer
// hold NXRL_QUEUE_LIMIT bytes (the rest waits in the socket). A send that cannot make progress for
// NXRL_SEND_STALL_MS kills the connection, so a stalled service cannot freeze the game's thread.
#include "online/nxrl.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

uint64_t host_tick_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint64_t host_wall_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return s.count() > 0 ? static_cast<uint64_t>(s.count()) : 0;
}

void host_sleep_ms(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Replaced only by tests, before the client is used.
NxrlClockOps s_clock{host_tick_ms, host_wall_seconds, host_sleep_ms};

// Set and read under the client lock (the only caller of nxrl_conn_open).
uint32_t s_last_login_error = 0;

constexpr uint32_t FIRST_BUFFER = 8192;
constexpr uint32_t READ_ROOM = 4096;
constexpr uint32_t KEEPALIVE_SECONDS = 20;
constexpr uint32_t SEND_POLL_MS = 1000;
constexpr uint32_t CALL_POLL_MS = 10;

void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

bool is_push(uint8_t type) {
    return type >= 0xA0 && type <= 0xAF;
}

constexpr uint32_t SMALL_FRAME_PAYLOAD = 1024;

uint64_t now_seconds() {
    return nxrl_tick_ms() / 1000;
}

// Writes all of data, waiting while the socket's send buffer is full; false when the socket
// failed or made no progress for NXRL_SEND_STALL_MS.
bool send_all(NxrlConnection *c, const uint8_t *data, size_t length) {
    uint64_t progress = nxrl_tick_ms();
    while (length > 0) {
        int64_t n = platform_socket_send(c->socket, data, length, PLATFORM_MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            length -= static_cast<size_t>(n);
            progress = nxrl_tick_ms();
            continue;
        }
        if (n < 0 && platform_net_last_error() != PLATFORM_NET_EWOULDBLOCK) return false;
        uint64_t waited = nxrl_tick_ms() - progress;
        if (waited >= NXRL_SEND_STALL_MS) {
            std::printf("[nxrl] the service takes nothing for %u ms; dropping the connection\n", NXRL_SEND_STALL_MS);
            return false;
        }
        uint64_t left = NXRL_SEND_STALL_MS - waited;
        PlatformPollEntry e{c->socket, PLATFORM_POLL_OUT, 0};
        platform_socket_poll(&e, 1, static_cast<int64_t>(left < SEND_POLL_MS ? left : SEND_POLL_MS));
    }
    return true;
}

void queue_append(NxrlConnection *c, uint8_t type, uint32_t id, const uint8_t *payload, uint32_t length) {
    NxrlQueuedFrame *node = static_cast<NxrlQueuedFrame *>(std::calloc(1, sizeof(NxrlQueuedFrame)));
    uint8_t *copy = static_cast<uint8_t *>(std::malloc(length != 0 ? length : 1));
    if (node == nullptr || copy == nullptr) {
        // Out of memory: the frame is lost, and with it the order of the stream. Treat it as the
        // end of the connection rather than hand out a stream with a hole.
        std::free(node);
        std::free(copy);
        c->dead = 1;
        return;
    }
    if (length != 0) std::memcpy(copy, payload, length);
    node->frame = NxrlReceivedFrame{type, id, copy, length};
    if (c->tail != nullptr) c->tail->next = node;
    else c->head = node;
    c->tail = node;
    c->queued_bytes += length;
}

// Cuts every whole frame at the start of the buffer into the queue and moves the rest to the front.
void cut_frames(NxrlConnection *c) {
    uint64_t off = 0;
    while (c->dead == 0 && c->used - off >= 3) {
        const uint8_t *p = c->buffer + off;
        uint32_t length = get16(p + 1);
        if (c->used - off < 3u + length) break;
        if (!is_push(p[0]) && length >= 4) queue_append(c, p[0], get32(p + 3), p + 7, length - 4);
        else queue_append(c, p[0], 0, p + 3, length);
        off += 3u + length;
    }
    if (off != 0) {
        std::memmove(c->buffer, c->buffer + off, c->used - off);
        c->used -= off;
    }
}

bool grow(NxrlConnection *c) {
    uint64_t cap = c->capacity == 0 ? FIRST_BUFFER : c->capacity * 2;
    uint8_t *b = static_cast<uint8_t *>(std::realloc(c->buffer, cap));
    if (b == nullptr) return false;
    c->buffer = b;
    c->capacity = cap;
    return true;
}

// Queue and buffer are full: the rest waits in the socket until the queue drains.
bool at_queue_limit(const NxrlConnection *c) {
    return c->queued_bytes + c->used >= NXRL_QUEUE_LIMIT;
}

// Reads what the socket holds, frame by frame into the queue.
void receive(NxrlConnection *c) {
    while (c->dead == 0) {
        if (at_queue_limit(c)) return;
        if (c->capacity - c->used < READ_ROOM && !grow(c)) return;
        int64_t n = platform_socket_recv(c->socket, c->buffer + c->used, c->capacity - c->used, PLATFORM_MSG_DONTWAIT);
        if (n > 0) {
            c->used += static_cast<uint64_t>(n);
            cut_frames(c);
            continue;
        }
        if (n < 0 && platform_net_last_error() == PLATFORM_NET_EWOULDBLOCK) return;
        c->dead = 1;
    }
}

void take_node(NxrlConnection *c, NxrlQueuedFrame *prev, NxrlQueuedFrame *node, NxrlReceivedFrame *out) {
    if (prev != nullptr) prev->next = node->next;
    else c->head = node->next;
    if (c->tail == node) c->tail = prev;
    c->queued_bytes -= node->frame.length;
    *out = node->frame;
    std::free(node);
}

void free_connection(NxrlConnection *c) {
    if (c->socket != PLATFORM_SOCKET_INVALID) platform_socket_close(c->socket);
    for (NxrlQueuedFrame *n = c->head; n != nullptr;) {
        NxrlQueuedFrame *next = n->next;
        std::free(n->frame.payload);
        std::free(n);
        n = next;
    }
    std::free(c->buffer);
    std::free(c);
}

void copy_padded(uint8_t *dst, const char *src, size_t size) {
    std::memset(dst, 0, size);
    if (src == nullptr) return;
    size_t n = strnlen(src, size);
    std::memcpy(dst, src, n);
}

bool wait_readable(PlatformSocket s, int32_t timeout_ms) {
    PlatformPollEntry e{s, PLATFORM_POLL_IN, 0};
    return platform_socket_poll(&e, 1, timeout_ms) == 1;
}

// Reads exactly length bytes, each read after a wait of at most timeout_ms.
bool read_exact(PlatformSocket s, uint8_t *buf, uint32_t length, int32_t timeout_ms) {
    while (length > 0) {
        if (!wait_readable(s, timeout_ms)) return false;
        int64_t n = platform_socket_recv(s, buf, length, 0);
        if (n <= 0) return false;
        buf += n;
        length -= static_cast<uint32_t>(n);
    }
    return true;
}

}  // namespace

void nxrl_set_clock_ops(const NxrlClockOps *ops) {
    NxrlClockOps c{host_tick_ms, host_wall_seconds, host_sleep_ms};
    if (ops != nullptr) {
        if (ops->tick_ms != nullptr) c.tick_ms = ops->tick_ms;
        if (ops->wall_seconds != nullptr) c.wall_seconds = ops->wall_seconds;
        if (ops->sleep_ms != nullptr) c.sleep_ms = ops->sleep_ms;
    }
    s_clock = c;
}

uint64_t nxrl_tick_ms() {
    return s_clock.tick_ms();
}

uint64_t nxrl_wall_seconds() {
    return s_clock.wall_seconds();
}

void nxrl_sleep_ms(uint32_t ms) {
    s_clock.sleep_ms(ms);
}

uint32_t nxrl_last_login_error() {
    return s_last_login_error;
}

NxrlConnection *nxrl_conn_open(const char *host, uint16_t port, const char *title, const char *online_id,
                               uint16_t p2p_port, uint32_t *user_id, uint8_t seen_addr[4]) {
    if (!platform_net_startup()) return nullptr;
    PlatformSockAddr addrs[8];
    int count = platform_net_lookup(host, 4, addrs, 8);
    if (count <= 0) return nullptr;
    PlatformSocket s = PLATFORM_SOCKET_INVALID;
    for (int i = 0; i < count && s == PLATFORM_SOCKET_INVALID; i++) {
        if (addrs[i].family != 4) continue;
        addrs[i].port = port;
        PlatformSocket t = platform_socket_open(4, PLATFORM_SOCK_STREAM, 0);
        if (t == PLATFORM_SOCKET_INVALID) continue;
        if (platform_socket_connect_within(t, &addrs[i], NXRL_CONNECT_WAIT_MS) == 0) s = t;
        else platform_socket_close(t);
    }
    if (s == PLATFORM_SOCKET_INVALID) return nullptr;
    platform_socket_set_option(s, PLATFORM_TCP_NODELAY, 1);
    platform_socket_set_nonblocking(s, true);
    NxrlConnection *c = static_cast<NxrlConnection *>(std::calloc(1, sizeof(NxrlConnection)));
    if (c == nullptr) {
        platform_socket_close(s);
        return nullptr;
    }
    c->socket = s;
    c->last_send_second = now_seconds();
    PlatformSockAddr a{};
    if (platform_socket_peer(s, &a) == 0) {
        std::memcpy(&c->server_addr, a.addr, 4);
        c->server_port = a.port;
    }
    if (platform_socket_name(s, &a) == 0) std::memcpy(&c->local_addr, a.addr, 4);

    uint8_t login[30];
    copy_padded(login, title, 12);
    copy_padded(login + 12, online_id, 16);
    put16(login + 28, p2p_port);
    s_last_login_error = 0;
    NxrlReceivedFrame reply{};
    int r = nxrl_conn_call(c, NXRL_LOGIN, login, sizeof login, &reply, NXRL_LOGIN_WAIT_MS);
    if (r == 1) {
        if (reply.type == NXRL_REFUSED && reply.length >= 4) s_last_login_error = get32(reply.payload);
        if (reply.type == NXRL_LOGIN_OK && reply.length >= 8) {
            c->user_id = get32(reply.payload);
            if (reply.length >= 12) c->login_tag = get32(reply.payload + 8);
            if (reply.length >= 13) c->relay_available = reply.payload[12] & 1u;
            *user_id = c->user_id;
            std::memcpy(seen_addr, reply.payload + 4, 4);
            nxrl_frame_free(&reply);
            return c;
        }
    }
    nxrl_frame_free(&reply);
    free_connection(c);
    return nullptr;
}

uint32_t nxrl_conn_send(NxrlConnection *c, uint8_t type, const void *payload, uint32_t length) {
    if (length > NXRL_MAX_PAYLOAD || c->dead != 0) return 0;
    c->next_request_id = c->next_request_id == 0xFFFFFFFFu ? 1 : c->next_request_id + 1;
    uint32_t id = c->next_request_id;
    // A small frame goes out in one write: header and payload as two sends would cost the service
    // a second wake-up for every request.
    uint8_t head[7 + SMALL_FRAME_PAYLOAD];
    head[0] = type;
    put16(head + 1, static_cast<uint16_t>(length + 4));
    put32(head + 3, id);
    if (length != 0 && length <= SMALL_FRAME_PAYLOAD) {
        std::memcpy(head + 7, payload, length);
        if (!send_all(c, head, 7 + length)) {
            c->dead = 1;
            return 0;
        }
        c->last_send_second = now_seconds();
        return id;
    }
    if (!send_all(c, head, 7)) {
        c->dead = 1;
        return 0;
    }
    c->last_send_second = now_seconds();
    if (length != 0) {
        if (!send_all(c, static_cast<const uint8_t *>(payload), length)) {
            c->dead = 1;
            return 0;
        }
        c->last_send_second = now_seconds();
    }
    return id;
}

int nxrl_conn_call(NxrlConnection *c, uint8_t type, const void *payload, uint32_t length,
                   NxrlReceivedFrame *out, int32_t timeout_ms) {
    uint32_t id = nxrl_conn_send(c, type, payload, length);
    if (id == 0) return -1;
    uint64_t start = nxrl_tick_ms();
    for (;;) {
        if (c->dead == 0) receive(c);
        NxrlQueuedFrame *prev = nullptr;
        for (NxrlQueuedFrame *n = c->head; n != nullptr; prev = n, n = n->next) {
            if (n->frame.request_id == id) {
                take_node(c, prev, n, out);
                return 1;
            }
        }
        if (c->dead != 0) return -1;
        if (nxrl_tick_ms() >= start + static_cast<uint64_t>(timeout_ms < 0 ? 0 : timeout_ms)) return 0;
        // At the limit the socket stays readable, so polling it would return at once until the time-out.
        if (at_queue_limit(c)) nxrl_sleep_ms(CALL_POLL_MS);
        else wait_readable(c->socket, CALL_POLL_MS);
    }
}

int nxrl_conn_next(NxrlConnection *c, NxrlReceivedFrame *out) {
    if (c->dead == 0 && now_seconds() - c->last_send_second >= KEEPALIVE_SECONDS) {
        nxrl_conn_send(c, NXRL_KEEPALIVE, nullptr, 0);
    }
    if (c->dead == 0) receive(c);
    if (c->head != nullptr) {
        take_node(c, nullptr, c->head, out);
        return 1;
    }
    return c->dead != 0 ? -1 : 0;
}

void nxrl_conn_close(NxrlConnection *c) {
    if (c != nullptr) free_connection(c);
}

void nxrl_frame_free(NxrlReceivedFrame *f) {
    std::free(f->payload);
    f->payload = nullptr;
}

void nxrl_conn_server_address(const NxrlConnection *c, uint32_t *addr, uint16_t *port) {
    *addr = c->server_addr;
    *port = c->server_port;
}

uint32_t nxrl_conn_relay_available(const NxrlConnection *c) {
    return c->relay_available;
}

// ---- datagrams -----------------------------------------------------------------------------------

void nxrl_make_registration(const NxrlConnection *c, uint8_t out[17]) {
    std::memcpy(out, "NXRL", 4);
    out[4] = 0x01;
    put32(out + 5, c->user_id);
    put32(out + 9, c->login_tag);
    std::memcpy(out + 13, &c->local_addr, 4);
}

void nxrl_make_probe(const NxrlConnection *c, uint8_t out[9]) {
    std::memcpy(out, "NXRL", 4);
    out[4] = 0x02;
    put32(out + 5, c->user_id);
}

uint32_t nxrl_make_relay_datagram(const NxrlConnection *c, uint32_t dest_user, const void *data, uint32_t length,
                                  uint8_t *out, uint32_t out_size) {
    if (out_size < NXRL_RELAY_HEADER || out_size - NXRL_RELAY_HEADER < length) return 0;
    std::memcpy(out, "NXRL", 4);
    out[4] = 0x03;
    put32(out + 5, c->user_id);
    put32(out + 9, c->login_tag);
    put32(out + 13, dest_user);
    if (length != 0) std::memcpy(out + NXRL_RELAY_HEADER, data, length);
    return length + NXRL_RELAY_HEADER;
}

int nxrl_is_datagram(const void *buf, uint32_t length) {
    return length >= 5 && std::memcmp(buf, "NXRL", 4) == 0 ? 1 : 0;
}

int nxrl_parse_registration_reply(const void *buf, uint32_t length, uint8_t addr[4], uint16_t *port) {
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    if (length < 11 || nxrl_is_datagram(buf, length) == 0 || p[4] != 0x81) return 0;
    std::memcpy(addr, p + 5, 4);
    *port = get16(p + 9);
    return 1;
}

int nxrl_parse_relay_datagram(const void *buf, uint32_t length, uint32_t *sender, const uint8_t **data,
                              uint32_t *data_length) {
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    if (length < 9 || nxrl_is_datagram(buf, length) == 0 || p[4] != 0x03) return 0;
    *sender = get32(p + 5);
    *data = p + 9;
    *data_length = length - 9;
    return 1;
}

// ---- relay streams -----------------------------------------------------------------------------------

PlatformSocket nxrl_stream_open(const NxrlConnection *c, uint8_t type, const void *payload, uint32_t length,
                                int32_t timeout_ms) {
    if (length > NXRL_MAX_PAYLOAD) return PLATFORM_SOCKET_INVALID;
    PlatformSocket s = platform_socket_open(4, PLATFORM_SOCK_STREAM, 0);
    if (s == PLATFORM_SOCKET_INVALID) return PLATFORM_SOCKET_INVALID;
    PlatformSockAddr to{};
    to.family = 4;
    to.port = c->server_port;
    std::memcpy(to.addr, &c->server_addr, 4);
    bool ok = platform_socket_connect_within(s, &to, timeout_ms) == 0;
    if (ok) {
        platform_socket_set_option(s, PLATFORM_TCP_NODELAY, 1);
        std::string frame(7 + length, '\0');
        uint8_t *f = reinterpret_cast<uint8_t *>(frame.data());
        f[0] = type;
        put16(f + 1, static_cast<uint16_t>(length + 4));
        put32(f + 3, 1);
        if (length != 0) std::memcpy(f + 7, payload, length);
        ok = platform_socket_send(s, f, frame.size(), 0) == static_cast<int64_t>(frame.size());
    }
    uint8_t head[3];
    ok = ok && read_exact(s, head, 3, timeout_ms);
    if (ok) {
        // The body (its request id and any payload) is read and dropped.
        uint32_t left = get16(head + 1);
        uint8_t sink[16];
        while (ok && left > 0) {
            uint32_t n = left < sizeof sink ? left : static_cast<uint32_t>(sizeof sink);
            ok = read_exact(s, sink, n, timeout_ms);
            left -= n;
        }
    }
    if (ok && head[0] == NXRL_STREAM_READY) return s;
    platform_socket_close(s);
    return PLATFORM_SOCKET_INVALID;
}

PlatformSocket nxrl_stream_connect(const NxrlConnection *c, uint32_t user_id, uint16_t port, int32_t timeout_ms) {
    uint8_t p[14];
    put32(p, c->user_id);
    put32(p + 4, c->login_tag);
    put32(p + 8, user_id);
    put16(p + 12, port);
    return nxrl_stream_open(c, NXRL_STREAM_OPEN, p, sizeof p, timeout_ms);
}

PlatformSocket nxrl_stream_accept(const NxrlConnection *c, uint32_t ticket, int32_t timeout_ms) {
    uint8_t p[12];
    put32(p, c->user_id);
    put32(p + 4, c->login_tag);
    put32(p + 8, ticket);
    return nxrl_stream_open(c, NXRL_STREAM_ACCEPT, p, sizeof p, timeout_ms);
}
