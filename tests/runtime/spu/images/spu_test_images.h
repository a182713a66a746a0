// The SPU test images: flow (8), compute (9) and overlay (10). Each is an ELF assembled by
// tools/spu-asm (its bytes, fingerprints and labels in the generated header) plus hand-lifted pieces;
// spu_test_images.cpp registers them the way the generated registration registers the game's.
#pragma once

#include "runtime/spu/spu_lifted.h"
#include "spu_test_compute_image.h"
#include "spu_test_flow_image.h"
#include "spu_test_overlay_image.h"

constexpr int32_t SPU_TEST_FLOW = 8;
constexpr int32_t SPU_TEST_COMPUTE = 9;
constexpr int32_t SPU_TEST_OVERLAY = 10;

// The guest address the overlay is streamed from (its range row).
constexpr uint32_t SPU_TEST_OVERLAY_EA = 0x00D00000;

extern "C" const GeneratedFunctionRow spu_test_flow_functions[];
extern "C" const GeneratedFunctionRow spu_test_compute_functions[];
extern "C" const GeneratedFunctionRow spu_test_overlay_functions[];
void spu_test_flow_register_all();
void spu_test_compute_register_all();
void spu_test_overlay_register_all();

void spu_test_flow_spu_func_00000100(SpuContext *ctx);
void spu_test_compute_spu_func_00000100(SpuContext *ctx);
void spu_test_compute_spu_func_00000140(SpuContext *ctx);
