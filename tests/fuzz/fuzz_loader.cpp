// The executable loader on arbitrary files: it must load or refuse without touching host memory
// outside guest memory, spin or commit more than the file asks for, and every segment it records
// must lie inside the 32-bit guest space.
#include "platform/platform_vm.h"
#include "runtime/loader/ppu_loader.h"
#include "runtime/memory/vm.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    FUZZ_CHECK(vm_reserve());
    // The loader's lines would drown the fuzzer's own.
    FUZZ_CHECK(std::freopen("/dev/null", "w", stdout) != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int fd = memfd_create("fuzz.elf", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, data + done, size - done);
        FUZZ_CHECK(n > 0);
        done += static_cast<size_t>(n);
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    ppu_load_elf(path);
    close(fd);
    for (const PpuLoadedSegment &s : ppu_loaded_segments) {
        FUZZ_CHECK(s.start <= s.end && s.end <= 0x100000000ull);
        // Hand the pages back, so that guest memory does not fill up over millions of inputs.
        platform_vm_zero(vm_base + s.start, s.end - s.start);
    }
    FUZZ_CHECK(static_cast<uint64_t>(g_ppu_tls_template.vaddr) + g_ppu_tls_template.filesz <= 0x100000000ull);
    return 0;
}
