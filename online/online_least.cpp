// The online client before it exists: unconnected. No player is signed in, the P2P port follows
// PS3_NET_P2P_PORT, the socket layer's sender and acceptor are kept but never used, nothing goes
// through the relay and every P2P stream connects directly.
#include "online/online_hooks.h"

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<NxrlDatagramSender> s_sender{nullptr};
std::atomic<NxrlStreamAcceptor> s_acceptor{nullptr};

}  // namespace

const char *nxrl_online_id() {
    return nullptr;
}

// No online client yet: nothing to service.
void nxrl_pump() {}
uint16_t nxrl_p2p_port() {
    const char *s = std::getenv("PS3_NET_P2P_PORT");
    if (s == nullptr || *s == '\0') return 3658;
    return static_cast<uint16_t>(std::strtoul(s, nullptr, 10));
}

void nxrl_set_datagram_sender(NxrlDatagramSender sender) {
    s_sender.store(sender, std::memory_order_relaxed);
}

void nxrl_set_stream_acceptor(NxrlStreamAcceptor acceptor) {
    s_acceptor.store(acceptor, std::memory_order_relaxed);
}

int nxrl_relay_datagram(const void *, int32_t, const uint32_t *, uint16_t) {
    return 0;
}

int nxrl_filter_datagram(void *, int32_t *, uint32_t *, uint16_t *) {
    return 0;
}

PlatformSocket nxrl_open_stream(const uint32_t *, uint16_t) {
    return -2;
}
