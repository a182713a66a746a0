// RSX vertex programs to HLSL vertex shaders.
//
// Microcode is 16-byte instructions of four 32-bit words in host order (as RsxState keeps its
// vertex-program image). The result is the text of a vs_5_0 shader with entry `main`, inputs
// ATTR0-ATTR15, constants in `VPConst` at b0 (vp_c[512], then vp_posscale and vp_posoffset at byte
// 8192) and vertex textures at t16-t19 with samplers s0-s3.
//
// Programs with flow control become a program-counter loop. Branch targets in the microcode are
// instruction slots of the whole image; the translators take the slot of the first instruction
// they are given and rebase targets by it, and a target outside the program ends it. Texts of a
// program with flow control therefore depend on its start slot.
//
// Reads stay within [ucode, ucode + length); the text, terminator included, within out_size.
// Working storage is per thread; no heap allocation after a thread's first translation.
#pragma once

#include <cstddef>
#include <cstdint>

struct RsxVpInputScan {
    uint32_t input_mask;  // bit i: input register i is read
    uint32_t supported;   // 1 when every opcode the program uses is one the translator handles
};

// Instructions up to and including the first with the end bit; 0 for a null pointer or no end bit
// within `length`.
int rsx_vp_instruction_count(const void *ucode, size_t length);

// The inputs the program reads. Result: the instruction count up to the end bit, or -1 (then the
// scan is {0xFFFF, 0}). With an unsupported opcode the mask is 0xFFFF.
int rsx_vp_scan_inputs(const void *ucode, size_t length, RsxVpInputScan *scan);

// The translator. `start_slot` is the image slot of the first instruction (0 for a whole image);
// `vtex_mask` bit u: vertex texture unit u is bound; `compact`: declare only the inputs of
// `input_mask`. Result: the instructions translated, or -1 (null pointer, out_size below 256, or a
// text that does not fit).
int rsx_vp_translate(const void *ucode, size_t length, uint32_t start_slot, uint32_t vtex_mask,
                     int compact, uint32_t input_mask, char *out, size_t out_size);

// All 16 inputs declared, no vertex textures.
int rsx_vp_to_hlsl(const void *ucode, size_t length, uint32_t start_slot, char *out, size_t out_size);

// Compact form: the scanned input mask when the program is supported and reads only inputs of
// `allowed_mask`, else all 16.
int rsx_vp_to_hlsl_compact(const void *ucode, size_t length, uint32_t start_slot, uint32_t vtex_mask,
                           uint32_t allowed_mask, char *out, size_t out_size);
