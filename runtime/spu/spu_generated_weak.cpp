// What a build without lifted SPU sources sees: no images, and the fingerprint start value the
// offline lifter and spu-asm share. Weak, so the generated registration replaces both wherever it is
// linked in; in a file of its own so that no caller folds the defaults.
#include "runtime/spu/spu_registry.h"

extern "C" __attribute__((weak)) const SpuImageDesc spu_generated_images[] = {
    {0, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, {}, 0}};
extern "C" __attribute__((weak)) const uint32_t spu_generated_image_count = 0;
extern "C" __attribute__((weak)) const uint64_t spu_fingerprint_start_value = 0x51554F524C494E53ull;
