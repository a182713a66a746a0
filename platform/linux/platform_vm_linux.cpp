#include "platform/platform_vm.h"

#include <sys/mman.h>

uint8_t *platform_vm_reserve(size_t size) {
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED) return nullptr;
    madvise(p, size, MADV_NOHUGEPAGE);
    return static_cast<uint8_t *>(p);
}

bool platform_vm_protect_none(void *addr, size_t size) {
    return mprotect(addr, size, PROT_NONE) == 0;
}

bool platform_vm_protect_rw(void *addr, size_t size) {
    return mprotect(addr, size, PROT_READ | PROT_WRITE) == 0;
}
