/*
 * Renders one triangle into 1x1 targets with a given pair of SPIR-V shaders on a CPU Vulkan device
 * and hands the resulting pixel and depth back as floats. Instance, device, samplers, fence and
 * pattern textures live in one global state: vkh_init builds it, vkh_draw refuses to run before
 * that, and vkh_shutdown tears it down. A draw makes its own targets, buffers and pipeline,
 * submits, waits, copies the values out and destroys them again, while textures stay cached
 * between draws. Validation warnings and errors gather on the side until vkh_take_messages fetches
 * them.
 */
#include "tests/gpu/rsx/vk_harness.h"

#include <vulkan/vulkan.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace vkh {
namespace {

// A zeroed Vulkan structure of the given type.
template <typename T>
T vk_info(VkStructureType type) {
    // Value initialisation leaves pNext null and flags, counts and handles zero, so callers set
    // just the members that differ from zero.
    T v{};
    v.sType = type;
    return v;
}

// Holds raw handles with no destructor: the owner must pass it to free_image, and a copy would
// name the same Vulkan objects.
struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
};

// Like Image, released by hand, through free_buffer. The memory stays mapped from make_buffer
// until it is freed, so mapped can be read or written without further map calls.
struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void *mapped = nullptr;
    VkDeviceSize size = 0;
};

// The pool and fence here serve each submission in turn and have no lock, so draws must come from
// one thread at a time. Only the message list is guarded.
struct State {
    bool ready = false;
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    uint32_t queue_family = 0;
    VkQueue queue = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties memory_properties{};
    // Indexed by TexKind, so a kind's value must stay below seven. An entry counts as usable once
    // the matching texture_made flag is set.
    Image textures[7];
    bool texture_made[7] = {};
    // Index 0 is the nearest sampler and index 1 the linear one. Bindings pick between them by
    // their linear values.
    VkSampler samplers[2] = {};
    std::mutex message_lock;
    std::vector<std::string> messages;
};

State g;

// The severity bits grow with importance, so one comparison keeps warnings and errors and drops
// the rest. The lock is needed because a layer may call back from whichever thread made the Vulkan
// call. Returning VK_FALSE lets the call that raised the message carry on.
VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                          VkDebugUtilsMessageTypeFlagsEXT,
                                          const VkDebugUtilsMessengerCallbackDataEXT *data, void *) {
    if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
        std::lock_guard<std::mutex> lock(g.message_lock);
        g.messages.emplace_back(data->pMessage != nullptr ? data->pMessage : "?");
    }
    return VK_FALSE;
}

// Leaves the enclosing function with -1 on anything but VK_SUCCESS, so it fits only where an int
// is returned and a pointer named error is in scope; that pointer may be null. The message joins
// the source text of the call with the numeric result, for instance "vkCreateBuffer(...) = -2".
// Inside a lambda it leaves just the lambda, which vkh_draw relies on to reach its cleanup.
#define VKH_CHECK(call)                                                    \
    do {                                                                   \
        VkResult vkh_r = (call);                                           \
        if (vkh_r != VK_SUCCESS) {                                         \
            if (error) *error = std::string(#call) + " = " + std::to_string(vkh_r); \
            return -1;                                                     \
        }                                                                  \
    } while (0)

// Bit i of bits says whether memory type i suits the resource. The first type that is both allowed
// and has the whole set of wanted flags wins: with bits 0b110, type 0 is passed over whatever its
// flags are, and type 1 is taken if it has them, else type 2 is tried.
uint32_t memory_type(uint32_t bits, VkMemoryPropertyFlags want) {
    for (uint32_t i = 0; i < g.memory_properties.memoryTypeCount; ++i)
        if ((bits & (1u << i)) && (g.memory_properties.memoryTypes[i].propertyFlags & want) == want) return i;
    return 0;
}

VkResult allocate(const VkMemoryRequirements &req, VkMemoryPropertyFlags want, VkDeviceMemory *memory) {
    VkMemoryAllocateInfo ai = vk_info<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    // The required size can exceed the size asked for at creation because of alignment and
    // padding, so it must come from the requirements.
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = memory_type(req.memoryTypeBits, want);
    return vkAllocateMemory(g.device, &ai, nullptr, memory);
}

// Creates, allocates, binds and maps in that order, since the memory requirements exist only once
// the buffer does. Handles go straight into b as they appear, so free_buffer can release a buffer
// whose making stopped halfway. The size must not be zero, as Vulkan rejects empty buffers.
int make_buffer(VkDeviceSize size, VkBufferUsageFlags usage, Buffer *b, std::string *error) {
    VkBufferCreateInfo bi = vk_info<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    bi.size = size;
    bi.usage = usage;
    VKH_CHECK(vkCreateBuffer(g.device, &bi, nullptr, &b->buffer));
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(g.device, b->buffer, &req);
    // Coherent memory makes the plain memcpy into staging, vertex and uniform buffers visible
    // without a flush, and lets the read-back be read without an invalidate.
    VKH_CHECK(allocate(req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, &b->memory));
    VKH_CHECK(vkBindBufferMemory(g.device, b->buffer, b->memory, 0));
    VKH_CHECK(vkMapMemory(g.device, b->memory, 0, VK_WHOLE_SIZE, 0, &b->mapped));
    b->size = size;
    return 0;
}

// Freeing the memory also unmaps it. The struct is reset afterwards, so a second call, or a call
// on a buffer that was never made, does nothing.
void free_buffer(Buffer *b) {
    if (b->buffer != VK_NULL_HANDLE) vkDestroyBuffer(g.device, b->buffer, nullptr);
    if (b->memory != VK_NULL_HANDLE) vkFreeMemory(g.device, b->memory, nullptr);
    *b = Buffer{};
}

// The view goes before the image it refers to, and the memory goes last, once nothing is bound to
// it. Null handles are skipped, which covers an image whose creation failed partway.
void free_image(Image *im) {
    if (im->view != VK_NULL_HANDLE) vkDestroyImageView(g.device, im->view, nullptr);
    if (im->image != VK_NULL_HANDLE) vkDestroyImage(g.device, im->image, nullptr);
    if (im->memory != VK_NULL_HANDLE) vkFreeMemory(g.device, im->memory, nullptr);
    *im = Image{};
}

// The defaults describe a 1x1 four-float 2D texture that can be uploaded to and sampled. Callers
// override only what differs: render targets replace the usage, and the depth target also its
// format and aspect.
struct ImageDesc {
    VkImageType type = VK_IMAGE_TYPE_2D;
    VkImageViewType view = VK_IMAGE_VIEW_TYPE_2D;
    VkFormat format = VK_FORMAT_R32G32B32A32_SFLOAT;
    uint32_t width = 1, height = 1, depth = 1, levels = 1, layers = 1;
    VkImageUsageFlags usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
};

// Makes the image, its device-local memory and a view over the whole of it. The contents are
// undefined and the layout is VK_IMAGE_LAYOUT_UNDEFINED on return, so a barrier must move it to a
// usable layout before the first copy or draw.
int make_image(const ImageDesc &d, Image *im, std::string *error) {
    VkImageCreateInfo ci = vk_info<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    // Vulkan accepts a cube view only of an image created with this flag, and such an image needs
    // at least six layers, which the cube kinds set.
    ci.flags = d.view == VK_IMAGE_VIEW_TYPE_CUBE ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
    ci.imageType = d.type;
    ci.format = d.format;
    ci.extent = {d.width, d.height, d.depth};
    ci.mipLevels = d.levels;
    ci.arrayLayers = d.layers;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = d.usage;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VKH_CHECK(vkCreateImage(g.device, &ci, nullptr, &im->image));
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(g.device, im->image, &req);
    VKH_CHECK(allocate(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &im->memory));
    VKH_CHECK(vkBindImageMemory(g.device, im->image, im->memory, 0));
    VkImageViewCreateInfo vi = vk_info<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    vi.image = im->image;
    vi.viewType = d.view;
    vi.format = d.format;
    vi.subresourceRange = {d.aspect, 0, d.levels, 0, d.layers};
    VKH_CHECK(vkCreateImageView(g.device, &vi, nullptr, &im->view));
    return 0;
}

// Records a layout change for the whole image, with its mip levels and layers. Passing
// VK_IMAGE_LAYOUT_UNDEFINED as from discards the old contents, which suits images about to be
// cleared or filled. The source stage and access must name the last writer, or the next use may
// see stale texels.
void barrier(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect, VkImageLayout from, VkImageLayout to,
             VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stage,
             VkAccessFlags2 dst_access) {
    VkImageMemoryBarrier2 b = vk_info<VkImageMemoryBarrier2>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2);
    b.srcStageMask = src_stage;
    b.srcAccessMask = src_access;
    b.dstStageMask = dst_stage;
    b.dstAccessMask = dst_access;
    b.oldLayout = from;
    b.newLayout = to;
    // No ownership transfer takes place, since a single queue family is used throughout.
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    VkDependencyInfo dep = vk_info<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &dep);
}

// On success cb is in the recording state and belongs to the caller until submit_and_wait ends,
// submits and frees it.
int begin_commands(VkCommandBuffer *cb, std::string *error) {
    VkCommandBufferAllocateInfo ai = vk_info<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    ai.commandPool = g.pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VKH_CHECK(vkAllocateCommandBuffers(g.device, &ai, cb));
    VkCommandBufferBeginInfo bi = vk_info<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VKH_CHECK(vkBeginCommandBuffer(*cb, &bi));
    return 0;
}

// Blocks until the GPU work is done, so on success the caller may destroy the buffers the commands
// used and read mapped results at once. The one shared fence allows a single submission in flight.
int submit_and_wait(VkCommandBuffer cb, std::string *error) {
    VKH_CHECK(vkEndCommandBuffer(cb));
    VkCommandBufferSubmitInfo cbi = vk_info<VkCommandBufferSubmitInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO);
    cbi.commandBuffer = cb;
    VkSubmitInfo2 si = vk_info<VkSubmitInfo2>(VK_STRUCTURE_TYPE_SUBMIT_INFO_2);
    si.commandBufferInfoCount = 1;
    si.pCommandBufferInfos = &cbi;
    // The fence is still signalled from the previous submission, and submitting with a signalled
    // fence is invalid.
    VKH_CHECK(vkResetFences(g.device, 1, &g.fence));
    VKH_CHECK(vkQueueSubmit2(g.queue, 1, &si, g.fence));
    VKH_CHECK(vkWaitForFences(g.device, 1, &g.fence, VK_TRUE, UINT64_MAX));
    vkFreeCommandBuffers(g.device, g.pool, 1, &cb);
    return 0;
}

// Texel values, as rsx_ucode.py computes them.
void texel(TexKind kind, uint32_t level, uint32_t layer, uint32_t x, uint32_t y, float out[4]) {
    switch (kind) {
    case kTexMip8:
        out[0] = (x + 1) / 16.0f, out[1] = (y + 1) / 16.0f, out[2] = level / 8.0f, out[3] = 1.0f;
        return;
    case kTexCube4:
        out[0] = (x + 1) / 16.0f, out[1] = (y + 1) / 16.0f, out[2] = layer / 8.0f, out[3] = 1.0f;
        return;
    case kTexVol4:
        out[0] = (x + 1) / 16.0f, out[1] = (y + 1) / 16.0f, out[2] = layer / 8.0f, out[3] = 0.5f;
        return;
    case kTexDepth2: {
        // Indexed row first: x = 1, y = 0 reads 0.375. The texture has one channel, so
        // make_texture uploads only out[0] of this case.
        static const float d[2][2] = {{0.125f, 0.375f}, {0.625f, 0.875f}};
        out[0] = d[y][x], out[1] = out[2] = out[3] = 0.0f;
        return;
    }
    default:
        out[0] = out[1] = out[2] = out[3] = 0.0f;
        return;
    }
}

// Builds and uploads a pattern texture on first use and returns at once on later calls. It does
// its own submission with the shared fence, so it must not run between a draw's begin_commands and
// its submission.
int make_texture(TexKind kind, std::string *error) {
    if (g.texture_made[kind]) return 0;
    ImageDesc d;
    // Four floats a texel unless the format says otherwise. It must agree with d.format, because
    // the upload is packed by this size.
    uint32_t texel_bytes = 16;
    switch (kind) {
    case kTexMip8: d.width = d.height = 8, d.levels = 4; break;
    case kTexCube4: d.width = d.height = 4, d.layers = 6, d.view = VK_IMAGE_VIEW_TYPE_CUBE; break;
    case kTexVol4:
        d.width = d.height = d.depth = 4, d.type = VK_IMAGE_TYPE_3D, d.view = VK_IMAGE_VIEW_TYPE_3D;
        break;
    case kTexDepth2: d.width = d.height = 2, d.format = VK_FORMAT_R32_SFLOAT, texel_bytes = 4; break;
    case kTexDummyCube: d.layers = 6, d.view = VK_IMAGE_VIEW_TYPE_CUBE; break;
    case kTexDummy3D: d.type = VK_IMAGE_TYPE_3D, d.view = VK_IMAGE_VIEW_TYPE_3D; break;
    // A kind without a case of its own keeps the 1x1 2D defaults, and texel fills it with zeros.
    default: break;
    }
    Image &im = g.textures[kind];
    if (make_image(d, &im, error) != 0) return -1;
    // Every level and layer (3D slices count as layers for the pattern) into one staging buffer.
    std::vector<VkBufferImageCopy> copies;
    std::vector<float> data;
    for (uint32_t level = 0; level < d.levels; ++level) {
        // Sides halve per level and stop at 1. For kTexMip8 that gives 8, 4, 2, 1, or 64 + 16 + 4
        // + 1 = 85 texels and 1360 bytes in the staging buffer.
        const uint32_t w = std::max(d.width >> level, 1u), h = std::max(d.height >> level, 1u);
        const uint32_t slices = d.type == VK_IMAGE_TYPE_3D ? std::max(d.depth >> level, 1u) : d.layers;
        // A 3D image has a single array layer, so one copy carries its slices through the extent's
        // depth. Cube faces are array layers and take a copy each.
        for (uint32_t layer = 0; layer < (d.type == VK_IMAGE_TYPE_3D ? 1 : d.layers); ++layer) {
            VkBufferImageCopy c{};
            // Taken before this region's texels are appended, so it is the region's start. For
            // kTexMip8 the levels start at bytes 0, 1024, 1280 and 1344. Row length and image
            // height stay zero, which means tightly packed rows, matching the loops below.
            c.bufferOffset = data.size() * sizeof(float);
            c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, layer, 1};
            c.imageExtent = {w, h, d.type == VK_IMAGE_TYPE_3D ? slices : 1};
            for (uint32_t z = 0; z < c.imageExtent.depth; ++z)
                for (uint32_t y = 0; y < h; ++y)
                    for (uint32_t x = 0; x < w; ++x) {
                        float t[4];
                        texel(kind, level, d.type == VK_IMAGE_TYPE_3D ? z : layer, x, y, t);
                        // Appends four floats for the colour kinds and just the first for the
                        // one-channel format.
                        data.insert(data.end(), t, t + texel_bytes / 4);
                    }
            copies.push_back(c);
        }
    }
    Buffer staging;
    if (make_buffer(data.size() * sizeof(float), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, &staging, error) != 0) return -1;
    std::memcpy(staging.mapped, data.data(), data.size() * sizeof(float));
    VkCommandBuffer cb;
    if (begin_commands(&cb, error) != 0) return -1;
    barrier(cb, im.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    vkCmdCopyBufferToImage(cb, staging.buffer, im.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                           static_cast<uint32_t>(copies.size()), copies.data());
    // Waits for the copy and leaves the layout the descriptors later name. The destination covers
    // the graphics stages as a whole because a binding may be visible to the vertex shader as well
    // as the fragment shader.
    barrier(cb, im.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
            VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    const int r = submit_and_wait(cb, error);
    // The wait inside submit_and_wait has to come first, since the copy reads from this buffer.
    free_buffer(&staging);
    if (r != 0) return -1;
    // Set only after a successful upload, so a kind whose upload failed is not taken from the
    // cache.
    g.texture_made[kind] = true;
    return 0;
}

int make_samplers(std::string *error) {
    for (int linear = 0; linear < 2; ++linear) {
        VkSamplerCreateInfo si = vk_info<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
        si.magFilter = si.minFilter = linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
        si.mipmapMode = linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
        si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        // A zeroed maxLod would clamp sampling to level 0. Without a clamp, a shader asking for
        // level 3 of the 8x8 texture reaches its 1x1 level.
        si.maxLod = VK_LOD_CLAMP_NONE;
        VKH_CHECK(vkCreateSampler(g.device, &si, nullptr, &g.samplers[linear]));
    }
    return 0;
}

}  // namespace

// Returns true at once when already set up. On failure it returns false, and why may be null if
// the caller does not want the reason.
bool vkh_init(std::string *why) {
    if (g.ready) return true;
    std::string local;
    // Gives the code below a valid string to write to even when why is null.
    std::string *error = why != nullptr ? why : &local;
    VkApplicationInfo app = vk_info<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.pApplicationName = "shader-tests";
    app.apiVersion = VK_API_VERSION_1_3;
    const char *layers[] = {"VK_LAYER_KHRONOS_validation"};
    const char *extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    VkDebugUtilsMessengerCreateInfoEXT mi = vk_info<VkDebugUtilsMessengerCreateInfoEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
    mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    // Performance hints (inputs a shader leaves unread, outputs the next stage ignores) are not faults.
    mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
    mi.pfnUserCallback = on_message;
    VkInstanceCreateInfo ci = vk_info<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    // A messenger object can exist only while the instance does, so chaining its settings here is
    // what reports messages from instance creation and destruction themselves.
    ci.pNext = &mi;
    ci.pApplicationInfo = &app;
    ci.enabledLayerCount = 1;
    ci.ppEnabledLayerNames = layers;
    ci.enabledExtensionCount = 1;
    ci.ppEnabledExtensionNames = extensions;
    if (vkCreateInstance(&ci, nullptr, &g.instance) != VK_SUCCESS) {
        *error = "no Vulkan instance with the validation layer";
        return false;
    }
    // This is an extension function, which the loader need not export, so its address is asked
    // from the instance. The same settings now cover the calls made between instance creation and
    // destruction.
    auto create_messenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(g.instance, "vkCreateDebugUtilsMessengerEXT"));
    if (create_messenger != nullptr) create_messenger(g.instance, &mi, nullptr, &g.messenger);
    uint32_t count = 0;
    vkEnumeratePhysicalDevices(g.instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(g.instance, &count, devices.data());
    for (VkPhysicalDevice d : devices) {
        VkPhysicalDeviceProperties p;
        vkGetPhysicalDeviceProperties(d, &p);
        // Hardware GPUs are passed over in favour of a software device. There is no break, so with
        // several matches the last one listed is used.
        if (p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU && p.apiVersion >= VK_API_VERSION_1_3) g.physical = d;
    }
    if (g.physical == VK_NULL_HANDLE) {
        *error = "no CPU Vulkan 1.3 device (lavapipe)";
        return false;
    }
    vkGetPhysicalDeviceMemoryProperties(g.physical, &g.memory_properties);
    uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(g.physical, &families, nullptr);
    std::vector<VkQueueFamilyProperties> fp(families);
    vkGetPhysicalDeviceQueueFamilyProperties(g.physical, &families, fp.data());
    for (uint32_t i = 0; i < families; ++i)
        if (fp[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
            g.queue_family = i;
            break;
        }
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qi = vk_info<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    qi.queueFamilyIndex = g.queue_family;
    qi.queueCount = 1;
    qi.pQueuePriorities = &priority;
    VkPhysicalDeviceVulkan13Features f13 = vk_info<VkPhysicalDeviceVulkan13Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
    // Lets the pipeline and the draw name their attachments directly, without render pass or
    // framebuffer objects.
    f13.dynamicRendering = VK_TRUE;
    // Needed for vkCmdPipelineBarrier2 and vkQueueSubmit2, which barrier and submit_and_wait call.
    f13.synchronization2 = VK_TRUE;
    f13.maintenance4 = VK_TRUE;
    f13.shaderDemoteToHelperInvocation = VK_TRUE;
    VkPhysicalDeviceVulkan12Features f12 = vk_info<VkPhysicalDeviceVulkan12Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
    f12.pNext = &f13;
    // Permits shader blocks whose members are packed by scalar alignment instead of the stricter
    // default uniform layout.
    f12.scalarBlockLayout = VK_TRUE;
    VkPhysicalDeviceFeatures2 f2 = vk_info<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    f2.pNext = &f12;
    f2.features.independentBlend = VK_TRUE;
    VkDeviceCreateInfo di = vk_info<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    // The chain runs f2, f12, f13. With VkPhysicalDeviceFeatures2 in it, pEnabledFeatures must
    // stay null, so core features are set through f2.features.
    di.pNext = &f2;
    di.queueCreateInfoCount = 1;
    di.pQueueCreateInfos = &qi;
    if (vkCreateDevice(g.physical, &di, nullptr, &g.device) != VK_SUCCESS) {
        *error = "device creation failed";
        return false;
    }
    vkGetDeviceQueue(g.device, g.queue_family, 0, &g.queue);
    // The driver and the layer stay loaded after the instance goes: what they keep until exit then
    // stays reachable from their own globals instead of showing as leaks of an unloaded module.
    for (const char *lib : {"libvulkan_lvp.so", "libVkLayer_khronos_validation.so"})
        dlopen(lib, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    VkCommandPoolCreateInfo pi = vk_info<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    pi.queueFamilyIndex = g.queue_family;
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    VkFenceCreateInfo fi = vk_info<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    if (vkCreateCommandPool(g.device, &pi, nullptr, &g.pool) != VK_SUCCESS ||
        vkCreateFence(g.device, &fi, nullptr, &g.fence) != VK_SUCCESS || make_samplers(error) != 0)
        return false;
    // Set last, so vkh_draw accepts calls only when device, pool, fence and samplers exist.
    g.ready = true;
    return true;
}

// Swapping under the lock empties the shared list in the same step, so no message is lost or
// returned twice. Calling it before a draw discards older messages, and what a call after the draw
// returns then belongs to that draw. It does not need the device and still works after
// vkh_shutdown.
std::vector<std::string> vkh_take_messages() {
    std::lock_guard<std::mutex> lock(g.message_lock);
    std::vector<std::string> out;
    out.swap(g.messages);
    return out;
}

// Returns 0 on success and -1 on failure, with the reason in error if that is not null. The caller
// must keep to four colour targets and eight uniform buffers, the sizes of the local arrays.
// Result is written only after the GPU has finished, and its depth is left untouched when no depth
// target is asked for.
int vkh_draw(const Draw &draw, Result *result, std::string *error) {
    if (!g.ready) {
        if (error) *error = "harness not initialised";
        return -1;
    }
    for (const Binding &b : draw.bindings)
        for (TexKind k : b.images)
            if (make_texture(k, error) != 0) return -1;

    // Targets and read-back buffer.
    const uint32_t n = draw.color_targets;
    Image colour[4], depth;
    Buffer readback, vertices, ubos[8];
    VkShaderModule modules[2] = {};
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkDescriptorPool dpool = VK_NULL_HANDLE;
    int rc = -1;
    // Handles start out null and are tested here, so this works from whatever point run stopped
    // at. Destroying the descriptor pool also frees the set allocated from it.
    auto cleanup = [&] {
        if (pipeline) vkDestroyPipeline(g.device, pipeline, nullptr);
        if (layout) vkDestroyPipelineLayout(g.device, layout, nullptr);
        if (set_layout) vkDestroyDescriptorSetLayout(g.device, set_layout, nullptr);
        if (dpool) vkDestroyDescriptorPool(g.device, dpool, nullptr);
        for (VkShaderModule m : modules)
            if (m) vkDestroyShaderModule(g.device, m, nullptr);
        for (Image &c : colour) free_image(&c);
        free_image(&depth);
        free_buffer(&readback);
        free_buffer(&vertices);
        for (Buffer &u : ubos) free_buffer(&u);
    };
    // A lambda, so that an early return, including those hidden in VKH_CHECK, still passes through
    // cleanup below.
    auto run = [&]() -> int {
        for (uint32_t i = 0; i < n; ++i) {
            ImageDesc d;
            d.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
            if (make_image(d, &colour[i], error) != 0) return -1;
        }
        if (draw.depth_target) {
            ImageDesc d;
            d.format = VK_FORMAT_D32_SFLOAT;
            d.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
            d.aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
            if (make_image(d, &depth, error) != 0) return -1;
        }
        // Colour target i lands at byte 16 * i, so four targets fill bytes 0 to 63, and the depth
        // value follows at 64 to 67.
        if (make_buffer(256, VK_BUFFER_USAGE_TRANSFER_DST_BIT, &readback, error) != 0) return -1;
        const size_t vbytes = draw.vertices.size() * sizeof(float);
        if (make_buffer(vbytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, &vertices, error) != 0) return -1;
        std::memcpy(vertices.mapped, draw.vertices.data(), vbytes);

        // Descriptor set 0.
        std::vector<VkDescriptorSetLayoutBinding> lb;
        std::vector<VkDescriptorPoolSize> sizes;
        for (const Binding &b : draw.bindings) {
            VkDescriptorSetLayoutBinding x{};
            x.binding = b.binding;
            x.descriptorType = b.kind == kUniformBuffer  ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER
                               : b.kind == kSampledImage ? VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE
                                                         : VK_DESCRIPTOR_TYPE_SAMPLER;
            // Several images or samplers in one binding form a descriptor array, indexed in the
            // order they are listed. A uniform binding holds one buffer.
            x.descriptorCount = b.kind == kUniformBuffer  ? 1u
                                : b.kind == kSampledImage ? static_cast<uint32_t>(b.images.size())
                                                          : static_cast<uint32_t>(b.linear.size());
            x.stageFlags = (b.vertex ? VK_SHADER_STAGE_VERTEX_BIT : 0) | (b.fragment ? VK_SHADER_STAGE_FRAGMENT_BIT : 0);
            lb.push_back(x);
            // One pool entry per binding. A type that appears several times is fine, because
            // Vulkan adds up entries of the same type.
            sizes.push_back({x.descriptorType, x.descriptorCount});
        }
        VkDescriptorSetLayoutCreateInfo sli = vk_info<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
        sli.bindingCount = static_cast<uint32_t>(lb.size());
        sli.pBindings = lb.data();
        VKH_CHECK(vkCreateDescriptorSetLayout(g.device, &sli, nullptr, &set_layout));
        VkPipelineLayoutCreateInfo pli = vk_info<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
        pli.setLayoutCount = 1;
        pli.pSetLayouts = &set_layout;
        VKH_CHECK(vkCreatePipelineLayout(g.device, &pli, nullptr, &layout));
        // Stays null for shaders without bindings. The layout then has no entries, and the bind
        // call while recording is skipped.
        VkDescriptorSet set = VK_NULL_HANDLE;
        if (!sizes.empty()) {
            VkDescriptorPoolCreateInfo dpi = vk_info<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
            dpi.maxSets = 1;
            dpi.poolSizeCount = static_cast<uint32_t>(sizes.size());
            dpi.pPoolSizes = sizes.data();
            VKH_CHECK(vkCreateDescriptorPool(g.device, &dpi, nullptr, &dpool));
            VkDescriptorSetAllocateInfo dai = vk_info<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
            dai.descriptorPool = dpool;
            dai.descriptorSetCount = 1;
            dai.pSetLayouts = &set_layout;
            VKH_CHECK(vkAllocateDescriptorSets(g.device, &dai, &set));
            // Sized for the bindings up front, because the writes keep pointers into these arrays
            // until vkUpdateDescriptorSets. Growing them in the loop could move the elements and
            // leave those pointers dangling.
            std::vector<VkDescriptorBufferInfo> bufinfo(draw.bindings.size());
            std::vector<std::vector<VkDescriptorImageInfo>> imginfo(draw.bindings.size());
            std::vector<VkWriteDescriptorSet> writes;
            size_t ubo_index = 0;
            for (size_t i = 0; i < draw.bindings.size(); ++i) {
                const Binding &b = draw.bindings[i];
                VkWriteDescriptorSet w = vk_info<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
                w.dstSet = set;
                w.dstBinding = b.binding;
                // lb was filled in the order of draw.bindings, so index i names the same binding
                // in both.
                w.descriptorType = lb[i].descriptorType;
                w.descriptorCount = lb[i].descriptorCount;
                if (b.kind == kUniformBuffer) {
                    Buffer &u = ubos[ubo_index++];
                    // At least 16 bytes, so a binding with no data still gets a valid buffer
                    // instead of a refused zero-sized one.
                    if (make_buffer(std::max<size_t>(b.data.size(), 16), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, &u, error) != 0)
                        return -1;
                    std::memcpy(u.mapped, b.data.data(), b.data.size());
                    bufinfo[i] = {u.buffer, 0, VK_WHOLE_SIZE};
                    w.pBufferInfo = &bufinfo[i];
                } else if (b.kind == kSampledImage) {
                    for (TexKind k : b.images)
                        imginfo[i].push_back({VK_NULL_HANDLE, g.textures[k].view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
                    w.pImageInfo = imginfo[i].data();
                } else {
                    // Textures and samplers are separate descriptors, so the view stays null here,
                    // just as the sampler does for images.
                    for (int linear : b.linear) imginfo[i].push_back({g.samplers[linear ? 1 : 0], VK_NULL_HANDLE,
                                                                      VK_IMAGE_LAYOUT_UNDEFINED});
                    w.pImageInfo = imginfo[i].data();
                }
                writes.push_back(w);
            }
            vkUpdateDescriptorSets(g.device, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
        }

        // Pipeline.
        const std::vector<uint32_t> *code[2] = {&draw.vs, &draw.ps};
        for (int i = 0; i < 2; ++i) {
            VkShaderModuleCreateInfo smi = vk_info<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
            // The code is held as 32-bit words while Vulkan wants bytes, hence the factor of 4.
            smi.codeSize = code[i]->size() * 4;
            smi.pCode = code[i]->data();
            VKH_CHECK(vkCreateShaderModule(g.device, &smi, nullptr, &modules[i]));
        }
        VkPipelineShaderStageCreateInfo stages[2] = {
            vk_info<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO),
            vk_info<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO)};
        stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
        stages[0].module = modules[0];
        stages[0].pName = "main";
        stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
        stages[1].module = modules[1];
        stages[1].pName = "main";
        // Attributes are interleaved as four floats each, with attribute i at location i. Three
        // attributes give a stride of 48 bytes and offsets 0, 16 and 32, so the three vertices
        // need 36 floats.
        VkVertexInputBindingDescription vb{0, draw.attributes * 16, VK_VERTEX_INPUT_RATE_VERTEX};
        std::vector<VkVertexInputAttributeDescription> va;
        for (uint32_t i = 0; i < draw.attributes; ++i) va.push_back({i, 0, VK_FORMAT_R32G32B32A32_SFLOAT, i * 16});
        VkPipelineVertexInputStateCreateInfo vi = vk_info<VkPipelineVertexInputStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
        vi.vertexBindingDescriptionCount = 1;
        vi.pVertexBindingDescriptions = &vb;
        vi.vertexAttributeDescriptionCount = static_cast<uint32_t>(va.size());
        vi.pVertexAttributeDescriptions = va.data();
        VkPipelineInputAssemblyStateCreateInfo ia = vk_info<VkPipelineInputAssemblyStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
        ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        // One pixel, whose centre is clip-space x = 0, y = 0 after the divide. The triangle must
        // cover that point, and the shader sees its inputs interpolated there.
        VkViewport viewport{0, 0, 1, 1, 0, 1};
        VkRect2D scissor{{0, 0}, {1, 1}};
        VkPipelineViewportStateCreateInfo vps = vk_info<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
        vps.viewportCount = 1;
        vps.pViewports = &viewport;
        vps.scissorCount = 1;
        vps.pScissors = &scissor;
        VkPipelineRasterizationStateCreateInfo rs = vk_info<VkPipelineRasterizationStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
        rs.polygonMode = VK_POLYGON_MODE_FILL;
        // Either winding is drawn. The front face setting still decides what the fragment shader
        // reads as front facing.
        rs.cullMode = VK_CULL_MODE_NONE;
        rs.frontFace = VK_FRONT_FACE_CLOCKWISE;
        rs.lineWidth = 1.0f;
        VkPipelineMultisampleStateCreateInfo ms = vk_info<VkPipelineMultisampleStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
        ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        VkPipelineDepthStencilStateCreateInfo ds = vk_info<VkPipelineDepthStencilStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
        // Vulkan writes depth only while the depth test is enabled. Comparing with ALWAYS then
        // lets the fragment's depth through whatever the cleared value is.
        ds.depthTestEnable = draw.depth_target ? VK_TRUE : VK_FALSE;
        ds.depthWriteEnable = draw.depth_target ? VK_TRUE : VK_FALSE;
        ds.depthCompareOp = VK_COMPARE_OP_ALWAYS;
        VkPipelineColorBlendAttachmentState blend[4] = {};
        // The zeroed state leaves blending off, so shader outputs arrive unchanged. A zero write
        // mask would drop them, so the four channels are switched on.
        for (auto &b : blend) b.colorWriteMask = 0xF;
        VkPipelineColorBlendStateCreateInfo cb = vk_info<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
        cb.attachmentCount = n;
        cb.pAttachments = blend;
        VkFormat formats[4] = {VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R32G32B32A32_SFLOAT,
                               VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R32G32B32A32_SFLOAT};
        // Takes the place of a render pass. These formats must match the views attached while
        // recording, or the draw is invalid.
        VkPipelineRenderingCreateInfo ri = vk_info<VkPipelineRenderingCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
        ri.colorAttachmentCount = n;
        ri.pColorAttachmentFormats = formats;
        ri.depthAttachmentFormat = draw.depth_target ? VK_FORMAT_D32_SFLOAT : VK_FORMAT_UNDEFINED;
        VkGraphicsPipelineCreateInfo gpi = vk_info<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
        gpi.pNext = &ri;
        gpi.stageCount = 2;
        gpi.pStages = stages;
        gpi.pVertexInputState = &vi;
        gpi.pInputAssemblyState = &ia;
        gpi.pViewportState = &vps;
        gpi.pRasterizationState = &rs;
        gpi.pMultisampleState = &ms;
        gpi.pDepthStencilState = &ds;
        gpi.pColorBlendState = &cb;
        gpi.layout = layout;
        VKH_CHECK(vkCreateGraphicsPipelines(g.device, VK_NULL_HANDLE, 1, &gpi, nullptr, &pipeline));

        // Record: clear, draw, copy out.
        VkCommandBuffer cmd;
        if (begin_commands(&cmd, error) != 0) return -1;
        VkRenderingAttachmentInfo ca[4] = {};
        for (uint32_t i = 0; i < n; ++i) {
            barrier(cmd, colour[i].image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                    VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_NONE, 0,
                    VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
            ca[i].sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
            ca[i].imageView = colour[i].view;
            ca[i].imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            ca[i].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
            ca[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            // The clear value survives where no fragment writes, so a discarded pixel can be told
            // from a drawn one.
            for (float &c : ca[i].clearValue.color.float32) c = kClearColour;
        }
        VkRenderingAttachmentInfo da = vk_info<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
        if (draw.depth_target) {
            barrier(cmd, depth.image, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                    VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_NONE, 0,
                    VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                    VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT);
            da.imageView = depth.view;
            da.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
            da.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
            da.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            da.clearValue.depthStencil.depth = kClearDepth;
        }
        VkRenderingInfo rinfo = vk_info<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
        rinfo.renderArea = {{0, 0}, {1, 1}};
        rinfo.layerCount = 1;
        rinfo.colorAttachmentCount = n;
        rinfo.pColorAttachments = ca;
        rinfo.pDepthAttachment = draw.depth_target ? &da : nullptr;
        vkCmdBeginRendering(cmd, &rinfo);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        // Binding a null set is invalid, and without bindings the shaders need none.
        if (set != VK_NULL_HANDLE)
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
        VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(cmd, 0, 1, &vertices.buffer, &offset);
        vkCmdDraw(cmd, 3, 1, 0, 0);
        vkCmdEndRendering(cmd);
        // The layout changes come after vkCmdEndRendering, since the images are attachments until
        // then. The barrier also makes the copy wait for the colour writes.
        for (uint32_t i = 0; i < n; ++i) {
            barrier(cmd, colour[i].image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                    VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                    VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
            VkBufferImageCopy c{};
            c.bufferOffset = 16 * i;
            c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            c.imageExtent = {1, 1, 1};
            vkCmdCopyImageToBuffer(cmd, colour[i].image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1, &c);
        }
        if (draw.depth_target) {
            // The late fragment test stage is where the depth attachment's store takes place, so
            // the copy has to wait on it.
            barrier(cmd, depth.image, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                    VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                    VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                    VK_ACCESS_2_TRANSFER_READ_BIT);
            VkBufferImageCopy c{};
            c.bufferOffset = 64;
            c.imageSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
            c.imageExtent = {1, 1, 1};
            vkCmdCopyImageToBuffer(cmd, depth.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1, &c);
        }
        // Waiting for the fence does not by itself make the copied bytes visible to the CPU. This
        // barrier makes the transfer writes available to host reads.
        VkMemoryBarrier2 host = vk_info<VkMemoryBarrier2>(VK_STRUCTURE_TYPE_MEMORY_BARRIER_2);
        host.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
        host.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        host.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
        host.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
        VkDependencyInfo dep = vk_info<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
        dep.memoryBarrierCount = 1;
        dep.pMemoryBarriers = &host;
        vkCmdPipelineBarrier2(cmd, &dep);
        if (submit_and_wait(cmd, error) != 0) return -1;
        const float *out = static_cast<const float *>(readback.mapped);
        for (uint32_t i = 0; i < n; ++i) std::memcpy(result->color[i], out + 4 * i, 16);
        // The pointer counts floats, so 16 of them are the 64 bytes at which the depth copy was
        // placed.
        if (draw.depth_target) std::memcpy(&result->depth, out + 16, 4);
        return 0;
    };
    rc = run();
    cleanup();
    return rc;
}

// Destroys children before parents: what the device owns, then the device, then the messenger,
// then the instance. The null tests let it run after a vkh_init that failed partway, and a second
// call does nothing harmful. Gathered messages are kept, including those raised by the teardown.
void vkh_shutdown() {
    if (g.device != VK_NULL_HANDLE) {
        // Objects must not be in use by the queue when they are destroyed.
        vkDeviceWaitIdle(g.device);
        for (Image &t : g.textures) free_image(&t);
        for (VkSampler s : g.samplers)
            if (s) vkDestroySampler(g.device, s, nullptr);
        if (g.fence) vkDestroyFence(g.device, g.fence, nullptr);
        if (g.pool) vkDestroyCommandPool(g.device, g.pool, nullptr);
        vkDestroyDevice(g.device, nullptr);
    }
    if (g.messenger != VK_NULL_HANDLE) {
        auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(g.instance, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroy) destroy(g.instance, g.messenger, nullptr);
    }
    if (g.instance != VK_NULL_HANDLE) vkDestroyInstance(g.instance, nullptr);
    g.device = VK_NULL_HANDLE;
    g.instance = VK_NULL_HANDLE;
    g.messenger = VK_NULL_HANDLE;
    // With the flags cleared, a later vkh_init does not return early, and textures are uploaded
    // afresh instead of being taken from a device that is gone.
    g.ready = false;
    for (bool &m : g.texture_made) m = false;
    for (VkSampler &s : g.samplers) s = VK_NULL_HANDLE;
    g.fence = VK_NULL_HANDLE;
    g.pool = VK_NULL_HANDLE;
}

}  // namespace vkh
