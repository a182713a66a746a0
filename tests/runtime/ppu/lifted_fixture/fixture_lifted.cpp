// Hand-written lifted functions in the shape the generator emits: one func_%08X per guest function,
// guest registers in the context, stores through the store helpers, direct calls followed by a
// drain, tail calls through pending_call, bctrl through ppu_indirect_call with the TOC reset, a jump
// table with its default, sc, import stubs tail-calling the HLE dispatcher, frames in guest memory
// and callee-saved registers restored from host locals at returns. The guest program they stand for:
//
//   0x10000 entry:   bl 0x10100 (probe import); sc 3 with r3 = r31 (process exit)
//   0x10100 probe:   stdu r1,-64(r1); bl stub(fixture_probe); r3 += 1; restore; blr
//   0x10200..0x10240 a chain of tail calls, each counting in r20, ending in a blr
//   0x10300 bctrl:   loads the descriptor in r3, calls it, r2 := TOC
//   0x10400 switch:  a jump table on r3 (cases 0x10410, 0x10420; default bctr)
//   0x10500 scloop:  sc 200 until the word at r4 reaches r5
//   0x10600 saver:   saves r31 in its frame, clobbers it, returns
//   0x10700 exit:    bl stub(fixture_thread_exit)
#include "tests/runtime/ppu/lifted_fixture/fixture_lifted.h"

#include "runtime/hle/hle.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_func_table.h"
#include "runtime/syscall/ppu_syscall.h"

namespace {

constexpr uint64_t TOC = FIXTURE_TOC;

void func_00010100(PpuContext *ctx);
void func_00010210(PpuContext *ctx);
void func_00010220(PpuContext *ctx);
void func_00010230(PpuContext *ctx);
void func_00010240(PpuContext *ctx);

// Import stubs: the whole body tail-calls the dispatcher with the import's NID.
void func_00554488(PpuContext *ctx) {
    ppu_hle_dispatch(FIXTURE_NID_PROBE, ctx);
}

void func_005544A8(PpuContext *ctx) {
    ppu_hle_dispatch(FIXTURE_NID_UNRESOLVED, ctx);
}

void func_005544C8(PpuContext *ctx) {
    ppu_hle_dispatch(FIXTURE_NID_THREAD_EXIT, ctx);
}

void func_00010000(PpuContext *ctx) {
    ctx->lr = 0x00010004;
    func_00010100(ctx);
    ppu_drain_pending(ctx);
    // sc: process exit with the code the probe left in r31
    ctx->gpr[3] = ctx->gpr[31];
    ctx->gpr[11] = 3;
    ppu_syscall(ctx);
}

void func_00010100(PpuContext *ctx) {
    uint64_t saved_r31 = ctx->gpr[31];
    vm_write64(ctx->gpr[1] - 64, ctx->gpr[1]);  // stdu r1,-64(r1)
    ctx->gpr[1] -= 64;
    ctx->gpr[0] = ctx->lr;                      // mflr r0
    vm_write64(ctx->gpr[1] + 80, ctx->gpr[0]);  // std r0,80(r1)
    vm_write64(ctx->gpr[1] + 56, ctx->gpr[31]); // std r31,56(r1)
    ctx->lr = 0x00010118;
    func_00554488(ctx);                         // bl stub(fixture_probe)
    ppu_drain_pending(ctx);
    ctx->gpr[2] = TOC;
    ctx->gpr[31] = ctx->gpr[3] + 1;             // the code the entry exits with
    ctx->gpr[0] = vm_read64(ctx->gpr[1] + 80);
    ctx->lr = ctx->gpr[0];
    ctx->gpr[1] += 64;
    // r31 is the exit code here on purpose: the entry reads it, so it is not restored.
    (void)saved_r31;
}

// Tail-call chain: each link counts and branches (without link) to the next.
void func_00010200(PpuContext *ctx) {
    ctx->gpr[20] += 1;
    fixture_note_depth();
    g_host_thread.pending_call = func_00010210;
}
void func_00010210(PpuContext *ctx) {
    ctx->gpr[20] += 1;
    fixture_note_depth();
    g_host_thread.pending_call = func_00010220;
}
void func_00010220(PpuContext *ctx) {
    ctx->gpr[20] += 1;
    fixture_note_depth();
    g_host_thread.pending_call = func_00010230;
}
void func_00010230(PpuContext *ctx) {
    ctx->gpr[20] += 1;
    fixture_note_depth();
    // A conditional tail call: loop back to the chain's head until r20 reaches r21.
    if (ctx->gpr[20] < ctx->gpr[21]) g_host_thread.pending_call = func_00010200;
    else g_host_thread.pending_call = func_00010240;
}
void func_00010240(PpuContext *ctx) {
    ctx->gpr[22] = 0xC0DE;
    fixture_note_depth();
}

// bctrl through the descriptor at r3.
void func_00010300(PpuContext *ctx) {
    ctx->ctr = vm_read32(ctx->gpr[3]);             // lwz r0,0(r3); mtctr r0
    vm_write64(ctx->gpr[1] + 40, ctx->gpr[2]);     // std r2,40(r1)
    ctx->gpr[2] = vm_read32(ctx->gpr[3] + 4);      // lwz r2,4(r3)
    ctx->lr = 0x00010314;
    ppu_indirect_call(ctx);
    ppu_drain_pending(ctx);
    ctx->gpr[2] = TOC;
}

// A callee that leaves another r2 behind.
void func_00010380(PpuContext *ctx) {
    ctx->gpr[2] = 0xBAD0BAD0;
    ctx->gpr[3] = 77;
}

// A jump table on r3: cases 0x10410 and 0x10420 inline, anything else goes through the dispatcher.
void func_00010400(PpuContext *ctx) {
    ctx->ctr = ctx->gpr[3];
    switch (static_cast<uint32_t>(ctx->ctr)) {
    case 0x00010410:
        ctx->gpr[3] = 1;
        return;
    case 0x00010420:
        ctx->gpr[3] = 2;
        return;
    default:
        ppu_indirect_call(ctx);  // tail jump: no drain, no epilogue here
        return;
    }
}

// sc 200 until the word at r4 reaches r5.
void func_00010500(PpuContext *ctx) {
    for (;;) {
        ctx->gpr[11] = 200;
        ppu_syscall(ctx);
        if (vm_read32(ctx->gpr[4]) >= static_cast<uint32_t>(ctx->gpr[5])) return;
    }
}

// Saves r31 in its frame, uses r31, returns with the entry value restored from its host local.
void func_00010600(PpuContext *ctx) {
    uint64_t entry_r31 = ctx->gpr[31];
    vm_write64(ctx->gpr[1] - 48, ctx->gpr[1]);
    ctx->gpr[1] -= 48;
    vm_write64(ctx->gpr[1] + 40, ctx->gpr[31]);
    ctx->gpr[31] = 0xDEADBEEF;
    ctx->gpr[3] = ctx->gpr[31] & 0xFF;
    ctx->gpr[1] += 48;
    ctx->gpr[31] = entry_r31;
}

// Calls an import that ends the guest thread.
void func_00010700(PpuContext *ctx) {
    ctx->lr = 0x00010704;
    func_005544C8(ctx);
    ppu_drain_pending(ctx);
    ctx->gpr[2] = TOC;
    ctx->gpr[3] = 0x51;  // never reached
}

// Calls an import that has no handler and goes on.
void func_00010800(PpuContext *ctx) {
    ctx->gpr[3] = 0x1234;
    ctx->lr = 0x00010804;
    func_005544A8(ctx);
    ppu_drain_pending(ctx);
    ctx->gpr[2] = TOC;
    ctx->gpr[4] = ctx->gpr[3] + 5;
}

}  // namespace

extern "C" const GeneratedFunctionRow ppu_generated_functions[] = {
    {0x00010000, reinterpret_cast<uint64_t>(&func_00010000), reinterpret_cast<uint64_t>("func_00010000")},
    {0x00010100, reinterpret_cast<uint64_t>(&func_00010100), reinterpret_cast<uint64_t>("func_00010100")},
    {0x00010200, reinterpret_cast<uint64_t>(&func_00010200), reinterpret_cast<uint64_t>("func_00010200")},
    {0x00010210, reinterpret_cast<uint64_t>(&func_00010210), reinterpret_cast<uint64_t>("func_00010210")},
    {0x00010220, reinterpret_cast<uint64_t>(&func_00010220), reinterpret_cast<uint64_t>("func_00010220")},
    {0x00010230, reinterpret_cast<uint64_t>(&func_00010230), reinterpret_cast<uint64_t>("func_00010230")},
    {0x00010240, reinterpret_cast<uint64_t>(&func_00010240), reinterpret_cast<uint64_t>("func_00010240")},
    {0x00010300, reinterpret_cast<uint64_t>(&func_00010300), reinterpret_cast<uint64_t>("func_00010300")},
    {0x00010380, reinterpret_cast<uint64_t>(&func_00010380), reinterpret_cast<uint64_t>("func_00010380")},
    {0x00010400, reinterpret_cast<uint64_t>(&func_00010400), reinterpret_cast<uint64_t>("func_00010400")},
    {0x00010500, reinterpret_cast<uint64_t>(&func_00010500), reinterpret_cast<uint64_t>("func_00010500")},
    {0x00010600, reinterpret_cast<uint64_t>(&func_00010600), reinterpret_cast<uint64_t>("func_00010600")},
    {0x00010700, reinterpret_cast<uint64_t>(&func_00010700), reinterpret_cast<uint64_t>("func_00010700")},
    {0x00010800, reinterpret_cast<uint64_t>(&func_00010800), reinterpret_cast<uint64_t>("func_00010800")},
    {0x00554488, reinterpret_cast<uint64_t>(&func_00554488), reinterpret_cast<uint64_t>("func_00554488")},
    {0x005544A8, reinterpret_cast<uint64_t>(&func_005544A8), reinterpret_cast<uint64_t>("func_005544A8")},
    {0x005544C8, reinterpret_cast<uint64_t>(&func_005544C8), reinterpret_cast<uint64_t>("func_005544C8")},
    {0, 0, 0},
};
extern "C" const uint64_t ppu_generated_function_count = 17;
