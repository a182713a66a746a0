// The graphics-device layer: a small layer in the shape of Direct3D 12 on Vulkan 1.3, holding only
// what the renderer uses. The renderer keeps Direct3D's steps, formats (DXGI numbers), resource
// states, descriptor heaps and handles, root signatures and pipeline descriptions; the layer turns
// them into Vulkan objects inside.
//
// How the Direct3D model maps:
//   - factory = VkInstance, adapter = VkPhysicalDevice, device = VkDevice with one direct queue;
//   - command allocator = VkCommandPool, command list = one of its command buffers (a reset takes a
//     fresh buffer from the allocator, so the allocator owns the memory as in Direct3D);
//   - fence = timeline semaphore, whose completed value reads all-ones once the device is lost;
//   - committed resource = image or buffer with its own memory; upload and readback heaps are
//     host-visible and stay mapped; the creation state is realised before the resource's first use;
//   - resource states = image layouts and synchronization2 barriers (common and present are GENERAL,
//     PRESENT_SRC for swap-chain images); each command list starts with a full memory barrier,
//     as Direct3D orders work at list boundaries;
//   - descriptor heaps are arrays of views; the tables, root CBVs and static samplers bound for a
//     draw become one descriptor set of the root signature's layout, cached by its content; root
//     constants are push constants; shaders see b, t and s registers of space 0 at the bindings
//     of the compile wrapper's plan (gfx_hlsl_binding) in set 0;
//   - pipelines use dynamic rendering; a draw into attachments of other formats than the
//     description names uses a variant of the pipeline made on first use;
//   - render-target and depth binds open a rendering scope lazily at the first draw or clear and
//     close it before any barrier or copy.
//
// Threads: the queue is free-threaded (one lock) and fences may be read and waited on from any
// thread. Everything else follows Direct3D's rules: a command list, allocator or descriptor heap is
// used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- Results (HRESULT values) -------------------------------------------------------------------

constexpr int32_t GFX_OK = 0;
constexpr int32_t GFX_E_FAIL = static_cast<int32_t>(0x80004005u);
constexpr int32_t GFX_E_INVALIDARG = static_cast<int32_t>(0x80070057u);
constexpr int32_t GFX_E_OUTOFMEMORY = static_cast<int32_t>(0x8007000Eu);
constexpr int32_t GFX_E_NOTIMPL = static_cast<int32_t>(0x80004001u);
constexpr int32_t GFX_E_INVALID_CALL = static_cast<int32_t>(0x887A0001u);      // DXGI_ERROR_INVALID_CALL
constexpr int32_t GFX_E_DEVICE_REMOVED = static_cast<int32_t>(0x887A0005u);    // DXGI_ERROR_DEVICE_REMOVED
constexpr int32_t GFX_E_NOT_FOUND = static_cast<int32_t>(0x80070490u);         // E_NOTFOUND
constexpr int32_t GFX_E_DRIVER_MISMATCH = static_cast<int32_t>(0x887E0002u);   // D3D12_ERROR_DRIVER_VERSION_MISMATCH
constexpr int32_t GFX_E_ADAPTER_NOT_FOUND = static_cast<int32_t>(0x887E0001u); // D3D12_ERROR_ADAPTER_NOT_FOUND
// Present's answer when the surface changed: not a failure; the swap chain wants a resize.
constexpr int32_t GFX_PRESENT_OUT_OF_DATE = 1;

// ---- Formats (DXGI numbering) -----------------------------------------------------------------

using GfxFormat = uint32_t;
constexpr GfxFormat GFX_FORMAT_UNKNOWN = 0;
constexpr GfxFormat GFX_FORMAT_R32G32B32A32_FLOAT = 2;
constexpr GfxFormat GFX_FORMAT_R32G32B32A32_UINT = 3;
constexpr GfxFormat GFX_FORMAT_R32G32B32_FLOAT = 6;
constexpr GfxFormat GFX_FORMAT_R16G16B16A16_FLOAT = 10;
constexpr GfxFormat GFX_FORMAT_R16G16B16A16_UNORM = 11;
constexpr GfxFormat GFX_FORMAT_R32G32_FLOAT = 16;
constexpr GfxFormat GFX_FORMAT_R32G8X24_TYPELESS = 19;
constexpr GfxFormat GFX_FORMAT_D32_FLOAT_S8X24_UINT = 20;
constexpr GfxFormat GFX_FORMAT_R10G10B10A2_UNORM = 24;
constexpr GfxFormat GFX_FORMAT_R8G8B8A8_TYPELESS = 27;
constexpr GfxFormat GFX_FORMAT_R8G8B8A8_UNORM = 28;
constexpr GfxFormat GFX_FORMAT_R8G8B8A8_UNORM_SRGB = 29;
constexpr GfxFormat GFX_FORMAT_R8G8B8A8_UINT = 30;
constexpr GfxFormat GFX_FORMAT_R16G16_FLOAT = 34;
constexpr GfxFormat GFX_FORMAT_R16G16_UNORM = 35;
constexpr GfxFormat GFX_FORMAT_R32_TYPELESS = 39;
constexpr GfxFormat GFX_FORMAT_D32_FLOAT = 40;
constexpr GfxFormat GFX_FORMAT_R32_FLOAT = 41;
constexpr GfxFormat GFX_FORMAT_R32_UINT = 42;
constexpr GfxFormat GFX_FORMAT_R24G8_TYPELESS = 44;
constexpr GfxFormat GFX_FORMAT_D24_UNORM_S8_UINT = 45;
constexpr GfxFormat GFX_FORMAT_R24_UNORM_X8_TYPELESS = 46;
constexpr GfxFormat GFX_FORMAT_R8G8_UNORM = 49;
constexpr GfxFormat GFX_FORMAT_R16_FLOAT = 54;
constexpr GfxFormat GFX_FORMAT_D16_UNORM = 55;
constexpr GfxFormat GFX_FORMAT_R16_UNORM = 56;
constexpr GfxFormat GFX_FORMAT_R16_UINT = 57;
constexpr GfxFormat GFX_FORMAT_R8_UNORM = 61;
constexpr GfxFormat GFX_FORMAT_R8_UINT = 62;
constexpr GfxFormat GFX_FORMAT_A8_UNORM = 65;
constexpr GfxFormat GFX_FORMAT_BC1_UNORM = 71;
constexpr GfxFormat GFX_FORMAT_BC2_UNORM = 74;
constexpr GfxFormat GFX_FORMAT_BC3_UNORM = 77;
constexpr GfxFormat GFX_FORMAT_B5G6R5_UNORM = 85;
constexpr GfxFormat GFX_FORMAT_B5G5R5A1_UNORM = 86;
constexpr GfxFormat GFX_FORMAT_B8G8R8A8_UNORM = 87;
constexpr GfxFormat GFX_FORMAT_B8G8R8X8_UNORM = 88;
constexpr GfxFormat GFX_FORMAT_B8G8R8A8_UNORM_SRGB = 91;
constexpr GfxFormat GFX_FORMAT_BC7_UNORM = 98;
constexpr GfxFormat GFX_FORMAT_B4G4R4A4_UNORM = 115;

// Bytes per texel, or per 4x4 block for block-compressed formats; 0 for an unknown format.
uint32_t gfx_format_bytes(GfxFormat format);
bool gfx_format_is_block_compressed(GfxFormat format);
bool gfx_format_is_depth(GfxFormat format);

// ---- Heaps, resources and states ---------------------------------------------------------------

constexpr uint32_t GFX_HEAP_DEFAULT = 1;
constexpr uint32_t GFX_HEAP_UPLOAD = 2;
constexpr uint32_t GFX_HEAP_READBACK = 3;

constexpr uint32_t GFX_DIMENSION_BUFFER = 1;
constexpr uint32_t GFX_DIMENSION_TEXTURE2D = 3;
constexpr uint32_t GFX_DIMENSION_TEXTURE3D = 4;

constexpr uint32_t GFX_RESOURCE_FLAG_NONE = 0;
constexpr uint32_t GFX_RESOURCE_FLAG_ALLOW_RENDER_TARGET = 0x1;
constexpr uint32_t GFX_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL = 0x2;
constexpr uint32_t GFX_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS = 0x4;
constexpr uint32_t GFX_RESOURCE_FLAG_DENY_SHADER_RESOURCE = 0x8;

using GfxResourceState = uint32_t;
constexpr GfxResourceState GFX_STATE_COMMON = 0;
constexpr GfxResourceState GFX_STATE_PRESENT = 0;
constexpr GfxResourceState GFX_STATE_VERTEX_AND_CONSTANT_BUFFER = 0x1;
constexpr GfxResourceState GFX_STATE_INDEX_BUFFER = 0x2;
constexpr GfxResourceState GFX_STATE_RENDER_TARGET = 0x4;
constexpr GfxResourceState GFX_STATE_UNORDERED_ACCESS = 0x8;
constexpr GfxResourceState GFX_STATE_DEPTH_WRITE = 0x10;
constexpr GfxResourceState GFX_STATE_DEPTH_READ = 0x20;
constexpr GfxResourceState GFX_STATE_NON_PIXEL_SHADER_RESOURCE = 0x40;
constexpr GfxResourceState GFX_STATE_PIXEL_SHADER_RESOURCE = 0x80;
constexpr GfxResourceState GFX_STATE_COPY_DEST = 0x400;
constexpr GfxResourceState GFX_STATE_COPY_SOURCE = 0x800;
constexpr GfxResourceState GFX_STATE_GENERIC_READ = 0xAC3;

constexpr uint32_t GFX_ALL_SUBRESOURCES = 0xFFFFFFFFu;

struct GfxResourceDesc {
    uint32_t dimension;  // GFX_DIMENSION_*
    uint64_t width;      // bytes for a buffer
    uint32_t height;
    uint16_t depth_or_array_size;
    uint16_t mip_levels;
    GfxFormat format;
    uint32_t sample_count;
    uint32_t flags;  // GFX_RESOURCE_FLAG_*
};

struct GfxClearValue {
    GfxFormat format;
    float color[4];
    float depth;
    uint8_t stencil;
};

// ---- Objects -----------------------------------------------------------------------------------

struct GfxFactory;
struct GfxAdapter;
struct GfxDevice;
struct GfxQueue;
struct GfxFence;
struct GfxResource;
struct GfxCommandAllocator;
struct GfxCommandList;
struct GfxDescriptorHeap;
struct GfxRootSignature;
struct GfxPipeline;
struct GfxPipelineLibrary;
struct GfxSwapChain;

// ---- Factory, adapters, device -----------------------------------------------------------------

struct GfxFactoryDesc {
    // The SDL window the swap chain will present to (created with SDL_WINDOW_VULKAN), or null for a
    // factory without surfaces: swap chains are then the layer's own images.
    void *sdl_window;
    bool validation;       // Khronos validation layer, messages kept (gfx_debug_*)
    bool sync_validation;  // with validation: synchronization validation too
};

// 0 and the factory; GFX_E_FAIL when Vulkan 1.3 is unavailable. With validation asked but the layer
// missing, the factory is made without it and *validation_on reports it (may be null).
int32_t gfx_factory_create(const GfxFactoryDesc *desc, GfxFactory **out, bool *validation_on);
void gfx_factory_release(GfxFactory *factory);

constexpr uint32_t GFX_ADAPTER_FLAG_SOFTWARE = 0x2;  // a CPU device (lavapipe)

struct GfxAdapterDesc {
    char description[256];
    uint32_t vendor_id;
    uint32_t device_id;
    uint32_t subsystem_id;
    uint32_t revision;
    uint64_t dedicated_video_memory;
    uint64_t driver_version;  // the driver's own version word
    uint64_t luid;
    uint32_t flags;           // GFX_ADAPTER_FLAG_*
    uint8_t cache_uuid[16];   // pipelineCacheUUID
};

// The adapters in order of preference (discrete, integrated, virtual, others, CPU; with
// prefer_low_power integrated first); index past the end answers GFX_E_NOT_FOUND. The adapter
// stays owned by the factory.
int32_t gfx_factory_enum_adapters(GfxFactory *factory, uint32_t index, bool prefer_low_power, GfxAdapter **out);
// The first device the driver lists: Direct3D's default adapter.
int32_t gfx_factory_default_adapter(GfxFactory *factory, GfxAdapter **out);
void gfx_adapter_desc(const GfxAdapter *adapter, GfxAdapterDesc *out);

int32_t gfx_device_create(GfxAdapter *adapter, GfxDevice **out);
// Releases the device; every object made from it must have been released first.
void gfx_device_release(GfxDevice *device);
void gfx_device_adapter_desc(const GfxDevice *device, GfxAdapterDesc *out);
// The format the layer makes for D24_UNORM_S8_UINT: itself, or D32 with stencil where the device
// lacks it (then the depth values keep 24 bits of meaning only).
bool gfx_device_d24s8_native(const GfxDevice *device);
// The device's single direct queue (owned by the device).
GfxQueue *gfx_device_queue(GfxDevice *device);
// True once a call reported the device lost; fences then read all-ones.
bool gfx_device_lost(const GfxDevice *device);
// Test hook: marks the device lost (as a driver failure would).
void gfx_device_mark_lost(GfxDevice *device);

// ---- Validation messages -----------------------------------------------------------------------

struct GfxDebugMessage {
    int severity;  // 0 info, 1 warning, 2 error
    int32_t id;
    std::string text;
};
// Messages kept since the last take (at most 1024 are kept; counts go on).
std::vector<GfxDebugMessage> gfx_debug_take_messages();
// Errors and warnings reported by the validation layer since the process started (or the last
// reset); the counts survive the factory.
uint32_t gfx_debug_error_count();
uint32_t gfx_debug_warning_count();
void gfx_debug_reset_counts();
// Whether a validation layer is active in the current factory.
bool gfx_debug_active();
// Tests: every factory made from now on has the validation layer on (with synchronization
// validation when sync is set), whatever its description asks.
void gfx_debug_require(bool validation, bool sync);

// ---- Queue and fences --------------------------------------------------------------------------

int32_t gfx_fence_create(GfxDevice *device, uint64_t initial, GfxFence **out);
void gfx_fence_release(GfxFence *fence);
// The completed value; all-ones once the device is lost.
uint64_t gfx_fence_completed(const GfxFence *fence);
// Waits until the fence reaches value: GFX_OK, 1 on time-out, GFX_E_DEVICE_REMOVED when lost.
int32_t gfx_fence_wait(GfxFence *fence, uint64_t value, uint32_t timeout_ms);

// Executes the lists in order. GFX_OK, or a negative result when the submission failed.
int32_t gfx_queue_execute(GfxQueue *queue, uint32_t count, GfxCommandList *const *lists);
// The same, and then the fence signalled with value in one submission (value 0: no signal). A
// refused value (see gfx_queue_signal) fails the whole call; *signal_result (may be null) tells.
int32_t gfx_queue_execute_signal(GfxQueue *queue, uint32_t count, GfxCommandList *const *lists, GfxFence *fence,
                                 uint64_t value, int32_t *signal_result);
// Signals the fence with value after the work submitted so far. A value that does not step past the
// last signalled one is refused (a timeline never steps back): GFX_E_INVALIDARG, nothing signalled.
int32_t gfx_queue_signal(GfxQueue *queue, GfxFence *fence, uint64_t value);
// Waits until the queue has finished everything submitted so far (internal use and tests).
int32_t gfx_queue_wait_idle(GfxQueue *queue);

// ---- Resources ---------------------------------------------------------------------------------

int32_t gfx_create_committed_resource(GfxDevice *device, uint32_t heap_type, const GfxResourceDesc *desc,
                                      GfxResourceState initial_state, const GfxClearValue *clear_value,
                                      GfxResource **out);
void gfx_resource_addref(GfxResource *resource);
// Drops one reference; the last one destroys the resource (the caller guarantees the GPU is done).
void gfx_resource_release(GfxResource *resource);
GfxResourceDesc gfx_resource_desc(const GfxResource *resource);
// A number no other resource of the process has had or will have (0 for none): a cache of what was
// made for a resource keys on it, since a resource made after one was released may get its address.
uint64_t gfx_resource_serial(const GfxResource *resource);
// Buffers: the GPU virtual address of byte 0 (offsets add to it).
uint64_t gfx_resource_gpu_va(const GfxResource *resource);
// Upload and readback buffers: the persistent mapping (the same pointer every time).
int32_t gfx_resource_map(GfxResource *resource, void **out);
void gfx_resource_unmap(GfxResource *resource);
uint32_t gfx_resource_refcount(const GfxResource *resource);

// A buffer-image footprint (Direct3D's placed subresource footprint).
struct GfxFootprint {
    uint64_t offset;
    GfxFormat format;
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    uint32_t row_pitch;  // bytes, a multiple of 256 in Direct3D
};

// ---- Descriptor heaps and views ----------------------------------------------------------------

constexpr uint32_t GFX_HEAP_TYPE_CBV_SRV_UAV = 0;
constexpr uint32_t GFX_HEAP_TYPE_SAMPLER = 1;
constexpr uint32_t GFX_HEAP_TYPE_RTV = 2;
constexpr uint32_t GFX_HEAP_TYPE_DSV = 3;
constexpr uint32_t GFX_HEAP_FLAG_SHADER_VISIBLE = 0x1;

struct GfxCpuHandle {
    uint64_t ptr;
};
struct GfxGpuHandle {
    uint64_t ptr;
};

int32_t gfx_create_descriptor_heap(GfxDevice *device, uint32_t type, uint32_t count, uint32_t flags,
                                   GfxDescriptorHeap **out);
void gfx_descriptor_heap_release(GfxDescriptorHeap *heap);
GfxCpuHandle gfx_descriptor_heap_cpu_start(const GfxDescriptorHeap *heap);
GfxGpuHandle gfx_descriptor_heap_gpu_start(const GfxDescriptorHeap *heap);
// The step between consecutive descriptors of a heap type.
uint32_t gfx_descriptor_increment(const GfxDevice *device, uint32_t heap_type);

constexpr uint32_t GFX_SRV_DIMENSION_TEXTURE2D = 4;
constexpr uint32_t GFX_SRV_DIMENSION_TEXTURE2DARRAY = 5;
constexpr uint32_t GFX_SRV_DIMENSION_TEXTURE3D = 8;
constexpr uint32_t GFX_SRV_DIMENSION_TEXTURECUBE = 9;
constexpr uint32_t GFX_DEFAULT_COMPONENT_MAPPING = 0x1688;
// Component mapping: 3 bits per channel, 0-3 = source R/G/B/A, 4 = zero, 5 = one.
inline uint32_t gfx_component_mapping(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    return (r & 7) | ((g & 7) << 3) | ((b & 7) << 6) | ((a & 7) << 9) | 0x1000;
}

struct GfxSrvDesc {
    GfxFormat format;
    uint32_t dimension;  // GFX_SRV_DIMENSION_*
    uint32_t component_mapping;
    uint32_t most_detailed_mip;
    uint32_t mip_levels;  // 0xFFFFFFFF: all from most_detailed_mip
    uint32_t first_array_slice;
    uint32_t array_size;
    float min_lod_clamp;
};
// resource null: a null view (reads zero) of the given dimension.
void gfx_create_srv(GfxDevice *device, GfxResource *resource, const GfxSrvDesc *desc, GfxCpuHandle dest);

struct GfxRtvDesc {
    GfxFormat format;  // UNKNOWN: the resource's
    uint32_t mip_slice;
    uint32_t array_slice;
};
void gfx_create_rtv(GfxDevice *device, GfxResource *resource, const GfxRtvDesc *desc, GfxCpuHandle dest);

constexpr uint32_t GFX_DSV_FLAG_READ_ONLY_DEPTH = 0x1;
constexpr uint32_t GFX_DSV_FLAG_READ_ONLY_STENCIL = 0x2;
struct GfxDsvDesc {
    GfxFormat format;
    uint32_t flags;
    uint32_t mip_slice;
};
void gfx_create_dsv(GfxDevice *device, GfxResource *resource, const GfxDsvDesc *desc, GfxCpuHandle dest);

// Filters as Direct3D encodes them: bit 0 linear mip, bit 2 linear mag, bit 4 linear min, 0x55
// anisotropic, 0x80 comparison.
constexpr uint32_t GFX_FILTER_MIN_MAG_MIP_POINT = 0x00;
constexpr uint32_t GFX_FILTER_MIN_MAG_MIP_LINEAR = 0x15;
constexpr uint32_t GFX_FILTER_ANISOTROPIC = 0x55;
constexpr uint32_t GFX_ADDRESS_WRAP = 1;
constexpr uint32_t GFX_ADDRESS_MIRROR = 2;
constexpr uint32_t GFX_ADDRESS_CLAMP = 3;
constexpr uint32_t GFX_ADDRESS_BORDER = 4;
constexpr uint32_t GFX_ADDRESS_MIRROR_ONCE = 5;

constexpr uint32_t GFX_COMPARISON_NEVER = 1;
constexpr uint32_t GFX_COMPARISON_LESS = 2;
constexpr uint32_t GFX_COMPARISON_EQUAL = 3;
constexpr uint32_t GFX_COMPARISON_LESS_EQUAL = 4;
constexpr uint32_t GFX_COMPARISON_GREATER = 5;
constexpr uint32_t GFX_COMPARISON_NOT_EQUAL = 6;
constexpr uint32_t GFX_COMPARISON_GREATER_EQUAL = 7;
constexpr uint32_t GFX_COMPARISON_ALWAYS = 8;

struct GfxSamplerDesc {
    uint32_t filter;
    uint32_t address_u, address_v, address_w;
    float mip_lod_bias;
    uint32_t max_anisotropy;
    uint32_t comparison_func;
    float border_color[4];
    float min_lod;
    float max_lod;
};
void gfx_create_sampler(GfxDevice *device, const GfxSamplerDesc *desc, GfxCpuHandle dest);

// ---- Root signatures ---------------------------------------------------------------------------

constexpr uint32_t GFX_ROOT_PARAM_TABLE = 0;
constexpr uint32_t GFX_ROOT_PARAM_CONSTANTS = 1;
constexpr uint32_t GFX_ROOT_PARAM_CBV = 2;

constexpr uint32_t GFX_RANGE_SRV = 0;
constexpr uint32_t GFX_RANGE_UAV = 1;
constexpr uint32_t GFX_RANGE_CBV = 2;
constexpr uint32_t GFX_RANGE_SAMPLER = 3;
constexpr uint32_t GFX_RANGE_OFFSET_APPEND = 0xFFFFFFFFu;

constexpr uint32_t GFX_VISIBILITY_ALL = 0;
constexpr uint32_t GFX_VISIBILITY_VERTEX = 1;
constexpr uint32_t GFX_VISIBILITY_PIXEL = 5;

constexpr uint32_t GFX_ROOT_FLAG_ALLOW_INPUT_LAYOUT = 0x1;

// Where a register of space 0 lands in set 0: the compile wrapper's plan (gfx_compile.h).
constexpr uint32_t GFX_BINDING_SHIFT_CBV = 0;
constexpr uint32_t GFX_BINDING_SHIFT_SRV = 32;
constexpr uint32_t GFX_BINDING_SHIFT_SAMPLER = 64;
constexpr uint32_t GFX_BINDING_SHIFT_UAV = 96;
constexpr uint32_t GFX_MAX_CBV_REGISTERS = 32;
constexpr uint32_t GFX_MAX_SRV_REGISTERS = 32;
constexpr uint32_t GFX_MAX_SAMPLER_REGISTERS = 32;

struct GfxDescriptorRange {
    uint32_t type;  // GFX_RANGE_*
    uint32_t num_descriptors;
    uint32_t base_register;
    uint32_t register_space;
    uint32_t offset_in_table;  // GFX_RANGE_OFFSET_APPEND: after the previous range
};

struct GfxRootParameter {
    uint32_t type;  // GFX_ROOT_PARAM_*
    uint32_t visibility;
    // Table.
    uint32_t num_ranges;
    const GfxDescriptorRange *ranges;
    // Constants and CBV.
    uint32_t shader_register;
    uint32_t register_space;
    uint32_t num_values;  // constants: 32-bit values
    // CBV: bytes the shader reads from the address (0: 65,536 or what the buffer holds).
    uint32_t cbv_size;
};

constexpr uint32_t GFX_BORDER_TRANSPARENT_BLACK = 0;
constexpr uint32_t GFX_BORDER_OPAQUE_BLACK = 1;
constexpr uint32_t GFX_BORDER_OPAQUE_WHITE = 2;

struct GfxStaticSampler {
    uint32_t filter;
    uint32_t address_u, address_v, address_w;
    float mip_lod_bias;
    uint32_t max_anisotropy;
    uint32_t comparison_func;
    uint32_t border_color;  // GFX_BORDER_*
    float min_lod;
    float max_lod;
    uint32_t shader_register;
    uint32_t register_space;
    uint32_t visibility;
};

struct GfxRootSignatureDesc {
    uint32_t num_parameters;
    const GfxRootParameter *parameters;
    uint32_t num_static_samplers;
    const GfxStaticSampler *static_samplers;
    uint32_t flags;
};

// The layer's canonical bytes for a description (what Direct3D's serialisation gives): 0 and the
// blob, or GFX_E_INVALIDARG with the reason in *error (which may be null).
int32_t gfx_serialize_root_signature(const GfxRootSignatureDesc *desc, std::vector<uint8_t> *blob,
                                     std::string *error);
int32_t gfx_create_root_signature(GfxDevice *device, const void *blob, size_t size, GfxRootSignature **out);
void gfx_root_signature_release(GfxRootSignature *root);

// ---- Pipelines ---------------------------------------------------------------------------------

struct GfxShaderBytecode {
    const void *code;  // SPIR-V words
    size_t size;       // bytes
};

constexpr uint32_t GFX_BLEND_ZERO = 1;
constexpr uint32_t GFX_BLEND_ONE = 2;
constexpr uint32_t GFX_BLEND_SRC_COLOR = 3;
constexpr uint32_t GFX_BLEND_INV_SRC_COLOR = 4;
constexpr uint32_t GFX_BLEND_SRC_ALPHA = 5;
constexpr uint32_t GFX_BLEND_INV_SRC_ALPHA = 6;
constexpr uint32_t GFX_BLEND_DEST_ALPHA = 7;
constexpr uint32_t GFX_BLEND_INV_DEST_ALPHA = 8;
constexpr uint32_t GFX_BLEND_DEST_COLOR = 9;
constexpr uint32_t GFX_BLEND_INV_DEST_COLOR = 10;
constexpr uint32_t GFX_BLEND_SRC_ALPHA_SAT = 11;
constexpr uint32_t GFX_BLEND_BLEND_FACTOR = 14;
constexpr uint32_t GFX_BLEND_INV_BLEND_FACTOR = 15;
constexpr uint32_t GFX_BLEND_OP_ADD = 1;
constexpr uint32_t GFX_BLEND_OP_SUBTRACT = 2;
constexpr uint32_t GFX_BLEND_OP_REV_SUBTRACT = 3;
constexpr uint32_t GFX_BLEND_OP_MIN = 4;
constexpr uint32_t GFX_BLEND_OP_MAX = 5;
constexpr uint32_t GFX_LOGIC_OP_NOOP = 4;
constexpr uint8_t GFX_COLOR_WRITE_ALL = 0xF;

struct GfxRenderTargetBlend {
    uint32_t blend_enable;
    uint32_t logic_op_enable;
    uint32_t src_blend, dest_blend, blend_op;
    uint32_t src_blend_alpha, dest_blend_alpha, blend_op_alpha;
    uint32_t logic_op;
    uint8_t write_mask;
};

struct GfxBlendDesc {
    uint32_t alpha_to_coverage;
    uint32_t independent_blend;
    GfxRenderTargetBlend render_target[8];
};

constexpr uint32_t GFX_FILL_WIREFRAME = 2;
constexpr uint32_t GFX_FILL_SOLID = 3;
constexpr uint32_t GFX_CULL_NONE = 1;
constexpr uint32_t GFX_CULL_FRONT = 2;
constexpr uint32_t GFX_CULL_BACK = 3;

struct GfxRasterizerDesc {
    uint32_t fill_mode;
    uint32_t cull_mode;
    uint32_t front_counter_clockwise;
    int32_t depth_bias;
    float depth_bias_clamp;
    float slope_scaled_depth_bias;
    uint32_t depth_clip_enable;
    uint32_t multisample_enable;
    uint32_t antialiased_line_enable;
    uint32_t forced_sample_count;
    uint32_t conservative_raster;
};

constexpr uint32_t GFX_STENCIL_OP_KEEP = 1;
constexpr uint32_t GFX_STENCIL_OP_ZERO = 2;
constexpr uint32_t GFX_STENCIL_OP_REPLACE = 3;
constexpr uint32_t GFX_STENCIL_OP_INCR_SAT = 4;
constexpr uint32_t GFX_STENCIL_OP_DECR_SAT = 5;
constexpr uint32_t GFX_STENCIL_OP_INVERT = 6;
constexpr uint32_t GFX_STENCIL_OP_INCR = 7;
constexpr uint32_t GFX_STENCIL_OP_DECR = 8;

struct GfxStencilOpDesc {
    uint32_t fail_op, depth_fail_op, pass_op, func;
};

struct GfxDepthStencilDesc {
    uint32_t depth_enable;
    uint32_t depth_write_mask;  // 0 none, 1 all
    uint32_t depth_func;        // GFX_COMPARISON_*
    uint32_t stencil_enable;
    uint8_t stencil_read_mask;
    uint8_t stencil_write_mask;
    GfxStencilOpDesc front_face;
    GfxStencilOpDesc back_face;
};

constexpr uint32_t GFX_INPUT_PER_VERTEX = 0;
constexpr uint32_t GFX_INPUT_PER_INSTANCE = 1;
constexpr uint32_t GFX_APPEND_ALIGNED_ELEMENT = 0xFFFFFFFFu;

// Elements reach the vertex shader at locations 0, 1, ... in the order given: the shader declares
// its inputs in the layout's order (the translated shaders and ours do).
struct GfxInputElement {
    const char *semantic_name;
    uint32_t semantic_index;
    GfxFormat format;
    uint32_t input_slot;
    uint32_t aligned_byte_offset;
    uint32_t input_slot_class;
    uint32_t instance_data_step_rate;
};

struct GfxInputLayoutDesc {
    const GfxInputElement *elements;
    uint32_t num_elements;
};

constexpr uint32_t GFX_TOPOLOGY_TYPE_UNDEFINED = 0;
constexpr uint32_t GFX_TOPOLOGY_TYPE_POINT = 1;
constexpr uint32_t GFX_TOPOLOGY_TYPE_LINE = 2;
constexpr uint32_t GFX_TOPOLOGY_TYPE_TRIANGLE = 3;

constexpr uint32_t GFX_STRIP_CUT_DISABLED = 0;
constexpr uint32_t GFX_STRIP_CUT_0xFFFF = 1;
constexpr uint32_t GFX_STRIP_CUT_0xFFFFFFFF = 2;

struct GfxStreamOutputDesc {
    const void *entries;
    uint32_t num_entries;
    const uint32_t *strides;
    uint32_t num_strides;
    uint32_t rasterized_stream;
};

struct GfxCachedPipeline {
    const void *blob;
    size_t size;
};

struct GfxGraphicsPipelineDesc {
    GfxRootSignature *root_signature;
    GfxShaderBytecode vs, ps, ds, hs, gs;
    GfxStreamOutputDesc stream_output;
    GfxBlendDesc blend;
    uint32_t sample_mask;
    GfxRasterizerDesc rasterizer;
    GfxDepthStencilDesc depth_stencil;
    GfxInputLayoutDesc input_layout;
    uint32_t ib_strip_cut_value;
    uint32_t primitive_topology_type;
    uint32_t num_render_targets;
    GfxFormat rtv_formats[8];
    GfxFormat dsv_format;
    uint32_t sample_count;
    uint32_t sample_quality;
    uint32_t node_mask;
    GfxCachedPipeline cached_pso;
    uint32_t flags;
};

int32_t gfx_create_graphics_pipeline(GfxDevice *device, const GfxGraphicsPipelineDesc *desc, GfxPipeline **out);
void gfx_pipeline_addref(GfxPipeline *pipeline);
void gfx_pipeline_release(GfxPipeline *pipeline);

// The pipeline library: stored names and the driver's pipeline cache. Its bytes are a header of the
// layer's own (adapter identity), the names and the cache data. A blob made on another adapter or
// driver, or a damaged one, is refused with GFX_E_DRIVER_MISMATCH / GFX_E_INVALIDARG; size 0 gives
// an empty library.
int32_t gfx_create_pipeline_library(GfxDevice *device, const void *blob, size_t size, GfxPipelineLibrary **out);
void gfx_pipeline_library_release(GfxPipelineLibrary *library);
// GFX_E_INVALIDARG when the name was never stored; else creates the pipeline through the cache.
int32_t gfx_pipeline_library_load(GfxPipelineLibrary *library, const char *name, const GfxGraphicsPipelineDesc *desc,
                                  GfxPipeline **out);
// GFX_E_INVALIDARG when the name is already stored.
int32_t gfx_pipeline_library_store(GfxPipelineLibrary *library, const char *name, GfxPipeline *pipeline);
size_t gfx_pipeline_library_serialized_size(GfxPipelineLibrary *library);
int32_t gfx_pipeline_library_serialize(GfxPipelineLibrary *library, void *data, size_t size);

// ---- Command allocators and lists --------------------------------------------------------------

int32_t gfx_create_command_allocator(GfxDevice *device, GfxCommandAllocator **out);
void gfx_command_allocator_release(GfxCommandAllocator *allocator);
// The caller guarantees the GPU finished every list recorded on the allocator.
int32_t gfx_command_allocator_reset(GfxCommandAllocator *allocator);

// Created closed (Direct3D's lists are created open unless asked; the renderer closes at once).
int32_t gfx_create_command_list(GfxDevice *device, GfxCommandList **out);
void gfx_command_list_release(GfxCommandList *list);
int32_t gfx_cmd_reset(GfxCommandList *list, GfxCommandAllocator *allocator);
int32_t gfx_cmd_close(GfxCommandList *list);

struct GfxBarrier {
    GfxResource *resource;
    uint32_t subresource;  // GFX_ALL_SUBRESOURCES or mip + array slice x mips
    GfxResourceState before;
    GfxResourceState after;
};
void gfx_cmd_barrier(GfxCommandList *list, uint32_t count, const GfxBarrier *barriers);

void gfx_cmd_copy_resource(GfxCommandList *list, GfxResource *dst, GfxResource *src);
void gfx_cmd_copy_buffer_region(GfxCommandList *list, GfxResource *dst, uint64_t dst_offset, GfxResource *src,
                                uint64_t src_offset, uint64_t bytes);

constexpr uint32_t GFX_COPY_SUBRESOURCE = 0;
constexpr uint32_t GFX_COPY_FOOTPRINT = 1;
struct GfxCopyLocation {
    GfxResource *resource;
    uint32_t type;  // GFX_COPY_*
    uint32_t subresource;
    GfxFootprint footprint;
};
struct GfxBox {
    uint32_t left, top, front, right, bottom, back;
};
void gfx_cmd_copy_texture_region(GfxCommandList *list, const GfxCopyLocation *dst, uint32_t x, uint32_t y,
                                 uint32_t z, const GfxCopyLocation *src, const GfxBox *box);

struct GfxRect {
    int32_t left, top, right, bottom;
};
struct GfxViewport {
    float top_left_x, top_left_y, width, height, min_depth, max_depth;
};

void gfx_cmd_clear_rtv(GfxCommandList *list, GfxCpuHandle rtv, const float color[4], uint32_t num_rects,
                       const GfxRect *rects);
constexpr uint32_t GFX_CLEAR_DEPTH = 0x1;
constexpr uint32_t GFX_CLEAR_STENCIL = 0x2;
void gfx_cmd_clear_dsv(GfxCommandList *list, GfxCpuHandle dsv, uint32_t flags, float depth, uint8_t stencil,
                       uint32_t num_rects, const GfxRect *rects);
// rtvs: num handles, or with single_range one handle followed by consecutive descriptors.
void gfx_cmd_set_render_targets(GfxCommandList *list, uint32_t num, const GfxCpuHandle *rtvs, bool single_range,
                                const GfxCpuHandle *dsv);
void gfx_cmd_set_viewports(GfxCommandList *list, uint32_t num, const GfxViewport *viewports);
void gfx_cmd_set_scissor_rects(GfxCommandList *list, uint32_t num, const GfxRect *rects);
void gfx_cmd_set_pipeline(GfxCommandList *list, GfxPipeline *pipeline);
void gfx_cmd_set_root_signature(GfxCommandList *list, GfxRootSignature *root);
void gfx_cmd_set_descriptor_heaps(GfxCommandList *list, uint32_t num, GfxDescriptorHeap *const *heaps);
void gfx_cmd_set_root_table(GfxCommandList *list, uint32_t param, GfxGpuHandle base);
void gfx_cmd_set_root_constants(GfxCommandList *list, uint32_t param, uint32_t num_values, const void *data,
                                uint32_t dest_offset);
void gfx_cmd_set_root_cbv(GfxCommandList *list, uint32_t param, uint64_t gpu_va);

constexpr uint32_t GFX_TOPOLOGY_POINTLIST = 1;
constexpr uint32_t GFX_TOPOLOGY_LINELIST = 2;
constexpr uint32_t GFX_TOPOLOGY_LINESTRIP = 3;
constexpr uint32_t GFX_TOPOLOGY_TRIANGLELIST = 4;
constexpr uint32_t GFX_TOPOLOGY_TRIANGLESTRIP = 5;
void gfx_cmd_set_topology(GfxCommandList *list, uint32_t topology);

struct GfxVertexBufferView {
    uint64_t location;  // GPU virtual address
    uint32_t size;
    uint32_t stride;
};
struct GfxIndexBufferView {
    uint64_t location;
    uint32_t size;
    GfxFormat format;  // R16_UINT or R32_UINT
};
void gfx_cmd_set_vertex_buffers(GfxCommandList *list, uint32_t start_slot, uint32_t num,
                                const GfxVertexBufferView *views);
void gfx_cmd_set_index_buffer(GfxCommandList *list, const GfxIndexBufferView *view);
void gfx_cmd_set_blend_factor(GfxCommandList *list, const float factor[4]);
void gfx_cmd_set_stencil_ref(GfxCommandList *list, uint32_t ref);
void gfx_cmd_draw(GfxCommandList *list, uint32_t vertex_count, uint32_t instance_count, uint32_t start_vertex,
                  uint32_t start_instance);
void gfx_cmd_draw_indexed(GfxCommandList *list, uint32_t index_count, uint32_t instance_count,
                          uint32_t start_index, int32_t base_vertex, uint32_t start_instance);

// ---- Swap chains -------------------------------------------------------------------------------

struct GfxSwapChainDesc {
    uint32_t width;   // asked size; a window surface decides its own extent
    uint32_t height;
    GfxFormat format;  // asked format (RGBA8); the surface may give BGRA8
    uint32_t buffer_count;
    bool vsync;  // FIFO; else immediate, mailbox or FIFO as the surface offers
};

// With a window (the factory's SDL window) a Vulkan swap chain, else (window null) the layer's own
// images: same rules, and gfx_swapchain_read_presented reads the last presented one back.
int32_t gfx_create_swap_chain(GfxDevice *device, void *sdl_window, const GfxSwapChainDesc *desc,
                              GfxSwapChain **out);
void gfx_swap_chain_release(GfxSwapChain *swap);
// What the swap chain really is: size, format and count.
GfxSwapChainDesc gfx_swapchain_desc(const GfxSwapChain *swap);
bool gfx_swapchain_headless(const GfxSwapChain *swap);
uint32_t gfx_swapchain_current_index(const GfxSwapChain *swap);
// One reference to buffer index (release it before a resize).
int32_t gfx_swapchain_get_buffer(GfxSwapChain *swap, uint32_t index, GfxResource **out);
// Presents the current buffer (in the present state) after everything submitted so far and takes the
// next one. GFX_OK; GFX_PRESENT_OUT_OF_DATE when the surface changed (resize pending); negative on
// failure.
int32_t gfx_swapchain_present(GfxSwapChain *swap, uint32_t sync_interval);
// True once a present or acquire found the surface out of date, until the next resize.
bool gfx_swapchain_resize_pending(const GfxSwapChain *swap);
// New buffers (count 0 keeps the count; size 0 takes the window's). Every buffer reference must have
// been released: GFX_E_INVALID_CALL otherwise.
int32_t gfx_swapchain_resize(GfxSwapChain *swap, uint32_t count, uint32_t width, uint32_t height);
// The last presented image as RGBA8 rows (waits for the queue). GFX_E_FAIL before any present.
int32_t gfx_swapchain_read_presented(GfxSwapChain *swap, std::vector<uint8_t> *rgba, uint32_t *width,
                                     uint32_t *height);
// Reads a texture's subresource 0 back as tightly packed rows of its format (waits for the queue;
// the texture must be in state). For tests and diagnostics.
int32_t gfx_read_texture(GfxDevice *device, GfxResource *texture, GfxResourceState state,
                         std::vector<uint8_t> *bytes);
