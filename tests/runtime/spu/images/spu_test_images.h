// The SPU test images: flow (8), compute (9), overlay (10), and for SPU threads, the MFC, atomics,
// events and raw SPUs: exit (11), dma (12), atomic (13), events (14), raw (15); for SPURS tasks: task
// (17), quick (18); for SPURS jobs: job (19, a raw binary at LS 0). Each is an ELF assembled by
// tools/spu-asm (its bytes, fingerprints and labels in the generated header) plus hand-lifted pieces;
// spu_test_images.cpp registers them the way the generated registration registers the game's.
#pragma once

#include "runtime/spu/spu_lifted.h"
#include "spu_test_compute_image.h"
#include "spu_test_flow_image.h"
#include "spu_test_overlay_image.h"
#include "spu_test_exit_image.h"
#include "spu_test_dma_image.h"
#include "spu_test_atomic_image.h"
#include "spu_test_events_image.h"
#include "spu_test_raw_image.h"
#include "spu_test_task_image.h"
#include "spu_test_quick_image.h"
#include "spu_test_job_image.h"

constexpr int32_t SPU_TEST_FLOW = 8;
constexpr int32_t SPU_TEST_COMPUTE = 9;
constexpr int32_t SPU_TEST_OVERLAY = 10;
constexpr int32_t SPU_TEST_EXIT = 11;
constexpr int32_t SPU_TEST_DMA = 12;
constexpr int32_t SPU_TEST_ATOMIC = 13;
constexpr int32_t SPU_TEST_EVENTS = 14;
constexpr int32_t SPU_TEST_RAW = 15;
constexpr int32_t SPU_TEST_TASK = 17;
constexpr int32_t SPU_TEST_QUICK = 18;
constexpr int32_t SPU_TEST_JOB = 19;

// The guest address the overlay is streamed from (its range row).
constexpr uint32_t SPU_TEST_OVERLAY_EA = 0x00D00000;

extern "C" const GeneratedFunctionRow spu_test_flow_functions[];
extern "C" const GeneratedFunctionRow spu_test_compute_functions[];
extern "C" const GeneratedFunctionRow spu_test_overlay_functions[];
void spu_test_flow_register_all();
void spu_test_compute_register_all();
void spu_test_overlay_register_all();

#define SPU_TEST_IMAGE_DECLS(image)                                              \
    extern "C" const GeneratedFunctionRow spu_test_##image##_functions[]; \
    void spu_test_##image##_register_all();
SPU_TEST_IMAGE_DECLS(exit)
SPU_TEST_IMAGE_DECLS(dma)
SPU_TEST_IMAGE_DECLS(atomic)
SPU_TEST_IMAGE_DECLS(events)
SPU_TEST_IMAGE_DECLS(raw)
SPU_TEST_IMAGE_DECLS(task)
SPU_TEST_IMAGE_DECLS(quick)
SPU_TEST_IMAGE_DECLS(job)

void spu_test_flow_spu_func_00000100(SpuContext *ctx);
void spu_test_exit_spu_func_00000B00(SpuContext *ctx);
void spu_test_dma_spu_func_00000C00(SpuContext *ctx);
void spu_test_atomic_spu_func_00000D00(SpuContext *ctx);
void spu_test_events_spu_func_00000E00(SpuContext *ctx);
void spu_test_raw_spu_func_00001100(SpuContext *ctx);
void spu_test_task_spu_func_00003000(SpuContext *ctx);
void spu_test_quick_spu_func_00003400(SpuContext *ctx);
void spu_test_job_spu_func_00000000(SpuContext *ctx);
void spu_test_compute_spu_func_00000100(SpuContext *ctx);
void spu_test_compute_spu_func_00000140(SpuContext *ctx);
