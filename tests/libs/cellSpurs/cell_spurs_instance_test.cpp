// The SPURS instance and its workloads over guest records: instance slots and re-initialisation,
// attribute counts, workload ids shared by all instances, contention and priority bytes, ready
// counts with reservation breaks, the ninth argument of the workload attribute, ports, and records
// that leave guest memory. ctest runs each TEST in its own process, so every test starts with
// empty tables.
#include "libs/cellSpurs/cell_spurs.h"
#include "libs/cellSpurs/cell_spurs_internal.h"

#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_hooks.h"

#include "tests/libs/cellSpurs/spurs_test_call.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// The records below sit at fixed offsets in one block that SetUp zeroes. Instances are spaced
// 0x2000 apart, twice the 4096 bytes an initialisation clears, so the fifth one at SPURS_B +
// 0x6000 ends at MEM + 0x9000, well below ATTR at MEM + 0x10000.
constexpr uint32_t MEM = 0x10100000u;  // scratch guest memory, 1 MiB
constexpr uint32_t MEM_SIZE = 0x100000u;
constexpr uint32_t SPURS_A = MEM;
constexpr uint32_t SPURS_B = MEM + 0x2000;
constexpr uint32_t ATTR = MEM + 0x10000;
constexpr uint32_t WATTR = MEM + 0x10400;
constexpr uint32_t OUT = MEM + 0x10800;
constexpr uint32_t TABLE = MEM + 0x10C00;
constexpr uint32_t PM = MEM + 0x20000;

// Folds the return code and the wid into one number so that a test can compare either with a
// single EXPECT. Success gives the wid read back from OUT; a failure gives 0xFFFF0000 plus the low
// half of the code, so a code ending in 0x1234 reads 0xFFFF1234. Wids stay below 16, so the two
// ranges cannot meet. OUT is overwritten by a successful call.
uint32_t add(uint32_t spurs, uint32_t min_c = 1, uint32_t max_c = 1, uint32_t table = 0) {
    uint32_t rc = call(cellSpursAddWorkload_hle, spurs, OUT, PM, 0x1000, 0x1122334455667788ull, table, min_c, max_c);
    return rc != 0 ? 0xFFFF0000u | (rc & 0xFFFF) : vm_peek32(OUT);
}

class SpursTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The memset below writes through vm_base, so the reservation must have succeeded first; a
        // failed ASSERT leaves SetUp here and the test body is not run.
        ASSERT_TRUE(vm_reserve());
        std::memset(vm_base + MEM, 0, MEM_SIZE);
    }
    void TearDown() override {
        // An address without an instance would answer an error, hence the lookup first. SPURS_B +
        // 0x6000 is not in this list, so a test that brings up an instance there has to finalize
        // it itself.
        for (uint32_t a : {SPURS_A, SPURS_B, SPURS_B + 0x2000, SPURS_B + 0x4000})
            if (spurs_instance_find(a) != nullptr) call(cellSpursFinalize_hle, a);
        // The ninth-argument test points this at a PpuContext on its own stack. If an ASSERT fails
        // between setting and clearing it, the test returns early and the pointer would outlive
        // the context.
        g_host_thread.current_context = nullptr;
    }
};

TEST_F(SpursTest, InstanceSlotsReinitAndFinalize) {
    // The fill makes the zeros checked below prove that Initialize wrote them; the memory is
    // already zero from SetUp, which would hide a missing clear.
    std::memset(vm_base + SPURS_A, 0xAB, SPURS_INSTANCE_BYTES);
    ASSERT_EQ(call(cellSpursInitialize_hle, SPURS_A, 3), 0u);
    EXPECT_EQ(vm_peek8(SPURS_A + 0x76), 3u);
    EXPECT_EQ(vm_peek64(SPURS_A + 0x60), ~0ull);
    EXPECT_EQ(vm_peek32(SPURS_A + 0xB0), 0u);
    EXPECT_EQ(vm_peek8(SPURS_A + 0xFFF), 0u) << "4096 bytes cleared";
    EXPECT_EQ(call(cellSpursInitialize_hle, SPURS_A, 3), SPURS_CORE_ERROR_BUSY) << "busy re-init";
    // With SPURS_A live, i = 1 to 3 adds SPURS_B, SPURS_B + 0x2000 and SPURS_B + 0x4000, which
    // makes four instances and leaves no free slot for the next call.
    for (uint32_t i = 1; i < 4; ++i) ASSERT_EQ(call(cellSpursInitialize_hle, SPURS_B + 0x2000 * (i - 1), 1), 0u);
    EXPECT_EQ(call(cellSpursInitialize_hle, SPURS_B + 0x6000, 1), SPURS_CORE_ERROR_AGAIN) << "fifth instance";
    // All four slots are still taken here, yet 0 and 7 give INVAL and not AGAIN: the SPU count is
    // judged before a slot is looked for.
    EXPECT_EQ(call(cellSpursInitialize_hle, SPURS_B + 0x6000, 0), SPURS_CORE_ERROR_INVAL);
    EXPECT_EQ(call(cellSpursInitialize_hle, SPURS_B + 0x6000, 7), SPURS_CORE_ERROR_INVAL);

    vm_poke32(OUT, 0);
    EXPECT_EQ(call(cellSpursGetNumSpuThread_hle, SPURS_A, OUT), 0u);
    EXPECT_EQ(vm_peek32(OUT), 3u);
    EXPECT_EQ(call(cellSpursGetNumSpuThread_hle, SPURS_B + 0x6000, OUT), SPURS_CORE_ERROR_STAT);

    EXPECT_EQ(call(cellSpursFinalize_hle, 0), SPURS_CORE_ERROR_NULL_POINTER);
    EXPECT_EQ(call(cellSpursFinalize_hle, SPURS_B + 0x6000), SPURS_CORE_ERROR_STAT);
    ASSERT_EQ(call(cellSpursFinalize_hle, SPURS_A), 0u);
    // The guest record still holds its SPU count of 3 after the first Finalize, so the second one
    // can fail only because liveness is kept in the host table and not read from guest bytes.
    EXPECT_EQ(call(cellSpursFinalize_hle, SPURS_A), SPURS_CORE_ERROR_STAT);
    EXPECT_EQ(vm_peek8(SPURS_A + 0x76), 3u) << "Finalize leaves the guest record";
    EXPECT_EQ(call(cellSpursInitialize_hle, SPURS_B + 0x6000, 2), 0u) << "the freed slot is taken again";
    // TearDown does not look at this address, so the instance is released here.
    call(cellSpursFinalize_hle, SPURS_B + 0x6000);
}

TEST_F(SpursTest, AttributeCountsAndNamePrefix) {
    ASSERT_EQ(call(cellSpursAttributeInitialize_hle, ATTR, 7, 5), 0u);
    // The attribute's words are fetched with memcpy because they are kept in host byte order,
    // unlike the instance record, whose words are read big-endian through vm_peek32.
    int32_t n;
    std::memcpy(&n, vm_base + ATTR, 4);
    EXPECT_EQ(n, 7) << "7 passes the attribute";
    // The count of 7 is stored unchecked by the attribute call and refused only when an instance
    // is made from it.
    EXPECT_EQ(call(cellSpursInitializeWithAttribute_hle, SPURS_A, ATTR), SPURS_CORE_ERROR_INVAL);
    ASSERT_EQ(call(_cellSpursAttributeInitialize_hle, ATTR, 0, 0, 9, 5), 0u);
    std::memcpy(&n, vm_base + ATTR, 4);
    EXPECT_EQ(n, 1) << "9 becomes 1";
    // 25 bytes are the 24 letters and the terminating zero.
    std::memcpy(vm_base + TABLE, "AVeryLongSpursNamePrefix", 25);
    EXPECT_EQ(call(cellSpursAttributeSetNamePrefix_hle, ATTR, 0, 5), 0u);
    EXPECT_EQ(vm_base[ATTR + 36], 0u) << "a null prefix changes nothing";
    ASSERT_EQ(call(cellSpursAttributeSetNamePrefix_hle, ATTR, TABLE, 24), 0u);
    // 15 characters are kept of the 24 offered. They fill offsets 36 to 50, the terminator takes
    // 51, and the length word follows at 52.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(vm_base + ATTR + 36)), "AVeryLongSpursN");
    std::memcpy(&n, vm_base + ATTR + 52, 4);
    EXPECT_EQ(n, 15);
    EXPECT_EQ(call(cellSpursInitializeWithAttribute_hle, SPURS_A, ATTR), 0u);
    EXPECT_EQ(std::string(spurs_instance_find(SPURS_A)->name), "AVeryLongSpursN");
    EXPECT_EQ(call(cellSpursAttributeNoEffect_hle, 0, 1), SPURS_CORE_ERROR_NULL_POINTER);
    EXPECT_EQ(call(cellSpursAttributeNoEffect_hle, ATTR, 1), 0u);
}

TEST_F(SpursTest, WorkloadIdsAreSharedAndRowsMatchTheGuestRecord) {
    ASSERT_EQ(call(cellSpursInitialize_hle, SPURS_A, 2), 0u);
    ASSERT_EQ(call(cellSpursInitialize_hle, SPURS_B, 2), 0u);
    // Both contentions are passed as 0 to show that the guest record and the host row store them
    // differently.
    EXPECT_EQ(add(SPURS_A, 0, 0), 0u);
    EXPECT_EQ(add(SPURS_B), 1u) << "the second instance's first workload gets the next wid";

    // Contention 0 reads 1 in the guest bytes and stays 0 in the host row; no table means priority 1.
    EXPECT_EQ(vm_peek8(SPURS_A + 0x40), 1u);
    EXPECT_EQ(vm_peek8(SPURS_A + 0x50), 1u);
    EXPECT_EQ(spurs_workloads[0].min_contention, 0u);
    EXPECT_EQ(spurs_workloads[0].max_contention, 0u);
    // Each wid has a 32-byte row from +0xB00: image address at +0, argument at +8, size at +16,
    // unique id byte at +20, eight priority bytes at +24. Wid 1 of the other instance is therefore
    // looked up at 0xB00 + 32.
    const uint32_t row = SPURS_A + 0xB00;
    EXPECT_EQ(vm_peek64(row), PM);
    EXPECT_EQ(vm_peek64(row + 8), 0x1122334455667788ull);
    EXPECT_EQ(vm_peek32(row + 16), 0x1000u);
    EXPECT_EQ(vm_peek32(row + 20), 0u) << "unique id 0 and three zero bytes";
    EXPECT_EQ(vm_peek64(row + 24), 0x0101010101010101ull);
    EXPECT_EQ(vm_peek8(SPURS_A + 0x80), 2u);
    // The enabled mask counts wids from the top bit, so wid 0 is 0x80000000 and wid 1 is
    // 0x40000000. Each record carries just the bits of its own workloads although the wids come
    // from one shared table.
    EXPECT_EQ(vm_peek32(SPURS_A + 0xB0), 0x80000000u);
    EXPECT_EQ(vm_peek8(SPURS_A + 0xBD), 0xFFu);
    EXPECT_EQ(vm_peek32(SPURS_B + 0xB0), 0x40000000u);
    EXPECT_EQ(vm_peek32(SPURS_B + 0xB00 + 32 + 20), 0x01000000u);

    // The same 0 that AddWorkload turned into 1 in this byte is stored as it is by
    // SetMaxContention.
    ASSERT_EQ(call(cellSpursSetMaxContention_hle, SPURS_A, 0, 0), 0u);
    EXPECT_EQ(vm_peek8(SPURS_A + 0x50), 0u) << "SetMaxContention 0 stores 0";
    // Three different refusals: a wid that is in use but belongs elsewhere, a wid outside 0 to 15,
    // and an address with no instance.
    EXPECT_EQ(call(cellSpursSetMaxContention_hle, SPURS_A, 1, 3), SPURS_CORE_ERROR_SRCH) << "wid of the other instance";
    EXPECT_EQ(call(cellSpursSetMaxContention_hle, SPURS_A, 16, 3), SPURS_CORE_ERROR_INVAL);
    EXPECT_EQ(call(cellSpursSetMaxContention_hle, SPURS_B + 0x4000, 0, 3), SPURS_CORE_ERROR_STAT);
    std::memcpy(vm_base + TABLE, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    ASSERT_EQ(call(cellSpursSetPriorities_hle, SPURS_A, 0, TABLE), 0u);
    EXPECT_EQ(vm_peek64(row + 24), 0x0102030405060708ull);
    EXPECT_EQ(call(cellSpursSetPriorities_hle, SPURS_A, 0, 0), SPURS_CORE_ERROR_NULL_POINTER);

    // Information: from the host row and the guest bytes.
    vm_poke8(SPURS_A + 0x00, 7);
    // The top bit of this halfword belongs to wid 0 and comes back as the 1 at OUT + 37, as the 7
    // poked above comes back at OUT + 35. Both are written straight into the guest record, so the
    // answer must have been read from there.
    vm_poke16(SPURS_A + 0x70, 0x8000);
    ASSERT_EQ(call(cellSpursGetWorkloadInfo_hle, SPURS_A, 0, OUT), 0u);
    EXPECT_EQ(vm_peek64(OUT), 0x1122334455667788ull);
    EXPECT_EQ(vm_peek64(OUT + 8), 0x0102030405060708ull);
    EXPECT_EQ(vm_peek32(OUT + 16), PM);
    EXPECT_EQ(vm_peek32(OUT + 20), 0x1000u);
    EXPECT_EQ(vm_peek8(OUT + 35), 7u);
    EXPECT_EQ(vm_peek8(OUT + 37), 1u);
    EXPECT_EQ(call(cellSpursGetWorkloadInfo_hle, SPURS_A, 5, OUT), SPURS_CORE_ERROR_INVAL) << "free wid";

    // Removal: state 3, info row zero, enabled bit clear; counts stay; the wid is handed out again.
    ASSERT_EQ(call(cellSpursRemoveWorkload_hle, SPURS_A, 0), 0u);
    EXPECT_EQ(vm_peek8(SPURS_A + 0x80), 3u);
    EXPECT_EQ(vm_peek64(row), 0u);
    EXPECT_EQ(vm_peek64(row + 24), 0u);
    EXPECT_EQ(vm_peek32(SPURS_A + 0xB0), 0u);
    EXPECT_EQ(vm_peek8(SPURS_A + 0x00), 7u);
    EXPECT_EQ(call(cellSpursRemoveWorkload_hle, SPURS_A, 0), SPURS_CORE_ERROR_SRCH);
    // The lowest free wid is handed out: 0, just given up by SPURS_A, goes to SPURS_B. Wid 1 is
    // still held by SPURS_B, so SPURS_A gets 2 next.
    EXPECT_EQ(add(SPURS_B), 0u);
    EXPECT_EQ(add(SPURS_A), 2u);

    // Sixteen rows in all.
    for (uint32_t i = 3; i < 16; ++i) EXPECT_EQ(add(SPURS_A), i);
    EXPECT_EQ(add(SPURS_A), 0xFFFF0000u | (SPURS_CORE_ERROR_AGAIN & 0xFFFF));

    // Finalize frees the host rows of its instance only.
    ASSERT_EQ(call(cellSpursFinalize_hle, SPURS_B), 0u);
    // By now SPURS_B owns wids 0 and 1 and SPURS_A owns 2 to 15, so wid 2 is the first row that
    // has to survive.
    EXPECT_EQ(spurs_workloads[0].used, 0u);
    EXPECT_EQ(spurs_workloads[1].used, 0u);
    EXPECT_EQ(spurs_workloads[2].used, 1u);
    EXPECT_EQ(call(cellSpursRemoveWorkload_hle, SPURS_B, 2), SPURS_CORE_ERROR_STAT);
}

TEST_F(SpursTest, ReadyCountsSwapCompareAndBreakReservations) {
    ASSERT_EQ(call(cellSpursInitialize_hle, SPURS_A, 1), 0u);
    ASSERT_EQ(add(SPURS_A), 0u);
    SpuContext &ctx = *spu_context_new();
    // Puts an SPU context into the state of holding a reservation on the line with the ready
    // counts. The flag, the address and the hold are set under one lock so that no store can see
    // them half done.
    spu_resv_lock();
    ctx.resv_active = 1;
    ctx.resv_ea = SPURS_A;
    spu_resv_hold(&ctx, SPURS_A);
    spu_resv_unlock();
    // 0x105 does not fit the one-byte guest count: the guest keeps 5 while the host row keeps the
    // full value.
    ASSERT_EQ(call(cellSpursReadyCountStore_hle, SPURS_A, 0, 0x105), 0u);
    EXPECT_EQ(vm_peek8(SPURS_A), 5u) << "the low byte";
    EXPECT_EQ(spurs_workloads[0].ready, 0x105u);
    EXPECT_EQ(ctx.resv_active, 0u) << "a store breaks a reservation on the instance line";
    EXPECT_NE(ctx.event_status & SPU_EVENT_LOST_RESERVATION, 0u);
    // The context is taken off the line's holders before it is deleted, since the hold refers to
    // it by pointer.
    spu_resv_release_holder(&ctx);
    spu_context_delete(&ctx);

    ASSERT_EQ(call(cellSpursReadyCountSwap_hle, SPURS_A, 0, OUT, 9), 0u);
    // The previous value comes from the guest byte, 5, and not from the 0x105 in the host row.
    EXPECT_EQ(vm_peek32(OUT), 5u);
    EXPECT_EQ(vm_peek8(SPURS_A), 9u);
    // The byte is 9 and the comparand 4, so nothing is stored. The return code is 0 either way; a
    // caller learns of the mismatch from OUT, which receives the 9 found.
    ASSERT_EQ(call(cellSpursReadyCountCompareAndSwap_hle, SPURS_A, 0, OUT, 4, 1), 0u) << "a mismatch answers 0";
    EXPECT_EQ(vm_peek8(SPURS_A), 9u);
    EXPECT_EQ(vm_peek32(OUT), 9u);
    ASSERT_EQ(call(cellSpursReadyCountCompareAndSwap_hle, SPURS_A, 0, OUT, 9, 2), 0u);
    EXPECT_EQ(vm_peek8(SPURS_A), 2u);
    EXPECT_EQ(spurs_workloads[0].ready, 2u);
    EXPECT_EQ(call(cellSpursReadyCountSwap_hle, SPURS_A, 0, 0, 9), SPURS_CORE_ERROR_NULL_POINTER);
    EXPECT_EQ(call(cellSpursReadyCountStore_hle, 0, 0, 1), SPURS_CORE_ERROR_NULL_POINTER);
    EXPECT_EQ(call(cellSpursReadyCountStore_hle, SPURS_A, 16, 1), SPURS_CORE_ERROR_INVAL);
    EXPECT_EQ(call(cellSpursReadyCountStore_hle, SPURS_A, 1, 1), SPURS_CORE_ERROR_SRCH);
    EXPECT_EQ(call(cellSpursWakeUp_hle, SPURS_A), 0u);
    EXPECT_EQ(call(cellSpursWakeUp_hle, SPURS_B), SPURS_CORE_ERROR_STAT);
}

TEST_F(SpursTest, WorkloadAttributeTakesTheNinthArgumentFromTheCallersStack) {
    std::memcpy(vm_base + TABLE, "\x01\x00\x01\x00\x01\x00\x01\x00", 8);
    // Without a guest caller the maximum contention is 1.
    ASSERT_EQ(call(cellSpursWorkloadAttributeInitialize_hle, WATTR, 1, 2, PM, 0x800, 0xABCDull, TABLE, 4), 0u);
    EXPECT_EQ(vm_peek32(WATTR + 32), 4u);
    EXPECT_EQ(vm_peek32(WATTR + 36), 1u);
    struct Case {
        uint32_t r1;
        uint32_t expect;
    };
    const uint32_t stack = MEM + 0x30000;
    // The call passes eight arguments in registers. The ninth lies in the caller's frame: 48 bytes
    // of linkage area and 8 * 8 bytes for the register arguments put its doubleword at r1 + 112,
    // and its low word at r1 + 116.
    vm_poke32(stack + 116, 2);
    // 0xFFFFFFF0 + 116 passes 2^32 and r1 = 0 gives address 116; neither slot is read, and the
    // maximum contention falls back to 1. The last case leaves 2 in the attribute for the checks
    // after the loop.
    const Case cases[] = {{0xFFFFFFF0u, 1}, {0, 1}, {stack, 2}};
    for (const Case &c : cases) {
        PpuContext ppu;
        std::memset(&ppu, 0, sizeof ppu);
        ppu.gpr[1] = c.r1;
        g_host_thread.current_context = &ppu;
        ASSERT_EQ(call(cellSpursWorkloadAttributeInitialize_hle, WATTR, 1, 2, PM, 0x800, 0xABCDull, TABLE, 4), 0u);
        // Cleared before ppu goes out of scope at the end of this pass.
        g_host_thread.current_context = nullptr;
        EXPECT_EQ(vm_peek32(WATTR + 36), c.expect) << std::hex << c.r1;
    }
    EXPECT_EQ(vm_peek32(WATTR + 8), PM);
    EXPECT_EQ(vm_peek64(WATTR + 16), 0xABCDull);
    EXPECT_EQ(vm_peek64(WATTR + 24), 0x0100010001000100ull);
    ASSERT_EQ(call(cellSpursWorkloadAttributeSetName_hle, WATTR, 0, TABLE), 0u);
    // The name is kept as the guest address itself; the text is not copied into the attribute.
    EXPECT_EQ(vm_peek32(WATTR + 44), TABLE);

    ASSERT_EQ(call(cellSpursInitialize_hle, SPURS_A, 2), 0u);
    ASSERT_EQ(call(cellSpursAddWorkloadWithAttribute_hle, SPURS_A, OUT, WATTR), 0u);
    EXPECT_EQ(vm_peek8(SPURS_A + 0x50), 2u) << "contention 2 from the caller's ninth argument";
    EXPECT_EQ(vm_peek8(SPURS_A + 0x40), 4u);
    EXPECT_EQ(vm_peek64(SPURS_A + 0xB00 + 24), 0x0100010001000100ull);
    EXPECT_EQ(call(cellSpursAddWorkloadWithAttribute_hle, SPURS_A, OUT, 0), SPURS_CORE_ERROR_NULL_POINTER);
}

TEST_F(SpursTest, WorkloadMessagesShowTheModuleAddressAndTheAttributesFirst64Bytes) {
    ASSERT_EQ(call(cellSpursInitialize_hle, SPURS_A, 1), 0u);
    ASSERT_EQ(call(cellSpursWorkloadAttributeInitialize_hle, WATTR, 1, 2, PM, 0x800, 0xABCDull, 0, 1), 0u);
    // Offsets 56 and 60 are the last two of the sixteen words. The markers show that the message
    // dumps the attribute's raw bytes right up to 64.
    vm_poke32(WATTR + 56, 0xCAFE0001u);
    vm_poke32(WATTR + 60, 0xCAFE0002u);
    testing::internal::CaptureStdout();
    ASSERT_EQ(call(cellSpursAddWorkload_hle, SPURS_A, OUT, 0x101AB000u, 0x1000, 0, 0, 1, 1), 0u);
    ASSERT_EQ(call(cellSpursAddWorkloadWithAttribute_hle, SPURS_A, OUT, WATTR), 0u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[cellSpurs] AddWorkload(wid=0, pm=0x101ab000, size=4096)\n"), std::string::npos) << out;
    const size_t attr = out.find("[cellSpurs] AddWorkloadWA attr:");
    ASSERT_NE(attr, std::string::npos) << out;
    const std::string line = out.substr(attr, out.find('\n', attr) - attr);
    EXPECT_EQ(line, "[cellSpurs] AddWorkloadWA attr: 00000001 00000002 10120000 00000800 00000000 0000ABCD 00000000 "
                    "00000000 00000001 00000001 00000000 00000000 00000000 00000000 CAFE0001 CAFE0002");
}

TEST_F(SpursTest, PortsDynamicStaticAndFinalizeFreesThem) {
    ASSERT_EQ(call(cellSpursInitialize_hle, SPURS_A, 1), 0u);
    ASSERT_EQ(call(cellSpursAttachLv2EventQueue_hle, SPURS_A, 5, OUT, 1), 0u);
    EXPECT_EQ(vm_peek8(OUT), 16u);
    EXPECT_EQ(spurs_port_queue_of(16), 5u);
    EXPECT_EQ(spurs_port_queue(16), 0u) << "the runtime's seam is empty until registration";
    spurs_register();
    // spurs_port_queue goes through the hook that spurs_register installs, while
    // spurs_port_queue_of answered 5 before that call.
    EXPECT_EQ(spurs_port_queue(16), 5u);
    for (uint32_t p = 17; p < 64; ++p) ASSERT_EQ(call(cellSpursAttachLv2EventQueue_hle, SPURS_A, 6, OUT, 1), 0u);
    ASSERT_EQ(call(cellSpursAttachLv2EventQueue_hle, SPURS_A, 6, OUT, 1), 0u);
    EXPECT_EQ(vm_peek8(OUT), 0u) << "with 16..63 bound the first port below 16";
    // With the last argument 0 the byte at OUT is an input naming the wanted port; with 1 it is
    // the output for a port chosen by the call.
    vm_poke8(OUT, 3);
    ASSERT_EQ(call(cellSpursAttachLv2EventQueue_hle, SPURS_A, 7, OUT, 0), 0u);
    EXPECT_EQ(spurs_port_queue_of(3), 7u);
    EXPECT_EQ(call(cellSpursAttachLv2EventQueue_hle, SPURS_A, 7, OUT, 0), SPURS_CORE_ERROR_BUSY);
    vm_poke8(OUT, 64);
    EXPECT_EQ(call(cellSpursAttachLv2EventQueue_hle, SPURS_A, 7, OUT, 0), SPURS_CORE_ERROR_INVAL);
    EXPECT_EQ(call(cellSpursAttachLv2EventQueue_hle, SPURS_A, 7, 0, 0), SPURS_CORE_ERROR_NULL_POINTER);
    ASSERT_EQ(call(cellSpursDetachLv2EventQueue_hle, SPURS_A, 3), 0u);
    EXPECT_EQ(spurs_port_queue_of(3), 0u);
    EXPECT_EQ(spurs_port_queue_of(64), 0u);
    ASSERT_EQ(call(cellSpursFinalize_hle, SPURS_A), 0u);
    EXPECT_EQ(spurs_port_queue_of(16), 0u) << "Finalize frees the ports of its attached queues";
    EXPECT_EQ(spurs_port_queue_of(0), 0u);
}

TEST_F(SpursTest, RecordsOutsideGuestMemoryAnswerTheNullCode) {
    const uint32_t guarded = 0x10300000u;  // a block holding a page the host may not touch
    vm_block_mark_no_access(guarded);
    const uint32_t bad[] = {0, 0x800, 0xFFFFFFFEu, guarded};  // 0xFFFFFFFE: a word crosses 2^32
    for (uint32_t b : bad) {
        SCOPED_TRACE(b);
        EXPECT_EQ(call(cellSpursInitialize_hle, b, 1), SPURS_CORE_ERROR_NULL_POINTER);
        EXPECT_EQ(call(cellSpursAttributeInitialize_hle, b, 1, 1), SPURS_CORE_ERROR_NULL_POINTER);
        EXPECT_EQ(call(cellSpursInitializeWithAttribute_hle, SPURS_A, b), SPURS_CORE_ERROR_NULL_POINTER);
        EXPECT_EQ(call(cellSpursWorkloadAttributeInitialize_hle, b, 1, 2, PM, 1, 0, 0, 1),
                  SPURS_CORE_ERROR_NULL_POINTER);
        // SPURS_A has no instance yet and the output record is unusable, and still the code is 0.
        EXPECT_EQ(call(cellSpursGetInfo_hle, SPURS_A, b), 0u) << "GetInfo never fails";
    }
    // Succeeds because the refused attribute calls in the loop above left no instance at SPURS_A.
    // With a live instance, the codes below come from the output addresses alone.
    ASSERT_EQ(call(cellSpursInitialize_hle, SPURS_A, 1), 0u);
    for (uint32_t b : bad) {
        SCOPED_TRACE(b);
        EXPECT_EQ(call(cellSpursAddWorkload_hle, SPURS_A, b, PM, 1, 0, 0, 1, 1), SPURS_CORE_ERROR_NULL_POINTER);
        EXPECT_EQ(call(cellSpursGetNumSpuThread_hle, SPURS_A, b), SPURS_CORE_ERROR_NULL_POINTER);
        // A port number is one byte, so at 0xFFFFFFFE it does not cross 2^32 as a word would.
        if (b != 0xFFFFFFFEu) {
            EXPECT_EQ(call(cellSpursAttachLv2EventQueue_hle, SPURS_A, 1, b, 1), SPURS_CORE_ERROR_NULL_POINTER);
        }
        EXPECT_EQ(call(cellSpursGetWorkloadInfo_hle, SPURS_A, 0, b), SPURS_CORE_ERROR_NULL_POINTER);
    }
    // Four of the eight priority bytes would fit below 2^32 and four would not.
    EXPECT_EQ(call(cellSpursAddWorkload_hle, SPURS_A, OUT, PM, 1, 0, 0xFFFFFFFCu, 1, 1), SPURS_CORE_ERROR_NULL_POINTER)
        << "a priority table leaving guest memory";
    ASSERT_EQ(call(cellSpursGetInfo_hle, 0x7000000u, OUT), 0u);
    EXPECT_EQ(vm_peek32(OUT), 1u) << "an unknown instance reports one SPU";
}

}  // namespace
