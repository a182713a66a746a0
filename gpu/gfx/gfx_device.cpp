// Factory, adapters, device, the direct queue, fences and the validation messages.
//
// Every submission of the layer, internal or the renderer's, signals the next value of one internal
// timeline semaphore (the serial). What the layer must keep alive or must not reuse while the GPU
// may read it (descriptor sets, acquire semaphores, its own command buffers) is stamped with the
// serial of its submission and reused once the timeline has passed it.
#include "gpu/gfx/gfx_internal.h"
#include "platform/platform_sanitizer.h"

#include <SDL.h>
#include <SDL_vulkan.h>

#include <algorithm>
#include <cstdio>

namespace {

// Process-wide state behind the gfx_debug_* functions and gfx_debug_callback. The mutex guards the
// message list alone; the counters and flags are atomics, so counting and polling them needs no
// lock.
struct DebugStore {
    std::mutex lock;
    std::vector<GfxDebugMessage> messages;
    // Counts run on after the message list is full, so a total can exceed the number of messages
    // that can be taken.
    std::atomic<uint32_t> errors{0};
    std::atomic<uint32_t> warnings{0};
    // Follows the factory last created or released: gfx_factory_create stores whether validation
    // came on, and gfx_factory_release stores false.
    std::atomic<bool> active{false};
    // Standing requests from gfx_debug_require. gfx_factory_create ORs them with its descriptor,
    // so they can switch validation on but cannot switch off what a descriptor asks for.
    std::atomic<bool> require{false};
    std::atomic<bool> require_sync{false};
};

DebugStore &debug_store() {
    static DebugStore *store = new DebugStore;  // lives for the process: callbacks may come late
    return *store;
}

// Bounds the memory a flood of messages can take. Once the list is full, new messages are dropped
// and the oldest stay, until the list is taken or reset.
constexpr size_t MAX_KEPT_MESSAGES = 1024;

// Sort key for gfx_factory_enum_adapters, lowest first. Normally discrete is 0, integrated 1,
// virtual 2, unknown types 3 and CPU 4; low_power swaps the first two and leaves the rest, so a
// software device still comes last.
int adapter_rank(const VkPhysicalDeviceProperties &p, bool low_power) {
    switch (p.deviceType) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
        return low_power ? 1 : 0;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
        return low_power ? 0 : 1;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
        return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
        return 4;
    default:
        return 3;
    }
}

// Uses Vulkan's two-call pattern: the first call gives the count, the second fills the array. If
// the first call fails, n stays 0, the list is empty and the layer counts as absent.
bool has_layer(const char *name) {
    uint32_t n = 0;
    vkEnumerateInstanceLayerProperties(&n, nullptr);
    std::vector<VkLayerProperties> layers(n);
    vkEnumerateInstanceLayerProperties(&n, layers.data());
    for (const VkLayerProperties &l : layers)
        if (std::strcmp(l.layerName, name) == 0) return true;
    return false;
}

// The null layer name asks for what the loader and drivers offer themselves, not for extensions
// that a particular layer brings.
bool has_instance_extension(const char *name) {
    uint32_t n = 0;
    vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> ext(n);
    vkEnumerateInstanceExtensionProperties(nullptr, &n, ext.data());
    for (const VkExtensionProperties &e : ext)
        if (std::strcmp(e.extensionName, name) == 0) return true;
    return false;
}

bool has_device_extension(VkPhysicalDevice phys, const char *name) {
    uint32_t n = 0;
    vkEnumerateDeviceExtensionProperties(phys, nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> ext(n);
    vkEnumerateDeviceExtensionProperties(phys, nullptr, &n, ext.data());
    for (const VkExtensionProperties &e : ext)
        if (std::strcmp(e.extensionName, name) == 0) return true;
    return false;
}

// Needs a->phys and a->props already filled. The description is built once per adapter, and
// gfx_adapter_desc and gfx_device_adapter_desc hand out copies of it.
void fill_adapter_desc(GfxAdapter *a) {
    GfxAdapterDesc &d = a->desc;
    d = GfxAdapterDesc{};
    std::snprintf(d.description, sizeof d.description, "%s", a->props.deviceName);
    d.vendor_id = a->props.vendorID;
    d.device_id = a->props.deviceID;
    d.driver_version = a->props.driverVersion;
    d.revision = 0;
    d.subsystem_id = 0;
    std::memcpy(d.cache_uuid, a->props.pipelineCacheUUID, 16);
    if (a->props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) d.flags |= GFX_ADAPTER_FLAG_SOFTWARE;
    VkPhysicalDeviceMemoryProperties mem;
    vkGetPhysicalDeviceMemoryProperties(a->phys, &mem);
    // Sums the device-local heaps: one of 8192 MiB and one of 256 MiB give 8448 MiB. A CPU device
    // reports zero, because its device-local heap is ordinary system memory.
    for (uint32_t i = 0; i < mem.memoryHeapCount; ++i)
        if ((mem.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0 &&
            a->props.deviceType != VK_PHYSICAL_DEVICE_TYPE_CPU)
            d.dedicated_video_memory += mem.memoryHeaps[i].size;
    // The device's identity stands in for Direct3D's locally unique id.
    VkPhysicalDeviceIDProperties id{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES};
    // The id structure is filled through the pNext chain, so it has to be linked before the query
    // runs.
    VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    p2.pNext = &id;
    vkGetPhysicalDeviceProperties2(a->phys, &p2);
    uint64_t luid = 0;
    // Drivers need not supply a LUID; the flag says whether the 8 bytes mean anything. Without
    // one, the 16 UUID bytes are folded into 64 bits, so the same device UUID gives the same id
    // again.
    if (id.deviceLUIDValid) {
        std::memcpy(&luid, id.deviceLUID, 8);
    } else {
        // The multiply after each XOR makes the result depend on a byte's position as well as its
        // value; a plain XOR would give the same id for reordered bytes.
        for (int i = 0; i < 16; ++i) luid = (luid ^ id.deviceUUID[i]) * 0x100000001B3ull;
    }
    d.luid = luid;
}

}  // namespace

// Vulkan may call this from whichever thread made the offending call, possibly several at once,
// hence the atomics and the lock. A performance warning is stored with severity 1 but leaves the
// warning count alone, while a performance error is counted.
VKAPI_ATTR VkBool32 VKAPI_CALL gfx_debug_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                 VkDebugUtilsMessageTypeFlagsEXT types,
                                                 const VkDebugUtilsMessengerCallbackDataEXT *data, void *) {
    DebugStore &s = debug_store();
    // Performance advice (an attribute the shader does not read, say) is kept but not counted:
    // Direct3D's layouts routinely carry such elements.
    bool counted = (types & VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT) == 0 ||
                   (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) != 0;
    // Stored severity: 2 for an error, 1 for a warning, 0 for anything else. The messenger set up
    // in gfx_factory_create asks for warnings and errors.
    int sev = 0;
    if ((severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) != 0) {
        sev = 2;
        if (counted) s.errors.fetch_add(1, std::memory_order_relaxed);
    } else if ((severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) != 0) {
        sev = 1;
        if (counted) s.warnings.fetch_add(1, std::memory_order_relaxed);
    }
    std::lock_guard<std::mutex> g(s.lock);
    if (s.messages.size() < MAX_KEPT_MESSAGES) {
        GfxDebugMessage m;
        m.severity = sev;
        m.id = data != nullptr ? data->messageIdNumber : 0;
        m.text = data != nullptr && data->pMessage != nullptr ? data->pMessage : "";
        s.messages.push_back(std::move(m));
    }
    // VK_FALSE lets the Vulkan call that triggered the message carry on; VK_TRUE would make it
    // abort.
    return VK_FALSE;
}

// Swaps the list out under the lock, so each message is handed over once and the store has its
// full room again. The counters are untouched; gfx_debug_reset_counts clears those.
std::vector<GfxDebugMessage> gfx_debug_take_messages() {
    DebugStore &s = debug_store();
    std::lock_guard<std::mutex> g(s.lock);
    std::vector<GfxDebugMessage> out;
    out.swap(s.messages);
    return out;
}

uint32_t gfx_debug_error_count() {
    return debug_store().errors.load(std::memory_order_relaxed);
}

uint32_t gfx_debug_warning_count() {
    return debug_store().warnings.load(std::memory_order_relaxed);
}

void gfx_debug_reset_counts() {
    DebugStore &s = debug_store();
    s.errors.store(0);
    s.warnings.store(0);
    std::lock_guard<std::mutex> g(s.lock);
    s.messages.clear();
}

bool gfx_debug_active() {
    return debug_store().active.load(std::memory_order_relaxed);
}

// Has to run before gfx_factory_create to have an effect, since the flags are read there.
// Synchronization checks are a part of validation, so a request for sync without validation is
// stored as neither.
void gfx_debug_require(bool validation, bool sync) {
    debug_store().require.store(validation);
    debug_store().require_sync.store(validation && sync);
}

void gfx_debug_set_active(bool on) {
    debug_store().active.store(on, std::memory_order_relaxed);
}

// Folds Vulkan's results into the layer's Direct3D-style codes. Non-error results such as
// VK_TIMEOUT also land in the default case, so a caller that can receive one has to handle it
// first, as gfx_fence_wait does.
int32_t gfx_result(VkResult result) {
    switch (result) {
    case VK_SUCCESS:
        return GFX_OK;
    case VK_ERROR_OUT_OF_HOST_MEMORY:
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
    case VK_ERROR_OUT_OF_POOL_MEMORY:
        return GFX_E_OUTOFMEMORY;
    case VK_ERROR_DEVICE_LOST:
        return GFX_E_DEVICE_REMOVED;
    case VK_ERROR_FORMAT_NOT_SUPPORTED:
    case VK_ERROR_FEATURE_NOT_PRESENT:
        return GFX_E_INVALIDARG;
    default:
        return GFX_E_FAIL;
    }
}

// Latches device loss on the device, so that later submissions and fence calls return early
// instead of calling the driver. Other failures just give false; a null device is accepted and
// then nothing is latched.
bool gfx_check(GfxDevice *device, VkResult result) {
    if (result == VK_ERROR_DEVICE_LOST && device != nullptr) device->lost.store(true);
    return result == VK_SUCCESS;
}

int32_t gfx_factory_create(const GfxFactoryDesc *desc, GfxFactory **out, bool *validation_on) {
    *out = nullptr;
    // Both outputs get their failure values first, so an early return leaves a null factory and
    // validation reported as off.
    if (validation_on != nullptr) *validation_on = false;
    uint32_t api = 0;
    // The layer relies on core Vulkan 1.3, so an older loader is refused here. A physical device
    // may still be older than the loader; those are filtered out when adapters are enumerated.
    if (vkEnumerateInstanceVersion(&api) != VK_SUCCESS || api < VK_API_VERSION_1_3) return GFX_E_FAIL;

    std::vector<const char *> extensions;
    bool surfaces = false;
    if (desc != nullptr && desc->sdl_window != nullptr) {
        unsigned int n = 0;
        SDL_Window *w = static_cast<SDL_Window *>(desc->sdl_window);
        // SDL names the surface extensions its window system needs, again in two calls. If either
        // call fails the factory is still made, with surfaces false, and gfx_device_create then
        // leaves the swap-chain extension out.
        if (SDL_Vulkan_GetInstanceExtensions(w, &n, nullptr) == SDL_TRUE) {
            std::vector<const char *> names(n);
            if (SDL_Vulkan_GetInstanceExtensions(w, &n, names.data()) == SDL_TRUE) {
                extensions.insert(extensions.end(), names.begin(), names.begin() + n);
                surfaces = true;
            }
        }
    }
    bool want = (desc != nullptr && desc->validation) || debug_store().require.load();
    bool want_sync = (desc != nullptr && desc->sync_validation) || debug_store().require_sync.load();
    // Validation that was asked for but is not installed is dropped without failing the call;
    // validation_on tells the caller what was really enabled. The debug-utils extension is
    // required too, because the messages arrive through it.
    bool validation = want && has_layer("VK_LAYER_KHRONOS_validation") &&
                      has_instance_extension(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    std::vector<const char *> layers;
    if (validation) {
        layers.push_back("VK_LAYER_KHRONOS_validation");
        extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    }

    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "QuorlinVextor";
    app.pEngineName = "vextor-gfx";
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo ci{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ci.pApplicationInfo = &app;
    ci.enabledLayerCount = static_cast<uint32_t>(layers.size());
    ci.ppEnabledLayerNames = layers.data();
    ci.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    ci.ppEnabledExtensionNames = extensions.data();

    // These structures are linked by pointer into the instance's create info, so they have to stay
    // alive until vkCreateInstance returns.
    VkValidationFeatureEnableEXT sync_feature = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT;
    VkValidationFeaturesEXT features{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
    features.enabledValidationFeatureCount = 1;
    features.pEnabledValidationFeatures = &sync_feature;
    VkDebugUtilsMessengerCreateInfoEXT messenger_info{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    messenger_info.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messenger_info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                 VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                 VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    messenger_info.pfnUserCallback = gfx_debug_callback;
    if (validation) {
        // The messenger in the chain also catches what instance creation and destruction report.
        messenger_info.pNext = want_sync ? &features : nullptr;
        // The chain is ci, messenger_info and then, when sync checks are wanted, features. Without
        // validation nothing is chained, since the extensions behind these structures may not be
        // there.
        ci.pNext = &messenger_info;
    }

    VkInstance instance = VK_NULL_HANDLE;
    if (vkCreateInstance(&ci, nullptr, &instance) != VK_SUCCESS) return GFX_E_FAIL;

    auto *f = new GfxFactory{};
    f->instance = instance;
    f->validation = validation;
    f->surfaces = surfaces;
    if (validation) {
        // Extension entry points are not exported by the loader as core functions are, so the
        // pointer is fetched from the instance. If it is missing, the messenger stays null and
        // gfx_factory_release skips it.
        auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
        // VkValidationFeaturesEXT belongs in the chain of instance creation, not in that of a
        // messenger, so the link is cut before the same structure is used again.
        messenger_info.pNext = nullptr;
        if (create != nullptr) create(instance, &messenger_info, nullptr, &f->messenger);
    }
    gfx_debug_set_active(validation);
    if (validation_on != nullptr) *validation_on = validation;

    // With no physical devices the factory is still created, and the adapter lookups then answer
    // GFX_E_NOT_FOUND.
    uint32_t n = 0;
    vkEnumeratePhysicalDevices(instance, &n, nullptr);
    std::vector<VkPhysicalDevice> phys(n);
    vkEnumeratePhysicalDevices(instance, &n, phys.data());
    for (VkPhysicalDevice p : phys) {
        auto a = std::make_unique<GfxAdapter>();
        // A plain back pointer: the factory owns its adapters and must outlive anything that still
        // uses them.
        a->factory = f;
        a->phys = p;
        vkGetPhysicalDeviceProperties(p, &a->props);
        fill_adapter_desc(a.get());
        f->adapters.push_back(std::move(a));
    }
    *out = f;
    return GFX_OK;
}

// Devices made from this factory's adapters have to be released first, since an instance may not
// be destroyed before its devices. Deleting the factory also frees the adapters, so their pointers
// end here.
void gfx_factory_release(GfxFactory *factory) {
    if (factory == nullptr) return;
    // The messenger is a child of the instance and goes before it. The active flag is cleared
    // after vkDestroyInstance, because destruction itself can still report messages.
    if (factory->messenger != VK_NULL_HANDLE) {
        auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(factory->instance, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroy != nullptr) destroy(factory->instance, factory->messenger, nullptr);
    }
    vkDestroyInstance(factory->instance, nullptr);
    gfx_debug_set_active(false);
    delete factory;
}

int32_t gfx_factory_enum_adapters(GfxFactory *factory, uint32_t index, bool prefer_low_power, GfxAdapter **out) {
    *out = nullptr;
    // The list is filtered and sorted anew on each call, so an index has meaning only together
    // with the same prefer_low_power. For a CPU, an integrated and a discrete device, indices 0,
    // 1, 2 give discrete, integrated, CPU; with low power, integrated, discrete, CPU.
    std::vector<GfxAdapter *> order;
    for (auto &a : factory->adapters)
        if (a->props.apiVersion >= VK_API_VERSION_1_3) order.push_back(a.get());
    // A stable sort keeps devices of equal rank in the order the driver listed them, so repeated
    // calls number them the same way.
    std::stable_sort(order.begin(), order.end(), [&](const GfxAdapter *x, const GfxAdapter *y) {
        return adapter_rank(x->props, prefer_low_power) < adapter_rank(y->props, prefer_low_power);
    });
    // Lets a caller count upwards from 0 until GFX_E_NOT_FOUND ends the list.
    if (index >= order.size()) return GFX_E_NOT_FOUND;
    *out = order[index];
    return GFX_OK;
}

int32_t gfx_factory_default_adapter(GfxFactory *factory, GfxAdapter **out) {
    *out = nullptr;
    // Takes the first Vulkan 1.3 device in the driver's own order, without ranking, so the answer
    // can differ from index 0 of gfx_factory_enum_adapters.
    for (auto &a : factory->adapters) {
        if (a->props.apiVersion >= VK_API_VERSION_1_3) {
            *out = a.get();
            return GFX_OK;
        }
    }
    return GFX_E_NOT_FOUND;
}

void gfx_adapter_desc(const GfxAdapter *adapter, GfxAdapterDesc *out) {
    *out = adapter->desc;
}

namespace {

// Makes a one-texel image with its memory and view. On failure, what was already created stays in
// `out`, and gfx_device_release frees it through destroy_null_image. The contents are undefined
// until record_null_init runs.
bool make_null_image(GfxDevice *d, VkImageViewType type, GfxNullImage *out) {
    VkImageCreateInfo ic{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ic.imageType = type == VK_IMAGE_VIEW_TYPE_3D ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
    ic.format = VK_FORMAT_R8G8B8A8_UNORM;
    ic.extent = {1, 1, 1};
    ic.mipLevels = 1;
    // Vulkan has no cube image type: a cube is a 2D image with six layers and the cube-compatible
    // flag, and the view turns it into a cube.
    ic.arrayLayers = type == VK_IMAGE_VIEW_TYPE_CUBE ? 6 : 1;
    ic.samples = VK_SAMPLE_COUNT_1_BIT;
    ic.tiling = VK_IMAGE_TILING_OPTIMAL;
    ic.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (type == VK_IMAGE_VIEW_TYPE_CUBE) ic.flags = VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    ic.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (vkCreateImage(d->dev, &ic, nullptr, &out->image) != VK_SUCCESS) return false;
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(d->dev, out->image, &req);
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = req.size;
    // Device-local memory is preferred; the fallback of 0 asks for no property, so any type the
    // image allows will do.
    ai.memoryTypeIndex = gfx_memory_type(d, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
    if (ai.memoryTypeIndex == UINT32_MAX || vkAllocateMemory(d->dev, &ai, nullptr, &out->memory) != VK_SUCCESS)
        return false;
    vkBindImageMemory(d->dev, out->image, out->memory, 0);
    VkImageViewCreateInfo vc{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vc.image = out->image;
    vc.viewType = type;
    vc.format = VK_FORMAT_R8G8B8A8_UNORM;
    vc.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, ic.arrayLayers};
    return vkCreateImageView(d->dev, &vc, nullptr, &out->view) == VK_SUCCESS;
}

void destroy_null_image(GfxDevice *d, GfxNullImage *img) {
    // Each handle is tested on its own, so a half-built image can be passed. The view goes before
    // its image, and the memory after the image bound to it. The reset at the end makes a second
    // call harmless.
    if (img->view != VK_NULL_HANDLE) vkDestroyImageView(d->dev, img->view, nullptr);
    if (img->image != VK_NULL_HANDLE) vkDestroyImage(d->dev, img->image, nullptr);
    if (img->memory != VK_NULL_HANDLE) vkFreeMemory(d->dev, img->memory, nullptr);
    *img = GfxNullImage{};
}

// Clears an image just made (its contents undefined) to zero and moves it into `layout`.
void zero_new_image(VkCommandBuffer cb, VkImage image, const VkImageSubresourceRange &range, VkImageLayout layout,
                    VkPipelineStageFlags2 stages, VkAccessFlags2 access, bool clearable = true) {
    // The old layout UNDEFINED tells the driver that nothing needs preserving, and stage NONE that
    // there is nothing earlier to wait for. That holds for a new image; on one already in use it
    // would discard the contents.
    VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
    b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
    b.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = range;
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &dep);
    if (!clearable) {
        // Block-compressed images cannot be cleared (lavapipe dies on it); their texels stay
        // undefined until the first copy into them.
    } else if ((range.aspectMask & VK_IMAGE_ASPECT_COLOR_BIT) != 0) {
        VkClearColorValue zero{};
        vkCmdClearColorImage(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
    } else {
        // Depth and stencil are both cleared to 0, matching zeroed memory, not to the depth of 1
        // that a renderer usually clears to.
        VkClearDepthStencilValue zero{};
        vkCmdClearDepthStencilImage(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
    }
    // `dep` points at `b`, so changing `b` in place is enough for the second barrier. It makes the
    // clear visible to the caller's stages and accesses, and it runs for images that were not
    // cleared too, since they need the final layout as well.
    b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
    b.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    b.dstStageMask = stages;
    b.dstAccessMask = access;
    b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    b.newLayout = layout;
    vkCmdPipelineBarrier2(cb, &dep);
}

// The null images, zeroed and in the layout shaders read them in; recorded at the start of the
// first submission.
void record_null_init(GfxDevice *d, VkCommandBuffer cb) {
    // The layer counts have to match make_null_image: six for the cube, one for the others. A
    // smaller count would leave cube faces uncleared and in the undefined layout.
    GfxNullImage *imgs[3] = {&d->null_2d, &d->null_cube, &d->null_3d};
    uint32_t layers[3] = {1, 6, 1};
    for (int i = 0; i < 3; ++i)
        zero_new_image(cb, imgs[i]->image, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers[i]},
                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                       VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

// Zeroes a new resource and moves it into its creation state.
void record_resource_init(VkCommandBuffer cb, GfxResource *r, GfxResourceState state) {
    // Buffers have no layout, so `state` is not used for them: one barrier opens the zero fill to
    // any later read or write.
    if (r->buffer != VK_NULL_HANDLE) {
        vkCmdFillBuffer(cb, r->buffer, 0, VK_WHOLE_SIZE, 0);
        VkBufferMemoryBarrier2 b{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2};
        b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
        b.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.buffer = r->buffer;
        b.size = VK_WHOLE_SIZE;
        VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dep.bufferMemoryBarrierCount = 1;
        dep.pBufferMemoryBarriers = &b;
        vkCmdPipelineBarrier2(cb, &dep);
        return;
    }
    VkPipelineStageFlags2 stages = 0;
    VkAccessFlags2 access = 0;
    // Asks which stages and accesses the creation state stands for, so that the barrier after the
    // clear covers the first use in that state.
    gfx_state_scope(r, state, true, &stages, &access);
    // The range spans all mips and layers, so the whole image ends in one known layout. The last
    // argument turns the clear off for block-compressed formats.
    zero_new_image(cb, r->image, {r->aspects, 0, r->mips, 0, r->layers}, gfx_layout_for_state(r, state), stages,
                   access, !gfx_format_info(r->desc.format).block);
    r->undefined_layout = false;
}

}  // namespace

// `bits` is the mask from the memory requirements, bit i allowing type i. With bits 0b0110, and
// type 2 alone having all the wanted flags, the result is 2; if neither has them, the second pass
// takes the first of types 1 and 2 that meets the fallback. UINT32_MAX means none fits, and
// callers must test for it.
uint32_t gfx_memory_type(const GfxDevice *device, uint32_t bits, VkMemoryPropertyFlags want,
                         VkMemoryPropertyFlags fallback) {
    const VkPhysicalDeviceMemoryProperties &m = device->memory_props;
    for (uint32_t i = 0; i < m.memoryTypeCount; ++i)
        if ((bits & (1u << i)) != 0 && (m.memoryTypes[i].propertyFlags & want) == want) return i;
    for (uint32_t i = 0; i < m.memoryTypeCount; ++i)
        if ((bits & (1u << i)) != 0 && (m.memoryTypes[i].propertyFlags & fallback) == fallback) return i;
    return UINT32_MAX;
}

int32_t gfx_device_create(GfxAdapter *adapter, GfxDevice **out) {
    *out = nullptr;
    if (adapter == nullptr) return GFX_E_INVALIDARG;
    VkPhysicalDevice phys = adapter->phys;
    // Adapters from the factory's lookups have passed this test already; it covers a pointer
    // obtained in another way.
    if (adapter->props.apiVersion < VK_API_VERSION_1_3) return GFX_E_NOTIMPL;

    uint32_t nq = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(phys, &nq, nullptr);
    std::vector<VkQueueFamilyProperties> families(nq);
    vkGetPhysicalDeviceQueueFamilyProperties(phys, &nq, families.data());
    uint32_t family = UINT32_MAX;
    // Takes the first family with graphics. Vulkan lets a graphics queue do transfers as well, so
    // one queue serves drawing, copies and initialisation.
    for (uint32_t i = 0; i < nq && family == UINT32_MAX; ++i)
        if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0) family = i;
    if (family == UINT32_MAX) return GFX_E_NOTIMPL;

    // Two parallel chains: `have` is what the driver supports, `want` what is switched on.
    // Optional features are copied from one to the other, because asking for an unsupported one
    // makes vkCreateDevice fail.
    VkPhysicalDeviceVulkan13Features have13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceVulkan12Features have12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    have12.pNext = &have13;
    VkPhysicalDeviceFeatures2 have{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    have.pNext = &have12;
    vkGetPhysicalDeviceFeatures2(phys, &have);
    // The features the layer cannot work without: rendering without render-pass objects, the
    // barrier and submit calls of synchronization2, and the timeline semaphores behind the serial
    // and the fences.
    if (!have13.dynamicRendering || !have13.synchronization2 || !have12.timelineSemaphore) return GFX_E_NOTIMPL;

    VkPhysicalDeviceVulkan13Features want13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    want13.dynamicRendering = VK_TRUE;
    want13.synchronization2 = VK_TRUE;
    want13.maintenance4 = have13.maintenance4;
    // `discard` compiles to a demote in SPIR-V 1.6 (the fixed coverage shader and translated
    // fragment programs with KIL or an alpha test).
    want13.shaderDemoteToHelperInvocation = have13.shaderDemoteToHelperInvocation;
    VkPhysicalDeviceVulkan12Features want12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    want12.timelineSemaphore = VK_TRUE;
    want12.scalarBlockLayout = have12.scalarBlockLayout;
    want12.uniformBufferStandardLayout = have12.uniformBufferStandardLayout;
    want12.samplerMirrorClampToEdge = have12.samplerMirrorClampToEdge;
    want12.pNext = &want13;
    VkPhysicalDeviceFeatures2 want{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    want.pNext = &want12;
    const VkPhysicalDeviceFeatures &f = have.features;
    want.features.depthClamp = f.depthClamp;
    want.features.samplerAnisotropy = f.samplerAnisotropy;
    want.features.textureCompressionBC = f.textureCompressionBC;
    want.features.independentBlend = f.independentBlend;
    want.features.logicOp = f.logicOp;
    want.features.dualSrcBlend = f.dualSrcBlend;
    want.features.fillModeNonSolid = f.fillModeNonSolid;
    want.features.depthBiasClamp = f.depthBiasClamp;
    want.features.imageCubeArray = f.imageCubeArray;
    want.features.shaderClipDistance = f.shaderClipDistance;
    want.features.fragmentStoresAndAtomics = f.fragmentStoresAndAtomics;

    std::vector<const char *> extensions;
    // The swap-chain extension depends on the instance's surface extensions, so it is enabled only
    // if the factory got those from SDL.
    bool window = adapter->factory->surfaces;
    if (window && has_device_extension(phys, VK_KHR_SWAPCHAIN_EXTENSION_NAME))
        extensions.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    VkPhysicalDeviceCustomBorderColorFeaturesEXT border{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT};
    bool custom_border = false;
    if (has_device_extension(phys, VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME)) {
        VkPhysicalDeviceCustomBorderColorFeaturesEXT q{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT};
        VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
        f2.pNext = &q;
        vkGetPhysicalDeviceFeatures2(phys, &f2);
        // Both bits are needed: a sampler here has to be able to carry a border colour without
        // naming the image format it will be used with.
        if (q.customBorderColors && q.customBorderColorWithoutFormat) {
            extensions.push_back(VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME);
            border.customBorderColors = VK_TRUE;
            border.customBorderColorWithoutFormat = VK_TRUE;
            // Extends the chain to want, want12, want13, border. `border` is declared outside this
            // block because vkCreateDevice reads it later.
            want13.pNext = &border;
            custom_border = true;
        }
    }

    float priority = 1.0f;
    VkDeviceQueueCreateInfo qi{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qi.queueFamilyIndex = family;
    qi.queueCount = 1;
    qi.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    // The features travel in the chain as VkPhysicalDeviceFeatures2, so pEnabledFeatures has to
    // stay null; Vulkan forbids using both.
    dci.pNext = &want;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qi;
    dci.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    dci.ppEnabledExtensionNames = extensions.data();
    VkDevice dev = VK_NULL_HANDLE;
    VkResult vr = vkCreateDevice(phys, &dci, nullptr, &dev);
    if (vr != VK_SUCCESS) return gfx_result(vr);
    // The driver's compiled shaders (lavapipe's JIT code) allocate from code without a name and keep
    // the pointers in mappings of their own: a leak check at the runner's own end cannot judge them.
    platform_leak_check_blind("the Vulkan driver's compiled shaders keep allocations out of its sight");

    // From here on the device object owns the VkDevice, so later failures go through
    // gfx_device_release instead of returning directly.
    auto *d = new GfxDevice{};
    d->factory = adapter->factory;
    d->adapter = adapter;
    d->phys = phys;
    d->dev = dev;
    d->queue_family = family;
    d->queue.device = d;
    vkGetDeviceQueue(dev, family, 0, &d->queue.queue);
    vkGetPhysicalDeviceMemoryProperties(phys, &d->memory_props);
    d->limits = adapter->props.limits;
    d->custom_border = custom_border;
    // Records optional features that were enabled above, so other code can ask the device object
    // instead of querying the driver again.
    d->anisotropy = f.samplerAnisotropy == VK_TRUE;
    d->mirror_clamp = have12.samplerMirrorClampToEdge == VK_TRUE;
    d->depth_clamp = f.depthClamp == VK_TRUE;
    // Drivers need not support D24S8 as a depth attachment. The flag looks at optimal tiling and
    // is what gfx_device_d24s8_native reports.
    VkFormatProperties fp;
    vkGetPhysicalDeviceFormatProperties(phys, VK_FORMAT_D24_UNORM_S8_UINT, &fp);
    d->d24s8 = (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) != 0;

    VkPipelineCacheCreateInfo pc{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    // The cache starts empty. Its result is not part of `ok` below, because pipelines can be
    // created without a cache.
    vkCreatePipelineCache(dev, &pc, nullptr, &d->pipeline_cache);

    // The serial timeline starts at 0, which leaves 0 free to mean "no submission"; the first
    // successful one signals 1.
    VkSemaphoreTypeCreateInfo ti{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    si.pNext = &ti;
    VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Needed because gfx_internal_begin_locked resets command buffers one at a time; without this
    // flag just the whole pool could be reset.
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = family;
    VkSamplerCreateInfo sc{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sc.magFilter = sc.minFilter = VK_FILTER_NEAREST;
    sc.addressModeU = sc.addressModeV = sc.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sc.maxLod = VK_LOD_CLAMP_NONE;
    // The chain stops at the first failure, leaving the later handles null, and gfx_device_release
    // copes with that.
    bool ok = vkCreateSemaphore(dev, &si, nullptr, &d->serial_semaphore) == VK_SUCCESS &&
              vkCreateCommandPool(dev, &pi, nullptr, &d->internal_pool) == VK_SUCCESS &&
              vkCreateSampler(dev, &sc, nullptr, &d->default_sampler) == VK_SUCCESS &&
              make_null_image(d, VK_IMAGE_VIEW_TYPE_2D, &d->null_2d) &&
              make_null_image(d, VK_IMAGE_VIEW_TYPE_CUBE, &d->null_cube) &&
              make_null_image(d, VK_IMAGE_VIEW_TYPE_3D, &d->null_3d);
    // No command has run yet, so the null images are still undefined. The flag makes the first
    // submission clear them ahead of its own work.
    d->nulls_pending = true;
    if (!ok) {
        gfx_device_release(d);
        return GFX_E_OUTOFMEMORY;
    }
    *out = d;
    return GFX_OK;
}

void gfx_device_release(GfxDevice *d) {
    if (d == nullptr) return;
    // Nothing may be destroyed while the GPU still uses it, so all submitted work is waited out
    // first. Objects made from the device, such as fences, must be released before this call,
    // because their release functions still reach through the device pointer.
    if (d->dev != VK_NULL_HANDLE) vkDeviceWaitIdle(d->dev);
    // The buffers go back to their pool before the pool is destroyed, and the VkDevice goes last
    // because everything above is its child.
    for (GfxInternalCb &c : d->internal_cbs) vkFreeCommandBuffers(d->dev, d->internal_pool, 1, &c.cb);
    if (d->internal_pool != VK_NULL_HANDLE) vkDestroyCommandPool(d->dev, d->internal_pool, nullptr);
    for (auto &s : d->samplers) vkDestroySampler(d->dev, s.second.first, nullptr);
    if (d->default_sampler != VK_NULL_HANDLE) vkDestroySampler(d->dev, d->default_sampler, nullptr);
    destroy_null_image(d, &d->null_2d);
    destroy_null_image(d, &d->null_cube);
    destroy_null_image(d, &d->null_3d);
    if (d->serial_semaphore != VK_NULL_HANDLE) vkDestroySemaphore(d->dev, d->serial_semaphore, nullptr);
    if (d->pipeline_cache != VK_NULL_HANDLE) vkDestroyPipelineCache(d->dev, d->pipeline_cache, nullptr);
    if (d->dev != VK_NULL_HANDLE) vkDestroyDevice(d->dev, nullptr);
    delete d;
}

void gfx_device_adapter_desc(const GfxDevice *device, GfxAdapterDesc *out) {
    *out = device->adapter->desc;
}

bool gfx_device_d24s8_native(const GfxDevice *device) {
    return device->d24s8;
}

// The queue is a member of the device: it is not released separately, and the pointer is good for
// as long as the device is.
GfxQueue *gfx_device_queue(GfxDevice *device) {
    return &device->queue;
}

bool gfx_device_lost(const GfxDevice *device) {
    return device->lost.load();
}

void gfx_device_mark_lost(GfxDevice *device) {
    device->lost.store(true);
}

// The highest serial the GPU has finished. A failed query gives 0, which counts everything as
// still in use, so nothing is reused too early.
uint64_t gfx_serial_completed(GfxDevice *device) {
    uint64_t v = 0;
    if (vkGetSemaphoreCounterValue(device->dev, device->serial_semaphore, &v) != VK_SUCCESS) return 0;
    return v;
}

namespace {

// What must happen before anything else reads a resource: the null views and new resources.
void record_pending_init_locked(GfxDevice *d, VkCommandBuffer cb) {
    // The caller holds the queue lock. Both kinds of pending work are marked as done once
    // recorded, so `cb` has to be submitted ahead of any commands that read these images and
    // buffers.
    if (d->nulls_pending) record_null_init(d, cb);
    d->nulls_pending = false;
    for (auto &p : d->pending_init) record_resource_init(cb, p.first, p.second);
    d->pending_init.clear();
}

// Spares gfx_submit_locked from opening a command buffer when there is nothing to initialise.
bool init_pending(const GfxDevice *d) {
    return d->nulls_pending || !d->pending_init.empty();
}

}  // namespace

// The single way to the GPU queue in this layer's submit path. The caller holds the queue lock,
// which also guards d->serial and the scratch vectors. Returns the serial of this submission, or 0
// on failure, which no successful submission can have.
uint64_t gfx_submit_locked(GfxDevice *d, const VkCommandBuffer *cbs, uint32_t cb_count,
                           const VkSemaphoreSubmitInfo *waits, uint32_t wait_count,
                           const VkSemaphoreSubmitInfo *signals, uint32_t signal_count) {
    if (d->lost.load()) return 0;
    // Scratch vectors kept in the device, so their capacity is reused from one submission to the
    // next.
    std::vector<VkCommandBufferSubmitInfo> &cb_infos = d->submit_cbs;
    cb_infos.clear();
    VkCommandBuffer init = VK_NULL_HANDLE;
    // Pending initialisation gets its own command buffer at the front of the batch. Barriers act
    // in submission order across command buffers, so the caller's commands see finished resources.
    if (init_pending(d)) {
        init = gfx_internal_begin_locked(d);
        if (init == VK_NULL_HANDLE) return 0;
        record_pending_init_locked(d, init);
        if (!gfx_check(d, vkEndCommandBuffer(init))) {
            gfx_internal_stamp_locked(d, init, 0);
            return 0;
        }
        VkCommandBufferSubmitInfo ci{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
        ci.commandBuffer = init;
        cb_infos.push_back(ci);
    }
    for (uint32_t i = 0; i < cb_count; ++i) {
        VkCommandBufferSubmitInfo ci{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
        ci.commandBuffer = cbs[i];
        cb_infos.push_back(ci);
    }
    std::vector<VkSemaphoreSubmitInfo> &sigs = d->submit_signals;
    sigs.assign(signals, signals + signal_count);
    VkSemaphoreSubmitInfo serial{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    serial.semaphore = d->serial_semaphore;
    // The next value is committed to d->serial only after a successful submit. At serial 41 this
    // signals 42; if the submit fails, 41 stays and the next attempt uses 42 again, so the
    // timeline has no gap that a waiter could hang on.
    serial.value = d->serial + 1;
    serial.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    sigs.push_back(serial);
    VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    si.waitSemaphoreInfoCount = wait_count;
    si.pWaitSemaphoreInfos = waits;
    si.commandBufferInfoCount = static_cast<uint32_t>(cb_infos.size());
    si.pCommandBufferInfos = cb_infos.data();
    si.signalSemaphoreInfoCount = static_cast<uint32_t>(sigs.size());
    si.pSignalSemaphoreInfos = sigs.data();
    bool ok = gfx_check(d, vkQueueSubmit2(d->queue.queue, 1, &si, VK_NULL_HANDLE));
    // Ties the initialisation buffer to this submission, or frees its slot with 0 if nothing was
    // submitted.
    if (init != VK_NULL_HANDLE) gfx_internal_stamp_locked(d, init, ok ? d->serial + 1 : 0);
    if (!ok) return 0;
    d->serial += 1;
    return d->serial;
}

// Ends the "in use" mark set by gfx_internal_begin_locked: a serial keeps the buffer busy until
// the timeline reaches it, and 0 makes it free at once.
void gfx_internal_stamp_locked(GfxDevice *d, VkCommandBuffer cb, uint64_t serial) {
    for (GfxInternalCb &c : d->internal_cbs)
        if (c.cb == cb) c.serial = serial;
}

// Gives a command buffer already in the recording state, or null on failure. The caller holds the
// queue lock and must either submit and stamp the buffer or stamp it 0, or its slot stays taken.
VkCommandBuffer gfx_internal_begin_locked(GfxDevice *d) {
    uint64_t done = gfx_serial_completed(d);
    GfxInternalCb *slot = nullptr;
    // A slot's serial is 0 when free, UINT64_MAX while recording, and otherwise the submission it
    // waits for. With 7 completed, slots at 5, 9 and 0 become 0, 9 and 0, and the first is taken.
    // The pool grows only when all slots are busy.
    for (GfxInternalCb &c : d->internal_cbs) {
        if (c.serial != 0 && c.serial <= done) c.serial = 0;
        if (c.serial == 0 && slot == nullptr) slot = &c;
    }
    if (slot == nullptr) {
        GfxInternalCb c{};
        VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        ai.commandPool = d->internal_pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        if (!gfx_check(d, vkAllocateCommandBuffers(d->dev, &ai, &c.cb))) return VK_NULL_HANDLE;
        d->internal_cbs.push_back(c);
        slot = &d->internal_cbs.back();
    }
    VkCommandBuffer cb = slot->cb;
    // Keeps a nested call from picking the same buffer: gfx_submit_locked may begin an
    // initialisation buffer while the caller's own is still waiting to be submitted.
    slot->serial = UINT64_MAX;  // in use until submitted (gfx_internal_stamp_locked)
    vkResetCommandBuffer(cb, 0);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (!gfx_check(d, vkBeginCommandBuffer(cb, &bi))) return VK_NULL_HANDLE;
    return cb;
}

// Ends, submits and stamps a buffer from gfx_internal_begin_locked. Without `wait`, true means
// queued, not finished. With it, the call blocks without a time limit while the caller still holds
// the queue lock, so other submitters wait too.
bool gfx_internal_submit_locked(GfxDevice *d, VkCommandBuffer cb, bool wait) {
    if (!gfx_check(d, vkEndCommandBuffer(cb))) {
        gfx_internal_stamp_locked(d, cb, 0);
        return false;
    }
    uint64_t serial = gfx_submit_locked(d, &cb, 1, nullptr, 0, nullptr, 0);
    gfx_internal_stamp_locked(d, cb, serial);
    if (serial == 0) return false;
    if (!wait) return true;
    VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    wi.semaphoreCount = 1;
    wi.pSemaphores = &d->serial_semaphore;
    wi.pValues = &serial;
    return gfx_check(d, vkWaitSemaphores(d->dev, &wi, UINT64_MAX));
}

// ---- Fences ----------------------------------------------------------------------------------

int32_t gfx_fence_create(GfxDevice *device, uint64_t initial, GfxFence **out) {
    *out = nullptr;
    VkSemaphoreTypeCreateInfo ti{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    ti.initialValue = initial;
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    si.pNext = &ti;
    VkSemaphore sem = VK_NULL_HANDLE;
    VkResult r = vkCreateSemaphore(device->dev, &si, nullptr, &sem);
    if (r != VK_SUCCESS) return gfx_result(r);
    // last_signalled starts at the initial value, so the first signal has to be greater than it.
    auto *f = new GfxFence{};
    f->device = device;
    f->semaphore = sem;
    f->last_signalled.store(initial);
    *out = f;
    return GFX_OK;
}

void gfx_fence_release(GfxFence *fence) {
    if (fence == nullptr) return;
    // The GPU must be done with the semaphore: no submitted signal may still be pending on it.
    vkDestroySemaphore(fence->device->dev, fence->semaphore, nullptr);
    delete fence;
}

uint64_t gfx_fence_completed(const GfxFence *fence) {
    GfxDevice *d = fence->device;
    // Like Direct3D, a lost device reports the highest possible value, so a loop waiting for
    // "completed >= value" ends instead of spinning forever.
    if (d->lost.load()) return UINT64_MAX;
    uint64_t v = 0;
    VkResult r = vkGetSemaphoreCounterValue(d->dev, fence->semaphore, &v);
    if (r != VK_SUCCESS) {
        gfx_check(d, r);
        return UINT64_MAX;
    }
    return v;
}

// Returns GFX_OK once the value is reached, 1 on a timeout, or an error code. The wait may start
// before the matching signal is submitted, which timeline semaphores allow.
int32_t gfx_fence_wait(GfxFence *fence, uint64_t value, uint32_t timeout_ms) {
    GfxDevice *d = fence->device;
    if (d->lost.load()) return GFX_E_DEVICE_REMOVED;
    VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    wi.semaphoreCount = 1;
    wi.pSemaphores = &fence->semaphore;
    wi.pValues = &value;
    // Milliseconds become nanoseconds: 5 gives 5,000,000. Widening to 64 bits first prevents
    // overflow, even for the largest 32-bit timeout. A timeout of 0 just polls.
    VkResult r = vkWaitSemaphores(d->dev, &wi, static_cast<uint64_t>(timeout_ms) * 1000000ull);
    if (r == VK_SUCCESS) return GFX_OK;
    if (r == VK_TIMEOUT) return 1;
    gfx_check(d, r);
    return gfx_result(r);
}

// ---- Queue ---------------------------------------------------------------------------------------

int32_t gfx_queue_execute_signal(GfxQueue *queue, uint32_t count, GfxCommandList *const *lists, GfxFence *fence,
                                 uint64_t value, int32_t *signal_result) {
    // Runs the lists in order and, if value is not 0, signals the fence in the same submission. A
    // value of 0 means no signal, and the fence may then be null. signal_result is optional and
    // reports the signal's outcome separately.
    GfxDevice *d = queue->device;
    if (signal_result != nullptr) *signal_result = GFX_OK;
    std::lock_guard<std::mutex> g(queue->lock);
    if (d->lost.load()) {
        if (signal_result != nullptr && value != 0) *signal_result = GFX_E_DEVICE_REMOVED;
        return GFX_E_DEVICE_REMOVED;
    }
    std::vector<VkCommandBuffer> &secondaries = d->submit_lists;
    secondaries.clear();
    // All lists are checked before anything is recorded, so one null, still open or never recorded
    // list refuses the whole call and leaves no partial work behind.
    for (uint32_t i = 0; i < count; ++i) {
        if (lists[i] == nullptr || lists[i]->recording || lists[i]->cb == VK_NULL_HANDLE) return GFX_E_INVALIDARG;
        secondaries.push_back(lists[i]->cb);
    }
    VkSemaphoreSubmitInfo sig{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    if (value != 0) {
        // Timeline values must strictly rise: after 10, another 10 is refused and 11 is accepted.
        // Checking here returns an error to the caller instead of handing Vulkan an invalid
        // signal.
        if (value <= fence->last_signalled.load()) {
            if (signal_result != nullptr) *signal_result = GFX_E_INVALIDARG;
            return GFX_E_INVALIDARG;
        }
        sig.semaphore = fence->semaphore;
        sig.value = value;
        sig.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    }
    auto failed = [&]() {
        int32_t hr = d->lost.load() ? GFX_E_DEVICE_REMOVED : GFX_E_FAIL;
        if (signal_result != nullptr && value != 0) *signal_result = hr;
        return hr;
    };
    // The lists are secondary command buffers run from one primary: the CPU driver pays a fixed
    // cost per primary it executes (its whole state reset), which a second list would pay again.
    // The pending initialisation goes first in the same primary.
    VkCommandBuffer primary = VK_NULL_HANDLE;
    // With no lists there is no primary, as vkCmdExecuteCommands needs at least one buffer.
    // Pending initialisation is then left to gfx_submit_locked.
    if (count != 0) {
        primary = gfx_internal_begin_locked(d);
        if (primary == VK_NULL_HANDLE) return failed();
        record_pending_init_locked(d, primary);
        vkCmdExecuteCommands(primary, count, secondaries.data());
        if (!gfx_check(d, vkEndCommandBuffer(primary))) {
            gfx_internal_stamp_locked(d, primary, 0);
            return failed();
        }
    }
    // A list may touch a swap-chain image it was given: wait for every acquire not yet waited on.
    std::vector<VkSemaphoreSubmitInfo> &waits = d->submit_waits;
    waits.clear();
    d->submit_acquires.clear();
    for (GfxSwapChain *s : d->swapchains) {
        // A negative result means the chain had no acquire to wait for. Otherwise the returned
        // index is kept with the chain, so that the acquire can be stamped once the serial is
        // known.
        int32_t taken = gfx_swapchain_consume_acquire_locked(s, &waits);
        if (taken >= 0) d->submit_acquires.push_back({s, static_cast<size_t>(taken)});
    }
    // The primary already carried the pending initialisation, so no second command buffer is added
    // here. The submission goes ahead even without lists or a signal, and then still advances the
    // serial.
    uint64_t serial = gfx_submit_locked(d, &primary, count != 0 ? 1 : 0, waits.data(),
                                        static_cast<uint32_t>(waits.size()), &sig, value != 0 ? 1 : 0);
    if (primary != VK_NULL_HANDLE) gfx_internal_stamp_locked(d, primary, serial);
    if (serial == 0) return failed();
    // Bookkeeping happens after the submit has succeeded: the fence's new floor, the serial until
    // which the acquire semaphores are busy, and the serial for what each list used from its root
    // signatures.
    if (value != 0) fence->last_signalled.store(value);
    for (auto &c : d->submit_acquires) gfx_swapchain_mark_acquire_serial_locked(c.first, c.second, serial);
    for (uint32_t i = 0; i < count; ++i) gfx_root_signature_stamp(lists[i], serial);
    return GFX_OK;
}

int32_t gfx_queue_execute(GfxQueue *queue, uint32_t count, GfxCommandList *const *lists) {
    return gfx_queue_execute_signal(queue, count, lists, nullptr, 0, nullptr);
}

// A signal with no command lists. It completes after the work submitted earlier, because its stage
// mask covers all commands before it on the queue. A value of 0 is refused, as it cannot exceed
// last_signalled.
int32_t gfx_queue_signal(GfxQueue *queue, GfxFence *fence, uint64_t value) {
    GfxDevice *d = queue->device;
    std::lock_guard<std::mutex> g(queue->lock);
    if (d->lost.load()) return GFX_E_DEVICE_REMOVED;
    if (value <= fence->last_signalled.load()) return GFX_E_INVALIDARG;
    VkSemaphoreSubmitInfo sig{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    sig.semaphore = fence->semaphore;
    sig.value = value;
    sig.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    if (gfx_submit_locked(d, nullptr, 0, nullptr, 0, &sig, 1) == 0)
        return d->lost.load() ? GFX_E_DEVICE_REMOVED : GFX_E_FAIL;
    fence->last_signalled.store(value);
    return GFX_OK;
}

int32_t gfx_queue_wait_idle(GfxQueue *queue) {
    GfxDevice *d = queue->device;
    uint64_t target;
    {
        // The lock is held just long enough to read the newest serial, so other threads can go on
        // submitting during the wait. Work they add after this point is not waited for.
        std::lock_guard<std::mutex> g(queue->lock);
        target = d->serial;
    }
    // Serial 0 means nothing has been submitted yet, so there is nothing to wait for.
    if (target == 0) return GFX_OK;
    VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    wi.semaphoreCount = 1;
    wi.pSemaphores = &d->serial_semaphore;
    wi.pValues = &target;
    VkResult r = vkWaitSemaphores(d->dev, &wi, UINT64_MAX);
    gfx_check(d, r);
    return gfx_result(r);
}
