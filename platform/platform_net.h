// Host sockets for the guest's network libraries and the online client: TCP and UDP over IPv4 (and
// IPv6 for outgoing HTTP), polling, options, and name lookups.
//
// Every failing call answers -1 (or PLATFORM_SOCKET_INVALID) and leaves the reason in the calling
// thread's last error as the BSD errno number the guest uses (platform_net_last_error), so callers
// never see the host's own numbering. No call raises SIGPIPE: a send to a closed peer fails with
// EPIPE instead. Sockets are not inherited by child processes. Any thread may call everything here.
#pragma once

#include <cstddef>
#include <cstdint>

// A host socket. Wide enough for every host's handle type.
using PlatformSocket = int64_t;
constexpr PlatformSocket PLATFORM_SOCKET_INVALID = -1;

// BSD errno numbers (the guest's) that callers name.
constexpr int PLATFORM_NET_EBADF = 9;
constexpr int PLATFORM_NET_ENOMEM = 12;
constexpr int PLATFORM_NET_EFAULT = 14;
constexpr int PLATFORM_NET_EINVAL = 22;
constexpr int PLATFORM_NET_EPIPE = 32;
constexpr int PLATFORM_NET_EWOULDBLOCK = 35;
constexpr int PLATFORM_NET_EINPROGRESS = 36;
constexpr int PLATFORM_NET_EAFNOSUPPORT = 47;
constexpr int PLATFORM_NET_ECONNRESET = 54;
constexpr int PLATFORM_NET_ENOTCONN = 57;
constexpr int PLATFORM_NET_ETIMEDOUT = 60;
constexpr int PLATFORM_NET_ECONNREFUSED = 61;

// An address with its port in host order; the address bytes in network order (IPv4: the first 4).
struct PlatformSockAddr {
    uint8_t family;  // 4 or 6
    uint16_t port;
    uint8_t addr[16];
};

enum PlatformSockType { PLATFORM_SOCK_STREAM = 1, PLATFORM_SOCK_DGRAM = 2 };

// Send and receive flags; MSG_NOSIGNAL is always added by the send calls.
constexpr int PLATFORM_MSG_PEEK = 0x1;
constexpr int PLATFORM_MSG_WAITALL = 0x2;
constexpr int PLATFORM_MSG_DONTWAIT = 0x4;

// Poll events. IN stands for normal and priority data; OUT for normal data.
constexpr uint16_t PLATFORM_POLL_IN = 0x1;
constexpr uint16_t PLATFORM_POLL_OUT = 0x2;
constexpr uint16_t PLATFORM_POLL_ERR = 0x4;
constexpr uint16_t PLATFORM_POLL_HUP = 0x8;
constexpr uint16_t PLATFORM_POLL_NVAL = 0x10;

struct PlatformPollEntry {
    PlatformSocket socket;
    uint16_t events;
    uint16_t revents;
};

// Integer socket options.
enum PlatformSockOption {
    PLATFORM_SO_REUSEADDR,
    PLATFORM_SO_KEEPALIVE,
    PLATFORM_SO_BROADCAST,
    PLATFORM_SO_SNDBUF,
    PLATFORM_SO_RCVBUF,
    PLATFORM_SO_ERROR,  // read only; the pending error as a BSD number (0: none)
    PLATFORM_SO_TYPE,   // read only; a PlatformSockType
    PLATFORM_TCP_NODELAY,
};

// Starts the host's socket library (nothing to do on some hosts). False when it cannot start.
bool platform_net_startup();

// The BSD errno number of the calling thread's last failed call here.
int platform_net_last_error();
// The BSD number of a host errno value; EINVAL (22) for values without one.
int platform_net_errno_to_bsd(int host_errno);

PlatformSocket platform_socket_open(int family, PlatformSockType type, int protocol);
void platform_socket_close(PlatformSocket s);
// how: 0 receive, 1 send, 2 both.
int platform_socket_shutdown(PlatformSocket s, int how);
int platform_socket_bind(PlatformSocket s, const PlatformSockAddr *addr);
int platform_socket_listen(PlatformSocket s, int backlog);
// The new socket takes the given non-blocking mode; peer may be null.
PlatformSocket platform_socket_accept(PlatformSocket s, bool nonblocking, PlatformSockAddr *peer);
int platform_socket_connect(PlatformSocket s, const PlatformSockAddr *addr);
// A connect that gives up after timeout_ms (negative: the host's own limit, which can be minutes),
// leaving the socket blocking. 0, or -1 with the reason (ETIMEDOUT when the time ran out).
int platform_socket_connect_within(PlatformSocket s, const PlatformSockAddr *addr, int64_t timeout_ms);
int platform_socket_name(PlatformSocket s, PlatformSockAddr *out);
int platform_socket_peer(PlatformSocket s, PlatformSockAddr *out);

// Byte counts, or -1.
int64_t platform_socket_send(PlatformSocket s, const void *buf, size_t len, int flags);
int64_t platform_socket_sendto(PlatformSocket s, const void *buf, size_t len, int flags,
                               const PlatformSockAddr *to);
int64_t platform_socket_recv(PlatformSocket s, void *buf, size_t len, int flags);
// from may be null.
int64_t platform_socket_recvfrom(PlatformSocket s, void *buf, size_t len, int flags,
                                 PlatformSockAddr *from);

int platform_socket_set_option(PlatformSocket s, PlatformSockOption option, int value);
int platform_socket_get_option(PlatformSocket s, PlatformSockOption option, int *value);
int platform_socket_set_linger(PlatformSocket s, int on, int seconds);
// Send or receive time-out in microseconds, kept to the microsecond; 0 means none.
int platform_socket_set_timeout(PlatformSocket s, bool send, uint64_t microseconds);
int platform_socket_set_nonblocking(PlatformSocket s, bool nonblocking);

// Waits until an entry is ready or the time-out (milliseconds; negative: no limit) passes; answers
// the number of entries with non-zero revents. Interrupted waits go on for the time that is left.
int platform_socket_poll(PlatformPollEntry *entries, size_t count, int64_t timeout_ms);

// Name lookups: up to max addresses of the name (family 4: IPv4 only; 0: any), with port 0.
// Answers the count (at least 1) or -1 when the name does not resolve. Tests replace the lookup, so
// no test ever asks the network; null puts the host's back. The host's lookup answers numeric
// addresses and "localhost" itself and refuses names under "invalid." without asking anyone
// (RFC 6761).
using PlatformNetLookupFn = int (*)(const char *name, int family, PlatformSockAddr *out, int max);
void platform_net_set_lookup(PlatformNetLookupFn fn);
int platform_net_lookup(const char *name, int family, PlatformSockAddr *out, int max);

// A dotted-quad IPv4 text ("1.2.3.4" only) into its four bytes.
bool platform_net_parse_ipv4(const char *text, uint8_t out[4]);

// The first IPv4 address that is not a loopback one of an interface that is up; false when there is
// none.
bool platform_net_host_ipv4(uint8_t out[4]);

// ---- Local stream sockets (the host's stand-in for a named pipe's client end) --------------------

enum PlatformLocalConnect {
    PLATFORM_LOCAL_CONNECTED = 0,
    PLATFORM_LOCAL_MISSING = 1,  // nobody listens at the path (no such socket, or refused)
    PLATFORM_LOCAL_BUSY = 2,     // the listener's queue is full: try again later
    PLATFORM_LOCAL_FAILED = 3,   // anything else (a path too long, not a socket, no rights)
};
// A blocking stream socket connected to the local listener at path, or PLATFORM_SOCKET_INVALID
// with the reason in *why. Sends on it never raise SIGPIPE either.
PlatformSocket platform_local_stream_connect(const char *path, PlatformLocalConnect *why);
