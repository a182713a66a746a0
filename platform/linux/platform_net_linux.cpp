// Host sockets on POSIX. Descriptors are opened close-on-exec, every send carries MSG_NOSIGNAL, and
// host errno values are translated to the BSD numbers the guest uses (Linux numbers the socket
// errors differently: EAGAIN is 11 here and 35 there).
#include "platform/platform_net.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace {

// The last failure on this thread, in BSD numbering. Successful calls do not clear it, so it means
// something only right after a call has reported failure.
thread_local int t_last_error = 0;

struct ErrnoRow {
    int host;
    int bsd;
};

// Linux errno -> BSD errno of the same name.
const ErrnoRow k_errno_rows[] = {
    {EPERM, 1},           {ENOENT, 2},           {ESRCH, 3},           {EINTR, 4},
    {EIO, 5},             {ENXIO, 6},            {E2BIG, 7},           {ENOEXEC, 8},
    {EBADF, 9},           {ECHILD, 10},          {EDEADLK, 11},        {ENOMEM, 12},
    {EACCES, 13},         {EFAULT, 14},          {ENOTBLK, 15},        {EBUSY, 16},
    {EEXIST, 17},         {EXDEV, 18},           {ENODEV, 19},         {ENOTDIR, 20},
    {EISDIR, 21},         {EINVAL, 22},          {ENFILE, 23},         {EMFILE, 24},
    {ENOTTY, 25},         {ETXTBSY, 26},         {EFBIG, 27},          {ENOSPC, 28},
    {ESPIPE, 29},         {EROFS, 30},           {EMLINK, 31},         {EPIPE, 32},
    {EDOM, 33},           {ERANGE, 34},          {EAGAIN, 35},         {EINPROGRESS, 36},
    {EALREADY, 37},       {ENOTSOCK, 38},        {EDESTADDRREQ, 39},   {EMSGSIZE, 40},
    {EPROTOTYPE, 41},     {ENOPROTOOPT, 42},     {EPROTONOSUPPORT, 43}, {ESOCKTNOSUPPORT, 44},
    {EOPNOTSUPP, 45},     {EPFNOSUPPORT, 46},    {EAFNOSUPPORT, 47},   {EADDRINUSE, 48},
    {EADDRNOTAVAIL, 49},  {ENETDOWN, 50},        {ENETUNREACH, 51},    {ENETRESET, 52},
    {ECONNABORTED, 53},   {ECONNRESET, 54},      {ENOBUFS, 55},        {EISCONN, 56},
    {ENOTCONN, 57},       {ESHUTDOWN, 58},       {ETOOMANYREFS, 59},   {ETIMEDOUT, 60},
    {ECONNREFUSED, 61},   {ELOOP, 62},           {ENAMETOOLONG, 63},   {EHOSTDOWN, 64},
    {EHOSTUNREACH, 65},   {ENOTEMPTY, 66},
};

// Must run straight after the failing system call, before anything else can change errno. The -1
// lets callers return its result directly.
int fail() {
    t_last_error = platform_net_errno_to_bsd(errno);
    return -1;
}

// For errors that are already BSD numbers. Sending one through the table again would garble it:
// BSD EINPROGRESS is 36, but 36 is ENAMETOOLONG on Linux and would come out as 63.
int fail_with(int bsd) {
    t_last_error = bsd;
    return -1;
}

// A handle outside 0..0x7FFFFFFF becomes -1 instead of being cut down to some other, possibly
// open, descriptor. Most system calls then answer EBADF, which reaches the caller as 9.
int fd_of(PlatformSocket s) {
    return s >= 0 && s <= 0x7FFFFFFF ? static_cast<int>(s) : -1;
}

socklen_t to_host(const PlatformSockAddr *a, sockaddr_storage *out) {
    std::memset(out, 0, sizeof *out);
    if (a->family == 6) {
        sockaddr_in6 *s6 = reinterpret_cast<sockaddr_in6 *>(out);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(a->port);
        std::memcpy(&s6->sin6_addr, a->addr, 16);
        return sizeof *s6;
    }
    sockaddr_in *s4 = reinterpret_cast<sockaddr_in *>(out);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(a->port);
    std::memcpy(&s4->sin_addr, a->addr, 4);
    return sizeof *s4;
}

// The reverse of to_host. Whatever is not AF_INET6 is read as IPv4, so callers zero the storage
// first; if the kernel fills in nothing, the result is family 4 with address and port 0.
void from_host(const sockaddr_storage *in, PlatformSockAddr *out) {
    std::memset(out, 0, sizeof *out);
    if (in->ss_family == AF_INET6) {
        const sockaddr_in6 *s6 = reinterpret_cast<const sockaddr_in6 *>(in);
        out->family = 6;
        out->port = ntohs(s6->sin6_port);
        std::memcpy(out->addr, &s6->sin6_addr, 16);
        return;
    }
    const sockaddr_in *s4 = reinterpret_cast<const sockaddr_in *>(in);
    out->family = 4;
    out->port = ntohs(s4->sin_port);
    std::memcpy(out->addr, &s4->sin_addr, 4);
}

// Without MSG_NOSIGNAL, a send to a stream whose peer has gone would raise SIGPIPE and by default
// end the process; with it the send fails with EPIPE. Flags other than DONTWAIT are dropped.
int host_send_flags(int flags) {
    int f = MSG_NOSIGNAL;
    if (flags & PLATFORM_MSG_DONTWAIT) f |= MSG_DONTWAIT;
    return f;
}

// Translated bit by bit because the platform flags are their own set; bits without a case here are
// dropped.
int host_recv_flags(int flags) {
    int f = 0;
    if (flags & PLATFORM_MSG_PEEK) f |= MSG_PEEK;
    if (flags & PLATFORM_MSG_WAITALL) f |= MSG_WAITALL;
    if (flags & PLATFORM_MSG_DONTWAIT) f |= MSG_DONTWAIT;
    return f;
}

// Monotonic, so a change of the wall clock cannot stretch or cut short a wait measured with it.
int64_t ms_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Fills out with up to max addresses and returns how many, or -1 when there are none. It leaves
// t_last_error alone.
int host_lookup(const char *name, int family, PlatformSockAddr *out, int max) {
    if (name == nullptr || max <= 0) return -1;
    // Names the resolver must answer itself (RFC 6761): loopback for localhost, nothing under
    // "invalid". Neither ever leaves the machine.
    size_t len = std::strlen(name);
    // A closing dot only marks a name as complete, so "localhost." is compared as the 9 characters
    // of "localhost".
    if (len > 0 && name[len - 1] == '.') len--;
    if (len == 9 && strncasecmp(name, "localhost", 9) == 0) {
        std::memset(out, 0, sizeof *out);
        out->family = 4;
        out->addr[0] = 127;
        out->addr[3] = 1;
        return 1;
    }
    // The longer form needs at least one character before the dot: "a.invalid" has 9 and matches,
    // while "myinvalid" goes on to the resolver.
    if ((len == 7 && strncasecmp(name, "invalid", 7) == 0) ||
        (len > 8 && strncasecmp(name + len - 8, ".invalid", 8) == 0)) {
        return -1;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    // A family other than 4 asks for both kinds, so the results may mix IPv4 and IPv6.
    hints.ai_family = family == 4 ? AF_INET : AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) return -1;
    int n = 0;
    for (addrinfo *p = res; p != nullptr && n < max; p = p->ai_next) {
        if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
        sockaddr_storage ss;
        std::memset(&ss, 0, sizeof ss);
        std::memcpy(&ss, p->ai_addr, p->ai_addrlen < sizeof ss ? p->ai_addrlen : sizeof ss);
        from_host(&ss, &out[n]);
        out[n].port = 0;
        n++;
    }
    freeaddrinfo(res);
    return n > 0 ? n : -1;
}

std::atomic<PlatformNetLookupFn> g_lookup{nullptr};

}  // namespace

bool platform_net_startup() {
    return true;
}

int platform_net_last_error() {
    return t_last_error;
}

// A host number without a row becomes 22 (EINVAL). That includes 0, so a caller for whom 0 means
// "no error" has to test for it first. EWOULDBLOCK needs no row because Linux gives it the same
// number as EAGAIN.
int platform_net_errno_to_bsd(int host_errno) {
    for (const ErrnoRow &row : k_errno_rows) {
        if (row.host == host_errno) return row.bsd;
    }
    return 22;
}

PlatformSocket platform_socket_open(int family, PlatformSockType type, int protocol) {
    // Setting close-on-exec in the socket call itself leaves no gap in which another thread's fork
    // and exec could inherit the descriptor.
    int host_type = (type == PLATFORM_SOCK_STREAM ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC;
    int fd = socket(family == 6 ? AF_INET6 : AF_INET, host_type, protocol);
    if (fd < 0) {
        fail();
        return PLATFORM_SOCKET_INVALID;
    }
    return fd;
}

void platform_socket_close(PlatformSocket s) {
    int fd = fd_of(s);
    // Linux releases the descriptor even when close reports EINTR; never retry.
    if (fd >= 0) close(fd);
}

// how is 0 for receiving, 1 for sending and 2 for both; other values fail with EINVAL before the
// socket is touched.
int platform_socket_shutdown(PlatformSocket s, int how) {
    int h = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : how == 2 ? SHUT_RDWR : -1;
    if (h < 0) return fail_with(PLATFORM_NET_EINVAL);
    return shutdown(fd_of(s), h) == 0 ? 0 : fail();
}

int platform_socket_bind(PlatformSocket s, const PlatformSockAddr *addr) {
    sockaddr_storage ss;
    socklen_t n = to_host(addr, &ss);
    return bind(fd_of(s), reinterpret_cast<sockaddr *>(&ss), n) == 0 ? 0 : fail();
}

int platform_socket_listen(PlatformSocket s, int backlog) {
    return listen(fd_of(s), backlog) == 0 ? 0 : fail();
}

// nonblocking sets the mode of the accepted socket, not of the listener: on Linux a new connection
// does not inherit O_NONBLOCK. peer may be null.
PlatformSocket platform_socket_accept(PlatformSocket s, bool nonblocking, PlatformSockAddr *peer) {
    sockaddr_storage ss;
    socklen_t n = sizeof ss;
    std::memset(&ss, 0, sizeof ss);
    int fd;
    do {
        fd = accept4(fd_of(s), reinterpret_cast<sockaddr *>(&ss), &n,
                     SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        fail();
        return PLATFORM_SOCKET_INVALID;
    }
    if (peer != nullptr) from_host(&ss, peer);
    return fd;
}

// Unlike the other calls this one is not repeated on EINTR, since a second connect would find the
// first still under way. After EINPROGRESS the caller waits for the socket to become writable and
// then reads PLATFORM_SO_ERROR, as platform_socket_connect_within does.
int platform_socket_connect(PlatformSocket s, const PlatformSockAddr *addr) {
    sockaddr_storage ss;
    socklen_t n = to_host(addr, &ss);
    if (connect(fd_of(s), reinterpret_cast<sockaddr *>(&ss), n) == 0) return 0;
    // An interrupted connect goes on in the background, as a non-blocking one does.
    if (errno == EINTR) return fail_with(PLATFORM_NET_EINPROGRESS);
    return fail();
}

// Runs a non-blocking connect and waits up to timeout_ms for its outcome; a negative timeout waits
// without limit. The socket ends up in blocking mode whatever it was before, and after a timeout
// the attempt may still be going on in the kernel.
int platform_socket_connect_within(PlatformSocket s, const PlatformSockAddr *addr, int64_t timeout_ms) {
    if (platform_socket_set_nonblocking(s, true) != 0) return -1;
    int r = platform_socket_connect(s, addr);
    // The end of the wait does not mean success, as a refused connect wakes poll too; the pending
    // socket error tells the two apart.
    if (r != 0 && t_last_error == PLATFORM_NET_EINPROGRESS) {
        PlatformPollEntry e{s, PLATFORM_POLL_OUT, 0};
        int n = platform_socket_poll(&e, 1, timeout_ms);
        int err = 0;
        if (n == 0) {
            r = fail_with(PLATFORM_NET_ETIMEDOUT);
        } else if (n < 0) {
            r = -1;
        } else if (platform_socket_get_option(s, PLATFORM_SO_ERROR, &err) != 0) {
            r = -1;
        } else {
            // err was already translated by platform_socket_get_option, so it must not go through
            // the table again.
            r = err == 0 ? 0 : fail_with(err);
        }
    }
    // Blocking mode is put back after a failed connect too. If that step itself fails, its error
    // is the one reported.
    int kept = t_last_error;
    if (platform_socket_set_nonblocking(s, false) != 0) return -1;
    t_last_error = kept;
    return r;
}

// After a bind to port 0 this is how the port chosen by the kernel is learned.
int platform_socket_name(PlatformSocket s, PlatformSockAddr *out) {
    sockaddr_storage ss;
    socklen_t n = sizeof ss;
    std::memset(&ss, 0, sizeof ss);
    if (getsockname(fd_of(s), reinterpret_cast<sockaddr *>(&ss), &n) != 0) return fail();
    from_host(&ss, out);
    return 0;
}

int platform_socket_peer(PlatformSocket s, PlatformSockAddr *out) {
    sockaddr_storage ss;
    socklen_t n = sizeof ss;
    std::memset(&ss, 0, sizeof ss);
    if (getpeername(fd_of(s), reinterpret_cast<sockaddr *>(&ss), &n) != 0) return fail();
    from_host(&ss, out);
    return 0;
}

// May take fewer than len bytes on a stream; the caller sends the rest. Repeating on EINTR cannot
// send data twice, because the kernel reports EINTR only when nothing was taken.
int64_t platform_socket_send(PlatformSocket s, const void *buf, size_t len, int flags) {
    ssize_t n;
    do {
        n = send(fd_of(s), buf, len, host_send_flags(flags));
    } while (n < 0 && errno == EINTR);
    return n >= 0 ? n : fail();
}

int64_t platform_socket_sendto(PlatformSocket s, const void *buf, size_t len, int flags,
                               const PlatformSockAddr *to) {
    sockaddr_storage ss;
    socklen_t sl = to_host(to, &ss);
    ssize_t n;
    do {
        n = sendto(fd_of(s), buf, len, host_send_flags(flags), reinterpret_cast<sockaddr *>(&ss), sl);
    } while (n < 0 && errno == EINTR);
    return n >= 0 ? n : fail();
}

// 0 is not an error: it is the end of a stream whose peer has stopped sending, or an empty
// datagram. A datagram longer than len is cut, and its rest is lost unless the call was a peek.
int64_t platform_socket_recv(PlatformSocket s, void *buf, size_t len, int flags) {
    ssize_t n;
    do {
        n = recv(fd_of(s), buf, len, host_recv_flags(flags));
    } while (n < 0 && errno == EINTR);
    return n >= 0 ? n : fail();
}

int64_t platform_socket_recvfrom(PlatformSocket s, void *buf, size_t len, int flags,
                                 PlatformSockAddr *from) {
    sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    // On a connected TCP socket the kernel gives no sender address, so from then reads as family 4
    // with zeros rather than leftover stack bytes.
    std::memset(&ss, 0, sizeof ss);
    ssize_t n;
    do {
        n = recvfrom(fd_of(s), buf, len, host_recv_flags(flags), reinterpret_cast<sockaddr *>(&ss), &sl);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail();
    if (from != nullptr) from_host(&ss, from);
    return n;
}

// PLATFORM_SO_ERROR and PLATFORM_SO_TYPE can only be read, so here they end in the default case
// with EINVAL.
int platform_socket_set_option(PlatformSocket s, PlatformSockOption option, int value) {
    int level = SOL_SOCKET, name;
    switch (option) {
    case PLATFORM_SO_REUSEADDR: name = SO_REUSEADDR; break;
    case PLATFORM_SO_KEEPALIVE: name = SO_KEEPALIVE; break;
    case PLATFORM_SO_BROADCAST: name = SO_BROADCAST; break;
    case PLATFORM_SO_SNDBUF: name = SO_SNDBUF; break;
    case PLATFORM_SO_RCVBUF: name = SO_RCVBUF; break;
    case PLATFORM_TCP_NODELAY: level = IPPROTO_TCP; name = TCP_NODELAY; break;
    default: return fail_with(PLATFORM_NET_EINVAL);
    }
    return setsockopt(fd_of(s), level, name, &value, sizeof value) == 0 ? 0 : fail();
}

// value is written only on success. Linux doubles a requested buffer size for its own bookkeeping
// and reports the doubled figure: 8192 set within the system's limits reads back as 16384.
int platform_socket_get_option(PlatformSocket s, PlatformSockOption option, int *value) {
    int level = SOL_SOCKET, name;
    switch (option) {
    case PLATFORM_SO_SNDBUF: name = SO_SNDBUF; break;
    case PLATFORM_SO_RCVBUF: name = SO_RCVBUF; break;
    case PLATFORM_SO_ERROR: name = SO_ERROR; break;
    case PLATFORM_SO_TYPE: name = SO_TYPE; break;
    case PLATFORM_SO_REUSEADDR: name = SO_REUSEADDR; break;
    case PLATFORM_SO_KEEPALIVE: name = SO_KEEPALIVE; break;
    case PLATFORM_SO_BROADCAST: name = SO_BROADCAST; break;
    case PLATFORM_TCP_NODELAY: level = IPPROTO_TCP; name = TCP_NODELAY; break;
    default: return fail_with(PLATFORM_NET_EINVAL);
    }
    int v = 0;
    socklen_t n = sizeof v;
    if (getsockopt(fd_of(s), level, name, &v, &n) != 0) return fail();
    // Reading this option also clears the pending error. Zero is kept apart because the table
    // would turn it into 22; a pending ECONNREFUSED, 111 on Linux, becomes 61.
    if (option == PLATFORM_SO_ERROR) v = v != 0 ? platform_net_errno_to_bsd(v) : 0;
    if (option == PLATFORM_SO_TYPE) v = v == SOCK_STREAM ? PLATFORM_SOCK_STREAM : PLATFORM_SOCK_DGRAM;
    *value = v;
    return 0;
}

// With on set and seconds 0, closing a TCP socket drops unsent data and resets the connection;
// with seconds above 0, close may wait that long for the data to go out.
int platform_socket_set_linger(PlatformSocket s, int on, int seconds) {
    linger l;
    l.l_onoff = on;
    l.l_linger = seconds;
    return setsockopt(fd_of(s), SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : fail();
}

// Zero means no limit to the kernel. 1500000 microseconds becomes 1 second and 500000
// microseconds, which keeps tv_usec below one million as the kernel demands.
int platform_socket_set_timeout(PlatformSocket s, bool send, uint64_t microseconds) {
    timeval tv;
    // Beyond a year the difference to "no limit" cannot be told; the kernel refuses huge values.
    constexpr uint64_t YEAR_US = 365ull * 24 * 3600 * 1000000;
    if (microseconds > YEAR_US) microseconds = YEAR_US;
    tv.tv_sec = static_cast<time_t>(microseconds / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(microseconds % 1000000);
    return setsockopt(fd_of(s), SOL_SOCKET, send ? SO_SNDTIMEO : SO_RCVTIMEO, &tv, sizeof tv) == 0 ? 0 : fail();
}

// The current flags are read first so that only O_NONBLOCK changes and the others survive.
int platform_socket_set_nonblocking(PlatformSocket s, bool nonblocking) {
    int fd = fd_of(s);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return fail();
    flags = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0 ? 0 : fail();
}

// Returns the number of entries with something to report, 0 when the time is up, or -1. A negative
// timeout waits without limit, and more than 64 entries fail with EINVAL.
int platform_socket_poll(PlatformPollEntry *entries, size_t count, int64_t timeout_ms) {
    constexpr size_t STACK_ENTRIES = 64;
    pollfd stack_fds[STACK_ENTRIES];
    if (count > STACK_ENTRIES) return fail_with(PLATFORM_NET_EINVAL);
    for (size_t i = 0; i < count; i++) {
        short ev = 0;
        // Urgent data counts as readable; the way back below folds POLLPRI into PLATFORM_POLL_IN
        // as well.
        if (entries[i].events & PLATFORM_POLL_IN) ev |= POLLIN | POLLPRI;
        if (entries[i].events & PLATFORM_POLL_OUT) ev |= POLLOUT;
        // poll skips negative descriptors, so an entry whose handle maps to -1 keeps revents 0
        // rather than reporting PLATFORM_POLL_NVAL.
        stack_fds[i].fd = fd_of(entries[i].socket);
        stack_fds[i].events = ev;
        stack_fds[i].revents = 0;
        entries[i].revents = 0;
    }
    // A fixed deadline keeps signals from lengthening the wait: if one interrupts a 100 ms wait
    // after 30 ms, the next round waits only 70.
    int64_t deadline = timeout_ms >= 0 ? ms_now() + timeout_ms : 0;
    int n;
    for (;;) {
        int wait;
        if (timeout_ms < 0) {
            wait = -1;
        } else {
            int64_t left = deadline - ms_now();
            if (left < 0) left = 0;
            // The cap is about 24.8 days, the most milliseconds an int can hold.
            wait = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
        }
        n = poll(stack_fds, count, wait);
        if (n >= 0) break;
        if (errno != EINTR) return fail();
    }
    // A wait longer than poll's int could hold ends early with nothing ready: wait again.
    if (n == 0 && timeout_ms > 0x7FFFFFFF && ms_now() < deadline) {
        // A wait of 3000000000 ms spends 2147483647 in the first call and about 852516353 in the
        // second.
        return platform_socket_poll(entries, count, deadline - ms_now());
    }
    for (size_t i = 0; i < count; i++) {
        // Errors, hang-ups and invalid descriptors are passed on even when the entry did not ask
        // for them, as poll itself does.
        short r = stack_fds[i].revents;
        uint16_t out = 0;
        if (r & (POLLIN | POLLPRI)) out |= PLATFORM_POLL_IN;
        if (r & POLLOUT) out |= PLATFORM_POLL_OUT;
        if (r & POLLERR) out |= PLATFORM_POLL_ERR;
        if (r & POLLHUP) out |= PLATFORM_POLL_HUP;
        if (r & POLLNVAL) out |= PLATFORM_POLL_NVAL;
        entries[i].revents = out;
    }
    return n;
}

// Null brings back the host resolver. The release store pairs with the acquire load in
// platform_net_lookup, so a thread that sees the new function also sees what was set up before it
// was installed.
void platform_net_set_lookup(PlatformNetLookupFn fn) {
    g_lookup.store(fn, std::memory_order_release);
}

int platform_net_lookup(const char *name, int family, PlatformSockAddr *out, int max) {
    PlatformNetLookupFn fn = g_lookup.load(std::memory_order_acquire);
    return fn != nullptr ? fn(name, family, out, max) : host_lookup(name, family, out, max);
}

bool platform_net_parse_ipv4(const char *text, uint8_t out[4]) {
    in_addr a;
    if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return false;
    std::memcpy(out, &a, 4);
    return true;
}

// Takes the first IPv4 address, in the system's order, on an interface that is up and not
// loopback. out counts only when the result is true, since a rejected 127.x address has been
// copied there by then.
bool platform_net_host_ipv4(uint8_t out[4]) {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs *p = list; p != nullptr && !found; p = p->ifa_next) {
        // Interfaces without an address are listed with a null ifa_addr.
        if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
        if (!(p->ifa_flags & IFF_UP) || (p->ifa_flags & IFF_LOOPBACK)) continue;
        const sockaddr_in *s4 = reinterpret_cast<const sockaddr_in *>(p->ifa_addr);
        std::memcpy(out, &s4->sin_addr, 4);
        if (out[0] == 127) continue;
        found = true;
    }
    freeifaddrs(list);
    return found;
}

PlatformSocket platform_local_stream_connect(const char *path, PlatformLocalConnect *why) {
    *why = PLATFORM_LOCAL_FAILED;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    size_t n = std::strlen(path);
    // The path must leave room for its terminator: Linux has 108 bytes in sun_path, so 107
    // characters at most. This exit leaves t_last_error unchanged.
    if (n == 0 || n >= sizeof a.sun_path) return PLATFORM_SOCKET_INVALID;
    std::memcpy(a.sun_path, path, n + 1);
    // Non-blocking while connecting: a listener whose queue is full answers EAGAIN at once instead
    // of holding the caller until it accepts.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        fail();
        return PLATFORM_SOCKET_INVALID;
    }
    int r;
    do {
        r = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    } while (r != 0 && errno == EINTR);
    // The caller gets a blocking socket; if the mode cannot be put back, the connection is given
    // up as a failure.
    if (r == 0 && platform_socket_set_nonblocking(fd, false) == 0) {
        *why = PLATFORM_LOCAL_CONNECTED;
        return fd;
    }
    // Saved first, because close may overwrite errno before the reason has been worked out.
    int e = errno;
    close(fd);
    // A stale socket file with nobody behind it refuses; both mean no listener.
    if (e == ENOENT || e == ECONNREFUSED) *why = PLATFORM_LOCAL_MISSING;
    else if (e == EAGAIN) *why = PLATFORM_LOCAL_BUSY;
    t_last_error = platform_net_errno_to_bsd(e);
    return PLATFORM_SOCKET_INVALID;
}
