/*
 * Both entry points return 0 when guest memory is not mapped or the length is zero, copy with
 * memcpy when the range misses the stack arena, and otherwise go through kernel_copy. That path
 * can stop early, so the returned count may be smaller than the length asked for.
 */
#include "game/guest_copy.h"

#include "runtime/lv2/lv2_threads.h"
#include "runtime/memory/vm.h"

#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr uint64_t PAGE = 0x1000;

bool touches_arena(uint32_t a, size_t n) {
    uint64_t end = static_cast<uint64_t>(a) + n;
    return end > PPU_STACK_ARENA_START && a < PPU_STACK_ARENA_END;
}

size_t kernel_copy(uint8_t *host, uint32_t guest, size_t n, bool to_guest) {
    size_t done = 0;
    while (done < n) {
        uint64_t a = static_cast<uint64_t>(guest) + done;
        // Each part ends at a page boundary, so one transfer never spans an accessible and an
        // inaccessible page; from a = 0x1FF0 the first part is 16 bytes.
        size_t part = static_cast<size_t>(PAGE - (a & (PAGE - 1)));
        if (part > n - done) part = n - done;
        iovec local{host + done, part};
        iovec remote{vm_base + a, part};
        ssize_t got = to_guest ? process_vm_writev(getpid(), &local, 1, &remote, 1, 0)
                               : process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (got <= 0) break;
        done += static_cast<size_t>(got);
        if (static_cast<size_t>(got) != part) break;
    }
    return done;
}

}  // namespace

size_t guest_copy_out(uint32_t dst, const uint8_t *src, size_t n) {
    if (vm_base == nullptr || n == 0) return 0;
    if (touches_arena(dst, n)) return kernel_copy(const_cast<uint8_t *>(src), dst, n, true);
    std::memcpy(vm_base + dst, src, n);
    return n;
}

size_t guest_copy_in(uint8_t *dst, uint32_t src, size_t n) {
    if (vm_base == nullptr || n == 0) return 0;
    if (touches_arena(src, n)) return kernel_copy(dst, src, n, false);
    std::memcpy(dst, vm_base + src, n);
    return n;
}
