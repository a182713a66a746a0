/* The network libraries for guest programs that test them: sys_net's sockets under both name sets
 * (the firmware's export names, which reach host sockets only when the runner has PS3_NET_ONLINE,
 * and the sys_net_bnet_* names, which always do), cellNet, cellNetCtl, cellRudp, cellHttp and
 * cellHttpUtil, with the guest records they read and write (big-endian, 32-bit addresses).
 *
 * Guest only. The imports are defined once, in src/vx_net_imports.c; a program that calls any of
 * them lists that file among its sources. */
#ifndef VX_NET_H
#define VX_NET_H

#if defined(VX_NATIVE)
#error "vx_net.h is for guest programs only"
#endif

#include "vx_types.h"

#define VX_AF_INET 2
#define VX_SOCK_STREAM 1
#define VX_SOCK_DGRAM 2
#define VX_SOCK_DGRAM_P2P 6
#define VX_SOCK_STREAM_P2P 10
/* The option and level numbers follow BSD, not Linux, where SOL_SOCKET is 1 and SO_REUSEADDR is 2,
   so constants from a Linux host header can't stand in for these. */
#define VX_SOL_SOCKET 0xFFFF
#define VX_SO_REUSEADDR 0x0004
#define VX_SO_LINGER 0x0080
#define VX_SO_SNDBUF 0x1001
#define VX_SO_RCVBUF 0x1002
#define VX_SO_SNDTIMEO 0x1005
#define VX_SO_RCVTIMEO 0x1006
#define VX_SO_ERROR 0x1007
#define VX_SO_TYPE 0x1008
#define VX_SO_NBIO 0x1100
/* Also BSD values. Linux gives 0x40 to MSG_DONTWAIT, the opposite request to the 0x40 here, so a
   flag copied from a Linux host would ask for a full blocking read. */
#define VX_MSG_PEEK 0x2
#define VX_MSG_WAITALL 0x40
#define VX_MSG_DONTWAIT 0x80
/* Bits to be OR-ed together. By the poll convention, events asks for VX_POLLIN and VX_POLLOUT,
   while the error, hang-up and invalid bits can come back in revents without being requested. */
#define VX_POLLIN 0x0001
#define VX_POLLOUT 0x0004
#define VX_POLLERR 0x0008
#define VX_POLLHUP 0x0010
#define VX_POLLNVAL 0x0020
/* A failed socket call answers 0x80010200 | errno. */
#define VX_NET_ERROR(e) (0x80010200u | (uint32_t)(e))

/* 16 bytes with no compiler padding: two single bytes, then the port at +2, the address at +4 and
   the virtual port at +8. The family is one byte because the length byte precedes it. */
typedef struct vx_sockaddr_in {
    uint8_t len;     /* 16 */
    uint8_t family;  /* VX_AF_INET */
    /* Port 80 is stored as plain 80, bytes 00 50 in memory; swapping it as a little-endian host
       does would give 20480. */
    uint16_t port;   /* network order is the guest's own order */
    uint32_t addr;
    uint16_t vport;  /* P2P virtual port */
    uint8_t zero[6];
} vx_sockaddr_in;

/* 8 bytes an entry. The caller fills fd and events, and the poll call answers in revents. */
typedef struct vx_pollfd {
    int32_t fd;
    uint16_t events;
    uint16_t revents;
} vx_pollfd;

typedef struct vx_fd_set {
    /* 32 words hold descriptors 0 to 1023. Descriptor 37 is bit 5 of word 1. */
    uint32_t bits[32]; /* descriptor d: bit d % 32 of word d / 32 */
} vx_fd_set;

/* Both fields are 64-bit, so the record takes 16 bytes. One and a half seconds is sec 1, usec
   500000. */
typedef struct vx_timeval {
    uint64_t sec;
    uint64_t usec;
} vx_timeval;

/* The pointer members are 32-bit guest addresses, which keeps the record at 20 bytes; C pointers
   in an LP64 build would take 8 bytes each and move the fields after them. Cast an address to a
   pointer before reading through it. */
typedef struct vx_hostent {
    vx_addr h_name;
    vx_addr h_aliases;
    int32_t h_addrtype;
    int32_t h_length;
    vx_addr h_addr_list;
} vx_hostent;

/* Call this before the first vx_fd_set_bit on a set: that function only ORs bits in, so an
   uninitialised set would keep stray descriptors. */
static inline void vx_fd_zero(vx_fd_set *s) {
    for (int i = 0; i < 32; i++) s->bits[i] = 0;
}
/* d must be 0 to 1023; nothing checks it, and 1024 would index word 32, past the array. The
   unsigned 1u keeps the shift into bit 31 well defined. */
static inline void vx_fd_set_bit(vx_fd_set *s, int d) { s->bits[d / 32] |= 1u << (d % 32); }
/* The shift and mask reduce the answer to 0 or 1, whichever bit was tested. The same 0 to 1023
   range applies. */
static inline int vx_fd_is_set(const vx_fd_set *s, int d) { return (s->bits[d / 32] >> (d % 32)) & 1; }

/* The export names. */
int32_t socket(int32_t family, int32_t type, int32_t protocol);
int32_t socketclose(int32_t s);
int32_t bind(int32_t s, const vx_sockaddr_in *addr, uint32_t len);
int32_t listen(int32_t s, int32_t backlog);
/* len is read as well as written, by the BSD convention: set it to sizeof(vx_sockaddr_in), 16,
   before each call. */
int32_t accept(int32_t s, vx_sockaddr_in *addr, uint32_t *len);
int32_t connect(int32_t s, const vx_sockaddr_in *addr, uint32_t len);
int32_t shutdown(int32_t s, int32_t how);
int32_t send(int32_t s, const void *buf, uint32_t len, int32_t flags);
int32_t sendto(int32_t s, const void *buf, uint32_t len, int32_t flags, const vx_sockaddr_in *to, uint32_t tolen);
int32_t recv(int32_t s, void *buf, uint32_t len, int32_t flags);
int32_t recvfrom(int32_t s, void *buf, uint32_t len, int32_t flags, vx_sockaddr_in *from, uint32_t *fromlen);
int32_t setsockopt(int32_t s, int32_t level, int32_t name, const void *val, uint32_t len);
int32_t getsockopt(int32_t s, int32_t level, int32_t name, void *val, uint32_t *len);
int32_t getsockname(int32_t s, vx_sockaddr_in *addr, uint32_t *len);
int32_t getpeername(int32_t s, vx_sockaddr_in *addr, uint32_t *len);
/* count is a number of entries, not bytes. */
int32_t socketpoll(vx_pollfd *fds, uint32_t count, int32_t timeout_ms);
/* By the select convention, nfds is the highest descriptor plus one (38 for descriptor 37), and
   the sets are overwritten with the ready descriptors, so refill them before calling again. */
int32_t socketselect(int32_t nfds, vx_fd_set *r, vx_fd_set *w, vx_fd_set *e, vx_timeval *timeout);
int32_t inet_aton(const char *text, uint32_t *addr);
/* The conventional failure value, 0xFFFFFFFF, is also the address 255.255.255.255. inet_aton keeps
   the status apart from the address, so it can tell the two apart. */
uint32_t inet_addr(const char *text);
vx_addr inet_ntoa(uint32_t addr);
int32_t inet_pton(int32_t family, const char *text, void *addr);
vx_addr gethostbyname(const char *name);
/* The result is the guest address of the error number, not the number itself. */
vx_addr _sys_net_errno_loc(void);
vx_addr _sys_net_h_errno_loc(void);
int32_t sys_net_initialize_network_ex(void *param);
int32_t sys_net_finalize_network(void);
int32_t sys_net_free_thread_context(uint64_t tid, int32_t flags);
int32_t sys_net_abort_resolver(uint64_t tid, int32_t flags);

/* The main-table names of the same operations. */
int32_t sys_net_bnet_socket(int32_t family, int32_t type, int32_t protocol);
/* This set keeps the short names close, poll and select, where the export set has socketclose,
   socketpoll and socketselect. */
int32_t sys_net_bnet_close(int32_t s);
int32_t sys_net_bnet_bind(int32_t s, const vx_sockaddr_in *addr, uint32_t len);
int32_t sys_net_bnet_listen(int32_t s, int32_t backlog);
int32_t sys_net_bnet_accept(int32_t s, vx_sockaddr_in *addr, uint32_t *len);
int32_t sys_net_bnet_connect(int32_t s, const vx_sockaddr_in *addr, uint32_t len);
int32_t sys_net_bnet_shutdown(int32_t s, int32_t how);
int32_t sys_net_bnet_send(int32_t s, const void *buf, uint32_t len, int32_t flags);
int32_t sys_net_bnet_sendto(int32_t s, const void *buf, uint32_t len, int32_t flags, const vx_sockaddr_in *to,
                            uint32_t tolen);
int32_t sys_net_bnet_recv(int32_t s, void *buf, uint32_t len, int32_t flags);
int32_t sys_net_bnet_recvfrom(int32_t s, void *buf, uint32_t len, int32_t flags, vx_sockaddr_in *from,
                              uint32_t *fromlen);
int32_t sys_net_bnet_setsockopt(int32_t s, int32_t level, int32_t name, const void *val, uint32_t len);
int32_t sys_net_bnet_getsockopt(int32_t s, int32_t level, int32_t name, void *val, uint32_t *len);
int32_t sys_net_bnet_getsockname(int32_t s, vx_sockaddr_in *addr, uint32_t *len);
int32_t sys_net_bnet_getpeername(int32_t s, vx_sockaddr_in *addr, uint32_t *len);
int32_t sys_net_bnet_poll(vx_pollfd *fds, uint32_t count, int32_t timeout_ms);
int32_t sys_net_bnet_select(int32_t nfds, vx_fd_set *r, vx_fd_set *w, vx_fd_set *e, vx_timeval *timeout);
int32_t sys_net_bnet_inet_pton(int32_t family, const char *text, void *addr);
int32_t sys_net_bnet_inet_aton(const char *text, uint32_t *addr);
uint32_t sys_net_bnet_inet_addr(const char *text);
vx_addr sys_net_bnet_inet_ntoa(uint32_t addr);
vx_addr sys_net_bnet_gethostbyname(const char *name);
vx_addr sys_net_errno_loc(void);

/* cellNet and cellNetCtl. */
int32_t cellNetInitialize(void);
int32_t cellNetFinalize(void);
int32_t cellNetResolverCreate(uint32_t *id);
int32_t cellNetResolverDestroy(uint32_t id);
int32_t cellNetResolverStartAsynDNS(uint32_t id, const char *host, uint32_t *addr);
int32_t cellNetResolverPollDNS(uint32_t id, uint32_t *status);
int32_t cellNetCtlInit(void);
int32_t cellNetCtlTerm(void);
int32_t cellNetCtlGetState(uint32_t *state);
/* No buffer size is passed, so info must have room for whatever the chosen code writes. */
int32_t cellNetCtlGetInfo(int32_t code, void *info);
int32_t cellNetCtlGetNatInfo(void *info);
/* A function pointer under ELFv1 is the address of a function descriptor; that is the value to
   pass, narrowed to 32 bits. Keep the id for cellNetCtlDelHandler. */
int32_t cellNetCtlAddHandler(vx_addr handler, uint64_t arg, uint32_t *id);
int32_t cellNetCtlDelHandler(uint32_t id);
int32_t cellNetCtlNetStartDialogLoadAsync(void *param);
int32_t cellNetCtlNetStartDialogAbortAsync(void);
int32_t cellNetCtlNetStartDialogUnloadAsync(void *result);

/* cellRudp. */
int32_t cellRudpInit(void *allocator);
int32_t cellRudpEnd(void);
int32_t cellRudpCreateContext(uint32_t reserved, vx_addr handler, uint64_t arg, uint32_t *id);
int32_t cellRudpDestroyContext(uint32_t id);
int32_t cellRudpConnect(uint32_t id);
int32_t cellRudpSend(uint32_t id, const void *data, uint32_t len, int32_t flags);
int32_t cellRudpGetState(uint32_t id, uint32_t *state);

/* cellHttpUtil: the parsed URI record. */
typedef struct vx_http_uri {
    /* The parts are held inline, not as pointers into the source text. A terminated host has room
       for 255 characters. */
    char scheme[16];
    char host[256];
    char path[1024];
    char query[1024];
    char fragment[256];
    char user[64];
    char password[64];
    /* Lies at +2704 after the character arrays, making the whole record 2708 bytes. */
    uint32_t port;
} vx_http_uri;

int32_t cellHttpUtilParseUri(vx_http_uri *uri, const char *text);
int32_t cellHttpUtilBuildUri(char *out, uint32_t size, const vx_http_uri *uri, uint32_t *len);
/* Input is counted, so it may contain zero bytes. Percent-escaping turns one byte into up to
   three: 10 bytes can need 30 characters plus a terminator. */
int32_t cellHttpUtilEscapeUri(char *out, uint32_t size, const void *in, uint32_t in_len, uint32_t *len);
/* Here the input has no length and must be terminated, while the output may be binary, so take its
   length from len. */
int32_t cellHttpUtilUnescapeUri(void *out, uint32_t size, const char *in, uint32_t *len);
int32_t cellHttpUtilFormUrlEncode(char *out, uint32_t size, const char *name, const char *value, uint32_t *len);
/* Base64 writes 4 characters for each started group of 3 bytes: 10 bytes become 16 characters,
   before any terminator. */
int32_t cellHttpUtilBase64Encode(char *out, uint32_t size, const void *in, uint32_t in_len, uint32_t *len);
int32_t cellHttpUtilBase64Decode(void *out, uint32_t size, const char *in, uint32_t in_len, uint32_t *len);

#endif
