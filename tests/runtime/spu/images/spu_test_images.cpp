// The registration of the SPU test images, in the shape the offline lifter emits for the game's:
// the image rows in registration order, with the fingerprints spu-asm computed for flow and compute
// and the images of the SPU thread tests (started as programs) and the range and key rows of the
// overlay.
#include "tests/runtime/spu/images/spu_test_images.h"

#define SPU_TEST_PROGRAM(INDEX, image, entry)                                                              \
    {SPU_TEST_##INDEX, "spu_test_" #image, "spu_test_" #image ".text", spu_test_##image##_register_all,              \
     spu_test_##image##_spu_func_##entry, spu_test_##image##_fingerprint_elf, spu_test_##image##_fingerprint_text, 0, \
     0, {}, 0}

extern "C" const SpuImageDesc spu_generated_images[] = {
    {SPU_TEST_FLOW, "spu_test_flow", "spu_test_flow.text", spu_test_flow_register_all,
     spu_test_flow_spu_func_00000100, spu_test_flow_fingerprint_elf, spu_test_flow_fingerprint_text, 0, 0, {}, 0},
    {SPU_TEST_COMPUTE, "spu_test_compute", "spu_test_compute.text", spu_test_compute_register_all,
     spu_test_compute_spu_func_00000100, spu_test_compute_fingerprint_elf, spu_test_compute_fingerprint_text, 0, 0,
     {}, 0},
    SPU_TEST_PROGRAM(EXIT, exit, 00000B00),
    SPU_TEST_PROGRAM(DMA, dma, 00000C00),
    SPU_TEST_PROGRAM(ATOMIC, atomic, 00000D00),
    SPU_TEST_PROGRAM(EVENTS, events, 00000E00),
    SPU_TEST_PROGRAM(RAW, raw, 00001100),
    SPU_TEST_PROGRAM(TASK, task, 00003000),
    SPU_TEST_PROGRAM(QUICK, quick, 00003400),
    SPU_TEST_PROGRAM(JOB, job, 00000000),
    {SPU_TEST_OVERLAY, "spu_test_overlay", "spu_test_overlay.text", spu_test_overlay_register_all, nullptr, 0, 0,
     SPU_TEST_OVERLAY_EA, spu_test_overlay_text_size, {SPU_TEST_OVERLAY_TEXT_KEY}, 1},
};
extern "C" const uint32_t spu_generated_image_count = 11;
