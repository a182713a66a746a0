// HLSL to SPIR-V, in the place Direct3D's run-time compiler has: the renderer hands over shader
// text written for Direct3D (registers b, t, s, u; SV_Position.w as Direct3D gives it) and gets
// Vulkan 1.3 SPIR-V that has already passed the validator, or the compiler's message.
//
// Register classes live in separate binding ranges of one descriptor set per register space, so a
// shader's b0, t0 and s0 never meet on one binding. The device layer builds its descriptor-set
// layouts from the same plan (gfx_hlsl_binding), so a root-signature slot and the shader agree
// without reflection. Root constants are declared in the shader as
//     struct Consts { float4 a; uint b; };
//     [[vk::push_constant]] ConstantBuffer<Consts> consts;
// (a plain `[[vk::push_constant]] Consts consts;` lands in the default uniform block instead).
//
// Blocks follow Direct3D's packing rules where the shader spells them with packoffset (glslang's
// implicit offsets after arrays and matrices differ from Direct3D's); such members may sit where
// only scalar block layout allows, so the validator checks scalar layout. The device enables
// scalarBlockLayout, shaderDemoteToHelperInvocation (`discard` is a demote in SPIR-V 1.6) and
// maintenance4 (a vertex shader may write outputs the pixel shader does not read); lavapipe has all.
//
// Shaders are emitted as the front end writes them; only text the validator refuses that way (HLSL
// handing textures or samplers to functions) goes through the optimizer's legalization.
//
// Thread-safe: any thread may compile; calls share only glslang's one-time process set-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Register classes of Direct3D's shader model 5, in the order of their binding ranges.
enum GfxHlslRegisterClass : uint32_t {
    GFX_HLSL_REG_B = 0,  // constant buffers (uniform buffers)
    GFX_HLSL_REG_T = 1,  // shader resource views (sampled images, read-only buffers)
    GFX_HLSL_REG_S = 2,  // samplers
    GFX_HLSL_REG_U = 3,  // unordered access views (storage images and buffers)
    GFX_HLSL_REG_CLASS_COUNT = 4,
};

// The revision of the fixed compile options (binding shifts, the Y and w rules, target versions,
// block layout, legalization): SPIR-V kept on disk by the local shader caches depends on them, so a
// change here raises this number and the caches' versions with it.
constexpr uint32_t GFX_COMPILE_OPTIONS_REVISION = 1;

// Registers per class within one space; a register at or above it is refused at compile time.
constexpr uint32_t GFX_HLSL_REGISTERS_PER_CLASS = 32;

// Binding of register `reg` of a class within its space's descriptor set: b0-b31 are bindings
// 0-31, t0-t31 32-63, s0-s31 64-95, u0-u31 96-127.
constexpr uint32_t gfx_hlsl_binding(GfxHlslRegisterClass cls, uint32_t reg) {
    return static_cast<uint32_t>(cls) * GFX_HLSL_REGISTERS_PER_CLASS + reg;
}

// One preprocessor definition, as D3D_SHADER_MACRO: a list ends at a null name.
struct GfxShaderMacro {
    const char *name;
    const char *definition;  // null is an empty definition
};

struct GfxCompileRequest {
    const char *text = nullptr;  // HLSL source, `length` bytes (no terminator needed)
    size_t length = 0;
    const char *source_name = nullptr;  // used in messages; null reads "hlsl"
    const char *entry = "main";         // the entry function, also the SPIR-V entry point's name
    const char *target = nullptr;       // "vs_5_0" (vertex) or "ps_5_0" (pixel); 5_1 and 6_x too
    const GfxShaderMacro *macros = nullptr;  // null, or a list ending at a null name
    // With a folder, `#include "name"` reads name relative to the including file's folder (the
    // text itself counts as a file in this folder); without one, includes are refused.
    const char *include_folder = nullptr;
};

struct GfxCompiledShader {
    std::vector<uint32_t> spirv;  // validated SPIR-V words; empty after a failure
    std::string messages;         // the compiler's or validator's text; empty after a clean compile
};

// Compiles one entry point: 0 with `out->spirv` filled, or -1 with the reason in `out->messages`
// (a bad request, a compile error, a link error, or SPIR-V the validator refused).
int gfx_compile_hlsl(const GfxCompileRequest &request, GfxCompiledShader *out);

// Direct3D's answer for a source file that cannot be read (HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)).
constexpr int32_t GFX_E_FILE_NOT_FOUND = static_cast<int32_t>(0x80070002u);

// The file form: reads the HLSL at `path` and compiles one entry of it, with includes relative to
// the file. 0; GFX_E_FILE_NOT_FOUND when the file cannot be read (no messages); GFX_E_FAIL when it
// does not compile (the reason in `out->messages`).
int32_t gfx_compile_hlsl_file(const char *path, const char *entry, const char *target, GfxCompiledShader *out);

// Checks SPIR-V against the Vulkan 1.3 rules the compiler output is held to (scalar block layout
// allowed): 0, or -1 with the validator's messages appended to `messages` (may be null).
int gfx_validate_spirv(const uint32_t *words, size_t word_count, std::string *messages);
