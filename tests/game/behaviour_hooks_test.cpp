// The behaviour hooks with stand-ins for the game's functions and a fake service table: which hooks
// are installed, the pause press held and presented again on a fake flip count, the shadow filter
// factors, the trace lines, tail calls finished before a hook's later work, and hostile objects.
#include "game/game_patches.h"
#include "game/hook_ops.h"
#include "runtime/hle/hle.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_func_table.h"
#include "tests/game/game_test_util.h"
#include "tests/game/hook_test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

using testing::HasSubstr;

namespace {

constexpr uint32_t PAD = 0x01000000u;   // the game's pad object
constexpr uint32_t TASK = 0x01001000u;  // the pause task

class Behaviour : public testing::Test {
protected:
    void SetUp() override {
        game_test_guest_memory();
        fake_ops_install();
        stubs_register();
    }
};

TEST_F(Behaviour, InstallsOnlyWhereTheGameHasAFunction) {
    video_hooks_install();
    pause_hooks_install();
    for (uint32_t a : {0x2EFB10u, 0x2E3930u, 0x114CB4u}) {
        ASSERT_NE(ppu_func_lookup(a), nullptr);
        PpuContext ctx = hook_context({0});
        call_hook(a, &ctx);
        EXPECT_EQ(stub_calls(a), 1) << std::hex << a;  // the hook ran the stand-in once
    }
    // Without the trace switches the trace hooks and the pad wrapper stay out.
    PpuContext ctx = hook_context({0});
    call_hook(0x2AA48C, &ctx);
    EXPECT_EQ(stub_calls(0x2AA48C), 1);  // the stand-in itself, no hook in front
    for (uint32_t i = 0; i < ppu_hle_override_count(); i++) EXPECT_NE(ppu_hle_override_rows()[i].nid, 0x8B72CDA1u);
    EXPECT_EQ(nid_from_name("cellPadGetData"), 0x8B72CDA1u);
}

TEST(BehaviourInstall, MissingFunctionsAreNotHooked) {
    game_test_guest_memory();
    fake_ops_install();
    stubs_register_only({0x114CB4});
    video_hooks_install();
    pause_hooks_install();
    EXPECT_EQ(ppu_func_lookup(0x2EFB10), nullptr);
    EXPECT_EQ(ppu_func_lookup(0x2E3930), nullptr);
    EXPECT_NE(ppu_func_lookup(0x114CB4), nullptr);
}

// The game's pad update: the pressed word is what the game found this update.
void pad_update(std::vector<uint32_t> *pressed) {
    g_stub_action[0x2E3930] = [pressed](PpuContext *) {
        uint32_t v = pressed->empty() ? 0 : pressed->front();
        if (!pressed->empty()) pressed->erase(pressed->begin());
        vm_poke32(PAD + 20, v);
        vm_poke32(PAD + 16, 0);
    };
}

TEST_F(Behaviour, PausePressHeldAndPresentedUntilThePauseShows) {
    pause_hooks_install();
    vm_poke32(PAD + 4, 9);  // slot 9: counter 9 mod 7
    std::vector<uint32_t> pressed = {0x800, 0, 0, 0};
    pad_update(&pressed);
    PpuContext ctx = hook_context({PAD});
    call_hook(0x2E3930, &ctx);
    EXPECT_EQ(vm_peek32(PAD + 20), 0x800u);
    call_hook(0x2E3930, &ctx);
    EXPECT_EQ(vm_peek32(PAD + 20), 0x800u);  // the next update still has it
    call_hook(0x2E3930, &ctx);
    EXPECT_EQ(vm_peek32(PAD + 20), 0u);
    // The pause task is shown the press on every run until ten flips have passed.
    vm_poke32(TASK + 20, 1);
    PpuContext task = hook_context({TASK});
    for (uint32_t f = 0; f <= 10; f++) {
        g_in.flip = 1000 + f;
        vm_poke32(PAD + 16, 0);
        vm_poke32(PAD + 20, 0);
        call_hook(0x114CB4, &task);
        EXPECT_EQ(vm_peek32(PAD + 16), 0x800u) << f;
        EXPECT_EQ(vm_peek32(PAD + 20), 0x800u) << f;
    }
    g_in.flip = 1011;
    vm_poke32(PAD + 16, 0);
    call_hook(0x114CB4, &task);
    EXPECT_EQ(vm_peek32(PAD + 16), 0u);
    EXPECT_EQ(stub_calls(0x114CB4), 12);
}

TEST_F(Behaviour, PauseShownStopsTheInjectionAndFollowsTheDefaultPrompts) {
    pause_hooks_install();
    g_in.mouse = 0;
    std::vector<uint32_t> pressed = {0x800};
    pad_update(&pressed);
    PpuContext ctx = hook_context({PAD});
    call_hook(0x2E3930, &ctx);
    // The task's own run shows the pause (through a tail call the hook must see finished).
    vm_poke32(TASK + 20, 1);
    g_stub_action[0x114CB4] = [](PpuContext *) {
        g_host_thread.pending_call = [](PpuContext *) { vm_poke32(TASK + 20, 2); };
    };
    PpuContext task = hook_context({TASK});
    call_hook(0x114CB4, &task);
    g_stub_action.erase(0x114CB4);
    vm_poke32(PAD + 16, 0);
    vm_poke32(PAD + 20, 0);
    call_hook(0x114CB4, &task);
    EXPECT_EQ(vm_peek32(PAD + 16), 0u);  // disarmed
    EXPECT_EQ(g_in.follow_default, 1);
    ASSERT_FALSE(g_in.contexts_set.empty());
    EXPECT_EQ(g_in.contexts_set.back(), 0);
    // While paused, a new press is neither extended nor injected.
    pressed = {0x800, 0};
    call_hook(0x2E3930, &ctx);
    call_hook(0x2E3930, &ctx);
    EXPECT_EQ(vm_peek32(PAD + 20), 0u);
}

// The shadow chain from the TOC: [r2 + 0x2FB8] -> variable -> object; object + 0x5398 -> shadow.
constexpr uint32_t SH_VAR = 0x01002000u, SH_OBJ = 0x01003000u, SH = 0x01010000u;

void shadow_chain() {
    vm_poke32(static_cast<uint32_t>(TEST_TOC) + 0x2FB8, SH_VAR);
    vm_poke32(SH_VAR, SH_OBJ);
    vm_poke32(SH_OBJ + 0x5398, SH);
}

TEST_F(Behaviour, ShadowStepFollowsTheRenderScale) {
    video_hooks_install();
    shadow_chain();
    float seen = 0;
    g_stub_action[0x2EFB10] = [&seen](PpuContext *) { seen = peek_float(SH + 0xC30); };
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        uint32_t scale;
        float step;
        float factor;  // what the game's set-up sees is factor x step
    };
    const float f200 = 118.0f / 200.0f, f400 = 118.0f / 400.0f;
    const Row rows[] = {{50, 2.0f, 1.0f},   {100, 2.0f, 1.0f},  {101, 2.0f, 1.0f},   {118, 2.0f, 1.0f},
                        {200, 2.0f, f200},  {300, 2.0f, f400},  {500, 2.0f, f400},   {200, 0.0f, 1.0f},
                        {200, -1.0f, 1.0f}, {200, inf, 1.0f},   {200, 1e-45f, f200}, {200, 3e38f, f200}};
    for (const Row &r : rows) {
        g_in.scale = r.scale;
        poke_float(SH + 0xC30, r.step);
        uint32_t bits = vm_peek32(SH + 0xC30);
        PpuContext ctx = hook_context();
        call_hook(0x2EFB10, &ctx);
        EXPECT_EQ(seen, r.factor * r.step) << r.scale << " " << r.step;
        EXPECT_EQ(vm_peek32(SH + 0xC30), bits) << "restored";
    }
    EXPECT_FLOAT_EQ(f200, 0.59f);
    EXPECT_FLOAT_EQ(f400, 0.295f);
    g_in.scale = 200;
    poke_float(SH + 0xC30, nan);
    uint64_t before = guest_stores();
    PpuContext ctx = hook_context();
    call_hook(0x2EFB10, &ctx);
    EXPECT_TRUE(std::isnan(seen));
    EXPECT_EQ(guest_stores(), before);
    // A broken link anywhere in the chain: the set-up runs unchanged, nothing is written.
    for (uint32_t bad : {0u, 0xFFFFu, 0xF0000000u, 0xFFFFFFF0u}) {
        for (int link = 0; link < 3; link++) {
            shadow_chain();
            poke_float(SH + 0xC30, 2.0f);
            if (link == 0) vm_poke32(static_cast<uint32_t>(TEST_TOC) + 0x2FB8, bad);
            if (link == 1) vm_poke32(SH_VAR, bad);
            if (link == 2) vm_poke32(SH_OBJ + 0x5398, bad);
            before = guest_stores();
            int calls = stub_calls(0x2EFB10);
            call_hook(0x2EFB10, &ctx);
            EXPECT_EQ(guest_stores(), before) << bad << " " << link;
            EXPECT_EQ(stub_calls(0x2EFB10), calls + 1);
        }
    }
}

TEST_F(Behaviour, ShadowLineOnceAndTailCallsFinishBeforeTheRestore) {
    video_hooks_install();
    shadow_chain();
    g_in.scale = 200;
    poke_float(SH + 0xC30, 4.0f);
    float tail_saw = 0;
    g_stub_action[0x2EFB10] = [&tail_saw](PpuContext *) {
        g_host_thread.pending_call = [](PpuContext *) { poke_float(0x01020000u, peek_float(SH + 0xC30)); };
    };
    testing::internal::CaptureStderr();
    PpuContext ctx = hook_context();
    call_hook(0x2EFB10, &ctx);
    call_hook(0x2EFB10, &ctx);
    std::string err = testing::internal::GetCapturedStderr();
    tail_saw = peek_float(0x01020000u);
    EXPECT_FLOAT_EQ(tail_saw, 4.0f * 0.59f);  // the continuation ran before the step was restored
    EXPECT_FLOAT_EQ(peek_float(SH + 0xC30), 4.0f);
    EXPECT_EQ(err, "[SHADOW] PCF filter step scaled for 200% shadow map (radius 4.000 -> 2.360 guest texels)\n");
}

TEST_F(Behaviour, HostileObjectsWriteNothing) {
    pause_hooks_install();
    for (uint64_t bad : {0ull, 0xFFFFull, 0xF0000000ull, 0xFFFFFFF0ull, 0x1FFFFFFF0ull}) {
        PpuContext ctx = hook_context({bad});
        uint64_t before = guest_stores();
        int a = stub_calls(0x2E3930), b = stub_calls(0x114CB4);
        call_hook(0x2E3930, &ctx);
        call_hook(0x114CB4, &ctx);
        EXPECT_EQ(guest_stores(), before) << bad;
        EXPECT_EQ(stub_calls(0x2E3930), a + 1);
        EXPECT_EQ(stub_calls(0x114CB4), b + 1);
    }
}

TEST(BehaviourTrace, PauseTraceLinesAndThePadWrapper) {
    setenv("QUORLIN_PAUSE_TRACE", "", 1);
    game_test_guest_memory();
    fake_ops_install();
    stubs_register();
    pause_hooks_install();
    bool found = false;
    for (uint32_t i = 0; i < ppu_hle_override_count(); i++) {
        const HleOverrideEntry &row = ppu_hle_override_rows()[i];
        if (row.nid != 0x8B72CDA1u) continue;
        found = true;
        constexpr uint32_t DATA = 0x01030000u;
        vm_poke32(DATA, 24);
        vm_poke8(DATA + 9, 0x08);
        testing::internal::CaptureStderr();
        PpuContext ctx = hook_context({2, DATA});
        row.handler(&ctx);
        EXPECT_EQ(ctx.gpr[3], 0u);
        ctx = hook_context({2, DATA});
        row.handler(&ctx);  // unchanged buttons: no line
        g_in.pad_result = 0x80121104u;
        ctx = hook_context({2, DATA});
        row.handler(&ctx);
        EXPECT_EQ(ctx.gpr[3], 0xFFFFFFFF80121104ull);  // passed on
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "[PAUSE PAD] flip=1000 port=2 len=24 buttons=0x8\n");
        ASSERT_EQ(g_in.pad_calls.size(), 3u);
        EXPECT_EQ(g_in.pad_calls[0], std::make_pair(2u, DATA));
    }
    EXPECT_TRUE(found);
    // The task line: first call, state changes, more than 20 flips later.
    vm_poke32(TASK + 20, 0);
    testing::internal::CaptureStderr();
    PpuContext task = hook_context({TASK});
    call_hook(0x114CB4, &task);
    call_hook(0x114CB4, &task);
    vm_poke32(TASK + 20, 1);
    call_hook(0x114CB4, &task);
    g_in.flip += 21;
    call_hook(0x114CB4, &task);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[PAUSE TASK] flip=1000 state=0 object=01001000\n[PAUSE TASK] flip=1000 state=1 object=01001000\n"
              "[PAUSE TASK] flip=1021 state=1 object=01001000\n");
}

TEST(BehaviourTrace, VideoTraceHooks) {
    setenv("QUORLIN_VIDEO_TRACE", "1", 1);
    game_test_guest_memory();
    fake_ops_install();
    stubs_register();
    video_hooks_install();
    constexpr uint32_t SELF = 0x01040000u;
    vm_poke32(SELF + 44, 0xAAAA);
    vm_poke32(SELF + 52, 0xBBBB);
    vm_poke32(SELF + 20, 3);
    g_stub_action[0x2AA48C] = [](PpuContext *c) { c->gpr[3] = 0x1234; };
    testing::internal::CaptureStderr();
    PpuContext ctx = hook_context({SELF});
    call_hook(0x2AA48C, &ctx);
    ctx = hook_context({SELF});
    call_hook(0x19B8C4, &ctx);
    call_hook(0x19B8C4, &ctx);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[movie] enter self=0x01040000 asset=0x0000AAAA player=0x0000BBBB\n[movie] enter returned r3=0x00001234\n"
              "[movie] boot sequence self=0x01040000 state=3\n");
    EXPECT_EQ(stub_calls(0x19B8C4), 2);
}

}  // namespace
