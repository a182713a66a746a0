// The hand-lifted pieces of the flow test image (flow.s), in the generated shape: one function per
// entry address, hand-over stubs for branch targets without a piece, the sorted table and the
// registrar. Pieces end at each call: the call's continuation is the piece at the return address.
#include "tests/runtime/spu/images/spu_test_lift.h"

// Small control-flow scenarios run as chains of short pieces that pass control by calls, chains,
// indirect branches and pended stubs. A call gives its return address as the link, and the chain
// after it goes to that same address. Links travel in r0 and r1 is the stack pointer; the pieces
// at 0x200, 0x240 and 0x5C0 save r0 in local store before calling deeper. Sums in r3 and r4 and
// the stop codes show which path was taken. The table at the end makes each piece reachable by
// guest address.
#define F(addr) spu_test_flow_spu_func_##addr
#define PIECE(addr) void F(addr)(SpuContext *ctx)

namespace {
// Internal linkage lets several pieces files keep their own hook state under these same names.
SpuLowReadCopy s_lowread = SPU_LOWREAD_COPY_INIT;
SpuSmcCopy s_smc = SPU_SMC_COPY_INIT;
}  // namespace

// LQ passes this as a template argument, which leaves no room for a state pointer, so the wrapper
// binds this file's s_lowread itself.
void spu_lowread_hook_flow(SpuContext *ctx, uint32_t a) {
    spu_lowread_hook_copy(&s_lowread, ctx, a);
}
void spu_smc_hook_flow(SpuContext *ctx, uint32_t a, const uint8_t *p) {
    spu_smc_hook_copy(&s_smc, ctx, a, p);
}

#define LQ(t, a) spu_lq<spu_lowread_hook_flow>(ctx, R(t), (a))
#define SQ(t, a) spu_stq<spu_smc_hook_flow>(ctx, R(t), (a))

// Pieces refer to others defined further down, as 0x100 does to 0x200, so they are declared first.
PIECE(00000100); PIECE(0000010C); PIECE(00000140); PIECE(00000160); PIECE(00000168); PIECE(0000016C);
PIECE(00000180); PIECE(00000184); PIECE(00000188); PIECE(00000200); PIECE(00000210); PIECE(00000240);
PIECE(00000250); PIECE(00000280); PIECE(000002A0); PIECE(000002C0); PIECE(000002D0); PIECE(000002E0);
PIECE(00000400); PIECE(0000040C); PIECE(00000420); PIECE(00000424); PIECE(00000440); PIECE(00000460);
PIECE(00000468); PIECE(00000480); PIECE(000004C0); PIECE(00000500); PIECE(00000510); PIECE(00000540);
PIECE(00000548); PIECE(00000550); PIECE(00000580); PIECE(000005A0); PIECE(000005A8); PIECE(000005C0);
PIECE(000005D4); PIECE(00000600); PIECE(00000620); PIECE(00000628); PIECE(00000640); PIECE(00000660);
PIECE(00000680); PIECE(00000690); PIECE(000006A0); PIECE(00000700); PIECE(00000720); PIECE(00000724);
PIECE(00000740); PIECE(00000760); PIECE(00000780); PIECE(00000784); PIECE(000007A0); PIECE(000007E0);
PIECE(000007E4); PIECE(00000800); PIECE(00000804); PIECE(00000820);

namespace {

// Hand-over stubs: direct branch targets without a piece.
void stub_00000000(SpuContext *ctx) { spu_chain(ctx, 0x00000, spu_dispatch); }
void stub_00000300(SpuContext *ctx) { spu_chain(ctx, 0x00300, spu_dispatch); }
void stub_000009C0(SpuContext *ctx) { spu_chain(ctx, 0x009C0, spu_dispatch); }
void stub_00010000(SpuContext *ctx) { spu_chain(ctx, 0x10000, spu_dispatch); }

// Leaves the stub pended and returns, so the piece must do nothing after it. The target must be
// the address the stub itself hands to spu_dispatch, as with 0x300 and stub_00000300.
void to_stub(SpuContext *ctx, uint32_t target, SpuFn stub) {
    ctx->pc = target;
    spu_pend(stub);
}

}  // namespace

// ---- main -------------------------------------------------------------------------------------

PIECE(00000100) {
    // r3 tallies the path from here: 0, then 10 + 20 + 30 = 60 in the nested calls, 61 at 0x10C,
    // 161 at 0x140, 661 after the indirect call and 670 after the chain from 0x2C0.
    spu_ila(R(1), 0x3FF00);
    spu_il(R(3), 0);
    spu_call(ctx, F(00000200), 0, 0x10C);
    spu_chain(ctx, 0x10C, F(0000010C));
}
PIECE(0000010C) {
    spu_ai(R(3), R(3), 1);
    spu_ila(R(5), 0x140);
    spu_branch_indirect(ctx, W0(5), 0, 0);
}
PIECE(00000140) {
    spu_ai(R(3), R(3), 100);
    spu_chain(ctx, 0x160, F(00000160));
}
PIECE(00000160) {
    spu_ila(R(6), 0x2A0);
    // The 6 is a register number, while the indirect branch at 0x10C passes the target value
    // itself.
    spu_call_indirect(ctx, 6, 0, 0x168);
    spu_chain(ctx, 0x168, F(00000168));
}
PIECE(00000168) {
    spu_call(ctx, F(000002C0), 0, 0x16C);
    spu_chain(ctx, 0x16C, F(0000016C));
}
PIECE(0000016C) { to_stub(ctx, 0x300, stub_00000300); }
PIECE(00000180) {
    // Neither 0x340 nor 0x15000 has a row in the table, so these two calls name their targets by
    // address.
    spu_call_unlifted(ctx, 0x340, 0, 0x184);
    spu_chain(ctx, 0x184, F(00000184));
}
PIECE(00000184) {
    spu_call_unlifted(ctx, 0x15000, 0, 0x188);
    spu_chain(ctx, 0x188, F(00000188));
}
PIECE(00000188) { spu_stop_code(ctx, 0x101); }
PIECE(00000200) {
    // The link goes into the caller's frame before r1 moves: with r1 at 0x3FF00 it is stored at
    // 0x3FF10. The nested call then overwrites r0.
    SQ(0, W0(1) + 16);
    // The immediate is a signed 10-bit field, so 0x3E0 is 992 - 1024 = -32, one 32-byte frame
    // down.
    spu_ai(R(1), R(1), 0x3E0);
    spu_ai(R(3), R(3), 10);
    spu_call(ctx, F(00000240), 0, 0x210);
    spu_chain(ctx, 0x210, F(00000210));
}
PIECE(00000210) {
    // The frame is released first, so that r1 + 16 is again the address where 0x200 stored the
    // link.
    spu_ai(R(1), R(1), 32);
    LQ(0, W0(1) + 16);
    spu_return(ctx);
}
PIECE(00000240) {
    SQ(0, W0(1) + 16);
    spu_ai(R(1), R(1), 0x3E0);
    spu_ai(R(3), R(3), 20);
    spu_call(ctx, F(00000280), 0, 0x250);
    spu_chain(ctx, 0x250, F(00000250));
}
PIECE(00000250) {
    spu_ai(R(1), R(1), 32);
    LQ(0, W0(1) + 16);
    spu_return(ctx);
}
PIECE(00000280) {
    spu_ai(R(3), R(3), 30);
    spu_return(ctx);
}
PIECE(000002A0) {
    spu_ai(R(3), R(3), 500);
    spu_return(ctx);
}
PIECE(000002C0) {
    // The routine spans three pieces joined by chains, which carry no link, so the return at 0x2E0
    // still uses the one set by the call at 0x168.
    spu_ai(R(3), R(3), 2);
    spu_chain(ctx, 0x2D0, F(000002D0));
}
PIECE(000002D0) {
    spu_ai(R(3), R(3), 3);
    spu_chain(ctx, 0x2E0, F(000002E0));
}
PIECE(000002E0) {
    spu_ai(R(3), R(3), 4);
    spu_return(ctx);
}

// ---- nested halt and stop ---------------------------------------------------------------------

PIECE(00000400) {
    spu_ila(R(1), 0x3FF00);
    // This 5 is the value that makes the halt condition hold two calls down, at 0x440.
    spu_il(R(3), 5);
    spu_call(ctx, F(00000420), 0, 0x40C);
    spu_chain(ctx, 0x40C, F(0000040C));
}
PIECE(0000040C) { spu_stop_code(ctx, 0x1FF); }
PIECE(00000420) {
    spu_call(ctx, F(00000440), 0, 0x424);
    spu_chain(ctx, 0x424, F(00000424));
}
PIECE(00000424) { spu_return(ctx); }
PIECE(00000440) {
    if (W0(3) == 5) SPU_TEST_HALT("[spu] HALT-ASSERT heqi pc=0x00440 img=%d\n");
    // Reached only when r3 is not 5, since the halt macro returns from the piece.
    spu_stop_code(ctx, 0x1FE);
}
PIECE(00000460) {
    spu_ila(R(1), 0x3FF00);
    spu_call(ctx, F(00000480), 0, 0x468);
    spu_chain(ctx, 0x468, F(00000468));
}
PIECE(00000468) { spu_stop_code(ctx, 0x1FD); }
PIECE(00000480) {
    // The stop happens one call deep, with 9 in r4 as a mark that this piece ran.
    spu_il(R(4), 9);
    spu_stop_code(ctx, 0x2A);
}

// ---- a receive-event stop ---------------------------------------------------------------------

PIECE(000004C0) {
    spu_il(R(3), 1);
    {
        const SpuReg v = R(3);
        spu_wrch(ctx, 28, &v);
    }
    // A false result ends the piece here, before the four reads and the second stop.
    if (!spu_stop_code(ctx, 0x110)) return;
    for (int r = 4; r <= 7; ++r) spu_rdch(&R(r), ctx, 29);
    spu_stop_code(ctx, 0x111);
}

// ---- LS 0 as a branch target ------------------------------------------------------------------

PIECE(00000500) {
    spu_il(R(3), 77);
    spu_chain(ctx, 0x510, F(00000510));
}
PIECE(00000510) {
    // r3 is 78 when control leaves for address 0, which is handed over like any other target.
    spu_ai(R(3), R(3), 1);
    to_stub(ctx, 0, stub_00000000);
}

// ---- kernel entries ---------------------------------------------------------------------------

PIECE(00000540) {
    spu_ila(R(1), 0x3FF00);
    spu_il(R(3), 9);
    spu_call_unlifted(ctx, 0x9D0, 0, 0x548);
    spu_chain(ctx, 0x548, F(00000548));
}
PIECE(00000548) {
    // Uses r3 as the call left it: if it is still 9, r4 becomes 14.
    spu_ai(R(4), R(3), 5);
    spu_call_unlifted(ctx, 0xA70, 0, 0x550);
    spu_chain(ctx, 0x550, F(00000550));
}
PIECE(00000550) {
    spu_ai(R(5), R(3), 6);
    to_stub(ctx, 0x9C0, stub_000009C0);
}
PIECE(00000580) { to_stub(ctx, 0x10000, stub_00010000); }

// ---- recursion --------------------------------------------------------------------------------

PIECE(000005A0) {
    // The depth in r3 and the starting count in r4 are not set here, so they must be in place at
    // entry.
    spu_ila(R(1), 0x3FF00);
    spu_call(ctx, F(000005C0), 0, 0x5A8);
    spu_chain(ctx, 0x5A8, F(000005A8));
}
PIECE(000005A8) { spu_stop_code(ctx, 0x103); }
PIECE(000005C0) {
    // Each level with a nonzero r3 takes 32 bytes of stack and adds 1 to r4 on the way back.
    // Entering with r3 = 3 makes four entries, three frames and r4 + 3.
    if (W0(3) == 0) {
        spu_return(ctx);
        return;
    }
    SQ(0, W0(1) + 16);
    spu_ai(R(1), R(1), 0x3E0);
    // As a signed 10-bit immediate, 0x3FF is -1.
    spu_ai(R(3), R(3), 0x3FF);
    spu_call(ctx, F(000005C0), 0, 0x5D4);
    spu_chain(ctx, 0x5D4, F(000005D4));
}
PIECE(000005D4) {
    spu_ai(R(1), R(1), 32);
    LQ(0, W0(1) + 16);
    spu_ai(R(4), R(4), 1);
    spu_return(ctx);
}

// ---- interrupts -------------------------------------------------------------------------------

PIECE(00000600) {
    spu_ila(R(1), 0x3FF00);
    // r30 picks the path at 0x680: zero goes on to 0x6A0, nonzero to 0x780.
    spu_il(R(30), 0);
    // r2 must stay 1, because the pieces at 0x640 and 0x680 write it to their channels too.
    spu_il(R(2), 1);
    {
        const SpuReg v = R(2);
        spu_wrch(ctx, 1, &v);
    }
    spu_ila(R(8), 0x620);
    // The third argument is 1 here and on the branches through srr0, but 0 on the plain branch at
    // 0x10C.
    spu_branch_indirect(ctx, W0(8), 1, 0);
}
PIECE(00000620) {
    spu_il(R(20), 1);
    spu_call(ctx, F(00000640), 0, 0x628);
    spu_chain(ctx, 0x628, F(00000628));
}
PIECE(00000628) { spu_stop_code(ctx, 0x102); }
PIECE(00000640) {
    {
        const SpuReg v = R(2);
        spu_wrch(ctx, 23, &v);
    }
    // Splitting right after the channel write gives 0x660 its own row, so it can also be entered
    // by address.
    spu_chain(ctx, 0x660, F(00000660));
}
PIECE(00000660) {
    spu_ai(R(3), R(3), 1);
    spu_return(ctx);
}
PIECE(00000680) {
    {
        // Channel 2 acknowledges events, and this comes before the r30 test so that both paths
        // have done it.
        const SpuReg v = R(2);
        spu_wrch(ctx, 2, &v);
    }
    if (W0(30) != 0) {
        spu_chain(ctx, 0x780, F(00000780));
        return;
    }
    // Replaces the 1 set at 0x620, so r20 tells whether this path ran.
    spu_il(R(20), 7);
    spu_call(ctx, F(000006A0), 0, 0x690);
    spu_chain(ctx, 0x690, F(00000690));
}
PIECE(00000690) { spu_stop_code(ctx, 0x1FC); }
PIECE(000006A0) {
    spu_rdch(&R(21), ctx, 15);
    // Leaves from inside a call by jumping to srr0 instead of returning to 0x690; r21 keeps the
    // value read from channel 15.
    spu_branch_indirect(ctx, ctx->srr0, 1, 0);
}

// ---- a non-local return with an interrupt frame linked ----------------------------------------

PIECE(00000700) {
    spu_ila(R(1), 0x3FF00);
    // Same setup as 0x600 except for r30, which sends 0x680 on to 0x780.
    spu_il(R(30), 1);
    spu_il(R(2), 1);
    {
        const SpuReg v = R(2);
        spu_wrch(ctx, 1, &v);
    }
    spu_ila(R(8), 0x720);
    spu_branch_indirect(ctx, W0(8), 1, 0);
}
PIECE(00000720) {
    spu_call(ctx, F(00000740), 0, 0x724);
    spu_chain(ctx, 0x724, F(00000724));
}
PIECE(00000724) { spu_stop_code(ctx, 0x2DF); }
PIECE(00000740) {
    {
        const SpuReg v = R(2);
        spu_wrch(ctx, 23, &v);
    }
    spu_chain(ctx, 0x760, F(00000760));
}
PIECE(00000760) {
    spu_ai(R(3), R(3), 1);
    spu_return(ctx);
}
PIECE(00000780) {
    spu_call(ctx, F(000007A0), 0, 0x784);
    spu_chain(ctx, 0x784, F(00000784));
}
PIECE(00000784) { spu_stop_code(ctx, 0x1FB); }
PIECE(000007A0) {
    // Replaces the link 0x784, so the return goes to 0x7C0, an address with no row in the table.
    spu_ila(R(0), 0x7C0);
    spu_return(ctx);
}
PIECE(000007E0) {
    spu_call(ctx, F(00000800), 0, 0x7E4);
    spu_chain(ctx, 0x7E4, F(000007E4));
}
PIECE(000007E4) { spu_stop_code(ctx, 0x1FA); }
PIECE(00000800) {
    spu_call(ctx, F(00000820), 0, 0x804);
    spu_chain(ctx, 0x804, F(00000804));
}
PIECE(00000804) { spu_stop_code(ctx, 0x1F9); }
// Jumps to srr0 from two calls deep, passing by the return addresses 0x804 and 0x7E4.
PIECE(00000820) { spu_branch_indirect(ctx, ctx->srr0, 1, 0); }

// ---- table and registrar ----------------------------------------------------------------------

#define ROW(addr) SPU_TEST_ROW(spu_test_flow, addr)

// The zero row ends the registrar's loop, so it must stay last; rows after it would not be
// registered.
extern "C" const GeneratedFunctionRow spu_test_flow_functions[] = {
    ROW(00000100), ROW(0000010C), ROW(00000140), ROW(00000160), ROW(00000168), ROW(0000016C), ROW(00000180),
    ROW(00000184), ROW(00000188), ROW(00000200), ROW(00000210), ROW(00000240), ROW(00000250), ROW(00000280),
    ROW(000002A0), ROW(000002C0), ROW(000002D0), ROW(000002E0), ROW(00000400), ROW(0000040C), ROW(00000420),
    ROW(00000424), ROW(00000440), ROW(00000460), ROW(00000468), ROW(00000480), ROW(000004C0), ROW(00000500),
    ROW(00000510), ROW(00000540), ROW(00000548), ROW(00000550), ROW(00000580), ROW(000005A0), ROW(000005A8),
    ROW(000005C0), ROW(000005D4), ROW(00000600), ROW(00000620), ROW(00000628), ROW(00000640), ROW(00000660),
    ROW(00000680), ROW(00000690), ROW(000006A0), ROW(00000700), ROW(00000720), ROW(00000724), ROW(00000740),
    ROW(00000760), ROW(00000780), ROW(00000784), ROW(000007A0), ROW(000007E0), ROW(000007E4), ROW(00000800),
    ROW(00000804), ROW(00000820), {0, 0, 0},
};

void spu_test_flow_register_all() {
    spu_test_register_rows(spu_test_flow_functions);
}
