// The least forms of the SPU runtime's neighbours, until SPU thread groups, channels, the MFC, raw
// SPUs and SPURS exist: no raw SPU is ever created (the register windows are plain memory), the SPU
// system calls stay unhandled, channels never block and move no data by DMA, the SPURS seams answer
// as if no SPURS ran, and the lockstep gate is never armed.
#include "runtime/spu/spu_hooks.h"

#include "runtime/memory/resv.h"
#include "runtime/spu/spu_registry.h"
#include "runtime/spu/spu_runtime.h"

#include <chrono>
#include <cstdio>

void spu_wake(SpuContext *ctx) {
    if (ctx == nullptr) return;
    std::lock_guard<std::mutex> hold(ctx->ch_lock);
    ctx->ch_cv.notify_all();
}

int spu_raw_mmio_read(uint32_t, uint32_t *) {
    return 0;
}

void spu_raw_mmio_write(uint32_t, uint32_t, uint32_t) {}

void sys_raw_spu_install(Lv2SyscallHandler *) {}
void spu_install_syscalls(Lv2SyscallHandler *) {}

// SPU images are staged and imported by the SPU runtime; until it exists the calls report ENOSYS.
uint64_t sys_spu_image_open(PpuContext *) {
    return lv2_result(CELL_ENOSYS);
}

uint64_t sys_spu_image_import(PpuContext *) {
    return lv2_result(CELL_ENOSYS);
}

// No raw SPU exists, so no thread is ever an interrupt-tag handler.
int intr_thread_is_bound(uint64_t) {
    return 0;
}

int intr_wait_tag(uint64_t) {
    return 0;
}

int spu_interp_frame_rerun(uint32_t, uint32_t) {
    return 0;
}

// No lifted SPU images exist yet, so there is nothing to match the ELF against.
void spu_raw_image_import(uint32_t, uint32_t) {}

void spu_workload_dispatch_async(const uint8_t *, uint64_t, uint32_t) {
    std::fprintf(stderr, "[spu_workload] async dispatch MISS\n");
}

// ---- channels -----------------------------------------------------------------------------------
// Mailboxes and signals are read without waiting (an empty queue reads its stale front word); the
// event words, the decrementer, SRR0 and the MFC registers are kept; an MFC command does nothing, so
// every tag group reads as complete.

void spu_wrch(SpuContext *ctx, uint32_t channel, const SpuReg *value) {
    const uint32_t v = value->_u32[0];
    switch (channel) {
    case 1: ctx->event_mask = v; break;
    case 2:
        spu_resv_lock();
        spu_event_status_clear(ctx, v);
        spu_resv_unlock();
        break;
    case 7:
        ctx->dec_value = v;
        ctx->dec_time = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  std::chrono::steady_clock::now().time_since_epoch())
                                                  .count());
        break;
    case 14: ctx->srr0 = v; break;
    case 16: ctx->mfc.lsa = v; break;
    case 17: ctx->mfc.eah = v; break;
    case 18: ctx->mfc.eal = v; break;
    case 19: ctx->mfc.size = v; break;
    case 20: ctx->mfc.tag_id = v; break;
    case 22: ctx->mfc.tag_mask = v; break;
    case 23:
        ctx->mfc.tag_status = ctx->mfc.tag_mask;
        if (v != 0 && (ctx->event_mask & SPU_EVENT_TAG_UPDATE) != 0) {
            spu_event_status_or(ctx, SPU_EVENT_TAG_UPDATE);
            spu_wake(ctx);
        }
        break;
    case 28: spu_mbox_push(&ctx->out_mbox, v); break;
    case 30: {
        SpuIntrMboxHook hook = spu_event_hooks.intr_mbox.load(std::memory_order_acquire);
        if (hook != nullptr && hook(ctx, v) != 0) break;
        spu_mbox_push(&ctx->out_intr_mbox, v);
        if (SpuMboxNotifyHook notify = spu_event_hooks.mbox_notify.load(std::memory_order_acquire))
            notify(ctx->group_id, ctx->thread_id, 1, v);
        break;
    }
    default: break;
    }
}

SpuReg *spu_rdch(SpuReg *out, SpuContext *ctx, uint32_t channel) {
    uint32_t v = 0;
    switch (channel) {
    case 0:
        spu_resv_poll_lost(ctx);
        v = spu_event_status_load(ctx);
        break;
    case 3: v = spu_mbox_pop(&ctx->signal1); break;
    case 4: v = spu_mbox_pop(&ctx->signal2); break;
    case 8: v = ctx->dec_value; break;
    case 11: v = ctx->event_mask; break;
    case 12: v = ctx->mfc.tag_mask; break;
    case 13: v = ctx->int_enabled & 1; break;
    case 15: v = ctx->srr0; break;
    case 24: v = ctx->mfc.tag_status; break;
    case 25:
        v = ctx->list_stall_status;
        ctx->list_stall_status = 0;
        break;
    case 27: v = ctx->atomic_status; break;
    case 29:
        if (ctx->in_reply.read_index < ctx->in_reply.count && ctx->in_reply.read_index < 4)
            v = ctx->in_reply.values[ctx->in_reply.read_index++];
        else
            v = spu_mbox_pop(&ctx->in_mbox);
        break;
    default: break;
    }
    out->_u32[0] = v;
    out->_u32[1] = out->_u32[2] = out->_u32[3] = 0;
    return out;
}

uint32_t spu_rchcnt(SpuContext *ctx, uint32_t channel) {
    switch (channel) {
    case 0:
        spu_resv_poll_lost(ctx);
        return (spu_event_status_load(ctx) & ctx->event_mask) != 0 ? 1 : 0;
    case 3: return spu_mbox_count(&ctx->signal1);
    case 4: return spu_mbox_count(&ctx->signal2);
    case 21: return 16;
    case 25: return ctx->list_stall_status != 0 ? 1 : 0;
    case 28: return spu_mbox_count(&ctx->out_mbox) == 0 ? 1 : 0;
    case 29: {
        const uint32_t left = ctx->in_reply.count > ctx->in_reply.read_index ? ctx->in_reply.count - ctx->in_reply.read_index : 0;
        return spu_mbox_count(&ctx->in_mbox) + left;
    }
    case 30: return spu_mbox_count(&ctx->out_intr_mbox) == 0 ? 1 : 0;
    default: return 1;
    }
}

// No hook is installed until SPU thread groups exist (tests install a stop hook of their own).
SpuEventHooks spu_event_hooks{};

// ---- SPURS seams --------------------------------------------------------------------------------

// No SPURS task runs: the system call answers 0 and the task continues at its link address.
void spu_syscall(SpuContext *ctx) {
    ctx->regs[3] = SpuReg{};
}

uint32_t spu_current_taskset_address() {
    return 0;
}

// ---- the lockstep gate and the MFC engines --------------------------------------------------------

bool spu_lockstep_enabled() {
    return false;
}
void spu_lockstep_enter(SpuContext *) {}
void spu_lockstep_leave(SpuContext *) {}
void spu_lockstep_hop(SpuContext *) {}
void spu_lockstep_block(SpuContext *) {}
void spu_lockstep_unblock(SpuContext *) {}

// No MFC engine record is ever made.
void spu_mfc_engine_release(SpuContext *) {}
void spu_mfc_engine_release_range(uintptr_t, uintptr_t) {}
