// The RSX system calls. Most succeed without doing anything; the ones that write out-records check
// every pointer first and answer EFAULT, writing nothing, when one leaves guest memory.
#include "libs/gcm/sys_rsx.h"

#include "libs/gcm/gcm_hle.h"

#include "libs/gcm/gcm_context.h"
#include "libs/gcm/gcm_flip.h"
#include "libs/gcm/gcm_internal.h"
#include "runtime/env_switch.h"
#include "runtime/lv2/lv2_event.h"
#include "runtime/memory/resv.h"
#include "runtime/ppu/ppu_context.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

constexpr uint32_t DRIVER_INFO = GCM_CONTROL_BASE + SYS_RSX_DRIVER_INFO_OFFSET;
// This word and the two below lie inside the driver-info block. The guest sets the handler bits
// here; the interrupt stores its argument and the setup stores the queue id in the others.
constexpr uint32_t HANDLER_WORD = DRIVER_INFO + 0x12C0u;
constexpr uint32_t LAST_ARGUMENT = DRIVER_INFO + 0x12CCu;
constexpr uint32_t QUEUE_WORD = DRIVER_INFO + 0x12D0u;
constexpr uint64_t GCM_ISR_QUEUE_KEY = 0x8000000000005250ull;
constexpr uint32_t KNOWN_PACKAGES = 32;

// State shared by the system calls and the interrupt. The lock covers prepared and the package
// list. The atomics are read without it, so the interrupt on the frame-clock thread does not wait
// for a guest thread.
struct SysRsxState {
    std::mutex lock;
    bool prepared;
    // 0 until the event queue exists.
    std::atomic<uint32_t> queue;
    uint32_t packages[KNOWN_PACKAGES];
    uint32_t package_count;
    std::atomic<uint32_t> user_commands;
    std::atomic<int> dbg{-1};
    // -1 marks a setting not yet read from the environment.
    std::atomic<int> dmactl_off{-1};
};
SysRsxState s_rsx;

bool dbg() {
    return env_switch_present(&s_rsx.dbg, "SYS_RSX_DBG");
}

uint32_t arg32(const PpuContext *ctx, int r) {
    return static_cast<uint32_t>(ctx->gpr[r]);
}

// An optional out pointer: 0 is "not wanted", anything else must lie in guest memory.
bool out_ok(uint32_t a, uint32_t len) {
    return a == 0 || vm_range_ok(a, len);
}

// Prepares the three guest regions once, whichever allocate call comes first, and that call's
// local size is the one that stays in the header. If guest memory is not there yet, prepared
// remains false and a later call does the work.
void driver_info_setup(uint32_t local_size) {
    std::lock_guard<std::mutex> hold(s_rsx.lock);
    if (s_rsx.prepared || vm_base == nullptr) return;
    s_rsx.prepared = true;
    // The ranges adjoin: the device map page ends at 0x31000, this block ends at 0x38000 where the
    // reports begin, and those end at 0x40000, where the decoders' items start. A longer range
    // would overwrite its neighbour.
    gcm_guest_copy(DRIVER_INFO, nullptr, 0x7000);
    gcm_guest_copy(GCM_CONTROL_BASE + SYS_RSX_REPORTS_OFFSET, nullptr, 0x8000);
    const uint32_t header[6] = {0x211, 0x5C, local_size, 0, 500000000u, 650000000u};
    // Has to follow the call that covers the whole block, or the header words would be
    // overwritten.
    for (uint32_t i = 0; i < 6; i++) guest_store32(DRIVER_INFO + 4 * i, header[i]);
    gcm_guest_copy(GCM_CONTROL_BASE + SYS_RSX_DEVICE_MAP_OFFSET, nullptr, 0x1000);
    if (s_rsx.queue.load(std::memory_order_acquire) != 0) return;
    uint32_t q = evt_queue_create_direct(GCM_ISR_QUEUE_KEY, 32);
    // With no queue the id stays 0, and sys_rsx_user_command_irq then records arguments without
    // sending events.
    if (q == 0) {
        std::fprintf(stderr, "[sys_rsx] could not create the gcm ISR event queue\n");
        return;
    }
    // The release store pairs with the acquire loads in the interrupt and in sys_rsx_event_queue,
    // so a thread that sees the id also sees the finished queue.
    s_rsx.queue.store(q, std::memory_order_release);
    guest_store32(QUEUE_WORD, q);
    std::fprintf(stderr, "[sys_rsx] gcm ISR queue id=%u published at driver_info+0x12D0\n", q);
}

uint64_t rsx_nothing(PpuContext *) {
    return 0;
}

uint64_t rsx_memory_allocate(PpuContext *ctx) {
    uint32_t handle_out = arg32(ctx, 3), addr_out = arg32(ctx, 4), size = arg32(ctx, 5), flags = arg32(ctx, 6);
    // Checked before the bring-up, so a bad pointer fails the call with no state changed.
    if (!out_ok(handle_out, 4) || !out_ok(addr_out, 8)) return lv2_result(CELL_EFAULT);
    uint32_t local = cellGcm_syscall_bringup(size);
    driver_info_setup(size);
    if (handle_out != 0) guest_store32(handle_out, SYS_RSX_MEMORY_HANDLE);
    if (addr_out != 0) guest_store64(addr_out, local);
    if (dbg())
        std::fprintf(stderr, "[sys_rsx] memory_allocate(size=0x%X flags=0x%X) -> local=0x%08X handle=0x%08X\n", size,
                     flags, local, SYS_RSX_MEMORY_HANDLE);
    return 0;
}

// Reads the setting once and caches it. The mask clears the sign bit, so a cached value cannot be
// mistaken for the -1 marker. Two threads arriving together just read the same setting twice.
uint32_t dmactl_off() {
    int v = s_rsx.dmactl_off.load(std::memory_order_relaxed);
    if (v < 0) {
        v = static_cast<int>(env_number("SYS_RSX_DMACTL_OFF", 64, 0) & 0x7FFFFFFF);
        s_rsx.dmactl_off.store(v, std::memory_order_relaxed);
    }
    return static_cast<uint32_t>(v);
}

uint64_t rsx_context_allocate(PpuContext *ctx) {
    uint32_t id_out = arg32(ctx, 3), dma_out = arg32(ctx, 4), info_out = arg32(ctx, 5), reports_out = arg32(ctx, 6);
    uint64_t mode = ctx->gpr[8];
    if (!out_ok(id_out, 4) || !out_ok(dma_out, 8) || !out_ok(info_out, 8) || !out_ok(reports_out, 8))
        return lv2_result(CELL_EFAULT);
    cellGcm_syscall_bringup(0);
    // The 256 MiB given here reaches the header only when no earlier memory_allocate has prepared
    // the block.
    driver_info_setup(0x10000000u);
    // Moves the reported base down so that the PUT word lies dmactl_off() bytes above the address
    // the guest receives.
    uint32_t dma = GCM_CONTROL_BASE + GCM_PUT_OFFSET - dmactl_off();
    if (id_out != 0) guest_store32(id_out, SYS_RSX_CONTEXT_ID);
    if (dma_out != 0) guest_store64(dma_out, dma);
    if (info_out != 0) guest_store64(info_out, DRIVER_INFO);
    if (reports_out != 0) guest_store64(reports_out, GCM_CONTROL_BASE + SYS_RSX_REPORTS_OFFSET);
    std::fprintf(stderr,
                 "[sys_rsx] context_allocate -> id=0x%08X dma_control=0x%08X (ctrl=0x%08X) driver_info=0x%08X "
                 "reports=0x%08X mode=0x%llX\n",
                 SYS_RSX_CONTEXT_ID, dma, GCM_CONTROL_BASE, DRIVER_INFO, GCM_CONTROL_BASE + SYS_RSX_REPORTS_OFFSET,
                 static_cast<unsigned long long>(mode));
    return 0;
}

uint64_t rsx_iomap(PpuContext *ctx) {
    uint32_t io = arg32(ctx, 4), ea = arg32(ctx, 5), size = arg32(ctx, 6);
    // The system call passes the IO address first, but the service takes the effective address
    // first.
    cellGcm_syscall_iomap(ea, io, size);
    if (dbg()) std::fprintf(stderr, "[sys_rsx] iomap io=0x%08X <- ea=0x%08X size=0x%X\n", io, ea, size);
    return 0;
}

uint64_t rsx_iounmap(PpuContext *ctx) {
    cellGcm_syscall_iounmap(arg32(ctx, 4), arg32(ctx, 5));
    return 0;
}

// Dispatches on the package number in r4. Package 1 sets the FIFO registers and 0x104 registers a
// display buffer; other numbers succeed without effect and are logged the first time they appear.
uint64_t rsx_context_attribute(PpuContext *ctx) {
    uint32_t package = arg32(ctx, 4);
    uint64_t a3 = ctx->gpr[5], a4 = ctx->gpr[6], a5 = ctx->gpr[7];
    if (package == 1) {
        cellGcm_syscall_set_fifo(static_cast<uint32_t>(a3), static_cast<uint32_t>(a4));
        if (dbg())
            std::fprintf(stderr, "[sys_rsx] FIFO put=0x%08X get=0x%08X\n", static_cast<uint32_t>(a3),
                         static_cast<uint32_t>(a4));
        return 0;
    }
    if (package == 0x104) {
        // Two sizes are packed into each 64-bit argument. a4 = 0x00000500000002D0 means 1280 wide
        // and 720 high; a5 = 0x0000140000100000 means pitch 5120 at offset 0x100000.
        cellGcmSetDisplayBuffer(static_cast<uint32_t>(a3) & 0xFFu, static_cast<uint32_t>(a5),
                                static_cast<uint32_t>(a5 >> 32), static_cast<uint32_t>(a4 >> 32),
                                static_cast<uint32_t>(a4));
        return 0;
    }
    std::lock_guard<std::mutex> hold(s_rsx.lock);
    for (uint32_t i = 0; i < s_rsx.package_count; i++) {
        if (s_rsx.packages[i] == package) return 0;
    }
    // Once 32 different packages are on record, further new ones still succeed but are not logged.
    if (s_rsx.package_count >= KNOWN_PACKAGES) return 0;
    s_rsx.packages[s_rsx.package_count++] = package;
    std::fprintf(stderr, "[sys_rsx] context_attribute packet 0x%03X accepted (not emulated) a3=0x%llX a4=0x%llX a5=0x%llX\n",
                 package, static_cast<unsigned long long>(a3), static_cast<unsigned long long>(a4),
                 static_cast<unsigned long long>(a5));
    return 0;
}

uint64_t rsx_device_map(PpuContext *ctx) {
    uint32_t addr_out = arg32(ctx, 3), second_out = arg32(ctx, 4);
    uint64_t device = ctx->gpr[5];
    // Tested before the pointers, so an unknown device answers EINVAL even when the out addresses
    // are bad.
    if (device != 8) {
        if (dbg()) std::fprintf(stderr, "[sys_rsx] device_map(dev=%llu) -> not present\n", static_cast<unsigned long long>(device));
        return lv2_result(CELL_EINVAL);
    }
    if (!out_ok(addr_out, 8) || !out_ok(second_out, 8)) return lv2_result(CELL_EFAULT);
    uint32_t page = GCM_CONTROL_BASE + SYS_RSX_DEVICE_MAP_OFFSET;
    if (addr_out != 0) guest_store64(addr_out, page);
    if (second_out != 0) guest_store64(second_out, 0);
    if (dbg()) std::fprintf(stderr, "[sys_rsx] device_map(dev=8) -> 0x%08X\n", page);
    return 0;
}

}  // namespace

// Fills the twelve entries 666 to 677, so the table must reach at least index 677.
void sys_rsx_init(Lv2SyscallHandler *table) {
    for (uint32_t n : {666u, 667u, 669u, 671u, 676u, 677u}) table[n] = rsx_nothing;
    table[668] = rsx_memory_allocate;
    table[670] = rsx_context_allocate;
    table[672] = rsx_iomap;
    table[673] = rsx_iounmap;
    table[674] = rsx_context_attribute;
    table[675] = rsx_device_map;
}

// Counts and stores every user command, but sends an event only when the queue exists and the
// guest has set bit 0x80 in the handler word.
void sys_rsx_user_command_irq(uint32_t argument) {
    uint32_t n = s_rsx.user_commands.fetch_add(1, std::memory_order_relaxed) + 1;
    uint32_t handlers = vm_base != nullptr ? vm_peek32(HANDLER_WORD) : 0;
    uint32_t queue = s_rsx.queue.load(std::memory_order_acquire);
    if (n <= 4 || n % 256 == 0) {
        std::fprintf(stderr, "[usercmd] #%lu arg=0x%08X handlers=0x%X qid=%u\n", static_cast<unsigned long>(n),
                     argument, handlers, queue);
        std::fflush(stderr);
    }
    // Stored before the event is pushed, so a guest thread woken by the event finds the argument
    // already in place.
    if (vm_base != nullptr) guest_store32(LAST_ARGUMENT, argument);
    if (queue != 0 && (handlers & 0x80u) != 0) evt_queue_push(queue, 0, 0, 0x80, 0);
}

uint32_t sys_rsx_event_queue() {
    return s_rsx.queue.load(std::memory_order_acquire);
}

// Counts all interrupts, including those that sent no event.
uint32_t sys_rsx_user_commands() {
    return s_rsx.user_commands.load(std::memory_order_relaxed);
}

uint64_t sys_rsx_init_hle(GCM_MAIN_ARGS) {
    sys_rsx_init(Lv2SyscallTable);
    return 0;
}
