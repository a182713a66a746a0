// Tasksets over guest records: the record and workload rows a create leaves, attributes in host byte
// order, the shared table filling up, destroy refused while a task is enabled, join waiting for the
// enabled bits, and records at the edges of guest memory. ctest runs each TEST in its own process.
#include "libs/cellSpurs/cell_spurs.h"
#include "libs/cellSpurs/cell_spurs_internal.h"

#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"

#include "tests/libs/cellSpurs/spurs_test_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

namespace {

// Drives the taskset calls through call() against guest memory, then checks three views of each
// result: the taskset record, the instance's workload rows, and the host-side state such as
// spurs_workloads and the last-taskset lookups. The fixture zeroes the scratch area and registers
// SPURS_A before each test; SPURS_B stays unregistered unless a test initializes it. Workload ids
// come from one table shared by the instances, so the expected ids depend on the order of creates
// and destroys within a test.
constexpr uint32_t MEM = 0x10100000u;  // scratch guest memory, 1 MiB
constexpr uint32_t MEM_SIZE = 0x100000u;
constexpr uint32_t SPURS_A = MEM;
constexpr uint32_t SPURS_B = MEM + 0x2000;
constexpr uint32_t ATTR = MEM + 0x4000;
constexpr uint32_t PRIO = MEM + 0x4100;
constexpr uint32_t INFO = MEM + 0x8000;  // 9248 bytes
// Sixteen slots at this stride end at MEM + 0x50000, well inside the scratch area.
constexpr uint32_t TS = MEM + 0x20000;   // tasksets every 0x3000 bytes

// Copies the word without swapping bytes, unlike the big-endian vm_peek32. Attribute fields need
// this because the library keeps them in host order.
uint32_t host_word(uint32_t a) {
    uint32_t v;
    std::memcpy(&v, vm_base + a, 4);
    return v;
}

class SpursTasksetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        std::memset(vm_base + MEM, 0, MEM_SIZE);
        ASSERT_EQ(call(cellSpursInitialize_hle, SPURS_A, 1), 0u);
    }
    // Finalizes only what is still registered, so tests that never initialize SPURS_B need no
    // cleanup of their own.
    void TearDown() override {
        for (uint32_t a : {SPURS_A, SPURS_B})
            if (spurs_instance_find(a) != nullptr) call(cellSpursFinalize_hle, a);
    }
};

TEST_F(SpursTasksetTest, CreateWithAttributeFillsRecordAndRowsAndDestroyFreesThem) {
    ASSERT_EQ(call(cellSpursTasksetAttributeInitialize_hle, ATTR), 0u);
    EXPECT_EQ(host_word(ATTR), 1u) << "revision, host byte order";
    EXPECT_EQ(host_word(ATTR + 0x18), SPURS_TASKSET_BYTES);
    EXPECT_EQ(call(cellSpursTasksetAttributeSetName_hle, ATTR, 0), 0u);

    // A nonzero fill shows that create itself writes the zero fields, since SetUp has already
    // cleared this memory. The 16 extra bytes act as a guard behind the record.
    std::memset(vm_base + TS, 0xCD, SPURS_TASKSET_BYTES + 16);
    ASSERT_EQ(call(cellSpursCreateTasksetWithAttribute_hle, SPURS_A, TS, ATTR), 0u);
    EXPECT_EQ(vm_peek64(TS + 0x60), SPURS_A);
    EXPECT_EQ(vm_peek64(TS + 0x68), 0u) << "argument 0";
    EXPECT_EQ(vm_peek32(TS + 0x74), 0u) << "lowest free row";
    EXPECT_EQ(vm_peek32(TS + 0x1890), SPURS_TASKSET_BYTES);
    EXPECT_EQ(vm_peek32(TS + 0x30), 0u);
    // Entry 127 is the last of 128 infos of 48 bytes: 0x80 + 48 * 127 = 0x1850, so the table ends
    // at 0x1880, below the size field at 0x1890.
    EXPECT_EQ(vm_peek8(TS + 0x80 + 48 * 127), 0u) << "task infos zeroed";
    EXPECT_EQ(vm_peek8(TS + SPURS_TASKSET_BYTES), 0xCDu) << "nothing beyond the record";
    EXPECT_EQ(spurs_current_taskset(), TS);
    EXPECT_EQ(spurs_last_taskset_spurs(), SPURS_A);
    EXPECT_EQ(spurs_taskset_of_instance(SPURS_A), TS);

    // Rows start at 0xB00 and are 0x20 bytes apart, so workload 0 is here and workload 1 at 0xB20.
    const uint32_t row = SPURS_A + 0xB00;
    EXPECT_EQ(vm_peek64(row), 0u) << "no policy module";
    EXPECT_EQ(vm_peek64(row + 8), TS);
    EXPECT_EQ(vm_peek32(row + 20), 0u);
    EXPECT_EQ(vm_peek64(row + 24), 0x0101010101010101ull) << "priorities 1 without a table";
    // One state byte per workload id starts at 0x80: 2 after create, 3 after destroy.
    EXPECT_EQ(vm_peek8(SPURS_A + 0x80), 2u);
    // Workload bits count from the most significant end: id 0 is 0x80000000, and ids 0 and 1
    // together give 0xC0000000 further down.
    EXPECT_EQ(vm_peek32(SPURS_A + 0xB0), 0x80000000u);
    EXPECT_EQ(spurs_workloads[0].taskset, TS);
    EXPECT_EQ(spurs_workloads[0].max_contention, 0u);

    EXPECT_EQ(call(cellSpursCreateTasksetWithAttribute_hle, SPURS_A, TS, ATTR), SPURS_TASK_ERROR_BUSY)
        << "already a workload";

    // The info block is 9248 (0x2420) bytes, so its last word is the size at 0x241C. The extra 4
    // bytes catch a write beyond it.
    std::memset(vm_base + INFO, 0xEE, SPURS_TASKSET_INFO_BYTES + 4);
    ASSERT_EQ(call(cellSpursGetTasksetInfo_hle, TS, INFO), 0u);
    EXPECT_EQ(vm_peek32(INFO), 0u);
    EXPECT_EQ(vm_peek32(INFO + 0x2408), 0u);
    EXPECT_EQ(vm_peek32(INFO + 0x241C), SPURS_TASKSET_BYTES);
    EXPECT_EQ(vm_peek32(INFO + SPURS_TASKSET_INFO_BYTES), 0xEEEEEEEEu);

    ASSERT_EQ(call(cellSpursDestroyTaskset_hle, TS), 0u);
    EXPECT_EQ(spurs_workloads[0].used, 0u);
    EXPECT_EQ(vm_peek8(SPURS_A + 0x80), 3u);
    EXPECT_EQ(vm_peek32(SPURS_A + 0xB0), 0u);
    EXPECT_EQ(vm_peek64(row + 8), 0u);
    EXPECT_EQ(call(cellSpursDestroyTaskset_hle, TS), SPURS_TASK_ERROR_STAT) << "the row is gone";

    // The large size, an argument, a priority table and a maximum contention.
    ASSERT_EQ(call(_cellSpursTasksetAttributeInitialize_hle, ATTR, 0), 0u);
    EXPECT_EQ(host_word(ATTR), 1u) << "revision 0 reads as 1";
    ASSERT_EQ(call(cellSpursTasksetAttributeSetTasksetSize_hle, ATTR, SPURS_TASKSET_BYTES_LARGE), 0u);
    // The destroy above freed row 0, so this create takes id 0 again and the next one gets id 1.
    ASSERT_EQ(call(cellSpursCreateTasksetWithAttribute_hle, SPURS_A, TS, ATTR), 0u);
    EXPECT_EQ(vm_peek32(TS + 0x1890), SPURS_TASKSET_BYTES_LARGE);
    vm_poke64(PRIO, 0x0102030405060708ull);
    ASSERT_EQ(call(cellSpursCreateTaskset_hle, SPURS_A, TS + 0x3000, 0xAABBCCDD11223344ull, PRIO, 5), 0u);
    EXPECT_EQ(vm_peek64(TS + 0x3000 + 0x68), 0xAABBCCDD11223344ull);
    EXPECT_EQ(vm_peek32(TS + 0x3000 + 0x74), 1u);
    EXPECT_EQ(vm_peek64(SPURS_A + 0xB20 + 24), 0x0102030405060708ull);
    EXPECT_EQ(vm_peek32(SPURS_A + 0xB20 + 20), 1u << 24) << "unique id is the wid";
    EXPECT_EQ(spurs_workloads[1].max_contention, 5u);
    EXPECT_EQ(vm_peek32(SPURS_A + 0xB0), 0xC0000000u);
    ASSERT_EQ(call(cellSpursGetTasksetInfo_hle, TS + 0x3000, INFO), 0u);
    EXPECT_EQ(vm_peek64(INFO + 0x2400), 0xAABBCCDD11223344ull);
    EXPECT_EQ(vm_peek32(INFO + 0x2408), 1u);
}

TEST_F(SpursTasksetTest, SharedTableFillsAndInstancesKeepTheirOwnLastTaskset) {
    ASSERT_EQ(call(cellSpursInitialize_hle, SPURS_B, 1), 0u);
    // Takes id 0 with a plain workload, leaving 15 of the 16 rows for tasksets. Taskset i
    // therefore gets id i + 1.
    ASSERT_EQ(call(cellSpursAddWorkload_hle, SPURS_B, ATTR + 0x80, MEM + 0x10000, 0x100, 0, 0, 1, 1), 0u);
    for (uint32_t i = 0; i < 15; ++i)
        ASSERT_EQ(call(cellSpursCreateTaskset_hle, i & 1 ? SPURS_B : SPURS_A, TS + 0x3000 * i, 0, 0, 1), 0u) << i;
    EXPECT_EQ(call(cellSpursCreateTaskset_hle, SPURS_A, TS + 0x3000 * 15, 0, 0, 1), SPURS_TASK_ERROR_AGAIN)
        << "the 17th workload";
    // Even i went to A and odd i to B, so their last tasksets are 14 and 13. The refused create
    // just above must not have changed A's entry.
    EXPECT_EQ(spurs_taskset_of_instance(SPURS_A), TS + 0x3000 * 14);
    EXPECT_EQ(spurs_taskset_of_instance(SPURS_B), TS + 0x3000 * 13);
    EXPECT_EQ(vm_peek32(TS + 0x74), 1u) << "row 0 is the instance B workload";

    // Taskset 1 belongs to B and holds id 2, hence the state byte at 0x80 + 2. A create on A then
    // reuses that id, as rows aren't tied to an instance.
    EXPECT_EQ(call(cellSpursDestroyTaskset_hle, TS + 0x3000), 0u) << "destroy finds the owner in the record";
    EXPECT_EQ(vm_peek8(SPURS_B + 0x80 + 2), 3u);
    EXPECT_EQ(call(cellSpursCreateTaskset_hle, SPURS_A, TS + 0x3000 * 15, 0, 0, 1), 0u);
    EXPECT_EQ(vm_peek32(TS + 0x3000 * 15 + 0x74), 2u) << "the freed row is reused";
    // Redirects the record to B, which is registered, while row 1 still belongs to A. Destroy has
    // to compare the row's owner as well as find the instance.
    vm_poke64(TS + 0x60, SPURS_B);
    EXPECT_EQ(call(cellSpursDestroyTaskset_hle, TS), SPURS_TASK_ERROR_STAT) << "row owned by another instance";
}

TEST_F(SpursTasksetTest, EnabledTasksKeepTheTasksetUntilJoinSeesThemGone) {
    ASSERT_EQ(call(cellSpursCreateTaskset_hle, SPURS_A, TS, 0, 0, 1), 0u);
    // The 128 enabled bits at 0x30 run from the most significant bit: byte 15, bit 7 is 15 * 8 + 7
    // = 127.
    vm_poke8(TS + 0x30 + 15, 0x01);  // task 127 enabled
    EXPECT_EQ(call(cellSpursDestroyTaskset_hle, TS), SPURS_CORE_ERROR_BUSY);

    // Holds a value that no expected result uses, so it still reads as "not returned" while the
    // joiner waits.
    std::atomic<uint32_t> rc{0xFFFFFFFFu};
    std::thread joiner([&] { rc = call(cellSpursJoinTaskset_hle, TS); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Must stay an EXPECT: a failing ASSERT would return with the thread still joinable, and its
    // destructor would terminate the process.
    EXPECT_EQ(rc.load(), 0xFFFFFFFFu) << "join waits for the enabled task";
    // The joiner is using this record concurrently, so the bit is cleared under the reservation
    // lock.
    spu_resv_lock();
    vm_poke8(TS + 0x30 + 15, 0);
    spu_resv_unlock();
    joiner.join();
    EXPECT_EQ(rc.load(), 0u);
    EXPECT_EQ(spurs_workloads[0].used, 0u) << "join destroyed it";
    EXPECT_EQ(call(cellSpursJoinTaskset_hle, TS), SPURS_TASK_ERROR_STAT) << "a second join has no row";
}

TEST_F(SpursTasksetTest, BadRecordsAndArgumentsGetTheirCodes) {
    ASSERT_EQ(call(cellSpursTasksetAttributeInitialize_hle, ATTR), 0u);
    // Read in host order on a little-endian machine, the swapped bytes form a different number,
    // which is refused as a size.
    vm_poke32(ATTR + 0x18, SPURS_TASKSET_BYTES);  // big-endian, as guest code would store it
    EXPECT_EQ(call(cellSpursCreateTasksetWithAttribute_hle, SPURS_A, TS, ATTR), SPURS_ATTR_ERROR_INVAL);
    EXPECT_EQ(call(cellSpursCreateTasksetWithAttribute_hle, SPURS_A, TS, 0), SPURS_ATTR_ERROR_NULL_POINTER);
    EXPECT_EQ(call(cellSpursCreateTasksetWithAttribute_hle, SPURS_A, TS, ATTR + 4), SPURS_ATTR_ERROR_ALIGN);
    // Passes the alignment check but has only 8 bytes left below 4 GiB, so the size field at 0x18
    // would lie beyond it.
    EXPECT_EQ(call(cellSpursCreateTasksetWithAttribute_hle, SPURS_A, TS, 0xFFFFFFF8u), SPURS_ATTR_ERROR_RANGE);

    struct Case {
        uint32_t spurs, taskset, prio, rc;
        const char *what;
    };
    // The block lies above the scratch area, which ends at 0x10200000, so the fixture's own
    // records stay accessible.
    vm_block_mark_no_access(0x10300000u);
    // Each row spoils one argument and keeps the others usable, so the code can be traced to that
    // argument. The record at 0x102FF000 starts in accessible memory and runs into the block after
    // 0x1000 bytes.
    const Case cases[] = {
        {0, TS, 0, SPURS_TASK_ERROR_NULL_POINTER, "null instance"},
        {SPURS_A, 0, 0, SPURS_TASK_ERROR_NULL_POINTER, "null taskset"},
        {SPURS_B, TS, 0, SPURS_CORE_ERROR_STAT, "unregistered instance"},
        {SPURS_A, 0xFFFFF000u, 0, SPURS_ATTR_ERROR_RANGE, "record past 4 GiB"},
        {SPURS_A, 0x10300000u - 0x1000, 0, SPURS_TASK_ERROR_NULL_POINTER, "record reaches a no-access block"},
        {SPURS_A, TS, 0x10300000u, SPURS_TASK_ERROR_NULL_POINTER, "priority table in a no-access block"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(call(cellSpursCreateTaskset_hle, c.spurs, c.taskset, 0, c.prio, 1), c.rc) << c.what;
    EXPECT_EQ(spurs_current_taskset(), 0u) << "no create succeeded";
    EXPECT_EQ(spurs_workloads[0].used, 0u);

    EXPECT_EQ(call(cellSpursTasksetAttributeInitialize_hle, 0), SPURS_TASK_ERROR_NULL_POINTER);
    EXPECT_EQ(call(_cellSpursTasksetAttributeInitialize_hle, 0x10300000u, 1), SPURS_TASK_ERROR_NULL_POINTER);
    EXPECT_EQ(call(cellSpursTasksetAttributeSetName_hle, 0), SPURS_TASK_ERROR_NULL_POINTER);
    EXPECT_EQ(call(cellSpursTasksetAttributeSetTasksetSize_hle, 0, SPURS_TASKSET_BYTES), SPURS_ATTR_ERROR_NULL_POINTER);
    EXPECT_EQ(call(cellSpursTasksetAttributeSetTasksetSize_hle, ATTR + 4, SPURS_TASKSET_BYTES), SPURS_ATTR_ERROR_ALIGN);
    EXPECT_EQ(call(cellSpursTasksetAttributeSetTasksetSize_hle, ATTR, 6401), SPURS_ATTR_ERROR_INVAL);
    EXPECT_EQ(call(cellSpursTasksetAttributeSetTasksetSize_hle, 0xFFFFFFF8u, SPURS_TASKSET_BYTES), SPURS_ATTR_ERROR_RANGE);
    // An aligned, in-range address without access gets the same code as null.
    EXPECT_EQ(call(cellSpursTasksetAttributeSetTasksetSize_hle, 0x10300000u, SPURS_TASKSET_BYTES),
              SPURS_ATTR_ERROR_NULL_POINTER);

    EXPECT_EQ(call(cellSpursGetTasksetInfo_hle, 0, INFO), SPURS_TASK_ERROR_NULL_POINTER);
    EXPECT_EQ(call(cellSpursGetTasksetInfo_hle, TS, 0), SPURS_TASK_ERROR_NULL_POINTER);
    EXPECT_EQ(call(cellSpursGetTasksetInfo_hle, TS + 0x40, INFO), SPURS_TASK_ERROR_ALIGN);
    // The info block starts 0x100 bytes below the no-access block, so only its tail is
    // unreachable.
    EXPECT_EQ(call(cellSpursGetTasksetInfo_hle, TS, 0x10300000u - 0x100), SPURS_TASK_ERROR_NULL_POINTER);
    EXPECT_EQ(call(cellSpursGetTasksetInfo_hle, 0xFFFFFF80u, INFO), SPURS_TASK_ERROR_NULL_POINTER);

    EXPECT_EQ(call(cellSpursDestroyTaskset_hle, 0), SPURS_TASK_ERROR_NULL_POINTER);
    // Only 0x70 bytes remain below 4 GiB, so the id field at 0x74 would lie past the end. Destroy
    // answers INVAL here, where create gives a range code.
    EXPECT_EQ(call(cellSpursDestroyTaskset_hle, 0xFFFFFF90u), SPURS_TASK_ERROR_INVAL);
    EXPECT_EQ(call(cellSpursDestroyTaskset_hle, 0x10300000u), SPURS_TASK_ERROR_NULL_POINTER);
    // SetUp cleared the owner field and no create succeeded. This differs from
    // SPURS_TASK_ERROR_STAT, returned when the instance is found but the row doesn't match.
    EXPECT_EQ(call(cellSpursDestroyTaskset_hle, TS), SPURS_CORE_ERROR_STAT) << "a zeroed record names no instance";
    EXPECT_EQ(call(cellSpursJoinTaskset_hle, 0), SPURS_TASK_ERROR_NULL_POINTER);
}

}  // namespace
