// The differential: each test image run as lifted pieces and run by the interpreter alone (image -1)
// from the same state leaves the same registers, local store, status and stop code, where the two
// run alike (a halt is the one difference these images show: the interpreter stores code 0x1000).
#include "tests/runtime/spu/spu_test_util.h"

#include <random>

using namespace spu_test;

namespace {

struct Pair {
    CtxPtr lifted;
    CtxPtr interp;
};

void fill_registers(SpuContext *c, uint32_t seed) {
    std::mt19937 rng(seed);
    for (SpuReg &r : c->regs)
        for (uint32_t &w : r._u32) w = rng();
    splat(c->regs[0], 0, 0, 0, 0);
}

Pair twin(CtxPtr (*make)(), uint32_t seed) {
    Pair p{make(), make()};
    fill_registers(p.lifted.get(), seed);
    fill_registers(p.interp.get(), seed);
    return p;
}

void expect_same(const Pair &p, bool halted) {
    const SpuContext &a = *p.lifted, &b = *p.interp;
    for (int r = 0; r < 128; ++r)
        EXPECT_EQ(reg_text(a.regs[r]), reg_text(b.regs[r])) << "r" << r;
    for (uint32_t q = 0; q < SPU_LS_SIZE; q += 16)
        if (std::memcmp(a.ls + q, b.ls + q, 16) != 0) {
            ADD_FAILURE() << "local store differs at 0x" << std::hex << q;
            break;
        }
    EXPECT_EQ(a.status, b.status);
    if (halted)
        EXPECT_EQ(b.stop_code, SPU_INTERP_HALT_CODE);
    else
        EXPECT_EQ(a.stop_code, b.stop_code);
}

class SpuDiff : public testing::Test {
protected:
    void SetUp() override { runner_environment(); }
};

TEST_F(SpuDiff, Flow) {
    struct Row {
        const char *name;
        uint32_t entry;
        uint32_t r3;
        uint32_t status;
    };
    const Row rows[] = {
        {"main", spu_test_flow_sym_main, 0, 2},
        {"nested stop", spu_test_flow_sym_n_stop, 0, 2},
        {"nested halt", spu_test_flow_sym_n_halt, 0, 4},
        {"recursion", spu_test_flow_sym_rec_main, 7, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Pair p = twin(flow_ctx, 0xF10 + row.entry);
        p.lifted->regs[3]._u32[0] = p.interp->regs[3]._u32[0] = row.r3;
        testing::internal::CaptureStderr();
        run_lifted(p.lifted.get(), row.entry);
        run_interp(p.interp.get(), row.entry);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(p.lifted->status, row.status);
        expect_same(p, row.status == 4);
    }
}

// The receive-event stop: consumed by the stop hook in lifted code, by the staged event in the
// interpreter, with the same reply.
int reply_hook(SpuContext *ctx) {
    if (ctx->stop_code != 0x110) return 0;
    spu_mbox_pop(&ctx->out_mbox);
    ctx->in_reply = {{0, 0xA1, 0xB2, 0xC3}, 4, 0};
    ctx->status = SPU_STATUS_RUNNING;
    return 1;
}

TEST_F(SpuDiff, FlowReceiveEvent) {
    Pair p = twin(flow_ctx, 0x110);
    spu_event_hooks.stop.store(reply_hook);
    run_lifted(p.lifted.get(), spu_test_flow_sym_s110);
    spu_event_hooks.stop.store(nullptr);
    const uint32_t ticket = spu_staged_event_stage(1, 0, 0xA1, 0xB2, 0xC3);
    ASSERT_NE(ticket, 0u);
    run_interp(p.interp.get(), spu_test_flow_sym_s110);
    EXPECT_FALSE(spu_staged_event_withdraw(ticket)) << "taken";
    EXPECT_EQ(p.lifted->stop_code, 0x111u);
    EXPECT_EQ(p.lifted->out_mbox.count, p.interp->out_mbox.count);
    expect_same(p, false);
}

TEST_F(SpuDiff, Compute) {
    for (uint32_t iterations : {1u, 2u, 17u, 200u}) {
        SCOPED_TRACE(iterations);
        Pair p = twin(compute_ctx, iterations);
        p.lifted->regs[3]._u32[0] = p.interp->regs[3]._u32[0] = iterations;
        run_lifted(p.lifted.get(), spu_test_compute_sym_compute);
        run_interp(p.interp.get(), spu_test_compute_sym_compute);
        EXPECT_EQ(p.lifted->status, 2u);
        EXPECT_EQ(p.lifted->stop_code, 0x200u);
        expect_same(p, false);
    }
}

TEST_F(SpuDiff, Overlay) {
    Pair p = twin(new_ctx, 0x0F1);
    for (const CtxPtr *c : {&p.lifted, &p.interp}) std::memcpy((*c)->ls + 0x20000, overlay_blob(), spu_test_overlay_text_size);
    spu_overlay_stream(p.lifted.get(), SPU_TEST_OVERLAY_EA, p.lifted->ls + 0x20000, spu_test_overlay_text_size);
    run_lifted(p.lifted.get(), 0x20000);
    run_interp(p.interp.get(), 0x20000);
    EXPECT_EQ(p.lifted->stop_code, 0x300u);
    expect_same(p, false);
}

}  // namespace
