// DXGI formats in Vulkan's terms. DXGI names components from the least significant bit, Vulkan's
// packed formats from the most significant one: B5G6R5 is R5G6B5_PACK16, B5G5R5A1 is A1R5G5B5.
#include "gpu/gfx/gfx_internal.h"

namespace {

// Maps DXGI formats and Direct3D comparison functions to their Vulkan counterparts. One constant
// table holds, for each known format, the Vulkan format, the size and the image aspects, and
// gfx_format_info searches it. The other format queries go through that search and pick out one
// field, so a new row reaches them all. Only gfx_device_vk_format also looks at the device, to
// replace a depth format it lacks. Nothing here keeps mutable state.
struct Row {
    GfxFormat dxgi;
    VkFormat vk;
    // With block set, sizes must be worked out in blocks: a BC1 row 64 texels wide is 16 blocks of
    // 8 bytes, 128 bytes, not 64 times 8.
    uint32_t bytes;
    bool block;
    // Can be narrower than what vk holds: R24_UNORM_X8_TYPELESS maps to a depth-stencil format but
    // names depth alone.
    VkImageAspectFlags aspects;
};

constexpr VkImageAspectFlags C = VK_IMAGE_ASPECT_COLOR_BIT;
constexpr VkImageAspectFlags D = VK_IMAGE_ASPECT_DEPTH_BIT;
constexpr VkImageAspectFlags DS = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;

// Several DXGI formats may share one Vulkan format, so the table cannot be read backwards.
// R32_TYPELESS and R24G8_TYPELESS resolve to depth formats, while R8G8B8A8_TYPELESS resolves to
// plain UNORM colour. A8_UNORM is stored as R8_UNORM, which puts its value in the red component; a
// row has no field for a swizzle.
constexpr Row ROWS[] = {
    {GFX_FORMAT_R32G32B32A32_FLOAT, VK_FORMAT_R32G32B32A32_SFLOAT, 16, false, C},
    {GFX_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R32G32B32A32_UINT, 16, false, C},
    {GFX_FORMAT_R32G32B32_FLOAT, VK_FORMAT_R32G32B32_SFLOAT, 12, false, C},
    {GFX_FORMAT_R16G16B16A16_FLOAT, VK_FORMAT_R16G16B16A16_SFLOAT, 8, false, C},
    {GFX_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_R16G16B16A16_UNORM, 8, false, C},
    {GFX_FORMAT_R32G32_FLOAT, VK_FORMAT_R32G32_SFLOAT, 8, false, C},
    {GFX_FORMAT_R32G8X24_TYPELESS, VK_FORMAT_D32_SFLOAT_S8_UINT, 8, false, DS},
    {GFX_FORMAT_D32_FLOAT_S8X24_UINT, VK_FORMAT_D32_SFLOAT_S8_UINT, 8, false, DS},
    {GFX_FORMAT_R10G10B10A2_UNORM, VK_FORMAT_A2B10G10R10_UNORM_PACK32, 4, false, C},
    {GFX_FORMAT_R8G8B8A8_TYPELESS, VK_FORMAT_R8G8B8A8_UNORM, 4, false, C},
    {GFX_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, 4, false, C},
    {GFX_FORMAT_R8G8B8A8_UNORM_SRGB, VK_FORMAT_R8G8B8A8_SRGB, 4, false, C},
    {GFX_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_UINT, 4, false, C},
    {GFX_FORMAT_R16G16_FLOAT, VK_FORMAT_R16G16_SFLOAT, 4, false, C},
    {GFX_FORMAT_R16G16_UNORM, VK_FORMAT_R16G16_UNORM, 4, false, C},
    {GFX_FORMAT_R32_TYPELESS, VK_FORMAT_D32_SFLOAT, 4, false, D},
    {GFX_FORMAT_D32_FLOAT, VK_FORMAT_D32_SFLOAT, 4, false, D},
    {GFX_FORMAT_R32_FLOAT, VK_FORMAT_R32_SFLOAT, 4, false, C},
    {GFX_FORMAT_R32_UINT, VK_FORMAT_R32_UINT, 4, false, C},
    {GFX_FORMAT_R24G8_TYPELESS, VK_FORMAT_D24_UNORM_S8_UINT, 4, false, DS},
    {GFX_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT, 4, false, DS},
    {GFX_FORMAT_R24_UNORM_X8_TYPELESS, VK_FORMAT_D24_UNORM_S8_UINT, 4, false, D},
    {GFX_FORMAT_R8G8_UNORM, VK_FORMAT_R8G8_UNORM, 2, false, C},
    {GFX_FORMAT_R16_FLOAT, VK_FORMAT_R16_SFLOAT, 2, false, C},
    {GFX_FORMAT_D16_UNORM, VK_FORMAT_D16_UNORM, 2, false, D},
    {GFX_FORMAT_R16_UNORM, VK_FORMAT_R16_UNORM, 2, false, C},
    {GFX_FORMAT_R16_UINT, VK_FORMAT_R16_UINT, 2, false, C},
    {GFX_FORMAT_R8_UNORM, VK_FORMAT_R8_UNORM, 1, false, C},
    {GFX_FORMAT_R8_UINT, VK_FORMAT_R8_UINT, 1, false, C},
    {GFX_FORMAT_A8_UNORM, VK_FORMAT_R8_UNORM, 1, false, C},
    {GFX_FORMAT_BC1_UNORM, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 8, true, C},
    {GFX_FORMAT_BC2_UNORM, VK_FORMAT_BC2_UNORM_BLOCK, 16, true, C},
    {GFX_FORMAT_BC3_UNORM, VK_FORMAT_BC3_UNORM_BLOCK, 16, true, C},
    {GFX_FORMAT_B5G6R5_UNORM, VK_FORMAT_R5G6B5_UNORM_PACK16, 2, false, C},
    {GFX_FORMAT_B5G5R5A1_UNORM, VK_FORMAT_A1R5G5B5_UNORM_PACK16, 2, false, C},
    {GFX_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM, 4, false, C},
    {GFX_FORMAT_B8G8R8X8_UNORM, VK_FORMAT_B8G8R8A8_UNORM, 4, false, C},
    {GFX_FORMAT_B8G8R8A8_UNORM_SRGB, VK_FORMAT_B8G8R8A8_SRGB, 4, false, C},
    {GFX_FORMAT_BC7_UNORM, VK_FORMAT_BC7_UNORM_BLOCK, 16, true, C},
    {GFX_FORMAT_B4G4R4A4_UNORM, VK_FORMAT_A4R4G4B4_UNORM_PACK16, 2, false, C},
};

}  // namespace

GfxFormatInfo gfx_format_info(GfxFormat format) {
    // A linear scan in which the first match wins, so a second row for the same DXGI format would
    // never be reached.
    for (const Row &r : ROWS)
        if (r.dxgi == format) return GfxFormatInfo{r.vk, r.bytes, r.block, r.aspects};
    // The size is 0 here, so a caller must rule out an unknown format before dividing by it.
    return GfxFormatInfo{VK_FORMAT_UNDEFINED, 0, false, 0};
}

VkFormat gfx_device_vk_format(const GfxDevice *device, GfxFormat format) {
    VkFormat f = gfx_format_info(format).vk;
    // Testing the Vulkan format catches each DXGI format that maps to D24S8, typeless ones
    // included. The table's aspects still fit, as the replacement has depth and stencil too, but
    // gfx_format_bytes goes on reporting 4 for these formats.
    if (f == VK_FORMAT_D24_UNORM_S8_UINT && !device->d24s8) return VK_FORMAT_D32_SFLOAT_S8_UINT;
    return f;
}

uint32_t gfx_format_bytes(GfxFormat format) {
    return gfx_format_info(format).bytes;
}

bool gfx_format_is_block_compressed(GfxFormat format) {
    return gfx_format_info(format).block;
}

bool gfx_format_is_depth(GfxFormat format) {
    // True for R32_TYPELESS, whose row is a depth one, but false for R32_FLOAT; an unknown format
    // has no aspects and gives false.
    return (gfx_format_info(format).aspects & VK_IMAGE_ASPECT_DEPTH_BIT) != 0;
}

VkCompareOp gfx_compare_op(uint32_t func) {
    switch (func) {
    case GFX_COMPARISON_NEVER:
        return VK_COMPARE_OP_NEVER;
    case GFX_COMPARISON_LESS:
        return VK_COMPARE_OP_LESS;
    case GFX_COMPARISON_EQUAL:
        return VK_COMPARE_OP_EQUAL;
    case GFX_COMPARISON_LESS_EQUAL:
        return VK_COMPARE_OP_LESS_OR_EQUAL;
    case GFX_COMPARISON_GREATER:
        return VK_COMPARE_OP_GREATER;
    case GFX_COMPARISON_NOT_EQUAL:
        return VK_COMPARE_OP_NOT_EQUAL;
    case GFX_COMPARISON_GREATER_EQUAL:
        return VK_COMPARE_OP_GREATER_OR_EQUAL;
    // Any value without a case of its own ends up here, so an unrecognised function lets every
    // comparison pass instead of reporting an error.
    default:
        return VK_COMPARE_OP_ALWAYS;
    }
}
