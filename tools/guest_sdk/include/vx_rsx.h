/* RSX method offsets (byte offsets of the 3D object's methods, without the subchannel) and the
 * command-word encodings, for guest programs that write command buffers. Shared by every GPU test
 * program; guest and native builds alike (no calls). */
#ifndef VX_RSX_H
#define VX_RSX_H

#include "vx_types.h"

/* Command words. */
#define VX_RSX_METHOD(method, count, subch) ((uint32_t)(count) << 18 | (uint32_t)(subch) << 13 | (uint32_t)(method))
#define VX_RSX_METHOD_NI(method, count, subch) (0x40000000u | VX_RSX_METHOD(method, count, subch))
#define VX_RSX_JUMP(io) (0x20000000u | (uint32_t)(io))
#define VX_RSX_CALL(io) ((uint32_t)(io) | 2u)
#define VX_RSX_RETURN 0x00020000u
#define VX_RSX_NOP 0u
#define VX_RSX_FLIP_WORD(id) (0xFEAD0100u | (uint32_t)(id))

/* Synchronisation (subchannel 0). */
#define VX_RSX_SET_REFERENCE 0x0050u
#define VX_RSX_NOTIFY 0x0104u
#define VX_RSX_SET_CONTEXT_DMA_NOTIFY 0x0180u
#define VX_RSX_SET_CONTEXT_DMA_SEMAPHORE 0x01A4u
#define VX_RSX_SET_CONTEXT_DMA_REPORT 0x01A8u
#define VX_RSX_SEMAPHORE_OFFSET 0x0064u
#define VX_RSX_SEMAPHORE_ACQUIRE 0x0068u
#define VX_RSX_SEMAPHORE_RELEASE 0x006Cu
#define VX_RSX_BACKEND_SEMAPHORE_OFFSET 0x1D6Cu
#define VX_RSX_BACKEND_WRITE_SEMAPHORE_RELEASE 0x1D70u
#define VX_RSX_TEXTURE_READ_SEMAPHORE_RELEASE 0x1D74u
#define VX_RSX_GET_REPORT 0x1800u

/* Surfaces and clears. */
#define VX_RSX_SURFACE_CLIP_HORIZONTAL 0x0200u
#define VX_RSX_SURFACE_CLIP_VERTICAL 0x0204u
#define VX_RSX_SURFACE_FORMAT 0x0208u
#define VX_RSX_SURFACE_PITCH_A 0x020Cu
#define VX_RSX_SURFACE_COLOR_AOFFSET 0x0210u
#define VX_RSX_SURFACE_ZETA_OFFSET 0x0214u
#define VX_RSX_SURFACE_COLOR_TARGET 0x0220u
#define VX_RSX_COLOR_CLEAR_VALUE 0x1D90u
#define VX_RSX_ZSTENCIL_CLEAR_VALUE 0x1D8Cu
#define VX_RSX_CLEAR_SURFACE 0x1D94u
#define VX_RSX_VIEWPORT_HORIZONTAL 0x0A00u
#define VX_RSX_VIEWPORT_VERTICAL 0x0A04u

/* State. */
#define VX_RSX_ALPHA_TEST_ENABLE 0x0304u
#define VX_RSX_ALPHA_FUNC 0x0308u
#define VX_RSX_ALPHA_REF 0x030Cu
#define VX_RSX_BLEND_ENABLE 0x0310u
#define VX_RSX_BLEND_SFACTOR 0x0314u  /* colour factor in the low half, alpha factor in the high */
#define VX_RSX_BLEND_DFACTOR 0x0318u
#define VX_RSX_BLEND_EQUATION 0x0320u /* colour in the low half, alpha in the high */
#define VX_RSX_COLOR_MASK 0x0324u
#define VX_RSX_POLYGON_OFFSET_FILL_ENABLE 0x0A68u
#define VX_RSX_DEPTH_FUNC 0x0A6Cu
#define VX_RSX_DEPTH_MASK 0x0A70u
#define VX_RSX_DEPTH_TEST_ENABLE 0x0A74u
#define VX_RSX_POLYGON_OFFSET_FACTOR 0x0A78u
#define VX_RSX_POLYGON_OFFSET_BIAS 0x0A7Cu
#define VX_RSX_CULL_FACE 0x1830u
#define VX_RSX_FRONT_FACE 0x1834u
#define VX_RSX_CULL_FACE_ENABLE 0x183Cu
#define VX_RSX_RESTART_INDEX_ENABLE 0x1DACu
#define VX_RSX_RESTART_INDEX 0x1DB0u
#define VX_RSX_SHADER_PROGRAM 0x08E4u
#define VX_RSX_SHADER_CONTROL 0x1D60u

/* Vertex input and draws. */
#define VX_RSX_VERTEX_DATA_ARRAY_OFFSET(i) (0x1680u + 4u * (uint32_t)(i))
#define VX_RSX_VERTEX_DATA_ARRAY_FORMAT(i) (0x1740u + 4u * (uint32_t)(i))
#define VX_RSX_VERTEX_DATA4F(i) (0x1C00u + 16u * (uint32_t)(i))
#define VX_RSX_BEGIN_END 0x1808u
#define VX_RSX_DRAW_ARRAYS 0x1814u
#define VX_RSX_INDEX_ARRAY_ADDRESS 0x181Cu
#define VX_RSX_INDEX_ARRAY_DMA 0x1820u
#define VX_RSX_DRAW_INDEX_ARRAY 0x1824u
#define VX_RSX_FREQUENCY_DIVIDER_OPERATION 0x1FC0u
#define VX_RSX_PRIMITIVE_TRIANGLES 5u
#define VX_RSX_PRIMITIVE_TRIANGLE_STRIP 6u
#define VX_RSX_PRIMITIVE_TRIANGLE_FAN 7u
#define VX_RSX_PRIMITIVE_QUADS 8u

/* Textures (fragment units 0..15, eight registers each). */
#define VX_RSX_TEXTURE_OFFSET(u) (0x1A00u + 32u * (uint32_t)(u))
#define VX_RSX_TEXTURE_FORMAT(u) (0x1A04u + 32u * (uint32_t)(u))
#define VX_RSX_TEXTURE_ADDRESS(u) (0x1A08u + 32u * (uint32_t)(u))
#define VX_RSX_TEXTURE_CONTROL0(u) (0x1A0Cu + 32u * (uint32_t)(u))
#define VX_RSX_TEXTURE_CONTROL1(u) (0x1A10u + 32u * (uint32_t)(u))
#define VX_RSX_TEXTURE_FILTER(u) (0x1A14u + 32u * (uint32_t)(u))
#define VX_RSX_TEXTURE_IMAGE_RECT(u) (0x1A18u + 32u * (uint32_t)(u))
#define VX_RSX_TEXTURE_BORDER_COLOR(u) (0x1A1Cu + 32u * (uint32_t)(u))
#define VX_RSX_TEXTURE_CONTROL3(u) (0x1840u + 4u * (uint32_t)(u)) /* the row pitch of a linear texture */

/* Vertex programs and their constants. */
#define VX_RSX_TRANSFORM_PROGRAM 0x0B80u /* 0x0B80..0x0BFC: microcode words */
#define VX_RSX_TRANSFORM_PROGRAM_LOAD 0x1E9Cu
#define VX_RSX_TRANSFORM_PROGRAM_START 0x1EA0u
#define VX_RSX_TRANSFORM_CONSTANT_LOAD 0x1EFCu
#define VX_RSX_TRANSFORM_CONSTANT 0x1F00u /* 0x1F00..0x1F7C */

/* Subchannel 7: the flip method and the user-command interrupt. */
#define VX_RSX_SUBCH7_FLIP 0x0920u
#define VX_RSX_SUBCH7_USER_COMMAND 0x0B00u

#endif
