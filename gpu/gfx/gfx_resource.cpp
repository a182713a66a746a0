// Committed resources, their states and views, descriptor heaps and samplers.
#include "gpu/gfx/gfx_internal.h"

#include <algorithm>
#include <cmath>

namespace {

bool is_depth_resource(const GfxResource *r) {
    return (r->aspects & VK_IMAGE_ASPECT_DEPTH_BIT) != 0;
}

// Transfer usage is unconditional because gfx_read_texture copies out of images whatever their
// flags are. An attachment bit needs both the resource flag and a matching aspect, so a colour
// image flagged for depth gets no depth attachment usage.
VkImageUsageFlags usage_for(const GfxResourceDesc &d, VkImageAspectFlags aspects) {
    VkImageUsageFlags u = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if ((d.flags & GFX_RESOURCE_FLAG_DENY_SHADER_RESOURCE) == 0) u |= VK_IMAGE_USAGE_SAMPLED_BIT;
    if ((d.flags & GFX_RESOURCE_FLAG_ALLOW_RENDER_TARGET) != 0 && (aspects & VK_IMAGE_ASPECT_COLOR_BIT) != 0)
        u |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if ((d.flags & GFX_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL) != 0 && (aspects & VK_IMAGE_ASPECT_DEPTH_BIT) != 0)
        u |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    if ((d.flags & GFX_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS) != 0) u |= VK_IMAGE_USAGE_STORAGE_BIT;
    return u;
}

// Counts the halvings of the larger side down to 1, plus the top level. For 1024x512 the larger
// side halves ten times, giving 11; for 5x3 it goes 5, 2, 1, giving 3. A size of 0 or 1 gives 1.
uint32_t full_mips(uint64_t w, uint32_t h) {
    uint32_t n = 1;
    uint64_t m = std::max<uint64_t>(w, h);
    while (m > 1) {
        m >>= 1;
        ++n;
    }
    return n;
}

// Enters the buffer in the device table and returns its one-based id, so that 0 can mean "no
// buffer". Freed ids are reused before the table grows. The id becomes the upper half of the
// buffer's GPU address, which gfx_buffer_from_va turns back into this table entry.
uint32_t register_buffer(GfxDevice *d, GfxResource *r) {
    std::lock_guard<std::mutex> g(d->registry_lock);
    if (!d->free_buffers.empty()) {
        uint32_t id = d->free_buffers.back();
        d->free_buffers.pop_back();
        d->buffers[id - 1] = r;
        return id;
    }
    d->buffers.push_back(r);
    return static_cast<uint32_t>(d->buffers.size());
}

}  // namespace

// Destroys the image views cached on the resource and returns their slots to the device's free
// list. It takes the registry lock itself, so the caller must not hold it. Nothing here waits for
// the GPU, and Vulkan requires that submitted work using a view has finished before the view is
// destroyed.
void gfx_resource_drop_views(GfxResource *r) {
    GfxDevice *d = r->device;
    std::lock_guard<std::mutex> g(d->registry_lock);
    for (GfxViewEntry &v : r->views) {
        // The low half of a view id is the slot index plus one, as gfx_resource_view builds it: a
        // low half of 5 means slot 4.
        uint32_t index = static_cast<uint32_t>(v.view_id & 0xFFFFFFFFu) - 1;
        GfxViewSlot &s = d->views[index];
        vkDestroyImageView(d->dev, s.view, nullptr);
        s.view = VK_NULL_HANDLE;
        s.resource = nullptr;
        s.alive = false;
        // The slot will be reused, so its generation moves on. Ids handed out earlier carry the
        // old number and fail the comparison in gfx_view_lookup instead of reaching the slot's
        // next view.
        s.generation++;
        d->free_views.push_back(index);
    }
    r->views.clear();
}

namespace {

// Builds the cache key from the raw bytes of the create info, starting at flags. This leaves out
// sType and pNext: pNext can point at a local of the caller, so including it would make equal
// samplers look different. The custom border colour sits behind that pointer and is therefore
// appended by value.
std::string sampler_key(const VkSamplerCreateInfo &ci, const VkSamplerCustomBorderColorCreateInfoEXT *border) {
    std::string k(reinterpret_cast<const char *>(&ci.flags), sizeof ci - offsetof(VkSamplerCreateInfo, flags));
    if (border != nullptr) k.append(reinterpret_cast<const char *>(&border->customBorderColor), sizeof(VkClearColorValue));
    return k;
}

// Without the mirror-clamp feature, mirror-once reads as mirror: the same texels from -1 to 1.
VkSamplerAddressMode address_mode(const GfxDevice *d, uint32_t m) {
    // Values that match no case fall through to repeat, so an unset or unknown mode still gives a
    // valid sampler.
    switch (m) {
    case GFX_ADDRESS_MIRROR:
        return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case GFX_ADDRESS_CLAMP:
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case GFX_ADDRESS_BORDER:
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    case GFX_ADDRESS_MIRROR_ONCE:
        return d->mirror_clamp ? VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE : VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    default:
        return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    }
}

// Decodes one three-bit channel selector; the mask lets the caller pass the whole mapping shifted
// down. A channel that selects itself becomes IDENTITY, which reads the same: code 1 is IDENTITY
// for green but G for red. Code 4 gives zero, and 5 to 7 give one.
VkComponentSwizzle swizzle_of(uint32_t code, VkComponentSwizzle self) {
    switch (code & 7) {
    case 0:
        return self == VK_COMPONENT_SWIZZLE_R ? VK_COMPONENT_SWIZZLE_IDENTITY : VK_COMPONENT_SWIZZLE_R;
    case 1:
        return self == VK_COMPONENT_SWIZZLE_G ? VK_COMPONENT_SWIZZLE_IDENTITY : VK_COMPONENT_SWIZZLE_G;
    case 2:
        return self == VK_COMPONENT_SWIZZLE_B ? VK_COMPONENT_SWIZZLE_IDENTITY : VK_COMPONENT_SWIZZLE_B;
    case 3:
        return self == VK_COMPONENT_SWIZZLE_A ? VK_COMPONENT_SWIZZLE_IDENTITY : VK_COMPONENT_SWIZZLE_A;
    case 4:
        return VK_COMPONENT_SWIZZLE_ZERO;
    default:
        return VK_COMPONENT_SWIZZLE_ONE;
    }
}

// Resolves a CPU handle to a slot for writing. An unknown heap, a heap of another type or an index
// past the end gives null, and the gfx_create_* callers then return without writing.
GfxDescriptor *descriptor_at(GfxDevice *device, GfxCpuHandle h, uint32_t want_type) {
    uint32_t index = 0;
    GfxDescriptorHeap *heap = gfx_heap_from_handle(device, h.ptr, &index);
    if (heap == nullptr || heap->type != want_type || index >= heap->count) return nullptr;
    // The heap's generation moves on with each successful lookup, before the caller changes the
    // slot, so a change in the number tells that the contents may differ. It counts even if the
    // caller ends up writing nothing.
    heap->generation++;
    return &heap->slots[index];
}

}  // namespace

// ---- States -------------------------------------------------------------------------------------

VkImageLayout gfx_layout_for_state(const GfxResource *r, GfxResourceState s) {
    // The order of the tests matters. A value with no bits set would pass the read-only mask test
    // further down, so the common state is answered first, and depth write is tested as a bit so
    // that it wins over whatever it is combined with.
    bool depth = is_depth_resource(r);
    if (s == GFX_STATE_COMMON) return r->swapchain ? VK_IMAGE_LAYOUT_PRESENT_SRC_KHR : VK_IMAGE_LAYOUT_GENERAL;
    if (s == GFX_STATE_RENDER_TARGET) return VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    if ((s & GFX_STATE_DEPTH_WRITE) != 0) return VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    constexpr GfxResourceState shader = GFX_STATE_PIXEL_SHADER_RESOURCE | GFX_STATE_NON_PIXEL_SHADER_RESOURCE;
    // Passes when the state has no bits outside the shader-read and depth-read ones. Pixel plus
    // non-pixel shader read on a colour image gives SHADER_READ_ONLY; the same state on a depth
    // image gives the depth read-only layout, which is also what gfx_create_srv records in the
    // descriptor.
    if ((s & ~(shader | GFX_STATE_DEPTH_READ)) == 0) {
        if ((s & GFX_STATE_DEPTH_READ) != 0 || depth) return VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL;
        return VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    }
    if (s == GFX_STATE_COPY_DEST) return VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    if (s == GFX_STATE_COPY_SOURCE) return VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    // Other combinations, such as copy source together with shader read, have no single optimal
    // layout, so they use GENERAL, which permits each kind of access.
    return VK_IMAGE_LAYOUT_GENERAL;
}

// Translates a state into the stages and accesses for one side of a barrier. Each state bit adds
// its own, so a combined read state yields the union: index buffer plus copy source gives the
// index input and transfer stages with both read accesses. The resource is consulted only for the
// common state and may be null.
void gfx_state_scope(const GfxResource *r, GfxResourceState s, bool as_destination, VkPipelineStageFlags2 *stages,
                     VkAccessFlags2 *access) {
    VkPipelineStageFlags2 st = 0;
    VkAccessFlags2 ac = 0;
    if (s == GFX_STATE_COMMON) {
        if (r != nullptr && r->swapchain) {
            // The presentation engine: ordered by the semaphores, nothing to make visible.
            *stages = as_destination ? VK_PIPELINE_STAGE_2_NONE : VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
            *access = 0;
            return;
        }
        *stages = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        *access = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        return;
    }
    if ((s & GFX_STATE_VERTEX_AND_CONSTANT_BUFFER) != 0) {
        // This state bit covers two uses, so the shader stages that read constants are needed
        // beside vertex fetch.
        st |= VK_PIPELINE_STAGE_2_VERTEX_ATTRIBUTE_INPUT_BIT | VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT |
              VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
        ac |= VK_ACCESS_2_VERTEX_ATTRIBUTE_READ_BIT | VK_ACCESS_2_UNIFORM_READ_BIT;
    }
    if ((s & GFX_STATE_INDEX_BUFFER) != 0) {
        st |= VK_PIPELINE_STAGE_2_INDEX_INPUT_BIT;
        ac |= VK_ACCESS_2_INDEX_READ_BIT;
    }
    if ((s & GFX_STATE_RENDER_TARGET) != 0) {
        st |= VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
        ac |= VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
    }
    if ((s & GFX_STATE_UNORDERED_ACCESS) != 0) {
        // Unordered access is not tied to one shader stage by the state, so the barrier covers
        // them all.
        st |= VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        ac |= VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
    }
    if ((s & GFX_STATE_DEPTH_WRITE) != 0) {
        // Depth is tested and written either before or after the fragment shader, so both test
        // stages have to be named.
        st |= VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
        ac |= VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    }
    if ((s & GFX_STATE_DEPTH_READ) != 0) {
        st |= VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
        ac |= VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT;
    }
    if ((s & GFX_STATE_NON_PIXEL_SHADER_RESOURCE) != 0) {
        st |= VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT;
        ac |= VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_UNIFORM_READ_BIT;
    }
    if ((s & GFX_STATE_PIXEL_SHADER_RESOURCE) != 0) {
        st |= VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
        ac |= VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
    }
    if ((s & GFX_STATE_COPY_DEST) != 0) {
        st |= VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
        ac |= VK_ACCESS_2_TRANSFER_WRITE_BIT;
    }
    if ((s & GFX_STATE_COPY_SOURCE) != 0) {
        st |= VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
        ac |= VK_ACCESS_2_TRANSFER_READ_BIT;
    }
    // None of the bits above was recognised. An empty scope would synchronise nothing, so this
    // falls back to the widest one.
    if (st == 0) {
        st = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        ac = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    }
    *stages = st;
    *access = ac;
}

// Reads the tracked state. For GFX_ALL_SUBRESOURCES the first entry stands for the whole resource,
// which is accurate only while the entries agree. The modulo keeps other indices in range: with 4
// entries, index 6 reads entry 2, and a buffer's single entry answers for each index.
GfxResourceState gfx_resource_state(const GfxResource *r, uint32_t subresource) {
    if (r->states.empty()) return GFX_STATE_COMMON;
    if (subresource == GFX_ALL_SUBRESOURCES) return r->states[0];
    return r->states[subresource % r->states.size()];
}

// ---- Resources ---------------------------------------------------------------------------------

int32_t gfx_create_committed_resource(GfxDevice *d, uint32_t heap_type, const GfxResourceDesc *desc,
                                      GfxResourceState initial_state, const GfxClearValue *, GfxResource **out) {
    *out = nullptr;
    // Creates the buffer or image, gives it a memory allocation of its own, binds it at offset 0
    // and, for upload and readback heaps, maps it. The output stays null unless every step
    // succeeds. On success the caller owns the one reference set here and gives it back through
    // gfx_resource_release.
    if (desc == nullptr || heap_type < GFX_HEAP_DEFAULT || heap_type > GFX_HEAP_READBACK) return GFX_E_INVALIDARG;
    auto *r = new GfxResource{};
    r->refs.store(1);
    r->serial = gfx_next_resource_serial();
    r->device = d;
    r->desc = *desc;
    r->heap_type = heap_type;
    VkMemoryRequirements req{};
    // These are the preferred memory properties, with a second set to settle for. Readback would
    // like cached memory, since the CPU reads it, but accepts uncached. Both host-visible heaps
    // insist on coherent memory, which is why mapping and unmapping need no flush or invalidate.
    VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    VkMemoryPropertyFlags fallback = 0;
    if (heap_type == GFX_HEAP_UPLOAD) {
        want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        fallback = want;
    } else if (heap_type == GFX_HEAP_READBACK) {
        want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT |
               VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        fallback = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    }

    if (desc->dimension == GFX_DIMENSION_BUFFER) {
        // A buffer address keeps the byte offset in its low 32 bits, so 2^32 bytes is the largest
        // size whose offsets all fit.
        if (desc->width == 0 || desc->width > (1ull << 32)) {
            delete r;
            return GFX_E_INVALIDARG;
        }
        VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        bi.size = desc->width;
        // The description does not tell how a buffer will be bound, so it is created for each of
        // these uses at once.
        bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                   VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                   VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        VkResult vr = vkCreateBuffer(d->dev, &bi, nullptr, &r->buffer);
        if (vr != VK_SUCCESS) {
            delete r;
            return gfx_result(vr);
        }
        vkGetBufferMemoryRequirements(d->dev, r->buffer, &req);
    } else {
        // Images use optimal tiling, whose texel order is up to the driver, so a CPU mapping would
        // be of no use. Uploads and read-backs go through buffers instead.
        if (heap_type != GFX_HEAP_DEFAULT) {
            delete r;
            return GFX_E_INVALIDARG;
        }
        GfxFormatInfo fi = gfx_format_info(desc->format);
        VkFormat vf = gfx_device_vk_format(d, desc->format);
        if (vf == VK_FORMAT_UNDEFINED || desc->width == 0 || desc->height == 0 || desc->width > 16384) {
            delete r;
            return GFX_E_INVALIDARG;
        }
        r->vk_format = vf;
        r->aspects = fi.aspects;
        // This format is given both aspects whatever the format table reports. Barriers and depth
        // views take their aspects from this field, and Vulkan by default wants depth and stencil
        // named together when an image with a combined format changes layout.
        if (fi.aspects == (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT) ||
            desc->format == GFX_FORMAT_R24_UNORM_X8_TYPELESS)
            r->aspects = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
        bool three_d = desc->dimension == GFX_DIMENSION_TEXTURE3D;
        // Zero levels asks for the full chain, down to a single texel.
        r->mips = desc->mip_levels == 0 ? full_mips(desc->width, desc->height) : desc->mip_levels;
        // The same description field means depth for a 3D texture and slice count otherwise. A 3D
        // texture of depth 32 gets one layer and an extent depth of 32; a 2D array of 32 gets 32
        // layers and depth 1.
        r->layers = three_d ? 1 : std::max<uint32_t>(1, desc->depth_or_array_size);
        VkImageCreateInfo ic{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        ic.imageType = three_d ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
        ic.format = vf;
        ic.extent = {static_cast<uint32_t>(desc->width), desc->height,
                     three_d ? std::max<uint32_t>(1, desc->depth_or_array_size) : 1u};
        ic.mipLevels = r->mips;
        ic.arrayLayers = r->layers;
        // The cast works because Vulkan's sample count bits have the value of the count itself: 4
        // samples is the bit with value 4. Counts that are not powers of two are not valid here.
        ic.samples = desc->sample_count > 1 ? static_cast<VkSampleCountFlagBits>(desc->sample_count)
                                            : VK_SAMPLE_COUNT_1_BIT;
        ic.tiling = VK_IMAGE_TILING_OPTIMAL;
        ic.usage = usage_for(*desc, r->aspects);
        ic.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        // Direct3D makes cube views of any six-slice array; Vulkan needs to know at creation.
        if (!three_d && r->layers >= 6 && r->layers % 6 == 0 && desc->width == desc->height)
            ic.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
        // Vulkan allows a view in another format only if the image was created mutable. The shader
        // and render target views reinterpret this one format, so the tests there and here must
        // stay in step.
        if (desc->format == GFX_FORMAT_R8G8B8A8_TYPELESS) ic.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
        VkResult vr = vkCreateImage(d->dev, &ic, nullptr, &r->image);
        if (vr != VK_SUCCESS) {
            delete r;
            return gfx_result(vr);
        }
        vkGetImageMemoryRequirements(d->dev, r->image, &req);
        // One state per mip and layer: 11 mips and 6 layers make 66 entries.
        r->states.assign(static_cast<size_t>(r->mips) * r->layers, initial_state);
    }

    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = gfx_memory_type(d, req.memoryTypeBits, want, fallback);
    // UINT32_MAX means that no memory type fits. It is reported as running out of memory, so it
    // takes the same cleanup path as a failed allocation.
    VkResult vr = ai.memoryTypeIndex == UINT32_MAX ? VK_ERROR_OUT_OF_DEVICE_MEMORY
                                                   : vkAllocateMemory(d->dev, &ai, nullptr, &r->memory);
    if (vr == VK_SUCCESS) {
        vr = r->buffer != VK_NULL_HANDLE ? vkBindBufferMemory(d->dev, r->buffer, r->memory, 0)
                                         : vkBindImageMemory(d->dev, r->image, r->memory, 0);
    }
    // The mapping is made once and lasts as long as the resource; gfx_resource_map merely hands
    // out this pointer.
    if (vr == VK_SUCCESS && heap_type != GFX_HEAP_DEFAULT) vr = vkMapMemory(d->dev, r->memory, 0, VK_WHOLE_SIZE, 0, &r->mapped);
    // Allocation, binding or mapping may have failed, so each handle is tested before it is
    // released. Freeing the memory also ends a mapping.
    if (vr != VK_SUCCESS) {
        if (r->memory != VK_NULL_HANDLE) vkFreeMemory(d->dev, r->memory, nullptr);
        if (r->buffer != VK_NULL_HANDLE) vkDestroyBuffer(d->dev, r->buffer, nullptr);
        if (r->image != VK_NULL_HANDLE) vkDestroyImage(d->dev, r->image, nullptr);
        delete r;
        return gfx_result(vr);
    }
    // Registration waits until nothing can fail any more, so the cleanup above never has to give
    // back an id. A buffer has no subresources and keeps a single state.
    if (r->buffer != VK_NULL_HANDLE) {
        r->buffer_id = register_buffer(d, r);
        r->states.assign(1, initial_state);
    }
    // Default-heap memory starts zeroed, as Direct3D's committed resources do, and in its state.
    if (heap_type == GFX_HEAP_DEFAULT) gfx_pending_init_add(d, r, initial_state);
    *out = r;
    return GFX_OK;
}

void gfx_resource_addref(GfxResource *r) {
    if (r != nullptr) r->refs.fetch_add(1);
}

uint32_t gfx_resource_refcount(const GfxResource *r) {
    return r != nullptr ? r->refs.load() : 0;
}

// Drops one reference and destroys the resource with the last one. It takes the queue lock and
// then the registry lock on the way, so a caller may hold neither. Work submitted to the GPU must
// be done with the resource by then.
void gfx_resource_release(GfxResource *r) {
    if (r == nullptr) return;
    // fetch_sub returns the count from before the subtraction, so 1 means that this was the last
    // reference.
    if (r->refs.fetch_sub(1) != 1) return;
    GfxDevice *d = r->device;
    if (r->swapchain) {
        // Swap-chain images belong to their swap chain, which keeps a reference until it goes.
        gfx_resource_drop_views(r);
        delete r;
        return;
    }
    // The pending list stores a plain pointer without a reference, so the entry must go before the
    // resource does.
    gfx_pending_init_remove(d, r);
    gfx_resource_drop_views(r);
    if (r->buffer_id != 0) {
        // Locked only now because gfx_resource_drop_views takes the same mutex, which is not
        // recursive. Once the entry is null, an old address of this buffer resolves to nothing
        // until the id is given out again.
        std::lock_guard<std::mutex> g(d->registry_lock);
        d->buffers[r->buffer_id - 1] = nullptr;
        d->free_buffers.push_back(r->buffer_id);
    }
    if (r->mapped != nullptr) vkUnmapMemory(d->dev, r->memory);
    if (r->buffer != VK_NULL_HANDLE) vkDestroyBuffer(d->dev, r->buffer, nullptr);
    if (r->image != VK_NULL_HANDLE) vkDestroyImage(d->dev, r->image, nullptr);
    if (r->memory != VK_NULL_HANDLE) vkFreeMemory(d->dev, r->memory, nullptr);
    delete r;
}

GfxResourceDesc gfx_resource_desc(const GfxResource *r) {
    return r->desc;
}

// Hands out serials from 1 upwards, leaving 0 for "no resource". Unlike a pointer or a buffer id,
// a serial is not reused, so it tells a new resource from an old one at the same address. Relaxed
// order is enough, since only uniqueness matters.
uint64_t gfx_next_resource_serial() {
    static std::atomic<uint64_t> serials{0};
    return serials.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint64_t gfx_resource_serial(const GfxResource *r) {
    return r != nullptr ? r->serial : 0;
}

// Makes up an address from the buffer id and leaves the low 32 bits for a byte offset: id 3 starts
// at 0x300000000. It is a lookup key for gfx_buffer_from_va, not an address the GPU could follow.
// Images have no id and give 0.
uint64_t gfx_resource_gpu_va(const GfxResource *r) {
    return r->buffer_id == 0 ? 0 : static_cast<uint64_t>(r->buffer_id) << 32;
}

int32_t gfx_resource_map(GfxResource *r, void **out) {
    *out = r->mapped;
    // Default-heap resources are never mapped at creation, so for them this fails and the output
    // is null.
    return r->mapped != nullptr ? GFX_OK : GFX_E_INVALIDARG;
}

// Nothing to do: the mapping stays until release, and the memory is coherent.
void gfx_resource_unmap(GfxResource *) {}

// Splits an address into buffer and offset, so 0x300000010 is offset 16 in buffer 3. The offset is
// not compared with the buffer's size, and the returned pointer carries no new reference; both are
// up to the caller.
GfxResource *gfx_buffer_from_va(GfxDevice *d, uint64_t va, uint64_t *offset) {
    uint32_t id = static_cast<uint32_t>(va >> 32);
    *offset = va & 0xFFFFFFFFu;
    std::lock_guard<std::mutex> g(d->registry_lock);
    if (id == 0 || id > d->buffers.size()) return nullptr;
    return d->buffers[id - 1];
}

// Queues a new resource for its first initialisation. The list is guarded by the queue lock, not
// the registry lock, so the caller must not hold the queue lock already.
void gfx_pending_init_add(GfxDevice *d, GfxResource *r, GfxResourceState state) {
    std::lock_guard<std::mutex> g(d->queue.lock);
    d->pending_init.push_back({r, state});
}

// Removes each entry for this resource, and does nothing if there is none.
void gfx_pending_init_remove(GfxDevice *d, GfxResource *r) {
    std::lock_guard<std::mutex> g(d->queue.lock);
    auto &p = d->pending_init;
    p.erase(std::remove_if(p.begin(), p.end(), [r](const auto &e) { return e.first == r; }), p.end());
}

// ---- Views -------------------------------------------------------------------------------------

uint64_t gfx_resource_view(GfxResource *r, VkImageViewType type, VkFormat format, VkImageAspectFlags aspect,
                           uint32_t base_mip, uint32_t mip_count, uint32_t base_layer, uint32_t layer_count,
                           uint32_t mapping) {
    // Returns the id of a view with these parameters, creating it on first use and caching it on
    // the resource. The key packs the parameters into fixed bit fields: base mip 2 with 3 mips
    // puts 2 << 24 | 3 in the second word. Mip counts must stay below 2^24 and layer counts below
    // 2^20, or they would spill into the neighbouring field.
    uint64_t key[3] = {(static_cast<uint64_t>(type) << 32) | static_cast<uint64_t>(format),
                       (static_cast<uint64_t>(aspect) << 48) | (static_cast<uint64_t>(base_mip) << 24) | mip_count,
                       (static_cast<uint64_t>(mapping) << 40) | (static_cast<uint64_t>(base_layer) << 20) | layer_count};
    for (const GfxViewEntry &v : r->views)
        if (v.key[0] == key[0] && v.key[1] == key[1] && v.key[2] == key[2]) return v.view_id;
    GfxDevice *d = r->device;
    VkImageViewCreateInfo vc{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vc.image = r->image;
    vc.viewType = type;
    vc.format = format;
    // Mapping 0 is taken as "not given". Decoded literally, it would select red for all four
    // channels. Otherwise each channel has three bits, with red in the lowest.
    if (mapping != 0 && mapping != GFX_DEFAULT_COMPONENT_MAPPING) {
        vc.components.r = swizzle_of(mapping, VK_COMPONENT_SWIZZLE_R);
        vc.components.g = swizzle_of(mapping >> 3, VK_COMPONENT_SWIZZLE_G);
        vc.components.b = swizzle_of(mapping >> 6, VK_COMPONENT_SWIZZLE_B);
        vc.components.a = swizzle_of(mapping >> 9, VK_COMPONENT_SWIZZLE_A);
    }
    vc.subresourceRange = {aspect, base_mip, mip_count, base_layer, layer_count};
    VkImageView view = VK_NULL_HANDLE;
    // An id of 0 can stand for failure because the low half of a real id is at least 1.
    if (vkCreateImageView(d->dev, &vc, nullptr, &view) != VK_SUCCESS) return 0;
    std::lock_guard<std::mutex> g(d->registry_lock);
    uint32_t index;
    if (!d->free_views.empty()) {
        index = d->free_views.back();
        d->free_views.pop_back();
    } else {
        index = static_cast<uint32_t>(d->views.size());
        d->views.push_back(GfxViewSlot{});
    }
    // The reference is taken after the table may have grown, since push_back can move the slots.
    GfxViewSlot &s = d->views[index];
    s.view = view;
    s.resource = r;
    s.alive = true;
    // The generation goes in the upper half and the index plus one in the lower: slot 4 in
    // generation 2 becomes 0x200000005. The generation is read from the slot as it stands, so a
    // reused slot yields a new id.
    uint64_t id = (static_cast<uint64_t>(s.generation) << 32) | (index + 1);
    r->views.push_back(GfxViewEntry{{key[0], key[1], key[2]}, id});
    return id;
}

// Turns a view id back into its Vulkan view and resource. Id 0, an index out of range, a dropped
// view or an outdated generation gives a null view and a null resource, so descriptors left behind
// by a released resource can be detected.
VkImageView gfx_view_lookup(GfxDevice *d, uint64_t view_id, GfxResource **resource) {
    *resource = nullptr;
    uint32_t index = static_cast<uint32_t>(view_id & 0xFFFFFFFFu);
    uint32_t gen = static_cast<uint32_t>(view_id >> 32);
    std::lock_guard<std::mutex> g(d->registry_lock);
    if (index == 0 || index > d->views.size()) return VK_NULL_HANDLE;
    const GfxViewSlot &s = d->views[index - 1];
    if (!s.alive || s.generation != gen) return VK_NULL_HANDLE;
    *resource = s.resource;
    return s.view;
}

// ---- Descriptor heaps --------------------------------------------------------------------------

int32_t gfx_create_descriptor_heap(GfxDevice *d, uint32_t type, uint32_t count, uint32_t flags,
                                   GfxDescriptorHeap **out) {
    *out = nullptr;
    // Creates the heap with default descriptors in its slots and enters it in the device table.
    // The one-based table position is the heap's id and forms the upper half of its handles.
    if (type > GFX_HEAP_TYPE_DSV || count == 0 || count > (1u << 24)) return GFX_E_INVALIDARG;
    auto *h = new GfxDescriptorHeap{};
    h->device = d;
    h->type = type;
    h->count = count;
    h->flags = flags;
    h->slots.assign(count, GfxDescriptor{});
    std::lock_guard<std::mutex> g(d->registry_lock);
    // Takes the first empty place left by a released heap. Setting the id also ends the loop; if
    // it is still 0 afterwards, there was no gap and the table grows.
    for (size_t i = 0; i < d->heaps.size() && h->id == 0; ++i)
        if (d->heaps[i] == nullptr) {
            d->heaps[i] = h;
            h->id = static_cast<uint32_t>(i + 1);
        }
    if (h->id == 0) {
        d->heaps.push_back(h);
        h->id = static_cast<uint32_t>(d->heaps.size());
    }
    *out = h;
    return GFX_OK;
}

// Heaps are not reference counted, so this destroys the heap at once. Its table place, and with it
// its id, may go to a later heap, so handles are meaningful only while their heap exists.
void gfx_descriptor_heap_release(GfxDescriptorHeap *h) {
    if (h == nullptr) return;
    GfxDevice *d = h->device;
    {
        std::lock_guard<std::mutex> g(d->registry_lock);
        d->heaps[h->id - 1] = nullptr;
    }
    delete h;
}

// The heap id sits above a slot index of 0. As the descriptor increment is 1, adding n to the
// handle addresses slot n: slot 5 of heap 2 is 0x200000005.
GfxCpuHandle gfx_descriptor_heap_cpu_start(const GfxDescriptorHeap *h) {
    return GfxCpuHandle{static_cast<uint64_t>(h->id) << 32};
}

GfxGpuHandle gfx_descriptor_heap_gpu_start(const GfxDescriptorHeap *h) {
    return GfxGpuHandle{static_cast<uint64_t>(h->id) << 32};
}

// Handles count slots, not bytes, so the step is 1 for each heap type.
uint32_t gfx_descriptor_increment(const GfxDevice *, uint32_t) {
    return 1;
}

// The reverse of the heap start functions. The index is returned unchecked, so the caller has to
// compare it with the heap's count, as descriptor_at does.
GfxDescriptorHeap *gfx_heap_from_handle(GfxDevice *d, uint64_t ptr, uint32_t *index) {
    uint32_t id = static_cast<uint32_t>(ptr >> 32);
    *index = static_cast<uint32_t>(ptr & 0xFFFFFFFFu);
    std::lock_guard<std::mutex> g(d->registry_lock);
    if (id == 0 || id > d->heaps.size()) return nullptr;
    return d->heaps[id - 1];
}

// Writes a shader resource descriptor. The slot is reset first and the view id filled in last, so
// an early return leaves a null view of the right kind and dimension, not remains of the previous
// descriptor.
void gfx_create_srv(GfxDevice *d, GfxResource *r, const GfxSrvDesc *desc, GfxCpuHandle dest) {
    GfxDescriptor *slot = descriptor_at(d, dest, GFX_HEAP_TYPE_CBV_SRV_UAV);
    if (slot == nullptr) return;
    *slot = GfxDescriptor{};
    slot->kind = GFX_DESC_SRV;
    uint32_t dim = desc != nullptr ? desc->dimension : GFX_SRV_DIMENSION_TEXTURE2D;
    slot->dimension = dim;
    if (r == nullptr || r->image == VK_NULL_HANDLE) return;  // a null view: view id 0
    VkImageViewType type = VK_IMAGE_VIEW_TYPE_2D;
    uint32_t base_layer = 0;
    uint32_t layers = 1;
    if (dim == GFX_SRV_DIMENSION_TEXTURECUBE) {
        type = VK_IMAGE_VIEW_TYPE_CUBE;
        layers = 6;
    } else if (dim == GFX_SRV_DIMENSION_TEXTURE3D) {
        type = VK_IMAGE_VIEW_TYPE_3D;
    } else if (dim == GFX_SRV_DIMENSION_TEXTURE2DARRAY) {
        type = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
        base_layer = desc->first_array_slice;
        // A size of 0 means the slices that remain: with 6 layers and a first slice of 2, that is
        // 4. The description cannot be null here, since without one the dimension is plain 2D.
        layers = desc->array_size == 0 ? r->layers - base_layer : desc->array_size;
    }
    uint32_t base_mip = desc != nullptr ? desc->most_detailed_mip : 0;
    if (base_mip >= r->mips) return;
    uint32_t mips = desc != nullptr ? desc->mip_levels : 1;
    // The all-ones value has to be tested on its own, because adding it to base_mip wraps round: 2
    // + 0xFFFFFFFF is 1, which would pass as in range. With 11 mips and a base of 3, "the rest" is
    // 8.
    if (mips == 0xFFFFFFFFu || mips == 0 || base_mip + mips > r->mips) mips = r->mips - base_mip;
    VkFormat vf = r->vk_format;
    VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    // A sampled view may name just one of depth and stencil, so depth is chosen and the image's
    // own format kept. Only the typeless colour format takes the format of the description.
    if ((r->aspects & VK_IMAGE_ASPECT_DEPTH_BIT) != 0) {
        aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
    } else if (desc != nullptr && desc->format != GFX_FORMAT_UNKNOWN &&
               r->desc.format == GFX_FORMAT_R8G8B8A8_TYPELESS) {
        vf = gfx_device_vk_format(d, desc->format);
    }
    uint32_t mapping = desc != nullptr ? desc->component_mapping : GFX_DEFAULT_COMPONENT_MAPPING;
    slot->view_id = gfx_resource_view(r, type, vf, aspect, base_mip, mips, base_layer, layers, mapping);
    slot->layout = aspect == VK_IMAGE_ASPECT_DEPTH_BIT ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
                                                       : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

// Writes a render target descriptor for one mip of one layer. A null resource, or a mip or layer
// out of range, leaves a descriptor with view id 0.
void gfx_create_rtv(GfxDevice *d, GfxResource *r, const GfxRtvDesc *desc, GfxCpuHandle dest) {
    GfxDescriptor *slot = descriptor_at(d, dest, GFX_HEAP_TYPE_RTV);
    if (slot == nullptr) return;
    *slot = GfxDescriptor{};
    slot->kind = GFX_DESC_RTV;
    if (r == nullptr || r->image == VK_NULL_HANDLE) return;
    uint32_t mip = desc != nullptr ? desc->mip_slice : 0;
    uint32_t layer = desc != nullptr ? desc->array_slice : 0;
    if (mip >= r->mips || layer >= r->layers) return;
    VkFormat vf = r->vk_format;
    if (desc != nullptr && desc->format != GFX_FORMAT_UNKNOWN && r->desc.format == GFX_FORMAT_R8G8B8A8_TYPELESS)
        vf = gfx_device_vk_format(d, desc->format);
    slot->view_id = gfx_resource_view(r, VK_IMAGE_VIEW_TYPE_2D, vf, VK_IMAGE_ASPECT_COLOR_BIT, mip, 1, layer, 1,
                                      GFX_DEFAULT_COMPONENT_MAPPING);
    slot->format = vf;
    slot->mip = mip;
    slot->slice = layer;
    // Each mip halves the size but never goes below one texel: a width of 1000 is 125 at mip 3,
    // while a width of 5 shifts to 0 and is raised to 1.
    slot->width = std::max<uint32_t>(1, static_cast<uint32_t>(r->desc.width >> mip));
    slot->height = std::max<uint32_t>(1, r->desc.height >> mip);
    slot->aspects = VK_IMAGE_ASPECT_COLOR_BIT;
}

// Writes a depth target descriptor for one mip of layer 0. A resource without a depth aspect is
// treated like a null one. Unlike a shader view, the view takes the resource's full aspects, so
// stencil is attached together with depth where there is one.
void gfx_create_dsv(GfxDevice *d, GfxResource *r, const GfxDsvDesc *desc, GfxCpuHandle dest) {
    GfxDescriptor *slot = descriptor_at(d, dest, GFX_HEAP_TYPE_DSV);
    if (slot == nullptr) return;
    *slot = GfxDescriptor{};
    slot->kind = GFX_DESC_DSV;
    if (r == nullptr || r->image == VK_NULL_HANDLE || (r->aspects & VK_IMAGE_ASPECT_DEPTH_BIT) == 0) return;
    uint32_t mip = desc != nullptr ? desc->mip_slice : 0;
    if (mip >= r->mips) return;
    slot->view_id = gfx_resource_view(r, VK_IMAGE_VIEW_TYPE_2D, r->vk_format, r->aspects, mip, 1, 0, 1,
                                      GFX_DEFAULT_COMPONENT_MAPPING);
    slot->format = r->vk_format;
    slot->mip = mip;
    slot->width = std::max<uint32_t>(1, static_cast<uint32_t>(r->desc.width >> mip));
    slot->height = std::max<uint32_t>(1, r->desc.height >> mip);
    slot->dsv_flags = desc != nullptr ? desc->flags : 0;
    slot->aspects = r->aspects;
}

// Translates the description and returns a sampler from the device's cache, creating it on first
// use. The cache keeps the sampler, and callers just borrow the handle. On failure the result is
// null and the id is left untouched.
VkSampler gfx_sampler_get(GfxDevice *d, const GfxSamplerDesc *desc, uint64_t *out_id) {
    VkSamplerCreateInfo ci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    uint32_t f = desc->filter;
    bool aniso = (f & 0x40) != 0;
    // Bit 2 of the filter selects linear magnification, bit 4 linear minification and bit 0 linear
    // mip blending; 0x40 asks for anisotropy and implies all three. So 0x14 is linear within a
    // level but picks the nearest mip, and 0x15 blends mips as well.
    ci.magFilter = ((f >> 2) & 1) != 0 || aniso ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    ci.minFilter = ((f >> 4) & 1) != 0 || aniso ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    ci.mipmapMode = (f & 1) != 0 || aniso ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    ci.addressModeU = address_mode(d, desc->address_u);
    ci.addressModeV = address_mode(d, desc->address_v);
    ci.addressModeW = address_mode(d, desc->address_w);
    ci.mipLodBias = desc->mip_lod_bias;
    // If the device lacks the feature or the limit asked for is 1, the sampler stays plain linear.
    // Otherwise the request is capped: 16 on a device that allows 8 becomes 8.
    if (aniso && desc->max_anisotropy > 1 && d->anisotropy) {
        ci.anisotropyEnable = VK_TRUE;
        ci.maxAnisotropy = std::min<float>(static_cast<float>(desc->max_anisotropy), d->limits.maxSamplerAnisotropy);
    }
    if ((f & 0x80) != 0) {
        ci.compareEnable = VK_TRUE;
        ci.compareOp = gfx_compare_op(desc->comparison_func);
    }
    ci.minLod = desc->min_lod;
    ci.maxLod = desc->max_lod >= 1000.0f ? VK_LOD_CLAMP_NONE : desc->max_lod;
    // Vulkan does not allow a maximum below the minimum. A range of 4 to 2 becomes 4 to 4, which
    // pins sampling to that level.
    if (ci.maxLod < ci.minLod) ci.maxLod = ci.minLod;
    const float *b = desc->border_color;
    VkSamplerCustomBorderColorCreateInfoEXT custom{VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT};
    ci.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1) {
        ci.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
    } else if (b[0] == 1 && b[1] == 1 && b[2] == 1 && b[3] == 1) {
        ci.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
    } else if (!(b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) && d->custom_border) {
        ci.borderColor = VK_BORDER_COLOR_FLOAT_CUSTOM_EXT;
        std::memcpy(custom.customBorderColor.float32, b, sizeof(float) * 4);
        ci.pNext = &custom;
    }
    // The key is made after the clamping and fallbacks, so descriptions that differ only in what
    // was adjusted away share one sampler.
    std::string key = sampler_key(ci, ci.pNext != nullptr ? &custom : nullptr);
    // Held across both search and creation, so two threads asking for the same sampler cannot each
    // create one.
    std::lock_guard<std::mutex> g(d->registry_lock);
    auto it = d->samplers.find(key);
    if (it != d->samplers.end()) {
        *out_id = it->second.second;
        return it->second.first;
    }
    VkSampler sampler = VK_NULL_HANDLE;
    if (vkCreateSampler(d->dev, &ci, nullptr, &sampler) != VK_SUCCESS) return VK_NULL_HANDLE;
    uint64_t id = ++d->next_sampler_id;
    d->samplers.emplace(key, std::make_pair(sampler, id));
    *out_id = id;
    return sampler;
}

void gfx_create_sampler(GfxDevice *d, const GfxSamplerDesc *desc, GfxCpuHandle dest) {
    GfxDescriptor *slot = descriptor_at(d, dest, GFX_HEAP_TYPE_SAMPLER);
    if (slot == nullptr || desc == nullptr) return;
    uint64_t id = 0;
    VkSampler sampler = gfx_sampler_get(d, desc, &id);
    *slot = GfxDescriptor{};
    // The slot has already been reset, so a failed creation leaves an empty descriptor, not the
    // previous sampler.
    if (sampler == VK_NULL_HANDLE) return;
    slot->kind = GFX_DESC_SAMPLER;
    slot->sampler = sampler;
    slot->sampler_id = id;
}

// ---- Read-back -----------------------------------------------------------------------------------

int32_t gfx_read_texture(GfxDevice *d, GfxResource *t, GfxResourceState state, std::vector<uint8_t> *bytes) {
    // Copies mip 0 of layer 0 into the byte vector by way of a temporary readback buffer. The
    // state passed in must be the one the whole image is in, since the barriers cover each mip and
    // layer. On failure the vector keeps its old contents.
    if (t == nullptr || t->image == VK_NULL_HANDLE) return GFX_E_INVALIDARG;
    GfxFormatInfo fi = gfx_format_info(t->desc.format);
    uint32_t w = static_cast<uint32_t>(t->desc.width);
    uint32_t h = t->desc.height;
    if (fi.bytes == 0 || fi.block) return GFX_E_NOTIMPL;
    VkImageAspectFlags aspect = (t->aspects & VK_IMAGE_ASPECT_DEPTH_BIT) != 0 ? VK_IMAGE_ASPECT_DEPTH_BIT
                                                                              : VK_IMAGE_ASPECT_COLOR_BIT;
    // Rows are packed without padding, because the copy below leaves the buffer row length at 0:
    // 256x128 at 4 bytes per texel takes 131072 bytes.
    uint64_t size = static_cast<uint64_t>(w) * h * fi.bytes;
    GfxResourceDesc bd{GFX_DIMENSION_BUFFER, size, 1, 1, 1, GFX_FORMAT_UNKNOWN, 1, 0};
    GfxResource *staging = nullptr;
    int32_t hr = gfx_create_committed_resource(d, GFX_HEAP_READBACK, &bd, GFX_STATE_COPY_DEST, nullptr, &staging);
    if (hr != GFX_OK) return hr;
    bool ok;
    {
        std::lock_guard<std::mutex> g(d->queue.lock);
        VkCommandBuffer cb = gfx_internal_begin_locked(d);
        ok = cb != VK_NULL_HANDLE;
        if (ok) {
            // An image that has not had a layout yet must be moved from UNDEFINED, whatever its
            // state says.
            VkImageLayout layout = t->undefined_layout ? VK_IMAGE_LAYOUT_UNDEFINED : gfx_layout_for_state(t, state);
            VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
            gfx_state_scope(t, state, false, &b.srcStageMask, &b.srcAccessMask);
            b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
            b.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
            b.oldLayout = layout;
            b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
            b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = t->image;
            b.subresourceRange = {t->aspects, 0, t->mips, 0, t->layers};
            VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
            dep.imageMemoryBarrierCount = 1;
            dep.pImageMemoryBarriers = &b;
            vkCmdPipelineBarrier2(cb, &dep);
            VkBufferImageCopy copy{};
            copy.imageSubresource = {aspect, 0, 0, 1};
            copy.imageExtent = {w, h, 1};
            vkCmdCopyImageToBuffer(cb, t->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, staging->buffer, 1, &copy);
            // Makes the copied bytes visible to the CPU. Coherent memory alone does not order the
            // transfer write before the host's read.
            VkMemoryBarrier2 host{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
            host.srcStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
            host.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
            host.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
            host.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
            std::swap(b.oldLayout, b.newLayout);
            // Vulkan does not allow a transition to UNDEFINED, so an image that started there ends
            // in the layout that belongs to its state.
            if (b.newLayout == VK_IMAGE_LAYOUT_UNDEFINED) b.newLayout = gfx_layout_for_state(t, state);
            b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
            // The copy only read the image, so there are no writes to make available; the barrier
            // just orders the stages and restores the layout.
            b.srcAccessMask = 0;
            gfx_state_scope(t, state, true, &b.dstStageMask, &b.dstAccessMask);
            // The dependency still points at the image barrier changed above, so this one call
            // carries both the image's way back and the host barrier.
            dep.memoryBarrierCount = 1;
            dep.pMemoryBarriers = &host;
            vkCmdPipelineBarrier2(cb, &dep);
            t->undefined_layout = false;
            // The memcpy below relies on the copy being complete when this call returns.
            ok = gfx_internal_submit_locked(d, cb, true);
        }
    }
    if (ok) {
        bytes->resize(size);
        std::memcpy(bytes->data(), staging->mapped, size);
    }
    // Outside the locked block on purpose: the release takes the queue lock itself and would
    // deadlock if it were still held.
    gfx_resource_release(staging);
    return ok ? GFX_OK : GFX_E_FAIL;
}
