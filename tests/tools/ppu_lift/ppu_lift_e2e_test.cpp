// End to end: lift_e2e_guest.c, compiled by the PowerPC cross compiler, lifted by ppu-lift and
// linked into this test with the runtime. Each test loads the executable into guest memory and
// runs guest functions by name through guest_call_ct (or calls the lifted host function directly
// on a context of its own), comparing with the same computation done natively.
#include "tools/ppu-lift/ppu_lift.h"

#include "runtime/hle/hle.h"
#include "runtime/loader/ppu_loader.h"
#include "runtime/lv2/lv2.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"
#include "runtime/ppu/ppu_func_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct GuestFn {
    uint32_t code;
    uint32_t toc;
};

// The firmware function behind vxLiftTestHandled: ten times its argument.
uint64_t handled_import(uint64_t a3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return a3 * 10;
}

const LiftImage &elf() {
    static LiftImage img;
    static bool loaded = false;
    if (!loaded) {
        std::string err;
        EXPECT_TRUE(lift_image_load(LIFT_E2E_ELF, &img, &err)) << err;
        loaded = true;
    }
    return img;
}

class PpuLiftE2e : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(vm_reserve());
        ASSERT_NE(ppu_load_elf(LIFT_E2E_ELF), 0u);
        ppu_func_table_init();
        ppu_hle_register(nid_from_name("vxLiftTestHandled"), "vxLiftTestHandled", handled_import);
        lv2_init();
    }

    // The guest function's code and TOC, from its .opd descriptor as loaded in guest memory.
    static GuestFn fn(const char *name) {
        uint64_t opd = 0;
        EXPECT_TRUE(lift_image_symbol(&elf(), name, &opd)) << name;
        return GuestFn{static_cast<uint32_t>(vm_read64(opd)), static_cast<uint32_t>(vm_read64(opd + 8))};
    }

    static uint64_t call(const char *name, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0) {
        GuestFn f = fn(name);
        return guest_call_ct(f.code, f.toc, a1, a2, a3);
    }

    static std::string lifted_source() {
        std::ifstream in(LIFT_E2E_CPP);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

int native_fib(int n) {
    return n < 2 ? n : native_fib(n - 1) + native_fib(n - 2);
}

int native_ext(int x) {
    return x * 5 + 1;
}

int native_sw(int x, int y) {
    switch (x) {
    case 0: return native_ext(y);
    case 1: return native_ext(y) + 3;
    case 2: y *= 7; break;
    case 3: return native_ext(y + 1) * 2;
    case 4: return y ^ 0x55;
    case 5: y -= 9; break;
    case 7: return 99;
    case 8: return native_ext(0) - 100;
    case 9: return y << 3;
    default: return -1;
    }
    return y + 1000;
}

TEST_F(PpuLiftE2e, RecursionAndDeepDirectCalls) {
    for (int n : {0, 1, 2, 10, 20}) EXPECT_EQ(static_cast<int32_t>(call("fib", n)), native_fib(n)) << n;
    EXPECT_EQ(call("depth", 5000), 5000u);
}

TEST_F(PpuLiftE2e, SwitchThroughTheJumpTable) {
    std::string src = lifted_source();
    EXPECT_NE(src.find("switch (static_cast<uint32_t>(r.ctr))"), std::string::npos)
        << "the switch was not lifted as a jump table";
    for (int x = -2; x <= 11; x++)
        EXPECT_EQ(static_cast<int32_t>(call("sw", static_cast<uint64_t>(static_cast<int64_t>(x)), 10)),
                  native_sw(x, 10))
            << x;
}

TEST_F(PpuLiftE2e, SixtyFourBitArithmetic) {
    const uint64_t a = 0x0123456789ABCDEFull, b = 0xFEDCBA9876543211ull;
    EXPECT_EQ(call("mul64", a, b), a * b);
    EXPECT_EQ(call("mulhi64", a, b), static_cast<uint64_t>((static_cast<unsigned __int128>(a) * b) >> 64));
    EXPECT_EQ(static_cast<int64_t>(call("div64", static_cast<uint64_t>(-7000000000001ll), 3)), -7000000000001ll / 3);
    EXPECT_EQ(call("div64", 5, 0), 0u);
}

TEST_F(PpuLiftE2e, CountedLoopWithBdnz) {
    EXPECT_NE(lifted_source().find("ppu_op_bc_test(&r, 16, 0)"), std::string::npos) << "no bdnz in the lifted code";
    for (uint32_t n : {0u, 1u, 7u, 100u, 1000u}) {
        uint32_t s = 0;
        for (uint32_t i = 0; i < n; i++) s += ((i & 63) * (i & 63) + 1) * 3;
        EXPECT_EQ(static_cast<uint32_t>(call("loop_sum", n)), s) << n;
    }
}

TEST_F(PpuLiftE2e, IndirectCallsThroughDescriptors) {
    EXPECT_EQ(static_cast<int32_t>(call("apply", 0, 21)), 43);
    EXPECT_EQ(static_cast<int32_t>(call("apply", 1, 9)), 82);
}

// The caller's r2 and callee-saved registers survive; r2 is the TOC after the bctrl even though
// the callee's descriptor load changed it on the way in.
TEST_F(PpuLiftE2e, DirectHostCallKeepsCalleeSavedRegisters) {
    GuestFn f = fn("keep_across");
    PpuFn host = ppu_func_lookup(f.code);
    ASSERT_NE(host, nullptr);
    PpuContext ctx{};
    ctx.gpr[1] = 0x0FEF0000;
    ctx.gpr[2] = f.toc;
    for (uint32_t r = 14; r < 32; r++) ctx.gpr[r] = 0x1111000000000000ull * (r & 7) + r;
    const uint64_t a = 13, b = 6, c = 1000;
    ctx.gpr[3] = a;
    ctx.gpr[4] = b;
    ctx.gpr[5] = c;
    PpuContext *saved = g_host_thread.current_context;
    g_host_thread.current_context = &ctx;
    host(&ctx);
    ppu_drain_pending(&ctx);
    g_host_thread.current_context = saved;
    uint64_t x = a * 3, y = b * 5, z = c * 7;
    EXPECT_EQ(ctx.gpr[3], x + y + z + static_cast<uint64_t>(native_fib(a & 7)) +
                              static_cast<uint64_t>(native_fib(b & 7)) * x);
    EXPECT_EQ(ctx.gpr[1], 0x0FEF0000u);
    EXPECT_EQ(ctx.gpr[2], f.toc);
    for (uint32_t r = 14; r < 32; r++) EXPECT_EQ(ctx.gpr[r], 0x1111000000000000ull * (r & 7) + r) << "r" << r;
}

// The -Os function saves r27..r31 by calling _savegpr0_27 and returns through a branch to
// _restgpr0_27, neither of which has a descriptor. The called routine becomes a function of its
// own; the one reached by a plain branch is lifted into the function that branches there.
TEST_F(PpuLiftE2e, OutOfLineRegisterSaveRoutines) {
    uint64_t save = 0, restore = 0;
    ASSERT_TRUE(lift_image_symbol(&elf(), "_savegpr0_27", &save));
    ASSERT_TRUE(lift_image_symbol(&elf(), "_restgpr0_27", &restore));
    EXPECT_NE(ppu_func_lookup(static_cast<uint32_t>(save)), nullptr);
    EXPECT_EQ(ppu_func_lookup(static_cast<uint32_t>(restore)), nullptr);

    GuestFn f = fn("saved_out_of_line");
    PpuContext ctx{};
    ctx.gpr[1] = 0x0FEF0000;
    ctx.gpr[2] = f.toc;
    for (uint32_t r = 14; r < 32; r++) ctx.gpr[r] = 0xC0DE000000000000ull | r;
    const uint64_t a = 21, b = 12;
    ctx.gpr[3] = a;
    ctx.gpr[4] = b;
    ctx.lr = 0x4444;
    ppu_func_lookup(f.code)(&ctx);
    ppu_drain_pending(&ctx);
    uint64_t fa = static_cast<uint64_t>(native_fib(a & 7)), fb = static_cast<uint64_t>(native_fib(b & 7));
    EXPECT_EQ(ctx.gpr[3], a * 3 + b * 5 * fa + (a ^ b) * fb + (a + 7) + (b - 9) + a * b + (a | 1) * (fa + fb));
    EXPECT_EQ(ctx.gpr[1], 0x0FEF0000u);
    EXPECT_EQ(ctx.lr, 0x4444u);
    for (uint32_t r = 14; r < 32; r++) EXPECT_EQ(ctx.gpr[r], 0xC0DE000000000000ull | r) << "r" << r;
}

// tail_a ends in a branch to tail_b: its host function returns with tail_b pending, and the drain
// runs the rest of the chain.
TEST_F(PpuLiftE2e, TailCallsGoThroughPendingCall) {
    GuestFn a = fn("tail_a"), b = fn("tail_b");
    PpuContext ctx{};
    ctx.gpr[1] = 0x0FEF0000;
    ctx.gpr[2] = a.toc;
    ctx.gpr[3] = 1;
    ctx.lr = 0xABCD0;
    ppu_func_lookup(a.code)(&ctx);
    EXPECT_EQ(g_host_thread.pending_call, ppu_func_lookup(b.code));
    EXPECT_EQ(ctx.gpr[3], 3u);
    ppu_drain_pending(&ctx);
    EXPECT_EQ(g_host_thread.pending_call, nullptr);
    EXPECT_EQ(ctx.gpr[3], 12u);
    EXPECT_EQ(ctx.lr, 0xABCD0u);
    EXPECT_EQ(static_cast<int32_t>(call("tail_a", 10)), 39);
}

TEST_F(PpuLiftE2e, ImportsWithAndWithoutHandler) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(static_cast<int32_t>(call("imports", 4)), 4000);  // handled: 40 * 100; unhandled: 0
    std::string err = testing::internal::GetCapturedStderr();
    char unresolved[64];
    std::snprintf(unresolved, sizeof unresolved, "[hle] unresolved NID 0x%08X\n", nid_from_name("vxLiftTestUnhandled"));
    EXPECT_NE(err.find(unresolved), std::string::npos) << err;
}

TEST_F(PpuLiftE2e, SystemCallWritesToTheConsole) {
    testing::internal::CaptureStdout();
    uint64_t r = call("tty");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 13u);  // CELL_OK * 1000 + 13 bytes written
    EXPECT_NE(out.find("lifted hello\n"), std::string::npos) << out;
}

TEST_F(PpuLiftE2e, FloatingPointAndVectors) {
    EXPECT_EQ(static_cast<int64_t>(call("dot_test")), 3075 + 3);
    EXPECT_EQ(static_cast<int32_t>(call("vec_test")), 10 * 1000 + 12 * 100 + 18 * 10 + 9);
}

}  // namespace
