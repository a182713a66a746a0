/*
 * Maps private zero-filled address ranges whose pages take memory only once touched, then changes
 * their access or empties them in place.
 */
#include "platform/platform_vm.h"

#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

uint8_t *platform_vm_reserve(size_t size) {
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED) return nullptr;
    madvise(p, size, MADV_NOHUGEPAGE);
    return static_cast<uint8_t *>(p);
}

// addr must be page-aligned; a size ending inside a page affects that whole page.
bool platform_vm_protect_none(void *addr, size_t size) {
    return mprotect(addr, size, PROT_NONE) == 0;
}

bool platform_vm_protect_rw(void *addr, size_t size) {
    return mprotect(addr, size, PROT_READ | PROT_WRITE) == 0;
}

void platform_vm_zero(uint8_t *addr, size_t size) {
    if (size == 0) return;
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t begin = reinterpret_cast<uintptr_t>(addr);
    uintptr_t end = begin + size;
    // Only whole pages can be dropped, so first rounds up and last rounds down. With 4096-byte
    // pages, 0x3000 bytes at 0x1800 drop 0x2000 to 0x4000 and clear 0x800 bytes by hand at each
    // end.
    uintptr_t first = (begin + page - 1) & ~(page - 1);
    uintptr_t last = end & ~(page - 1);
    // Private anonymous pages given back with MADV_DONTNEED read as zero afterwards; should the
    // host refuse, the range is cleared by hand.
    if (first >= last || madvise(reinterpret_cast<void *>(first), last - first, MADV_DONTNEED) != 0) {
        std::memset(addr, 0, size);
        return;
    }
    std::memset(addr, 0, first - begin);
    std::memset(reinterpret_cast<void *>(last), 0, end - last);
}
