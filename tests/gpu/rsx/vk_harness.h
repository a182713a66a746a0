// A small Vulkan harness for shader tests: one triangle covering a 1x1 target set (up to four RGBA32F
// colour targets and an optional 32-bit float depth target), drawn on the CPU driver with the
// Khronos validation layer on, read back as floats. Descriptor set 0 holds what the draw declares,
// at the bindings gfx_compile_hlsl's plan gives the shaders' registers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vkh {

// The textures the harness owns (all RGBA32F except depth2); texel values are those of
// rsx_ucode.py's mip_texel, cube_texel and vol_texel.
enum TexKind {
    kTexMip8,     // 8x8 2D, levels 8, 4, 2, 1
    kTexCube4,    // 4x4 cube
    kTexVol4,     // 4x4x4 3D
    kTexDepth2,   // 2x2 R32F: 0.125, 0.375 / 0.625, 0.875
    kTexDummy2D,  // 1x1 zeros
    kTexDummyCube,
    kTexDummy3D,
};

enum BindingKind { kUniformBuffer, kSampledImage, kSampler };

struct Binding {
    uint32_t binding = 0;
    BindingKind kind = kUniformBuffer;
    bool vertex = false, fragment = true;  // stages that see it
    std::vector<uint8_t> data;             // uniform buffer bytes
    std::vector<TexKind> images;           // one per array element
    std::vector<int> linear;               // samplers: 1 linear, 0 nearest, one per element
};

struct Draw {
    std::vector<uint32_t> vs, ps;  // SPIR-V, entry "main"
    uint32_t attributes = 1;       // float4 inputs at locations 0..attributes-1
    std::vector<float> vertices;   // 3 vertices x attributes x 4 floats
    std::vector<Binding> bindings;
    uint32_t color_targets = 1;    // 1-4
    bool depth_target = false;
    bool back_facing = false;      // wind the triangle so it faces away
};

struct Result {
    float color[4][4] = {};
    float depth = 0;
};

// The clear values: a colour no case produces, so a discarded pixel shows.
constexpr float kClearColour = -7.0f;
constexpr float kClearDepth = 0.333f;

// Sets up the instance and the CPU device once. False (with the reason) when there is none.
bool vkh_init(std::string *why);
// 0, or -1 with the reason.
int vkh_draw(const Draw &draw, Result *result, std::string *error);
// Validation messages (warnings and errors) since the last call, which clears them.
std::vector<std::string> vkh_take_messages();
void vkh_shutdown();

}  // namespace vkh
