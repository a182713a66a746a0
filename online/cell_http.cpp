// The HTTP client: client and transaction slots, one connection per request, the response head in
// a host buffer, bodies straight into guest memory.
//
// A connection is a heap record shared by the transaction and the call using it; whoever drops the
// last reference closes it, so an abort from another thread can shut it down (waking the blocked
// call) without pulling the socket from under it. Each transaction has its own call lock; the
// module lock guards the tables and is never held across a host call. Lock order: a
// transaction's call lock, then the module lock.
#include "online/cell_http.h"

#include "online/net_guest.h"
#include "platform/platform_net.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

namespace {

constexpr uint32_t HTTP_NOT_INITIALIZED = 0x80710101u;
constexpr uint32_t HTTP_ALREADY_INITIALIZED = 0x80710102u;
constexpr uint32_t HTTP_NO_SLOT = 0x80710103u;
constexpr uint32_t HTTP_BAD_ID = 0x80710104u;
constexpr uint32_t HTTP_BAD_ADDR = 0x80710105u;
constexpr uint32_t HTTP_NO_ROOM = 0x80710106u;
constexpr uint32_t HTTP_CONNECT_FAILED = 0x80710107u;
constexpr uint32_t HTTP_SEND_FAILED = 0x80710108u;
constexpr uint32_t HTTP_RECV_FAILED = 0x80710109u;
constexpr uint32_t HTTP_ABORTED = 0x8071010Cu;
constexpr uint32_t HTTP_NO_CONTENT_LENGTH = 0x80710017u;
constexpr uint32_t HTTP_NET_START_FAILED = 0x807101FFu;
constexpr uint32_t HTTPS_NOT_INITIALIZED = 0x80711101u;
constexpr uint32_t HTTPS_ALREADY_INITIALIZED = 0x80711102u;
constexpr uint32_t HTTPS_BAD_HANDLE = 0x80711103u;

constexpr uint32_t CLIENTS = 8;
constexpr uint32_t TRANSACTIONS = 32;
constexpr uint32_t HEADERS = 16;
constexpr uint32_t HEAD_BUFFER = 8192;
constexpr uint32_t HEAD_USED = HEAD_BUFFER - 1;
constexpr uint32_t INTERIM_BYTES_MAX = HEAD_USED;  // all interim heads of one reply together
constexpr uint32_t INTERIM_LOGGED = 2;             // skip lines per reply
constexpr uint32_t REQUEST_HEAD_MAX = 4096;
constexpr uint32_t CHUNK_LINE_MAX = 4096;         // a chunk-size or trailer line
constexpr uint32_t TRAILER_BYTES_MAX = 65536;

struct HttpConn {
    PlatformSocket socket;
    SSL *ssl;
    uint32_t refs;   // under the module lock
    bool eof;        // the peer ended its side (read by the TLS layer)
    bool timed_out;  // the last receive only met the socket's receive time-out (the calling thread's)
};

struct HttpClientSlot {
    uint32_t in_use;
    uint32_t resolve_us, connect_us, send_us, recv_us;
};

struct HttpRequestHeader {
    char name[128];
    char value[512];
};

enum ChunkState : uint32_t { CHUNK_SIZE, CHUNK_DATA, CHUNK_DATA_END, CHUNK_TRAILER, CHUNK_DONE };

struct HttpTransaction {
    std::mutex call;  // serialises the calls on this transaction

    // Under the module lock.
    uint32_t in_use;
    uint32_t client;
    uint32_t aborted;
    HttpConn *conn;

    // Under the call lock.
    char method[16];
    char url[1024];
    char host[256];
    char path[512];
    char scheme[16];
    uint32_t port;
    uint32_t secure;
    uint32_t status;
    uint64_t content_length;
    uint32_t content_length_known;
    uint64_t request_length;
    uint32_t request_length_set;
    HttpRequestHeader headers[HEADERS];
    uint32_t header_count;
    uint32_t headers_read;
    uint64_t body_received;
    uint32_t end_seen;
    uint32_t body_error;  // a malformed or cut body was met: the calls from then on fail
    char head[HEAD_BUFFER];
    uint32_t head_len;
    std::string pending;  // received bytes not handed on yet: the leftover after the head, chunk framing
    size_t pending_pos;
    uint32_t chunked;
    uint32_t chunk_state;
    uint64_t chunk_left;
    uint64_t trailer_bytes;
};

struct HttpState {
    std::mutex lock;
    uint32_t initialized;
    uint32_t net_started;
    uint32_t https_initialized;
    HttpClientSlot clients[CLIENTS];
    HttpTransaction trans[TRANSACTIONS];
};

HttpState s_http;

uint64_t rc(uint32_t code) {
    return net_r3(code);
}

// ---- connections --------------------------------------------------------------------------------------

void conn_put(HttpConn *c) {
    if (c == nullptr) return;
    bool last;
    {
        std::lock_guard<std::mutex> hold(s_http.lock);
        last = --c->refs == 0;
    }
    if (!last) return;
    if (c->ssl != nullptr) SSL_free(c->ssl);
    platform_socket_close(c->socket);
    delete c;
}

// The transaction's connection with a reference for the caller, or null.
HttpConn *conn_get(HttpTransaction &t) {
    std::lock_guard<std::mutex> hold(s_http.lock);
    if (t.conn != nullptr) t.conn->refs++;
    return t.conn;
}

// Takes the connection off the transaction and shuts it down; it closes with its last reference.
void conn_detach(HttpTransaction &t) {
    HttpConn *c;
    {
        std::lock_guard<std::mutex> hold(s_http.lock);
        c = t.conn;
        t.conn = nullptr;
    }
    if (c == nullptr) return;
    platform_socket_shutdown(c->socket, 2);
    conn_put(c);
}

// A receive that failed because the socket's receive time-out (SO_RCVTIMEO) passed, which answers
// EWOULDBLOCK; ETIMEDOUT is a connection the host gave up on.
bool recv_met_time_out(int64_t n) {
    return n < 0 && platform_net_last_error() == PLATFORM_NET_EWOULDBLOCK;
}

// The TLS layer's I/O on our sockets: every send without SIGPIPE, as every other send here.
int bio_write(BIO *b, const char *data, size_t len, size_t *written) {
    HttpConn *c = static_cast<HttpConn *>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    int64_t n = platform_socket_send(c->socket, data, len, 0);
    if (n <= 0) return 0;
    *written = static_cast<size_t>(n);
    return 1;
}

// A receive that met the socket's receive time-out is a retry for the TLS layer, as on a socket that
// does not block: it keeps a record it has only part of, and the next read goes on with it.
int bio_read(BIO *b, char *data, size_t len, size_t *got) {
    HttpConn *c = static_cast<HttpConn *>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    int64_t n = platform_socket_recv(c->socket, data, len, 0);
    if (n == 0) c->eof = true;
    if (recv_met_time_out(n)) {
        c->timed_out = true;
        BIO_set_retry_read(b);
    }
    if (n <= 0) return 0;
    *got = static_cast<size_t>(n);
    return 1;
}

long bio_ctrl(BIO *b, int cmd, long, void *) {
    HttpConn *c = static_cast<HttpConn *>(BIO_get_data(b));
    switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return c != nullptr && c->eof ? 1 : 0;
    default: return 0;
    }
}

int bio_create(BIO *b) {
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD *bio_method() {
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vextor socket");
        BIO_meth_set_write_ex(m, bio_write);
        BIO_meth_set_read_ex(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, bio_create);
        return m;
    }();
    return method;
}

// One context for the process: TLS 1.2 or later, peers verified against the system's store (which
// SSL_CERT_FILE and SSL_CERT_DIR can replace).
SSL_CTX *tls_context() {
    static SSL_CTX *ctx = [] {
        SSL_CTX *c = SSL_CTX_new(TLS_client_method());
        if (c == nullptr) return c;
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_default_verify_paths(c);
        return c;
    }();
    return ctx;
}

bool is_ip_literal(const char *host) {
    uint8_t a[4];
    return platform_net_parse_ipv4(host, a) || std::strchr(host, ':') != nullptr;
}

// The TLS handshake on a connected socket. False (with a log line) when the peer could not prove
// that it is the host the URI names.
bool tls_start(HttpConn *c, const char *host, uint32_t port) {
    ERR_clear_error();
    SSL_CTX *ctx = tls_context();
    SSL *ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
    BIO *bio = ssl != nullptr ? BIO_new(bio_method()) : nullptr;
    const char *why = "no TLS context";
    bool ok = false;
    if (bio != nullptr) {
        BIO_set_data(bio, c);
        SSL_set_bio(ssl, bio, bio);
        c->ssl = ssl;
        ssl = nullptr;
        bool named;
        if (is_ip_literal(host)) {
            named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl), host) == 1;
        } else {
            named = SSL_set_tlsext_host_name(c->ssl, host) == 1 && SSL_set1_host(c->ssl, host) == 1;
        }
        if (!named) {
            why = "host name not usable";
        } else if (SSL_connect(c->ssl) == 1 && SSL_get_verify_result(c->ssl) == X509_V_OK) {
            ok = true;
        } else {
            long verify = SSL_get_verify_result(c->ssl);
            unsigned long err = ERR_peek_last_error();
            why = verify != X509_V_OK ? X509_verify_cert_error_string(verify)
                  : err != 0           ? ERR_reason_error_string(err)
                                       : "handshake failed";
            if (why == nullptr) why = "handshake failed";
        }
    }
    if (ssl != nullptr) SSL_free(ssl);
    if (!ok) std::printf("[cellHttps]   TLS with %s:%u failed: %s\n", host, port, why);
    ERR_clear_error();
    return ok;
}

bool conn_send_all(HttpConn *c, const uint8_t *data, uint64_t len) {
    while (len > 0) {
        size_t chunk = len > 0x40000000u ? 0x40000000u : static_cast<size_t>(len);
        int64_t n;
        if (c->ssl != nullptr) {
            size_t written = 0;
            ERR_clear_error();
            n = SSL_write_ex(c->ssl, data, chunk, &written) == 1 ? static_cast<int64_t>(written) : -1;
        } else {
            n = platform_socket_send(c->socket, data, chunk, 0);
        }
        if (n <= 0) return false;
        data += n;
        len -= static_cast<uint64_t>(n);
    }
    return true;
}

// Bytes received (> 0), 0 at the end of the stream, -1 on an error; after -1, `timed_out` tells
// whether the receive only met the socket's receive time-out.
int64_t conn_recv(HttpConn *c, void *buf, size_t len) {
    c->timed_out = false;
    if (len == 0) return 0;
    if (c->ssl == nullptr) {
        int64_t n = platform_socket_recv(c->socket, buf, len, 0);
        c->timed_out = recv_met_time_out(n);
        return n;
    }
    size_t got = 0;
    ERR_clear_error();  // what SSL_get_error reads must be this read's
    if (SSL_read_ex(c->ssl, buf, len, &got) == 1) return static_cast<int64_t>(got);
    int err = SSL_get_error(c->ssl, 0);
    ERR_clear_error();
    // Only the layer's own want-read, from the time-out the socket met, leaves the session usable.
    c->timed_out = c->timed_out && err == SSL_ERROR_WANT_READ;
    return err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

// ---- transactions --------------------------------------------------------------------------------------

bool initialized() {
    std::lock_guard<std::mutex> hold(s_http.lock);
    return s_http.initialized != 0;
}

void response_clear(HttpTransaction &t) {
    t.headers_read = 0;
    t.body_received = 0;
    t.end_seen = 0;
    t.body_error = 0;
    t.head_len = 0;
    t.pending.clear();
    t.pending.shrink_to_fit();
    t.pending_pos = 0;
    t.chunked = 0;
    t.chunk_state = CHUNK_SIZE;
    t.chunk_left = 0;
    t.trailer_bytes = 0;
}

// A new request's reply is read by its own head: nothing of the last one (its status, its length,
// the count a chunked or close-ended body left behind) decides how it is framed. (An abort or a
// failed head leaves the status and length readable, as they were.)
void reply_start(HttpTransaction &t) {
    response_clear(t);
    t.status = 0;
    t.content_length = 0;
    t.content_length_known = 0;
}

// Everything of a transaction but its call lock.
void transaction_clear(HttpTransaction &t) {
    t.in_use = 0;
    t.client = 0;
    t.aborted = 0;
    t.conn = nullptr;
    std::memset(t.method, 0, sizeof t.method);
    std::memset(t.url, 0, sizeof t.url);
    std::memset(t.host, 0, sizeof t.host);
    std::memset(t.path, 0, sizeof t.path);
    std::memset(t.scheme, 0, sizeof t.scheme);
    t.port = 0;
    t.secure = 0;
    t.request_length = 0;
    t.request_length_set = 0;
    std::memset(t.headers, 0, sizeof t.headers);
    t.header_count = 0;
    reply_start(t);
}

// A call on a transaction holds its call lock; a transaction destroyed while the call waited for
// it is gone.
struct TransCall {
    HttpTransaction *t = nullptr;
    std::unique_lock<std::mutex> hold;
    uint32_t error = 0;
    explicit TransCall(uint32_t id) {
        if (!initialized()) {
            error = HTTP_NOT_INITIALIZED;
            return;
        }
        if (id >= TRANSACTIONS) {
            error = HTTP_BAD_ID;
            return;
        }
        HttpTransaction &tr = s_http.trans[id];
        hold = std::unique_lock<std::mutex>(tr.call);
        std::lock_guard<std::mutex> g(s_http.lock);
        if (tr.in_use == 0) {
            error = HTTP_BAD_ID;
            return;
        }
        t = &tr;
    }
    ~TransCall() {
        // An abort that came while this call ran leaves the response state to it.
        if (t != nullptr && aborted()) response_clear(*t);
    }
    bool aborted() const {
        std::lock_guard<std::mutex> g(s_http.lock);
        return t->aborted != 0;
    }
    TransCall(const TransCall &) = delete;
    TransCall &operator=(const TransCall &) = delete;
};

// What the log shows of a URL: the query is never printed.
std::string url_for_log(const HttpTransaction &t) {
    std::string u = t.url;
    size_t q = u.find('?');
    if (q != std::string::npos) u = u.substr(0, q) + "?\xE2\x80\xA6";
    return u;
}

bool contains_nocase(const std::string &s, const char *word) {
    size_t n = std::strlen(word);
    for (size_t i = 0; i + n <= s.size(); i++) {
        if (strncasecmp(s.c_str() + i, word, n) == 0) return true;
    }
    return false;
}

// Header values that carry credentials are never printed.
bool header_is_secret(const char *name) {
    static const char *const exact[] = {"authorization", "proxy-authorization", "cookie"};
    for (const char *e : exact) {
        if (strcasecmp(name, e) == 0) return true;
    }
    std::string n = name;
    static const char *const parts[] = {"token", "ticket", "session", "auth", "key"};
    for (const char *p : parts) {
        if (contains_nocase(n, p)) return true;
    }
    return false;
}

void copy_cut(char *dst, size_t dst_size, const std::string &src) {
    size_t n = src.size() < dst_size - 1 ? src.size() : dst_size - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

uint32_t default_port(const HttpTransaction &t) {
    return t.secure != 0 ? 443u : 80u;
}

// Socket time-outs from a client's microseconds: 1..999 us count as 1 ms, else whole milliseconds;
// 0 means none.
uint64_t timeout_us(uint32_t us) {
    if (us == 0) return 0;
    return us < 1000 ? 1000u : static_cast<uint64_t>(us / 1000) * 1000u;
}

void store32_opt(uint32_t a, uint32_t v) {
    if (a != 0) guest_store32(a, v);
}

bool out_ok(uint32_t a, uint64_t len) {
    return a == 0 || net_range(a, len);
}

// A connect bounded by the client's connect time-out (0: the host's own limit), then blocking
// again. False with the mapped error left in the platform's last error.
bool connect_within(PlatformSocket s, const PlatformSockAddr *a, uint32_t connect_us) {
    int64_t ms = connect_us == 0 ? -1 : static_cast<int64_t>((static_cast<uint64_t>(connect_us) + 999) / 1000);
    return platform_socket_connect_within(s, a, ms) == 0;
}

// ---- the response head ---------------------------------------------------------------------------------

int64_t find_terminator(const char *buf, uint32_t len) {
    for (uint32_t i = 0; i + 3 < len; i++) {
        if (buf[i] == '\r' && buf[i + 1] == '\n' && buf[i + 2] == '\r' && buf[i + 3] == '\n') return i;
    }
    return -1;
}

struct HeaderLine {
    std::string name;
    std::string value;  // leading spaces and tabs skipped
};

// The header lines after the status line, up to the terminator: a line ends at LF (a CR before it
// is dropped) and counts when a colon follows its first character.
std::vector<HeaderLine> header_lines(const char *head, uint32_t end) {
    std::vector<HeaderLine> out;
    uint32_t i = 0;
    while (i < end && head[i] != '\n') i++;
    i++;
    while (i < end) {
        uint32_t start = i;
        while (i < end && head[i] != '\n') i++;
        uint32_t stop = i;
        if (stop > start && head[stop - 1] == '\r') stop--;
        i++;
        const char *colon = static_cast<const char *>(std::memchr(head + start, ':', stop - start));
        if (colon == nullptr || colon == head + start) continue;
        HeaderLine h;
        h.name.assign(head + start, colon);
        const char *v = colon + 1;
        while (v < head + stop && (*v == ' ' || *v == '\t')) v++;
        h.value.assign(v, head + stop);
        out.push_back(std::move(h));
    }
    return out;
}

std::string trim(const std::string &s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) a++;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) b--;
    return s.substr(a, b - a);
}

// Content-Length only from a line of that name, as digits that fit 64 bits; the last token of
// Transfer-Encoding naming chunked switches to chunked decoding, which Content-Length does not
// override. False for a malformed length.
bool body_framing(HttpTransaction &t, const std::vector<HeaderLine> &lines) {
    bool chunked = false;
    for (const HeaderLine &h : lines) {
        if (strcasecmp(h.name.c_str(), "transfer-encoding") != 0) continue;
        std::string v = h.value;
        size_t comma = v.rfind(',');
        std::string last = trim(comma == std::string::npos ? v : v.substr(comma + 1));
        chunked = strcasecmp(last.c_str(), "chunked") == 0;
    }
    if (chunked) {
        t.chunked = 1;
        t.chunk_state = CHUNK_SIZE;
        std::printf("[cellHttp]   Transfer-Encoding: chunked\n");
        return true;
    }
    bool known = false;
    uint64_t length = 0;
    for (const HeaderLine &h : lines) {
        if (strcasecmp(h.name.c_str(), "content-length") != 0) continue;
        std::string v = trim(h.value);
        if (v.empty()) return false;
        uint64_t n = 0;
        for (char ch : v) {
            if (ch < '0' || ch > '9') return false;
            uint64_t digit = static_cast<uint64_t>(ch - '0');
            if (n > (~0ull - digit) / 10) return false;
            n = n * 10 + digit;
        }
        if (known && n != length) return false;
        known = true;
        length = n;
    }
    if (known) {
        t.content_length = length;
        t.content_length_known = 1;
        std::printf("[cellHttp]   Content-Length: %" PRIu64 "\n", length);
    }
    return true;
}

// A reply that has no body by HTTP/1.1's message framing: the reply to HEAD and every 1xx (only 101
// is ever final here), 204 and 304 reply. Waiting for one would last until the receive time-out or
// the server's idle close.
bool bodiless(const HttpTransaction &t) {
    return std::strcmp(t.method, "HEAD") == 0 || (t.status >= 100 && t.status < 200) || t.status == 204 ||
           t.status == 304;
}

// An interim reply (100 Continue, 103 Early Hints): the final reply follows it on the connection.
// 101 Switching Protocols ends HTTP on the connection, so it is the final one.
bool interim(uint32_t status) {
    return status >= 100 && status < 200 && status != 101;
}

// Reads and parses the response head (once), past any interim replies. 0 or the call's error code;
// a failure closes the connection and clears the response state.
//
// The interim heads share one limit, as a single head has its own: a peer could otherwise hold the
// call for as long as it kept sending them, since the receive time-out only fires when nothing
// comes.
uint32_t read_head(HttpTransaction &t, uint32_t id, HttpConn *c) {
    if (t.headers_read != 0) return 0;
    std::printf("[cellHttp] RecvResponse(trans=%u) - reading response headers\n", id);
    int64_t term;
    bool failed = false;
    uint32_t interim_count = 0;
    uint64_t interim_bytes = 0;
    for (;;) {
        while ((term = find_terminator(t.head, t.head_len)) < 0) {
            if (t.head_len >= HEAD_USED) {
                std::printf("[cellHttp]   Header buffer overflow, no \\r\\n\\r\\n found\n");
                failed = true;
                break;
            }
            int64_t n = conn_recv(c, t.head + t.head_len, HEAD_USED - t.head_len);
            if (n <= 0) {
                std::printf("[cellHttp]   recv() failed during header read (n=%d)\n", static_cast<int>(n));
                failed = true;
                break;
            }
            t.head_len += static_cast<uint32_t>(n);
        }
        if (failed) break;
        t.head[t.head_len] = '\0';
        int major = 0, minor = 0, status = 0;
        if (std::sscanf(t.head, "HTTP/%d.%d %d", &major, &minor, &status) < 3) {
            std::printf("[cellHttp]   Failed to parse status line\n");
            failed = true;
            break;
        }
        if (status < 0 || !interim(static_cast<uint32_t>(status))) {
            t.status = static_cast<uint32_t>(status);
            break;
        }
        interim_count++;
        interim_bytes += static_cast<uint64_t>(term) + 4;
        if (interim_bytes > INTERIM_BYTES_MAX) {
            std::printf("[cellHttp]   Interim responses exceed the header limit (%u skipped)\n", interim_count - 1);
            failed = true;
            break;
        }
        if (interim_count <= INTERIM_LOGGED) std::printf("[cellHttp]   Interim response %d skipped\n", status);
        uint32_t rest = t.head_len - (static_cast<uint32_t>(term) + 4);
        std::memmove(t.head, t.head + term + 4, rest);
        t.head_len = rest;
    }
    if (!failed) {
        std::printf("[cellHttp]   Response status: %d\n", static_cast<int>(t.status));
        if (!body_framing(t, header_lines(t.head, static_cast<uint32_t>(term)))) {
            std::printf("[cellHttp]   Malformed Content-Length\n");
            failed = true;
        } else if (bodiless(t)) {
            // The body is complete at the head, whatever its Content-Length says: that tells the
            // size of what a GET would have brought, and stays readable as such.
            t.chunked = 0;
            t.end_seen = 1;
            if (t.content_length_known == 0) {
                t.content_length = 0;
                t.content_length_known = 1;
            }
        }
    }
    if (failed) {
        conn_detach(t);
        response_clear(t);
        return HTTP_RECV_FAILED;
    }
    uint32_t body_start = static_cast<uint32_t>(term) + 4;
    t.pending.assign(t.head + body_start, t.head_len - body_start);
    t.pending_pos = 0;
    t.headers_read = 1;
    return 0;
}

// The head through the transaction's connection, for the calls that need it read.
uint32_t ensure_head(HttpTransaction &t, uint32_t id, bool aborted) {
    if (t.headers_read != 0) return 0;
    if (aborted) return HTTP_ABORTED;
    HttpConn *c = conn_get(t);
    if (c == nullptr) return HTTP_CONNECT_FAILED;
    uint32_t r = read_head(t, id, c);
    conn_put(c);
    return r;
}

// ---- the body ---------------------------------------------------------------------------------------

size_t pending_left(const HttpTransaction &t) {
    return t.pending.size() - t.pending_pos;
}

void pending_take(HttpTransaction &t, uint32_t guest, size_t n) {
    net_write_bytes(guest, t.pending.data() + t.pending_pos, n);
    t.pending_pos += n;
    if (t.pending_pos == t.pending.size()) {
        t.pending.clear();
        t.pending_pos = 0;
    }
}

// Why a body broke off before its end.
enum BodyCut : uint32_t { CUT_CLOSED, CUT_RECV_ERROR, CUT_MALFORMED };

// A body that broke off, with its bytes so far counted: the calls from then on fail, so this line
// is the only one for the body. The bytes this call placed still go to the guest and only a call
// that placed none fails at once, so what the guest is told does not depend on its buffer size.
int64_t body_cut(HttpTransaction &t, uint64_t got, BodyCut why) {
    t.body_error = 1;
    if (why == CUT_RECV_ERROR) {
        std::printf("[cellHttp]   recv() error during body read after %" PRIu64 " body bytes\n", t.body_received);
    } else if (why == CUT_MALFORMED) {
        std::printf("[cellHttp]   Malformed chunked body after %" PRIu64 " body bytes\n", t.body_received);
    } else if (t.chunked != 0) {
        std::printf("[cellHttp]   Connection closed after %" PRIu64 " body bytes, before the last chunk\n",
                    t.body_received);
    } else {
        std::printf("[cellHttp]   Connection closed after %" PRIu64 " of %" PRIu64 " body bytes\n", t.body_received,
                    t.content_length);
    }
    return got > 0 ? static_cast<int64_t>(got) : -1;
}

// A receive that failed during a body: a cut, unless it only met the guest's receive time-out. Then
// the body may still come (over TLS too, where the read is retried as on a socket that does not
// block), so the call fails when it placed nothing and the next one goes on reading.
int64_t body_recv_failed(HttpTransaction &t, const HttpConn *c, uint64_t got) {
    if (!c->timed_out) return body_cut(t, got, CUT_RECV_ERROR);
    if (got > 0) return static_cast<int64_t>(got);
    std::printf("[cellHttp]   recv() error during body read\n");
    return -1;
}

// One framing line of a chunked body (without its CR LF). False, with the reason, when the stream
// ends or fails first or the line is too long.
bool chunk_line(HttpTransaction &t, HttpConn *c, std::string *line, BodyCut *why) {
    for (;;) {
        const char *start = t.pending.data() + t.pending_pos;
        const void *lf = std::memchr(start, '\n', pending_left(t));
        if (lf != nullptr) {
            size_t n = static_cast<size_t>(static_cast<const char *>(lf) - start);
            if (n > CHUNK_LINE_MAX) {
                *why = CUT_MALFORMED;
                return false;
            }
            line->assign(start, n);
            if (!line->empty() && line->back() == '\r') line->pop_back();
            t.pending_pos += n + 1;
            return true;
        }
        if (pending_left(t) > CHUNK_LINE_MAX) {
            *why = CUT_MALFORMED;
            return false;
        }
        if (t.pending_pos != 0) {
            t.pending.erase(0, t.pending_pos);
            t.pending_pos = 0;
        }
        char buf[CHUNK_LINE_MAX];
        int64_t got = conn_recv(c, buf, sizeof buf);
        if (got <= 0) {
            *why = got == 0 ? CUT_CLOSED : CUT_RECV_ERROR;
            return false;
        }
        t.pending.append(buf, static_cast<size_t>(got));
    }
}

// A chunk-size line: hex digits that fit 64 bits, then nothing, white space or extensions.
bool chunk_size(const std::string &line, uint64_t *size) {
    size_t i = 0;
    uint64_t v = 0;
    while (i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i]))) {
        if (i >= 16) return false;
        char ch = line[i];
        int d = ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10;
        v = v << 4 | static_cast<uint64_t>(d);
        i++;
    }
    if (i == 0) return false;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    if (i < line.size() && line[i] != ';') return false;
    *size = v;
    return true;
}

// Decodes a chunked body into [buf, buf + size): the bytes placed, or -1 when the body is
// malformed or the connection failed before its last chunk and this call placed nothing.
int64_t chunked_body(HttpTransaction &t, HttpConn *c, uint32_t buf, uint32_t size) {
    uint64_t got = 0;
    while (got < size && t.chunk_state != CHUNK_DONE) {
        if (t.chunk_state == CHUNK_DATA) {
            uint64_t take = t.chunk_left < size - got ? t.chunk_left : size - got;
            size_t n;
            if (pending_left(t) > 0) {
                n = pending_left(t) < take ? pending_left(t) : static_cast<size_t>(take);
                pending_take(t, buf + static_cast<uint32_t>(got), n);
            } else {
                int64_t r = conn_recv(c, net_host(buf + static_cast<uint32_t>(got)), static_cast<size_t>(take));
                if (r == 0) return body_cut(t, got, CUT_CLOSED);
                if (r < 0) return body_recv_failed(t, c, got);
                n = static_cast<size_t>(r);
            }
            got += n;
            t.chunk_left -= n;
            t.body_received += n;
            if (t.chunk_left == 0) t.chunk_state = CHUNK_DATA_END;
            continue;
        }
        std::string line;
        BodyCut why = CUT_CLOSED;
        if (!chunk_line(t, c, &line, &why))
            return why == CUT_RECV_ERROR ? body_recv_failed(t, c, got) : body_cut(t, got, why);
        switch (t.chunk_state) {
        case CHUNK_SIZE: {
            uint64_t n;
            if (!chunk_size(line, &n)) return body_cut(t, got, CUT_MALFORMED);
            t.chunk_left = n;
            t.chunk_state = n != 0 ? CHUNK_DATA : CHUNK_TRAILER;
            break;
        }
        case CHUNK_DATA_END:
            if (!line.empty()) return body_cut(t, got, CUT_MALFORMED);
            t.chunk_state = CHUNK_SIZE;
            break;
        default:  // trailer lines, until the empty one
            if (line.empty()) {
                t.chunk_state = CHUNK_DONE;
                t.end_seen = 1;
                t.content_length = t.body_received;
                t.content_length_known = 1;
            } else if ((t.trailer_bytes += line.size() + 2) > TRAILER_BYTES_MAX) {
                return body_cut(t, got, CUT_MALFORMED);
            }
            break;
        }
    }
    return static_cast<int64_t>(got);
}

// A body delimited by Content-Length or by the end of the connection: the bytes placed, or -1 when
// it broke off and this call placed nothing. A close before the length is reached is a cut
// download, not its end; without a length only a close ends the body, since a receive error is
// then the one sign that it was cut.
int64_t plain_body(HttpTransaction &t, HttpConn *c, uint32_t buf, uint32_t size) {
    if (t.end_seen != 0 || (t.content_length_known != 0 && t.body_received >= t.content_length)) return 0;
    uint64_t want = size;
    if (t.content_length_known != 0 && t.content_length - t.body_received < want)
        want = t.content_length - t.body_received;
    uint64_t got = 0;
    if (pending_left(t) > 0) {
        size_t n = pending_left(t) < want ? pending_left(t) : static_cast<size_t>(want);
        pending_take(t, buf, n);
        got = n;
        t.body_received += n;
    }
    while (got < want) {
        int64_t n = conn_recv(c, net_host(buf + static_cast<uint32_t>(got)), static_cast<size_t>(want - got));
        if (n < 0) return body_recv_failed(t, c, got);
        if (n == 0) {
            if (t.content_length_known != 0) return body_cut(t, got, CUT_CLOSED);
            t.end_seen = 1;
            t.content_length = t.body_received;
            t.content_length_known = 1;
            break;
        }
        got += static_cast<uint64_t>(n);
        t.body_received += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(got);
}

HttpTransaction *trans_of(uint32_t id) {
    return id < TRANSACTIONS ? &s_http.trans[id] : nullptr;
}

// Destroys a transaction: wakes whatever call uses it, waits for that call, frees the slot.
void transaction_destroy(uint32_t id) {
    HttpTransaction &t = s_http.trans[id];
    conn_detach(t);
    std::lock_guard<std::mutex> call(t.call);
    conn_detach(t);
    std::lock_guard<std::mutex> hold(s_http.lock);
    transaction_clear(t);
}

uint64_t set_timeout(uint32_t id, uint32_t us, int which, const char *label) {
    if (!initialized()) return rc(HTTP_NOT_INITIALIZED);
    HttpConn *c = nullptr;
    {
        std::lock_guard<std::mutex> hold(s_http.lock);
        if (id >= TRANSACTIONS || s_http.trans[id].in_use == 0) return rc(HTTP_BAD_ID);
        HttpTransaction &t = s_http.trans[id];
        HttpClientSlot &cl = s_http.clients[t.client];
        uint32_t *field[4] = {&cl.resolve_us, &cl.connect_us, &cl.send_us, &cl.recv_us};
        *field[which] = us;
        if (which >= 2 && t.conn != nullptr) {
            c = t.conn;
            c->refs++;
        }
    }
    std::printf("[cellHttp] %s(trans=%u, %u us)\n", label, id, us);
    if (c != nullptr) {
        platform_socket_set_timeout(c->socket, which == 2, timeout_us(us));
        conn_put(c);
    }
    return 0;
}

// The stored status (a word) or content length (a double word), without reading anything; both
// are 0 before the head was read.
uint64_t write_stored(uint32_t id, uint32_t out, bool length) {
    TransCall call(id);
    if (call.error != 0) return rc(call.error);
    if (out == 0 || !net_range(out, length ? 8 : 4)) return rc(HTTP_BAD_ADDR);
    if (length) {
        guest_store64(out, call.t->content_length);
    } else {
        guest_store32(out, call.t->status);
    }
    return 0;
}

}  // namespace

#define ARGS uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8, uint64_t, uint64_t
#define UNUSED_ARGS(...) (void)r3, (void)r4, (void)r5, (void)r6, (void)r7, (void)r8

// ---- library --------------------------------------------------------------------------------------------

uint64_t cellHttpInit_hle(ARGS) {
    UNUSED_ARGS();
    std::printf("[cellHttp] Init(pool=%p, poolSize=%u)\n", reinterpret_cast<void *>(static_cast<uintptr_t>(net_lo32(r3))),
                net_lo32(r4));
    std::lock_guard<std::mutex> hold(s_http.lock);
    if (s_http.initialized != 0) return rc(HTTP_ALREADY_INITIALIZED);
    if (s_http.net_started == 0) {
        if (!platform_net_startup()) {
            std::printf("[cellHttp] WSAStartup failed\n");
            return rc(HTTP_NET_START_FAILED);
        }
        s_http.net_started = 1;
    }
    for (HttpClientSlot &c : s_http.clients) c = HttpClientSlot{};
    s_http.initialized = 1;
    return 0;
}

uint64_t cellHttpEnd_hle(ARGS) {
    UNUSED_ARGS();
    std::printf("[cellHttp] End()\n");
    if (!initialized()) return rc(HTTP_NOT_INITIALIZED);
    for (uint32_t id = 0; id < TRANSACTIONS; id++) {
        bool used;
        {
            std::lock_guard<std::mutex> hold(s_http.lock);
            used = s_http.trans[id].in_use != 0;
        }
        if (used) transaction_destroy(id);
    }
    std::lock_guard<std::mutex> hold(s_http.lock);
    for (HttpClientSlot &c : s_http.clients) c = HttpClientSlot{};
    s_http.initialized = 0;
    return 0;
}

uint64_t cellHttpCreateClient_hle(ARGS) {
    UNUSED_ARGS();
    uint32_t out = net_lo32(r3);
    if (!initialized()) return rc(HTTP_NOT_INITIALIZED);
    if (out == 0 || !net_range(out, 4)) return rc(HTTP_BAD_ADDR);
    uint32_t id = CLIENTS;
    {
        std::lock_guard<std::mutex> hold(s_http.lock);
        for (uint32_t i = 0; i < CLIENTS; i++) {
            if (s_http.clients[i].in_use == 0) {
                s_http.clients[i] = HttpClientSlot{1, 30000000u, 30000000u, 120000000u, 120000000u};
                id = i;
                break;
            }
        }
    }
    if (id == CLIENTS) return rc(HTTP_NO_SLOT);
    guest_store32(out, id);
    std::printf("[cellHttp] CreateClient(id=%u)\n", id);
    return 0;
}

uint64_t cellHttpDestroyClient_hle(ARGS) {
    UNUSED_ARGS();
    uint32_t id = net_lo32(r3);
    if (!initialized()) return rc(HTTP_NOT_INITIALIZED);
    {
        std::lock_guard<std::mutex> hold(s_http.lock);
        if (id >= CLIENTS || s_http.clients[id].in_use == 0) return rc(HTTP_BAD_ID);
    }
    for (uint32_t t = 0; t < TRANSACTIONS; t++) {
        bool mine;
        {
            std::lock_guard<std::mutex> hold(s_http.lock);
            mine = s_http.trans[t].in_use != 0 && s_http.trans[t].client == id;
        }
        if (mine) transaction_destroy(t);
    }
    {
        std::lock_guard<std::mutex> hold(s_http.lock);
        s_http.clients[id] = HttpClientSlot{};
    }
    std::printf("[cellHttp] DestroyClient(id=%u)\n", id);
    return 0;
}

uint64_t cellHttpCreateTransaction_hle(ARGS) {
    UNUSED_ARGS();
    uint32_t out = net_lo32(r3), client = net_lo32(r4), method = net_lo32(r5), uri = net_lo32(r6);
    if (!initialized()) return rc(HTTP_NOT_INITIALIZED);
    if (out == 0 || method == 0 || uri == 0 || !net_range(out, 4) || !net_range(uri, 24)) return rc(HTTP_BAD_ADDR);
    uint32_t scheme_a = vm_peek32(uri), host_a = vm_peek32(uri + 4), path_a = vm_peek32(uri + 16);
    uint32_t port = vm_peek32(uri + 20);
    std::string method_text, scheme, host, path;
    net_text(method, 15, &method_text);
    if (scheme_a != 0) net_text(scheme_a, 15, &scheme);
    if (host_a != 0) net_text(host_a, 255, &host);
    if (path_a != 0) net_text(path_a, 511, &path);
    if (scheme.empty()) scheme = "http";
    // Appended, not assigned: GCC 12 at -O3 reports a false overlap (-Wrestrict) for the assignment.
    if (host_a == 0) {
        host.clear();
        host.append("unknown");
    }
    if (path_a == 0) {
        path.clear();
        path.push_back('/');
    }
    bool secure = strcasecmp(scheme.c_str(), "https") == 0;
    if (port == 0) port = secure ? 443u : 80u;

    uint32_t id = TRANSACTIONS;
    {
        std::lock_guard<std::mutex> hold(s_http.lock);
        if (client >= CLIENTS || s_http.clients[client].in_use == 0) return rc(HTTP_BAD_ID);
        for (uint32_t i = 0; i < TRANSACTIONS; i++) {
            HttpTransaction &t = s_http.trans[i];
            // A slot whose destroy is still waiting for a call is not free yet.
            if (t.in_use == 0 && t.call.try_lock()) {
                transaction_clear(t);
                t.in_use = 1;
                t.client = client;
                copy_cut(t.method, sizeof t.method, method_text);
                copy_cut(t.scheme, sizeof t.scheme, scheme);
                copy_cut(t.host, sizeof t.host, host);
                copy_cut(t.path, sizeof t.path, path);
                t.port = port;
                t.secure = secure ? 1 : 0;
                std::string url = std::string(t.scheme) + "://" + t.host + ":" + std::to_string(t.port) + t.path;
                copy_cut(t.url, sizeof t.url, url);
                t.call.unlock();
                id = i;
                break;
            }
        }
    }
    if (id == TRANSACTIONS) return rc(HTTP_NO_SLOT);
    guest_store32(out, id);
    std::printf("[cellHttp] CreateTransaction(client=%u, %s %s) -> trans=%u\n", client, method_text.c_str(),
                url_for_log(s_http.trans[id]).c_str(), id);
    return 0;
}

uint64_t cellHttpDestroyTransaction_hle(ARGS) {
    UNUSED_ARGS();
    uint32_t id = net_lo32(r3);
    if (!initialized()) return rc(HTTP_NOT_INITIALIZED);
    {
        std::lock_guard<std::mutex> hold(s_http.lock);
        if (id >= TRANSACTIONS || s_http.trans[id].in_use == 0) return rc(HTTP_BAD_ID);
    }
    transaction_destroy(id);
    std::printf("[cellHttp] DestroyTransaction(trans=%u)\n", id);
    return 0;
}

uint64_t cellHttpSetResolveTimeOut_hle(ARGS) {
    UNUSED_ARGS();
    return set_timeout(net_lo32(r3), net_lo32(r4), 0, "SetResolveTimeOut");
}

uint64_t cellHttpSetConnectTimeOut_hle(ARGS) {
    UNUSED_ARGS();
    return set_timeout(net_lo32(r3), net_lo32(r4), 1, "SetConnectTimeOut");
}

uint64_t cellHttpSetSendTimeOut_hle(ARGS) {
    UNUSED_ARGS();
    return set_timeout(net_lo32(r3), net_lo32(r4), 2, "SetSendTimeOut");
}

uint64_t cellHttpSetRecvTimeOut_hle(ARGS) {
    UNUSED_ARGS();
    return set_timeout(net_lo32(r3), net_lo32(r4), 3, "SetRecvTimeOut");
}

uint64_t cellHttpSetRequestContentLength_hle(ARGS) {
    UNUSED_ARGS();
    uint32_t id = net_lo32(r3);
    TransCall call(id);
    if (call.error != 0) return rc(call.error);
    call.t->request_length = r4;
    call.t->request_length_set = 1;
    std::printf("[cellHttp] SetRequestContentLength(trans=%u, %" PRIu64 ")\n", id, r4);
    return 0;
}

uint64_t cellHttpAddRequestHeader_hle(ARGS) {
    UNUSED_ARGS();
    uint32_t id = net_lo32(r3), name = net_lo32(r4), value = net_lo32(r5);
    TransCall call(id);
    if (call.error != 0) return rc(call.error);
    if (name == 0 || value == 0 || vm_base == nullptr) return rc(HTTP_BAD_ADDR);
    HttpTransaction &t = *call.t;
    if (t.header_count >= HEADERS) {
        std::printf("[cellHttp] AddRequestHeader - too many custom headers\n");
        return rc(HTTP_NO_ROOM);
    }
    std::string n, v;
    net_text(name, 127, &n);
    net_text(value, 511, &v);
    HttpRequestHeader &h = t.headers[t.header_count++];
    copy_cut(h.name, sizeof h.name, n);
    copy_cut(h.value, sizeof h.value, v);
    std::printf("[cellHttp] AddRequestHeader(trans=%u, '%s: %s')\n", id, h.name,
                header_is_secret(h.name) ? "<hidden>" : h.value);
    return 0;
}

uint64_t cellHttpAbortTransaction_hle(ARGS) {
    UNUSED_ARGS();
    uint32_t id = net_lo32(r3);
    if (!initialized()) return rc(HTTP_NOT_INITIALIZED);
    HttpTransaction *t = trans_of(id);
    {
        std::lock_guard<std::mutex> hold(s_http.lock);
        if (t == nullptr || t->in_use == 0) return rc(HTTP_BAD_ID);
        t->aborted = 1;
    }
    // Wakes a call blocked on the connection; that call clears the response state as it leaves.
    conn_detach(*t);
    if (t->call.try_lock()) {
        response_clear(*t);
        t->call.unlock();
    }
    std::printf("[cellHttp] AbortTransaction(trans=%u)\n", id);
    return 0;
}

uint64_t cellHttpSendRequest_hle(ARGS) {
    UNUSED_ARGS();
    uint32_t id = net_lo32(r3), body = net_lo32(r4), body_size = net_lo32(r5), sent_out = net_lo32(r6);
    TransCall call(id);
    if (call.error != 0) return rc(call.error);
    HttpTransaction &t = *call.t;
    if (call.aborted()) {
        std::printf("[cellHttp] SendRequest(trans=%u) - transaction aborted\n", id);
        return rc(HTTP_ABORTED);
    }
    if (!out_ok(sent_out, 4) || (body != 0 && body_size != 0 && !net_range(body, body_size))) return rc(HTTP_BAD_ADDR);
    std::printf("[cellHttp] SendRequest(trans=%u, %s %s, bodySize=%u)\n", id, t.method, url_for_log(t).c_str(),
                body_size);
    conn_detach(t);
    reply_start(t);

    HttpClientSlot cl;
    {
        std::lock_guard<std::mutex> hold(s_http.lock);
        cl = s_http.clients[t.client];
    }
    // A bracketed IPv6 literal is looked up without its brackets.
    std::string lookup = t.host;
    if (lookup.size() > 2 && lookup.front() == '[' && lookup.back() == ']') lookup = lookup.substr(1, lookup.size() - 2);
    PlatformSockAddr addr{};
    auto connect_failed = [&](uint32_t code) {
        conn_detach(t);
        store32_opt(sent_out, 0);
        return rc(call.aborted() ? HTTP_ABORTED : code);
    };
    int found = platform_net_lookup(lookup.c_str(), 0, &addr, 1);
    if (found <= 0) {
        std::printf("[cellHttp]   getaddrinfo failed for '%s': %d\n", t.host, found);
        return connect_failed(HTTP_CONNECT_FAILED);
    }
    addr.port = static_cast<uint16_t>(t.port);
    PlatformSocket s = platform_socket_open(addr.family, PLATFORM_SOCK_STREAM, 6);
    if (s == PLATFORM_SOCKET_INVALID) {
        std::printf("[cellHttp]   socket() failed\n");
        return connect_failed(HTTP_CONNECT_FAILED);
    }
    HttpConn *c = new HttpConn{s, nullptr, 2, false, false};  // the transaction's reference and ours
    {
        std::lock_guard<std::mutex> hold(s_http.lock);
        t.conn = c;
    }
    if (call.aborted()) {
        conn_put(c);
        return connect_failed(HTTP_ABORTED);
    }
    platform_socket_set_timeout(s, true, timeout_us(cl.send_us));
    platform_socket_set_timeout(s, false, timeout_us(cl.recv_us));
    if (!connect_within(s, &addr, cl.connect_us)) {
        std::printf("[cellHttp]   connect() failed to %s:%u\n", t.host, t.port);
        conn_put(c);
        return connect_failed(HTTP_CONNECT_FAILED);
    }
    std::printf("[cellHttp]   Connected to %s:%u\n", t.host, t.port);
    if (t.secure != 0 && !tls_start(c, lookup.c_str(), t.port)) {
        conn_put(c);
        return connect_failed(HTTP_CONNECT_FAILED);
    }

    std::string head = std::string(t.method) + " " + t.path + " HTTP/1.1\r\nHost: ";
    head += std::strchr(t.host, ':') != nullptr && t.host[0] != '[' ? "[" + std::string(t.host) + "]" : t.host;
    if (t.port != default_port(t)) head += ":" + std::to_string(t.port);
    head += "\r\n";
    if (body_size != 0) {
        head += "Content-Length: " + std::to_string(body_size) + "\r\n";
    } else if (t.request_length_set != 0) {
        head += "Content-Length: " + std::to_string(t.request_length) + "\r\n";
    }
    for (uint32_t i = 0; i < t.header_count; i++) {
        head += t.headers[i].name;
        head += ": ";
        head += t.headers[i].value;
        head += "\r\n";
    }
    head += "\r\n";
    const char *failure = nullptr;
    if (head.size() > REQUEST_HEAD_MAX) {
        std::printf("[cellHttp]   Request headers too large (%zu bytes)\n", head.size());
        failure = "";
    } else if (!conn_send_all(c, reinterpret_cast<const uint8_t *>(head.data()), head.size())) {
        failure = "[cellHttp]   Failed to send request headers\n";
    } else if (body_size != 0 && body != 0 && !conn_send_all(c, vm_base + body, body_size)) {
        failure = "[cellHttp]   Failed to send request body\n";
    }
    conn_put(c);
    if (failure != nullptr) {
        std::fputs(failure, stdout);
        conn_detach(t);
        store32_opt(sent_out, 0);
        return rc(call.aborted() ? HTTP_ABORTED : HTTP_SEND_FAILED);
    }
    std::printf("[cellHttp]   Request sent (%d header bytes + %u body bytes)\n", static_cast<int>(head.size()),
                body_size);
    store32_opt(sent_out, body_size);
    return 0;
}

uint64_t cellHttpRecvResponse_hle(ARGS) {
    UNUSED_ARGS();
    uint32_t id = net_lo32(r3), buf = net_lo32(r4), size = net_lo32(r5), got_out = net_lo32(r6);
    TransCall call(id);
    if (call.error != 0) return rc(call.error);
    HttpTransaction &t = *call.t;
    if (!out_ok(got_out, 4) || (buf != 0 && size != 0 && !net_range(buf, size))) return rc(HTTP_BAD_ADDR);
    if (call.aborted()) {
        std::printf("[cellHttp] RecvResponse(trans=%u) - transaction aborted\n", id);
        store32_opt(got_out, 0);
        return rc(HTTP_ABORTED);
    }
    HttpConn *c = conn_get(t);
    if (c == nullptr) {
        std::printf("[cellHttp] RecvResponse(trans=%u) - no socket (send first)\n", id);
        store32_opt(got_out, 0);
        return rc(HTTP_CONNECT_FAILED);
    }
    uint32_t err = read_head(t, id, c);
    int64_t got = 0;
    if (err == 0 && t.body_error != 0) {
        err = HTTP_RECV_FAILED;
    } else if (err == 0 && buf != 0 && size != 0) {
        got = t.chunked != 0 ? chunked_body(t, c, buf, size) : plain_body(t, c, buf, size);
        if (got < 0) {
            err = HTTP_RECV_FAILED;
            got = 0;
        }
    }
    conn_put(c);
    if (err != 0) {
        store32_opt(got_out, 0);
        return rc(call.aborted() ? HTTP_ABORTED : err);
    }
    store32_opt(got_out, static_cast<uint32_t>(got));
    return 0;
}

uint64_t cellHttpResponseGetStatusCode_hle(ARGS) {
    UNUSED_ARGS();
    uint32_t id = net_lo32(r3), out = net_lo32(r4);
    TransCall call(id);
    if (call.error != 0) return rc(call.error);
    uint32_t err = ensure_head(*call.t, id, call.aborted());
    if (err != 0) return rc(err);
    if (out == 0 || !net_range(out, 4)) return rc(HTTP_BAD_ADDR);
    guest_store32(out, call.t->status);
    return 0;
}

uint64_t cellHttpResponseGetContentLength_hle(ARGS) {
    UNUSED_ARGS();
    uint32_t id = net_lo32(r3), out = net_lo32(r4);
    TransCall call(id);
    if (call.error != 0) return rc(call.error);
    uint32_t err = ensure_head(*call.t, id, call.aborted());
    if (err != 0) return rc(err);
    if (out == 0 || !net_range(out, 8)) return rc(HTTP_BAD_ADDR);
    if (call.t->content_length_known == 0) return rc(HTTP_NO_CONTENT_LENGTH);
    guest_store64(out, call.t->content_length);
    return 0;
}

uint64_t cellHttpGetStatusCode_hle(ARGS) {
    UNUSED_ARGS();
    return write_stored(net_lo32(r3), net_lo32(r4), false);
}

uint64_t cellHttpGetResponseContentLength_hle(ARGS) {
    UNUSED_ARGS();
    return write_stored(net_lo32(r3), net_lo32(r4), true);
}

uint64_t cellHttpResponseGetAllHeaders_hle(ARGS) {
    uint32_t id = net_lo32(r3), array_out = net_lo32(r4), items_out = net_lo32(r5), pool = net_lo32(r6),
             pool_size = net_lo32(r7), required_out = net_lo32(r8);
    TransCall call(id);
    if (call.error != 0) return rc(call.error);
    HttpTransaction &t = *call.t;
    uint32_t err = ensure_head(t, id, call.aborted());
    if (err != 0) return rc(err);
    if (!out_ok(array_out, 4) || !out_ok(items_out, 4) || !out_ok(required_out, 4) ||
        (pool != 0 && !net_range(pool, pool_size)))
        return rc(HTTP_BAD_ADDR);
    int64_t term = t.head_len >= 4 ? find_terminator(t.head, t.head_len) : -1;
    if (term < 0) return rc(HTTP_RECV_FAILED);
    std::vector<HeaderLine> lines = header_lines(t.head, static_cast<uint32_t>(term));
    uint64_t required = 8ull * lines.size();
    for (const HeaderLine &h : lines) required += h.name.size() + 1 + h.value.size() + 1;
    if (lines.empty()) required = 0;
    store32_opt(required_out, static_cast<uint32_t>(required));
    if (pool == 0) {
        store32_opt(items_out, 0);
        return 0;
    }
    if (pool_size < required) {
        store32_opt(items_out, 0);
        return rc(HTTP_NO_ROOM);
    }
    uint32_t text = pool + 8u * static_cast<uint32_t>(lines.size());
    for (size_t i = 0; i < lines.size(); i++) {
        const HeaderLine &h = lines[i];
        uint32_t rec = pool + 8u * static_cast<uint32_t>(i);
        guest_store32(rec, text);
        net_write_bytes(text, h.name.c_str(), h.name.size() + 1);
        text += static_cast<uint32_t>(h.name.size() + 1);
        guest_store32(rec + 4, text);
        net_write_bytes(text, h.value.c_str(), h.value.size() + 1);
        text += static_cast<uint32_t>(h.value.size() + 1);
    }
    store32_opt(array_out, pool);
    store32_opt(items_out, static_cast<uint32_t>(lines.size()));
    return 0;
}

// ---- cellHttps -------------------------------------------------------------------------------------------

uint64_t cellHttpsInit_hle(ARGS) {
    UNUSED_ARGS();
    std::printf("[cellHttps] Init(caCertNum=%u)\n", net_lo32(r3));
    std::lock_guard<std::mutex> hold(s_http.lock);
    if (s_http.https_initialized != 0) return rc(HTTPS_ALREADY_INITIALIZED);
    s_http.https_initialized = 1;
    return 0;
}

uint64_t cellHttpsEnd_hle(ARGS) {
    UNUSED_ARGS();
    std::printf("[cellHttps] End()\n");
    std::lock_guard<std::mutex> hold(s_http.lock);
    if (s_http.https_initialized == 0) return rc(HTTPS_NOT_INITIALIZED);
    s_http.https_initialized = 0;
    return 0;
}

// No call makes a secure handle, so the handle functions refuse every one.
uint64_t cellHttpsSetCACert_hle(ARGS) {
    UNUSED_ARGS();
    std::printf("[cellHttps] SetCACert(handle=%u, size=%u, type=%u)\n", net_lo32(r3), net_lo32(r5), net_lo32(r6));
    return rc(HTTPS_BAD_HANDLE);
}

uint64_t cellHttpsSetClientCert_hle(ARGS) {
    UNUSED_ARGS();
    std::printf("[cellHttps] SetClientCert(handle=%u)\n", net_lo32(r3));
    return rc(HTTPS_BAD_HANDLE);
}

uint64_t cellHttpsClearCerts_hle(ARGS) {
    UNUSED_ARGS();
    std::printf("[cellHttps] ClearCerts(handle=%u)\n", net_lo32(r3));
    return rc(HTTPS_BAD_HANDLE);
}

uint64_t cellHttpsSetVerifyLevel_hle(ARGS) {
    UNUSED_ARGS();
    std::printf("[cellHttps] SetVerifyLevel(handle=%u, peer=%u, host=%u)\n", net_lo32(r3), net_lo32(r4), net_lo32(r5));
    return rc(HTTPS_BAD_HANDLE);
}

uint64_t cellHttpsGetCertInfo_hle(ARGS) {
    UNUSED_ARGS();
    std::printf("[cellHttps] GetCertInfo(handle=%u)\n", net_lo32(r3));
    return rc(HTTPS_BAD_HANDLE);
}

#undef ARGS
#undef UNUSED_ARGS
