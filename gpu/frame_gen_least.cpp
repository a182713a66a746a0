#include "gpu/frame_gen.h"

#include <cstdlib>
#include <cstring>

int fsr3_register() {
    const char *v = std::getenv("PS3_FRAME_GEN");
    if (v == nullptr || std::strcmp(v, "fsr3") != 0) return 0;
    // Start-up turns the setting off before this runs; should "fsr3" still arrive, the plain
    // presentation path runs on, as it does when the proxy swap chain cannot be made.
    std::fprintf(stderr, "[fsr3] frame generation is not available on this system\n");
    return 0;
}

void fsr3_print_versions(FILE *file) {
    std::fprintf(file, "ffx_fsr3_version=%u\n", 0u);
    std::fprintf(file, "ffx_opticalflow_version=%u\n", 0u);
    std::fprintf(file, "ffx_frameinterpolation_version=%u\n", 0u);
    std::fprintf(file, "ffx_dx12_scratch_bytes=%zu\n", static_cast<size_t>(0));
}

bool fsr3_active() {
    return false;
}

uint64_t fsr3_dispatch_count() {
    return 0;
}
