// What the firmware and the network base need of the online client: the player's identity, the P2P
// port, and the calls through which the socket layer shares the guest's P2P traffic with it.
#pragma once

#include "platform/platform_net.h"

#include <cstdint>

// The player's online id, or null when none applies.
const char *nxrl_online_id();
// Services the online client once; every cellSysutilCheckCallback runs it on the calling guest
// thread once the client has connected or a tick hook was set (sysutil_hooks.online_pump).
void nxrl_pump();

// Installed by the socket layer: sends one datagram from the guest's P2P datagram socket to the
// IPv4 address (network order) and port (host order); the bytes sent, or -1.
using NxrlDatagramSender = int32_t (*)(const void *data, int32_t length, const uint32_t *addr,
                                       uint16_t port);
// Installed by the socket layer: takes over a connected, blocking TCP socket carrying a relay
// stream from the peer at that address and port.
using NxrlStreamAcceptor = void (*)(PlatformSocket socket, const uint32_t *addr, uint16_t port);

// The host port of the game's P2P sockets.
uint16_t nxrl_p2p_port();
// Install (or, with null, remove) the socket layer's sender and acceptor.
void nxrl_set_datagram_sender(NxrlDatagramSender sender);
void nxrl_set_stream_acceptor(NxrlStreamAcceptor acceptor);
// A datagram the game sends on a P2P socket: 1 when the client sent it through the relay (the whole
// length counts as sent), 0 when the caller sends it itself, -1 when the client chose the relay and
// its send failed (the sender's failure stands).
int nxrl_relay_datagram(const void *data, int32_t length, const uint32_t *addr, uint16_t port);
// A datagram received on a P2P socket: 0 delivers it to the game (buffer, length, address and port
// possibly rewritten), 1 when the client consumed it.
int nxrl_filter_datagram(void *data, int32_t *length, uint32_t *addr, uint16_t *port);
// A P2P stream connect: a connected blocking socket carrying a relay stream, -1 when the relay
// refused, -2 (any other negative value) when the caller connects directly.
PlatformSocket nxrl_open_stream(const uint32_t *addr, uint16_t port);
