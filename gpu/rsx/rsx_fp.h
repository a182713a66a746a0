// RSX fragment programs to HLSL pixel shaders, and the scans the renderer makes around them.
//
// Programs are read from guest memory: 16-byte instructions whose big-endian 32-bit words have
// their 16-bit halves exchanged (rsx_fp_swap_word); an instruction with a constant operand is
// followed by 16 bytes of inline constant in the same form. The text is a ps_5_0 shader with entry
// `main`: textures at t0-t15, samplers at s0-s15, in table mode constants in `PSConstants` at b1.
//
// Reads stay within [program, program + length); text, terminator included, within out_size.
// Working storage is per thread; no heap allocation after a thread's first translation.
#pragma once

#include <cstddef>
#include <cstdint>

// A texture unit's depth-comparison descriptor (the renderer hashes it as two words).
struct RsxDepthCompareUnit {
    uint8_t kind;          // 0 none, 1 supported, 2 unsupported
    uint8_t compare_func;  // 0-7: never, less, equal, less-or-equal, greater, not-equal, greater-or-equal, always
    uint8_t bilinear;      // 1: filter four samples
    uint8_t texel_coords;  // 1: coordinates are in texels
    uint16_t width;        // texel grid to divide by; 0: the texture's own size
    uint16_t height;
};
static_assert(sizeof(RsxDepthCompareUnit) == 8, "RsxDepthCompareUnit is hashed as two 32-bit words");

struct RsxFloat4 {
    float x, y, z, w;
};

uint32_t rsx_fp_swap_word(const void *word);

// Bytes up to and including the last instruction and its constant; 0 for null or no end bit.
uint32_t rsx_fp_program_size(const void *program, size_t length);

// The float's bits, or 0 when its magnitude exceeds 3e38 (infinities and NaNs too).
uint32_t rsx_fp_sanitize_float(uint32_t bits);
// Constants replaced so far by rsx_fp_sanitize_float.
uint32_t rsx_fp_sanitized_count();

// Bit u: texture unit u is sampled.
uint32_t rsx_fp_texture_mask(const void *program, size_t length);

// Byte offsets of the inline constants (at most `capacity` stored and counted); result the program's
// byte size, 0 without an end bit.
uint32_t rsx_fp_constant_offsets(const void *program, size_t length, uint32_t *offsets,
                                 uint32_t capacity, uint32_t *count);

// Sanitised constants in program order, at most `capacity`; result the number read.
int rsx_fp_read_constants(const void *program, size_t length, RsxFloat4 *out, uint32_t capacity);

// FNV-1a 32 over the instructions up to the end bit, constants left out; 0x811C9DC5 for null.
uint32_t rsx_fp_hash(const void *program, size_t length);

// Fills `out` from a texture's registers; result the comparison function (0 when `out` stays zero).
uint32_t rsx_depth_compare_desc(RsxDepthCompareUnit *out, uint32_t format, uint32_t dimension,
                                uint32_t cube, uint32_t mip_count, uint32_t filter, uint32_t address,
                                uint32_t control);

// The translator. `shader_control` is the control word or -1; masks have bit u for unit u;
// `depth_compare` is 16 records or null; `srgb_flags` and `expand_flags` 16 bytes or null.
// Result: instructions translated, or -1.
int rsx_fp_translate(const void *program, size_t length, int64_t shader_control, uint32_t cube_mask,
                     uint32_t volume_mask, int constants_table, const RsxDepthCompareUnit *depth_compare,
                     const uint8_t *srgb_flags, const uint8_t *expand_flags, char *out, size_t out_size,
                     uint32_t *constant_count);

// Table mode, no 3D units, no per-unit conversions.
int rsx_fp_to_hlsl(const void *program, size_t length, int64_t shader_control, uint32_t cube_mask,
                   const RsxDepthCompareUnit *depth_compare, char *out, size_t out_size,
                   uint32_t *constant_count);

// Rewrites the final return into an alpha test (function 0x200-0x207): 1 rewritten, 0 nothing to
// do, -1 failure (text unchanged).
int rsx_fp_inject_alpha_test(char *text, size_t capacity, uint32_t alpha_func, float alpha_ref);

// The program identity RSX_FP_DEBUG selects programs by.
uint64_t rsx_fp_debug_hash(const void *program, size_t length);

// Tests: forget the cached switches and message counters.
void rsx_fp_reset_for_tests();
