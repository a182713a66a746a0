// The RSX system calls on the cellGcmSys state, with a real event queue for the user-command
// interrupt.
#include "libs/gcm/sys_rsx.h"

#include "gpu/rsx/gcm_walker.h"
#include "libs/gcm/gcm_context.h"
#include "libs/gcm/gcm_flip.h"
#include "runtime/lv2/lv2_event.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

// Drives the RSX system calls through the handler table that sys_rsx_init fills: the fixture's
// call() loads the argument registers and invokes the entry by its number. Results are checked in
// the return code, in the words written at OUT, in the driver info area and through the gcm
// getters. Call 668 brings the RSX up and creates the event queue, so the user-command test makes
// it first.
constexpr uint32_t OUT = 0x0B000000u;
constexpr uint32_t DRIVER_INFO = GCM_CONTROL_BASE + 0x31000u;

class SysRsx : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        // The array has no initial values of its own. Clearing it before sys_rsx_init is what lets
        // a test tell installed entries from untouched neighbours such as 665 and 678.
        for (Lv2SyscallHandler &h : table) h = nullptr;
        sys_rsx_init(table);
        std::memset(&ctx, 0, sizeof ctx);
    }
    // Arguments go into r3 upwards in list order. Registers past the list are not cleared, so they
    // hold whatever an earlier call left there; n must stay below the table's 1024 entries.
    uint32_t call(uint32_t n, std::initializer_list<uint64_t> args) {
        int r = 3;
        for (uint64_t a : args) ctx.gpr[r++] = a;
        return static_cast<uint32_t>(table[n](&ctx));
    }
    Lv2SyscallHandler table[1024];
    PpuContext ctx;
};

TEST_F(SysRsx, EmptySlotsAnswerZeroAndTheOthersAreInstalled) {
    for (uint32_t n : {666u, 667u, 669u, 671u, 676u, 677u}) EXPECT_EQ(call(n, {1, 2, 3}), 0u) << n;
    for (uint32_t n = 666; n <= 677; n++) EXPECT_NE(table[n], nullptr) << n;
    EXPECT_EQ(table[665], nullptr);
    EXPECT_EQ(table[678], nullptr);
}

TEST_F(SysRsx, MemoryAllocateBringsTheRsxUpWithTheGivenLocalSize) {
    testing::internal::CaptureStdout();
    // r3 and r4 are out pointers, for a 32-bit handle and a 64-bit address, and r5 is the local
    // memory size: 0x0F900000 is 249 MiB. The size must reach both gcm_config and the driver info.
    EXPECT_EQ(call(668, {OUT, OUT + 8, 0x0F900000u, 0x400}), 0u);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(vm_peek32(OUT), 0x5A5A0001u);
    EXPECT_EQ(vm_peek64(OUT + 8), 0xC0000000u);
    EXPECT_EQ(gcm_config().local_size, 0x0F900000u);
    EXPECT_EQ(vm_peek32(DRIVER_INFO + 0x0), 0x211u);
    EXPECT_EQ(vm_peek32(DRIVER_INFO + 0x8), 0x0F900000u);
    EXPECT_EQ(vm_peek32(DRIVER_INFO + 0x10), 500000000u);
    EXPECT_TRUE(cellGcm_syscall_walker_enabled());
    EXPECT_NE(sys_rsx_event_queue(), 0u);
    // The guest finds the queue id in the driver info, so that word must match the id the host
    // reports.
    EXPECT_EQ(vm_peek32(DRIVER_INFO + 0x12D0), sys_rsx_event_queue());
}

TEST_F(SysRsx, ContextAllocateHandsOutTheDmaControlBelowPut) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(670, {OUT, OUT + 8, OUT + 16, OUT + 24, 0, 7}), 0u);
    std::string err = testing::internal::GetCapturedStderr();
    // The logged address is 0x40 below the put word at 0x20002000. The text spells out the control
    // base, so it has to change if GCM_CONTROL_BASE does.
    EXPECT_NE(err.find("[sys_rsx] context_allocate -> id=0x55555555 dma_control=0x20001FC0"), std::string::npos) << err;
    EXPECT_EQ(vm_peek32(OUT), 0x55555555u);
    EXPECT_EQ(vm_peek64(OUT + 8), GCM_CONTROL_BASE + 0x1FC0u);
    EXPECT_EQ(vm_peek64(OUT + 16), DRIVER_INFO);
    EXPECT_EQ(vm_peek64(OUT + 24), GCM_CONTROL_BASE + 0x38000u);
}

TEST_F(SysRsx, FifoAttributeSetsPutGetAndTheWalkersGet) {
    // The walker starts at a different position, so the 0x1000 read back below must come from the
    // system call.
    gcm_walker_set_get(0x40);
    EXPECT_EQ(call(674, {0x55555555, 1, 0x1000, 0x1000, 0}), 0u);
    EXPECT_EQ(vm_peek32(GCM_CONTROL_BASE + 0x2000), 0x1000u);
    EXPECT_EQ(vm_peek32(GCM_CONTROL_BASE + 0x2004), 0x1000u);
    EXPECT_EQ(gcm_walker_get(), 0x1000u);
    EXPECT_EQ(gcm_walker_view().return_slot, 0u);
}

TEST_F(SysRsx, DisplayBufferAttributeAndUnknownPackagesOnce) {
    testing::internal::CaptureStdout();
    // The last two arguments each pack two values: width over height, then pitch over offset. The
    // buffer index is 2 because the 0x100 bit of 0x102 is ignored.
    EXPECT_EQ(call(674, {0, 0x104, 0x102, 1280ull << 32 | 720, 5120ull << 32 | 0x200000}), 0u);
    testing::internal::GetCapturedStdout();
    GcmDisplayBufferView b = cellGcm_display_buffer(2);
    EXPECT_EQ(b.registered, 1u);
    EXPECT_EQ(b.offset, 0x200000u);
    EXPECT_EQ(b.pitch, 5120u);
    EXPECT_EQ(b.width, 1280u);
    EXPECT_EQ(b.height, 720u);
    testing::internal::CaptureStderr();
    call(674, {0, 0x300, 1, 2, 3});
    call(674, {0, 0x300, 1, 2, 3});
    std::string err = testing::internal::GetCapturedStderr();
    size_t first = err.find("context_attribute packet 0x300 accepted");
    EXPECT_NE(first, std::string::npos);
    // Searching from just past the first hit would find a second message, so the repeated packet
    // must have stayed silent.
    EXPECT_EQ(err.find("context_attribute packet 0x300", first + 1), std::string::npos);
}

TEST_F(SysRsx, DeviceMapAndIoMap) {
    EXPECT_EQ(call(675, {OUT, OUT + 8, 1}), 0x80010002u);
    EXPECT_EQ(call(675, {OUT, OUT + 8, 8}), 0u);
    EXPECT_EQ(vm_peek64(OUT), GCM_CONTROL_BASE + 0x30000u);
    testing::internal::CaptureStdout();
    cellGcm_syscall_bringup(0);
    testing::internal::GetCapturedStdout();
    // Maps 2 MiB of IO space from 0x200000 to 0x0C000000. Offset 0x300010 is 0x100010 into the
    // range and resolves to 0x0C100010.
    EXPECT_EQ(call(672, {0, 0x200000, 0x0C000000u, 0x200000}), 0u);
    EXPECT_EQ(cellGcmResolveIO(0x300010), 0x0C100010u);
    EXPECT_EQ(gcm_config().io_address, 0x0C000000u);
    // Unmapping covers the first MiB alone: 0x200010 stops resolving, while 0x300010 in the second
    // MiB keeps its address.
    EXPECT_EQ(call(673, {0, 0x200000, 0x100000}), 0u);
    EXPECT_EQ(cellGcmResolveIO(0x200010), 0u);
    EXPECT_EQ(cellGcmResolveIO(0x300010), 0x0C100010u);
}

TEST_F(SysRsx, OutPointersOutsideGuestMemoryAreRefusedAndNothingIsWritten) {
    vm_poke32(OUT, 0x12345678);
    // The second result is eight bytes wide and would run four bytes past the 32-bit address
    // space. The marker at OUT shows that the pointers are checked before the first write.
    EXPECT_EQ(call(668, {OUT, 0xFFFFFFFCu, 0, 0}), 0x8001000Du);
    EXPECT_EQ(vm_peek32(OUT), 0x12345678u);
    // Eight bytes from 0xFFFFFFF9 overrun the end by one; 0xFFFFFFF8 would be the last address
    // that fits.
    EXPECT_EQ(call(670, {OUT, OUT + 8, 0xFFFFFFF9u, 0, 0, 0}), 0x8001000Du);
    EXPECT_EQ(vm_peek32(OUT), 0x12345678u);
    EXPECT_EQ(call(675, {0xFFFFFFFFu, 0, 8}), 0x8001000Du);
}

TEST_F(SysRsx, UserCommandReachesTheEventQueueWhenEnabled) {
    testing::internal::CaptureStdout();
    // Zero out pointers do not stop the bring-up; the queue must exist afterwards.
    call(668, {0, 0, 0x10000000u, 0});
    testing::internal::GetCapturedStdout();
    uint32_t q = sys_rsx_event_queue();
    ASSERT_NE(q, 0u);
    testing::internal::CaptureStderr();
    sys_rsx_user_command_irq(0x42);  // handler bit clear: stored only
    EXPECT_EQ(vm_peek32(DRIVER_INFO + 0x12CC), 0x42u);
    // The word at 0x12C0 is the guest's handler mask; with 0x80 set, the next command is also sent
    // to the queue.
    vm_poke32(DRIVER_INFO + 0x12C0, 0x80);
    sys_rsx_user_command_irq(0x43);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[usercmd] #2 arg=0x00000043 handlers=0x80"), std::string::npos) << err;
    PpuContext c;
    std::memset(&c, 0, sizeof c);
    // The receive call takes the queue id, the event array, its capacity of four events and the
    // address for the received count.
    c.gpr[3] = q;
    c.gpr[4] = OUT;
    c.gpr[5] = 4;
    c.gpr[6] = OUT + 0x100;
    EXPECT_EQ(sys_event_queue_tryreceive(&c), 0u);
    // One event arrives for two interrupts, since the first was only stored. The log number and
    // the final counter still include both.
    EXPECT_EQ(vm_peek32(OUT + 0x100), 1u);
    EXPECT_EQ(vm_peek64(OUT + 0), 0u);
    EXPECT_EQ(vm_peek64(OUT + 16), 0x80u);
    EXPECT_EQ(sys_rsx_user_commands(), 2u);
}

}  // namespace
