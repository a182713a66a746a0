// The guest formatter (_sys_printf and friends) on arbitrary format texts and arguments: the
// input's first 64 bytes are eight argument slots (big-endian, so a slot can point anywhere in
// guest memory), the rest is the format text, placed in guest memory. The result is never longer
// than the capacity asked for, and formatting never reads or writes outside guest memory.
#include "libs/sysPrxForUser/sys_prx_internal.h"
#include "platform/platform_vm.h"
#include "runtime/memory/vm.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t FORMAT_AT = 0x00100000;
constexpr uint32_t TEXT_AT = 0x00200000;  // slots pointing here find text
uint64_t g_runs;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    FUZZ_CHECK(vm_reserve());
    const char text[] = "guest text %s %n";
    std::memcpy(vm_base + TEXT_AT, text, sizeof text);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint64_t slots[8] = {};
    size_t head = size < 64 ? size : 64;
    for (size_t i = 0; i < head; i++) slots[i / 8] |= static_cast<uint64_t>(data[i]) << (56 - 8 * (i % 8));
    size_t text_len = size - head;
    if (text_len > 8192) text_len = 8192;
    if (text_len != 0) std::memcpy(vm_base + FORMAT_AT, data + head, text_len);
    vm_base[FORMAT_AT + text_len] = 0;

    for (uint64_t capacity : {static_cast<uint64_t>(0), static_cast<uint64_t>(1), static_cast<uint64_t>(16),
                              static_cast<uint64_t>(2048)}) {
        std::string out;
        uint64_t placed = sysprx_format(FORMAT_AT, slots, 8, capacity, &out);
        FUZZ_CHECK(placed == out.size());
        FUZZ_CHECK(capacity == 0 ? placed == 0 : placed <= capacity - 1);
    }
    // A format at the very end of the window, without a terminator.
    size_t tail = text_len < 4096 ? text_len : 4096;
    uint32_t at = static_cast<uint32_t>(0x100000000ull - tail);
    if (tail != 0) std::memcpy(vm_base + at, data + head, tail);
    std::string out;
    sysprx_format(tail != 0 ? at : 0, slots, 5, 2048, &out);

    // %s may have read from anywhere: give the touched pages back now and then.
    if (++g_runs % 4096 == 0) {
        platform_vm_zero(vm_base + 0x01000000, 0xFF000000ull);
    }
    return 0;
}
