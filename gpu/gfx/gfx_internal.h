// The device layer's own records, shared by its files only.
#pragma once

#include "gpu/gfx/gfx.h"

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// ---- Formats ------------------------------------------------------------------------------------

struct GfxFormatInfo {
    VkFormat vk;
    uint32_t bytes;  // per texel, or per 4x4 block
    bool block;
    VkImageAspectFlags aspects;
};
// The Vulkan form of a DXGI format (VK_FORMAT_UNDEFINED when the layer does not know it).
GfxFormatInfo gfx_format_info(GfxFormat format);
// Direct3D's comparison functions (GFX_COMPARISON_*) in Vulkan's terms.
VkCompareOp gfx_compare_op(uint32_t func);
// The format the device really makes for it (D24S8 falls back to D32S8).
VkFormat gfx_device_vk_format(const GfxDevice *device, GfxFormat format);

// ---- Factory, adapters ------------------------------------------------------------------------

struct GfxAdapter {
    GfxFactory *factory;
    VkPhysicalDevice phys;
    VkPhysicalDeviceProperties props;
    GfxAdapterDesc desc;
};

struct GfxFactory {
    VkInstance instance;
    VkDebugUtilsMessengerEXT messenger;
    bool validation;
    bool surfaces;
    std::vector<std::unique_ptr<GfxAdapter>> adapters;  // driver order
};

// ---- Views and descriptors --------------------------------------------------------------------

// Every image view the layer makes has a slot here; descriptor sets are cached by view ids, so a
// destroyed view (its slot's generation moved on) is never found again.
struct GfxViewSlot {
    VkImageView view;
    GfxResource *resource;
    uint32_t generation;
    bool alive;
};

constexpr uint8_t GFX_DESC_NONE = 0;
constexpr uint8_t GFX_DESC_SRV = 1;
constexpr uint8_t GFX_DESC_SAMPLER = 2;
constexpr uint8_t GFX_DESC_RTV = 3;
constexpr uint8_t GFX_DESC_DSV = 4;

struct GfxDescriptor {
    uint8_t kind;
    uint32_t dimension;   // SRV: GFX_SRV_DIMENSION_*
    uint64_t view_id;     // SRV/RTV/DSV: the view's id (0: null view)
    VkImageView view;
    VkImageLayout layout;  // SRV: the layout the shader reads it in
    VkSampler sampler;
    uint64_t sampler_id;
    // RTV/DSV.
    VkFormat format;
    uint32_t mip;
    uint32_t slice;
    uint32_t width;
    uint32_t height;
    uint32_t dsv_flags;
    VkImageAspectFlags aspects;
};

struct GfxDescriptorHeap {
    GfxDevice *device;
    uint32_t id;
    uint32_t type;
    uint32_t count;
    uint32_t flags;
    uint64_t generation;  // moves on at every write
    std::vector<GfxDescriptor> slots;
};

// ---- Resources ---------------------------------------------------------------------------------

struct GfxViewEntry {
    uint64_t key[3];
    uint64_t view_id;
};

struct GfxResource {
    std::atomic<uint32_t> refs;
    GfxDevice *device;
    GfxResourceDesc desc;
    uint32_t heap_type;
    VkImage image;
    VkBuffer buffer;
    VkDeviceMemory memory;
    VkFormat vk_format;
    VkImageAspectFlags aspects;
    void *mapped;
    uint32_t buffer_id;
    uint32_t mips;
    uint32_t layers;
    bool swapchain;          // an image of a window swap chain (not ours to destroy)
    // A swap-chain image never transitioned since it was made. Atomic: the lists that transition a
    // resource and the queue's initialisation of new resources (recorded at submission, on the
    // submitting thread) clear it on different threads.
    std::atomic<bool> undefined_layout;
    GfxSwapChain *owner;     // the swap chain holding it, if any
    std::vector<GfxResourceState> states;  // per mip and slice, as recorded so far
    std::vector<GfxViewEntry> views;
    uint64_t serial;  // gfx_resource_serial
};

// The next resource serial (never 0).
uint64_t gfx_next_resource_serial();

// The layout and the stages/accesses of a Direct3D state on this resource.
VkImageLayout gfx_layout_for_state(const GfxResource *resource, GfxResourceState state);
void gfx_state_scope(const GfxResource *resource, GfxResourceState state, bool as_destination,
                     VkPipelineStageFlags2 *stages, VkAccessFlags2 *access);
GfxResourceState gfx_resource_state(const GfxResource *resource, uint32_t subresource);
// An image view of the resource (made once per description). 0 when it cannot be made.
uint64_t gfx_resource_view(GfxResource *resource, VkImageViewType type, VkFormat format, VkImageAspectFlags aspect,
                           uint32_t base_mip, uint32_t mip_count, uint32_t base_layer, uint32_t layer_count,
                           uint32_t mapping);
// Destroys every view of the resource (their ids go dead).
void gfx_resource_drop_views(GfxResource *resource);
// The live view of an id, or null (and *resource null) when it was destroyed.
VkImageView gfx_view_lookup(GfxDevice *device, uint64_t view_id, GfxResource **resource);
// A resource whose memory the layer made and must zero and move into its first state before use.
void gfx_pending_init_add(GfxDevice *device, GfxResource *resource, GfxResourceState state);
void gfx_pending_init_remove(GfxDevice *device, GfxResource *resource);
// The buffer behind a GPU virtual address.
GfxResource *gfx_buffer_from_va(GfxDevice *device, uint64_t va, uint64_t *offset);
GfxDescriptorHeap *gfx_heap_from_handle(GfxDevice *device, uint64_t ptr, uint32_t *index);
// The device's sampler for a description (made once, kept until the device goes) and its id.
VkSampler gfx_sampler_get(GfxDevice *device, const GfxSamplerDesc *desc, uint64_t *id);

// ---- Root signatures, descriptor sets ---------------------------------------------------------

struct GfxSetEntry {
    VkDescriptorSet set;
    uint32_t pool;
    std::atomic<int32_t> recording;     // lists recording with it
    std::atomic<uint64_t> last_submit;  // internal serial of the last submission using it
    uint64_t touch;
    uint64_t list_epoch;                // the list (epoch) that last counted itself in recording
    GfxCommandList *list;
    std::vector<uint64_t> key;
};

struct GfxKeyHash {
    size_t operator()(const std::vector<uint64_t> &key) const {
        uint64_t h = 0xCBF29CE484222325ull;
        for (uint64_t v : key) {
            h ^= v;
            h *= 0x100000001B3ull;
            h ^= h >> 29;
        }
        return static_cast<size_t>(h);
    }
};

// One descriptor of the set layout and where its content comes from.
struct GfxRootBinding {
    uint32_t binding;
    VkDescriptorType type;
    uint32_t param;         // root parameter (tables, CBVs); static samplers: 0xFFFFFFFF
    uint32_t table_offset;  // descriptor offset from the table's start
    uint32_t srv_dimension_hint;
    VkShaderStageFlags stages;
    VkSampler immutable;
};

struct GfxRootParamInfo {
    uint32_t type;
    VkShaderStageFlags stages;
    uint32_t push_offset;  // constants: byte offset in the push-constant block
    uint32_t num_values;
    uint32_t cbv_size;
    uint32_t dynamic_index;  // CBV: index among the dynamic offsets
};

struct GfxRootSignature {
    GfxDevice *device;
    std::vector<uint8_t> blob;
    VkDescriptorSetLayout set_layout;
    VkPipelineLayout layout;
    std::vector<GfxRootParamInfo> params;
    std::vector<GfxRootBinding> bindings;  // in binding order
    uint32_t dynamic_count;
    bool has_set;
    std::vector<VkDescriptorPoolSize> pool_sizes;  // per set
    std::vector<VkDescriptorPool> pools;
    std::vector<uint32_t> pool_used;
    std::unordered_map<std::vector<uint64_t>, std::unique_ptr<GfxSetEntry>, GfxKeyHash> sets;
    uint64_t touch_clock;
};

// ---- Pipelines --------------------------------------------------------------------------------

struct GfxPipelineVariant {
    uint32_t color_count;
    VkFormat color[8];
    VkFormat depth;
    VkFormat stencil;
    VkPipeline pipeline;
};

struct GfxPipeline {
    std::atomic<uint32_t> refs;
    GfxDevice *device;
    GfxRootSignature *root;
    GfxGraphicsPipelineDesc desc;  // pointers rewritten to the copies below
    std::vector<uint32_t> vs_code, ps_code;
    std::vector<GfxInputElement> elements;
    std::vector<std::string> semantic_names;
    VkShaderModule vs_module;
    VkShaderModule ps_module;
    std::vector<GfxPipelineVariant> variants;
    VkPipelineCache cache;  // the cache it was made through
};

// The variant for these attachment formats (made on first use; null when it cannot be made).
VkPipeline gfx_pipeline_variant(GfxPipeline *pipeline, uint32_t color_count, const VkFormat *color,
                                VkFormat depth, VkFormat stencil);

struct GfxPipelineLibrary {
    GfxDevice *device;
    VkPipelineCache cache;
    std::vector<std::string> names;
};

// ---- Command allocators and lists --------------------------------------------------------------

struct GfxCommandAllocator {
    GfxDevice *device;
    VkCommandPool pool;
    std::vector<VkCommandBuffer> buffers;
    size_t next;
};

constexpr uint32_t GFX_MAX_ROOT_PARAMS = 16;

struct GfxCommandList {
    GfxDevice *device;
    GfxCommandAllocator *allocator;
    VkCommandBuffer cb;
    bool recording;
    uint64_t epoch;
    bool start_barrier_pending;  // the list-start barrier is not recorded yet

    GfxRootSignature *root;
    GfxPipeline *pipeline;
    GfxDescriptorHeap *heaps[2];  // CBV/SRV/UAV, sampler
    uint64_t tables[GFX_MAX_ROOT_PARAMS];
    uint64_t cbvs[GFX_MAX_ROOT_PARAMS];
    bool set_dirty;
    uint64_t heap_generation[2];
    VkDescriptorSet bound_set;
    std::vector<uint32_t> dynamic_offsets;

    GfxDescriptor rtvs[8];
    uint32_t num_rtvs;
    GfxDescriptor dsv;
    bool has_dsv;
    bool scope_open;
    VkRect2D render_area;

    VkPipeline bound_pipeline;
    bool pipeline_dirty;
    GfxViewport viewport;
    bool has_viewport;
    GfxRect scissor;
    bool has_scissor;
    bool viewport_dirty;
    // What the command buffer holds now, so that an equal viewport and scissor are not set again.
    VkViewport emitted_viewport;
    VkRect2D emitted_scissor;
    bool emitted_valid;
    uint32_t topology;
    bool topology_dirty;
    float blend_factor[4];
    bool blend_dirty;
    uint32_t stencil_ref;
    bool stencil_dirty;
    GfxVertexBufferView vbs[16];
    uint32_t vb_mask;
    bool vb_dirty;
    GfxIndexBufferView ib;
    bool has_ib;
    bool ib_dirty;

    std::vector<GfxSetEntry *> used_sets;
};

// ---- Swap chains -------------------------------------------------------------------------------

struct GfxSwapChain {
    GfxDevice *device;
    bool headless;
    void *window;
    VkSurfaceKHR surface;
    VkSwapchainKHR swapchain;
    GfxSwapChainDesc desc;
    VkFormat vk_format;
    VkPresentModeKHR mode;
    std::vector<GfxResource *> buffers;
    std::vector<VkSemaphore> render_done;  // per image
    std::vector<VkSemaphore> acquire_sems;
    std::vector<uint64_t> acquire_serial;  // internal serial of the submission that waited on it
    int32_t pending_acquire;               // acquire semaphore not waited on yet, -1 none
    uint32_t current;
    bool acquired;
    std::atomic<bool> resize_pending;
    int32_t presented;  // headless: the last presented image, -1 none
    uint64_t presented_serial;
};

// ---- Device ------------------------------------------------------------------------------------

struct GfxInternalCb {
    VkCommandBuffer cb;
    uint64_t serial;  // internal serial of its submission (0: free)
};

struct GfxQueue {
    GfxDevice *device;
    VkQueue queue;
    std::mutex lock;
};

struct GfxFence {
    GfxDevice *device;
    VkSemaphore semaphore;
    std::atomic<uint64_t> last_signalled;
};

struct GfxNullImage {
    VkImage image;
    VkDeviceMemory memory;
    VkImageView view;
};

struct GfxDevice {
    GfxFactory *factory;
    GfxAdapter *adapter;
    VkPhysicalDevice phys;
    VkDevice dev;
    uint32_t queue_family;
    GfxQueue queue;
    VkPhysicalDeviceMemoryProperties memory_props;
    VkPhysicalDeviceLimits limits;
    bool d24s8;
    bool custom_border;
    bool anisotropy;
    bool mirror_clamp;  // samplerMirrorClampToEdge: Direct3D's mirror-once
    bool depth_clamp;
    std::atomic<bool> lost;
    VkPipelineCache pipeline_cache;

    // The internal timeline: every submission signals the next serial.
    VkSemaphore serial_semaphore;
    uint64_t serial;  // under the queue lock

    // Null views (2D, cube, 3D) and the sampler of unwritten sampler descriptors.
    GfxNullImage null_2d;
    GfxNullImage null_cube;
    GfxNullImage null_3d;
    bool nulls_pending;
    VkSampler default_sampler;

    std::mutex registry_lock;
    std::vector<GfxViewSlot> views;
    std::vector<uint32_t> free_views;
    std::vector<GfxResource *> buffers;  // by buffer id - 1
    std::vector<uint32_t> free_buffers;
    std::vector<GfxDescriptorHeap *> heaps;  // by heap id - 1
    std::unordered_map<std::string, std::pair<VkSampler, uint64_t>> samplers;
    uint64_t next_sampler_id;

    // Under the queue lock.
    std::vector<std::pair<GfxResource *, GfxResourceState>> pending_init;
    VkCommandPool internal_pool;
    std::vector<GfxInternalCb> internal_cbs;
    std::vector<GfxSwapChain *> swapchains;
    // The submission path's scratch, kept so that a submission allocates nothing once warm.
    std::vector<VkCommandBuffer> submit_lists;
    std::vector<VkCommandBufferSubmitInfo> submit_cbs;
    std::vector<VkSemaphoreSubmitInfo> submit_waits;
    std::vector<VkSemaphoreSubmitInfo> submit_signals;
    std::vector<std::pair<GfxSwapChain *, size_t>> submit_acquires;

    std::atomic<uint64_t> list_epoch;
};

// The internal serial the GPU has completed.
uint64_t gfx_serial_completed(GfxDevice *device);
// Under the queue lock: submits the primary command buffers given (after the pending
// initialisation) with the waits and binary signals given, then signals the next serial. The
// serial or 0 when the submission failed.
uint64_t gfx_submit_locked(GfxDevice *device, const VkCommandBuffer *cbs, uint32_t cb_count,
                           const VkSemaphoreSubmitInfo *waits, uint32_t wait_count,
                           const VkSemaphoreSubmitInfo *signals, uint32_t signal_count);
// Under the queue lock: an internal (primary) command buffer, begun.
VkCommandBuffer gfx_internal_begin_locked(GfxDevice *device);
// Under the queue lock: an internal command buffer is in flight up to serial (0: free again).
void gfx_internal_stamp_locked(GfxDevice *device, VkCommandBuffer cb, uint64_t serial);
// Under the queue lock: ends, submits and (wait) waits for it. False on failure.
bool gfx_internal_submit_locked(GfxDevice *device, VkCommandBuffer cb, bool wait);
bool gfx_check(GfxDevice *device, VkResult result);
int32_t gfx_result(VkResult result);
uint32_t gfx_memory_type(const GfxDevice *device, uint32_t bits, VkMemoryPropertyFlags want,
                         VkMemoryPropertyFlags fallback);
// Ends the rendering scope of a list if one is open.
void gfx_cmd_end_scope(GfxCommandList *list);
// Records the list-start barrier if no command has yet (every recording entry calls it first).
void gfx_cmd_flush_start_barrier(GfxCommandList *list);
// Appends the wait for the acquire not yet waited on; its semaphore's index, or -1 when none.
int32_t gfx_swapchain_consume_acquire_locked(GfxSwapChain *swap, std::vector<VkSemaphoreSubmitInfo> *waits);
void gfx_swapchain_mark_acquire_serial_locked(GfxSwapChain *swap, size_t index, uint64_t serial);
void gfx_root_signature_stamp(GfxCommandList *list, uint64_t serial);
void gfx_debug_set_active(bool on);
VKAPI_ATTR VkBool32 VKAPI_CALL gfx_debug_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                 VkDebugUtilsMessageTypeFlagsEXT types,
                                                 const VkDebugUtilsMessengerCallbackDataEXT *data, void *user);
