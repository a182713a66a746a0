/* The guest's sockets by the firmware's export names, run twice: with PS3_NET_ONLINE they are host
 * sockets on loopback (a TCP echo, a UDP pair, select and poll, errors in the errno word, address
 * texts, "localhost"); without it the same calls get the offline answers. The sys_net_bnet_* names
 * reach host sockets either way. Prints no port numbers: they differ from run to run. */
#include "vx_net.h"
#include "vx_sdk.h"

/* Drives sockets through a fixed sequence in one thread and prints every result, with no early
   exit, so a run where calls fail still goes through all of it. The address, length and buffer
   globals are reused from step to step: a call's output often becomes the next call's input, and
   they are cleared between steps so that old values cannot pass for new ones. */
static vx_sockaddr_in g_addr, g_peer;
/* In several steps it is set to 0 before the call, so that a printed length can only have come
   from the call. */
static uint32_t g_len;
static char g_buf[64];

static void show(const char *what, int32_t rc) {
    vx_printf("%s: %08X\n", what, (uint32_t)rc);
}

/* Guest memory is big-endian, which is also network order, so port and address are stored without
   swapping. */
static void loopback(vx_sockaddr_in *a, uint16_t port) {
    memset(a, 0, sizeof *a);
    a->len = 16;
    a->family = VX_AF_INET;
    a->port = port;
    a->addr = 0x7F000001u;
}

/* Reads the word afresh each time, hence the volatile; without a word it gives 0xFFFFFFFF, which
   prints as 4294967295. */
static uint32_t errno_now(vx_addr word) {
    return word != 0 ? *(volatile uint32_t *)(uintptr_t)word : 0xFFFFFFFFu;
}

/* Guest addresses are 32-bit numbers, so they are widened through uintptr_t before they become
   pointers. */
static void text_at(const char *what, vx_addr text) {
    if (text == 0) {
        vx_printf("%s: (none)\n", what);
    } else {
        vx_printf("%s: %s\n", what, (const char *)(uintptr_t)text);
    }
}

int main(void) {
    show("initialize", sys_net_initialize_network_ex(0));
    vx_addr word = _sys_net_errno_loc();
    vx_printf("errno word: %s\n", word != 0 ? "yes" : "no");

    /* TCP echo on loopback. */
    int32_t listener = socket(VX_AF_INET, VX_SOCK_STREAM, 0);
    show("listener", listener);
    loopback(&g_addr, 0);
    show("bind", bind(listener, &g_addr, sizeof g_addr));
    show("listen", listen(listener, 4));
    g_len = sizeof g_addr;
    memset(&g_addr, 0, sizeof g_addr);
    show("getsockname", getsockname(listener, &g_addr, &g_len));
    vx_printf("bound: len %u family %u addr %08X port %s\n", g_addr.len, g_addr.family, g_addr.addr,
              g_addr.port != 0 ? "set" : "0");
    /* Saved because loopback() below clears g_addr before it builds the address to connect to. */
    uint16_t port = g_addr.port;
    int32_t client = socket(VX_AF_INET, VX_SOCK_STREAM, 0);
    show("client", client);
    loopback(&g_addr, port);
    /* This can finish before accept runs, since the listener's queue takes the connection; one
       thread can therefore play both ends. */
    show("connect", connect(client, &g_addr, sizeof g_addr));
    g_len = 0;
    memset(&g_peer, 0, sizeof g_peer);
    int32_t server = accept(listener, &g_peer, &g_len);
    show("accept", server);
    vx_printf("peer: len %u addr %08X\n", g_len, g_peer.addr);
    show("send ping", send(client, "ping", 4, 0));
    /* The 4 bytes arrive without a NUL; the cleared 64-byte buffer supplies it for %s. */
    memset(g_buf, 0, sizeof g_buf);
    int32_t n = recv(server, g_buf, 4, VX_MSG_WAITALL);
    show("recv", n);
    vx_printf("server got '%s'\n", n > 0 ? g_buf : "");
    show("send pong", send(server, "pong", 4, 0));

    /* Poll and select: the client has data to read and room to write. */
    vx_pollfd fds[2] = {{client, VX_POLLIN, 0}, {99, VX_POLLIN, 0}};
    /* Descriptor 99 is not one this program opened, so its revents shows how a bad entry is
       reported beside a good one. */
    show("poll", socketpoll(fds, 2, 1000));
    vx_printf("revents %04X %04X\n", fds[0].revents, fds[1].revents);
    static vx_fd_set rs, ws;
    vx_timeval tv = {1, 0};
    vx_fd_zero(&rs);
    vx_fd_zero(&ws);
    /* The client may be an error code here, and a negative or too large number would set a bit
       outside the set of 1024. */
    if (client > 0 && client < 1024) {
        vx_fd_set_bit(&rs, client);
        vx_fd_set_bit(&ws, client);
    }
    /* Only descriptors 0 to 63 are looked at. The call replaces the sets with its answer, so they
       are read only afterwards. */
    show("select", socketselect(64, &rs, &ws, 0, &tv));
    vx_printf("read %d write %d\n", client > 0 && client < 1024 ? vx_fd_is_set(&rs, client) : -1,
              client > 0 && client < 1024 ? vx_fd_is_set(&ws, client) : -1);
    memset(g_buf, 0, sizeof g_buf);
    n = recv(client, g_buf, sizeof g_buf, 0);
    show("recv", n);
    vx_printf("client got '%s'\n", n > 0 ? g_buf : "");

    /* Errors, each in the errno word. */
    show("recv nothing there", recv(client, g_buf, sizeof g_buf, VX_MSG_DONTWAIT));
    /* The pong was already taken, so the non-waiting recv above had nothing to return. Errno is
       read before another call can change it. */
    vx_printf("errno %u\n", errno_now(word));
    show("close 0", socketclose(0));
    vx_printf("errno %u\n", errno_now(word));
    show("socket type 3", socket(VX_AF_INET, 3, 0));
    vx_printf("errno %u\n", errno_now(word));

    /* A UDP pair. */
    int32_t a = socket(VX_AF_INET, VX_SOCK_DGRAM, 0), b = socket(VX_AF_INET, VX_SOCK_DGRAM, 0);
    show("udp a", a);
    show("udp b", b);
    loopback(&g_addr, 0);
    show("bind a", bind(a, &g_addr, sizeof g_addr));
    /* Reuses the address with port 0, so b gets a port of its own, different from a's. */
    show("bind b", bind(b, &g_addr, sizeof g_addr));
    g_len = sizeof g_addr;
    getsockname(b, &g_addr, &g_len);
    /* getsockname supplied b's port; the address is set again so the datagram goes to loopback
       whatever was reported. */
    g_addr.addr = 0x7F000001u;
    show("sendto", sendto(a, "datagram", 8, 0, &g_addr, sizeof g_addr));
    memset(g_buf, 0, sizeof g_buf);
    g_len = 0;
    memset(&g_peer, 0, sizeof g_peer);
    n = recvfrom(b, g_buf, sizeof g_buf, 0, &g_peer, &g_len);
    show("recvfrom", n);
    vx_printf("from len %u addr %08X: '%s'\n", g_len, g_peer.addr, n > 0 ? g_buf : "");

    /* Address texts and names. */
    vx_printf("inet_addr %08X\n", inet_addr("10.20.30.40"));
    vx_printf("inet_addr bad %08X\n", inet_addr("10.20.30"));
    uint32_t addr = 0;
    show("inet_aton", inet_aton("1.2.3.4", &addr));
    vx_printf("aton %08X\n", addr);
    /* Cleared so that the 01020304 of the call before cannot pass for the result of inet_pton. */
    addr = 0;
    show("inet_pton", inet_pton(VX_AF_INET, "4.3.2.1", &addr));
    vx_printf("pton %08X\n", addr);
    text_at("ntoa", inet_ntoa(0xC0A80001u));
    vx_addr h = gethostbyname("localhost");
    if (h != 0) {
        const vx_hostent *he = (const vx_hostent *)(uintptr_t)h;
        /* The list holds guest addresses, each of which leads to a 4-byte address, so reaching the
           value takes two steps. */
        const vx_addr *list = (const vx_addr *)(uintptr_t)he->h_addr_list;
        vx_printf("localhost: type %d length %d addr %08X name %s\n", he->h_addrtype, he->h_length,
                  *(const uint32_t *)(uintptr_t)list[0], (const char *)(uintptr_t)he->h_name);
    } else {
        vx_printf("localhost: (none)\n");
    }

    /* The main-table names are host sockets whatever the switch says. */
    int32_t m = sys_net_bnet_socket(VX_AF_INET, VX_SOCK_DGRAM, 0);
    /* Prints 0 instead of the descriptor on success, while an error keeps its code. */
    show("main socket", m >= 0 ? 0 : m);
    loopback(&g_addr, 0);
    show("main bind", sys_net_bnet_bind(m, &g_addr, sizeof g_addr));
    g_len = 0;
    show("main getsockname", sys_net_bnet_getsockname(m, &g_addr, &g_len));
    vx_printf("main bound: len %u port %s\n", g_len, g_addr.port != 0 ? "set" : "0");
    show("main close", sys_net_bnet_close(m));
    /* The descriptor is already gone, so this shows the code for closing it twice. */
    show("main close again", sys_net_bnet_close(m));

    show("close server", socketclose(server));
    show("close client", socketclose(client));
    show("close listener", socketclose(listener));
    show("close a", socketclose(a));
    show("close b", socketclose(b));
    /* Comes last, once the sockets are closed. */
    show("finalize", sys_net_finalize_network());
    return 0;
}
