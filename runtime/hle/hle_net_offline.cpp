// The network library offline: sockets are numbers, sends count as sent, receives fail with
// EWOULDBLOCK (35) in the errno word, and poll/select sleep a little and report nothing ready, so the
// game's network threads idle instead of spinning. The online socket library, when switched on, is
// registered before these rows and wins for every NID it covers.
#include "platform/platform_thread.h"
#include "runtime/hle/hle.h"
#include "runtime/hle/hle_overrides.h"
#include "runtime/hle/hle_overrides_internal.h"
#include "runtime/memory/vm.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace {

constexpr uint32_t NET_EWOULDBLOCK = 35;
constexpr uint32_t NET_POLL_MAX_ENTRIES = 64;
constexpr uint32_t NET_FD_SET_BYTES = 128;

std::mutex g_errno_lock;
std::atomic<uint32_t> g_errno_word{0};  // guest address, 0 until first needed; set under g_errno_lock
std::atomic<uint32_t> g_next_socket{3};

}  // namespace

void hle_net_errno_loc(PpuContext *ctx) {
    uint32_t word = g_errno_word.load(std::memory_order_acquire);
    if (word == 0) {
        std::lock_guard<std::mutex> hold(g_errno_lock);
        word = g_errno_word.load(std::memory_order_relaxed);
        if (word == 0) {
            // A spent bump allocator answers 0; the next call tries again.
            word = guest_bump_alloc(16, 16);
            if (word != 0) {
                vm_write32(word, NET_EWOULDBLOCK);
                g_errno_word.store(word, std::memory_order_release);
            }
        }
    }
    ctx->gpr[3] = word;
}

void hle_net_recv(PpuContext *ctx) {
    uint32_t word = g_errno_word.load(std::memory_order_acquire);
    if (word != 0) vm_write32(word, NET_EWOULDBLOCK);
    ctx->gpr[3] = ~0ull;
}

void hle_net_poll(PpuContext *ctx) {
    uint32_t entries = hle_lo32(ctx->gpr[3]);
    uint32_t count = hle_lo32(ctx->gpr[4]);
    int32_t timeout = static_cast<int32_t>(hle_lo32(ctx->gpr[5]));
    if (timeout < 0) {
        platform_sleep_ms(10);
    } else if (timeout > 0) {
        platform_sleep_ms(static_cast<uint32_t>(std::min(timeout, 100)));
    }
    if (entries != 0) {
        uint32_t n = std::min(count, NET_POLL_MAX_ENTRIES);
        if (vm_range_ok(entries, static_cast<uint64_t>(n) * 8u)) {
            for (uint32_t i = 0; i < n; i++) vm_write16(entries + 8u * i + 6u, 0);
        }
    }
    ctx->gpr[3] = 0;
}

void hle_net_select(PpuContext *ctx) {
    uint32_t timeout_addr = hle_lo32(ctx->gpr[7]);
    if (timeout_addr == 0 || !vm_range_ok(timeout_addr, 16)) {
        platform_sleep_ms(10);
    } else {
        uint64_t sec = vm_read64(timeout_addr);
        uint64_t usec = vm_read64(timeout_addr + 8u);
        // Saturating: only whether t is 0 and its value up to 100,000 matter.
        uint64_t t = sec > 1000000u ? ~0ull : sec * 1000000u;
        t = t > ~0ull - usec ? ~0ull : t + usec;
        if (t != 0) platform_sleep_ms(static_cast<uint32_t>((std::min<uint64_t>(t, 100000u) + 999u) / 1000u));
    }
    for (int r = 4; r <= 6; r++) {
        uint32_t set = hle_lo32(ctx->gpr[r]);
        if (set == 0 || !vm_range_ok(set, NET_FD_SET_BYTES)) continue;
        for (uint32_t k = 0; k < NET_FD_SET_BYTES; k += 4) vm_write32(set + k, 0);
    }
    ctx->gpr[3] = 0;
}

void hle_net_socket(PpuContext *ctx) {
    ctx->gpr[3] = g_next_socket.fetch_add(1, std::memory_order_relaxed);
}

void hle_net_sendto(PpuContext *ctx) {
    ctx->gpr[3] = ctx->gpr[5];
}

void hle_net_offline_register() {
    ppu_hle_override(0x6005CDE1u, "_sys_net_errno_loc", hle_net_errno_loc);
    ppu_hle_override(0x1F953B9Fu, "sys_net_bnet_recvfrom", hle_net_recv);
    ppu_hle_override(0xFBA04F37u, "sys_net_bnet_recv", hle_net_recv);
    ppu_hle_override(0xC9D09C34u, "sys_net_bnet_recvmsg", hle_net_recv);
    ppu_hle_override(0x051EE3EEu, "sys_net_bnet_poll", hle_net_poll);
    ppu_hle_override(0x3F09E20Au, "sys_net_bnet_select", hle_net_select);
    ppu_hle_override(0x9C056962u, "netSocket", hle_net_socket);
    ppu_hle_override(0x9647570Bu, "netSendTo", hle_net_sendto);
    ppu_hle_override(0x139A9E9Bu, "netInitializeNetworkEx", ppu_hle_return_ok);
    ppu_hle_override(0xB0A59804u, "netBind", ppu_hle_return_ok);
    ppu_hle_override(0x88F03575u, "netSetSockOpt", ppu_hle_return_ok);
    ppu_hle_override(0x6DB6E8CDu, "netClose", ppu_hle_return_ok);
    ppu_hle_override(0x71F4C717u, "netGetHostByName", ppu_hle_return_ok);
    ppu_hle_override(0xB68D5625u, "netFinalizeNetwork", ppu_hle_return_ok);
    ppu_hle_override(0xFDB8F926u, "netFreethreadContext", ppu_hle_return_ok);
}
