// The guest's BSD sockets (sys_net) on host sockets.
//
// Guest descriptors are slots 1..127 of one table, never host descriptors. The operations are
// registered twice: always as main-table rows (sys_net_bnet_*, the initialise, finalise and errno
// rows), and, only when PS3_NET_ONLINE is set, as 28 override rows under the firmware's export names
// (socket, bind, ...) through sys_net_register_online; without it those names reach the offline
// answers of runtime/hle and no host socket is made for them. Both rows of one operation run the
// same code.
//
// Errors answer 0x80010200 | errno; the last errno and the guest errno word are kept per guest
// thread (ids 1..64; other callers share one). Guest threads call everything concurrently: a slot is
// claimed and freed under the table lock, and a closed socket's host socket goes only when the last
// operation on it has returned (close shuts it down first, so a blocked receive wakes).
#pragma once

#include "online/online_hooks.h"
#include "platform/platform_net.h"

#include <cstdint>

// The online client as the socket layer and cellNetCtl reach it (the functions of online_hooks.h
// unless a test installs its own).
struct SysNetClientOps {
    uint16_t (*p2p_port)();
    void (*set_datagram_sender)(NxrlDatagramSender sender);
    void (*set_stream_acceptor)(NxrlStreamAcceptor acceptor);
    int (*relay_datagram)(const void *data, int32_t length, const uint32_t *addr, uint16_t port);
    int (*filter_datagram)(void *data, int32_t *length, uint32_t *addr, uint16_t *port);
    PlatformSocket (*open_stream)(const uint32_t *addr, uint16_t port);
    const char *(*online_id)();
};
// null puts the client's own functions back.
void sys_net_set_client_ops(const SysNetClientOps *ops);
const SysNetClientOps &sys_net_client();

constexpr uint32_t SYS_NET_ERROR_BASE = 0x80010200u;
constexpr uint32_t SYS_NET_DESCRIPTORS = 127;

// Guest allocator (size, alignment) -> guest address, 0 when spent.
using SysNetGuestAlloc = uint32_t (*)(uint32_t size, uint32_t alignment);

// Initialise: the table, once per process. Answers 0. Also what cellNetInitialize runs.
uint32_t sys_net_initialize();

// Services for the online client. sys_net_relay_send sends from the registered relay datagram
// socket and answers the bytes sent or -1 (the mapped errno of that failure is kept for the calling
// thread, and a sendto whose relay reported -1 answers it). sys_net_relay_accept queues a relay
// stream for the next accept of a listening P2P stream socket (at most 8; the rest are closed).
int32_t sys_net_relay_send(const void *data, int32_t length, const uint32_t *addr, uint16_t port);
void sys_net_relay_accept(PlatformSocket socket, const uint32_t *addr, uint16_t port);

// Main-table rows: r3..r10 in, r3 out.
#define SYS_NET_MAIN(name) \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)
SYS_NET_MAIN(sys_net_initialize_network_ex_hle);
SYS_NET_MAIN(sys_net_finalize_network_hle);
SYS_NET_MAIN(sys_net_bnet_socket_hle);
SYS_NET_MAIN(sys_net_bnet_close_hle);
SYS_NET_MAIN(sys_net_bnet_bind_hle);
SYS_NET_MAIN(sys_net_bnet_listen_hle);
SYS_NET_MAIN(sys_net_bnet_accept_hle);
SYS_NET_MAIN(sys_net_bnet_connect_hle);
SYS_NET_MAIN(sys_net_bnet_shutdown_hle);
SYS_NET_MAIN(sys_net_bnet_send_hle);
SYS_NET_MAIN(sys_net_bnet_sendto_hle);
SYS_NET_MAIN(sys_net_bnet_recv_hle);
SYS_NET_MAIN(sys_net_bnet_recvfrom_hle);
SYS_NET_MAIN(sys_net_bnet_setsockopt_hle);
SYS_NET_MAIN(sys_net_bnet_getsockopt_hle);
SYS_NET_MAIN(sys_net_bnet_getsockname_hle);
SYS_NET_MAIN(sys_net_bnet_getpeername_hle);
SYS_NET_MAIN(sys_net_bnet_poll_hle);
SYS_NET_MAIN(sys_net_bnet_select_hle);
SYS_NET_MAIN(sys_net_bnet_inet_pton_hle);
SYS_NET_MAIN(sys_net_bnet_inet_aton_hle);
SYS_NET_MAIN(sys_net_bnet_inet_addr_hle);
SYS_NET_MAIN(sys_net_bnet_inet_ntoa_hle);
SYS_NET_MAIN(sys_net_bnet_gethostbyname_hle);
SYS_NET_MAIN(sys_net_errno_loc_hle);
#undef SYS_NET_MAIN

// For tests: the host socket behind a guest descriptor (PLATFORM_SOCKET_INVALID when none), and the
// number of open descriptors.
PlatformSocket sys_net_host_socket(uint32_t descriptor);
uint32_t sys_net_open_count();
