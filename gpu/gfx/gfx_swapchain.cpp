// Swap chains: a Vulkan swap chain on the SDL window's surface, or, without a window, images of the
// layer's own that follow the same rules (so headless runs and tests present and read back).
//
// Direct3D names the buffer to draw next before the frame starts; Vulkan hands out an image only
// when asked. The swap chain therefore acquires the next image right after each present (and at
// creation), so the current index is always an acquired image. The acquire's semaphore is waited on
// by the next submission; a present signals a binary semaphore from an empty submission (which
// orders after everything submitted before it) and presents on it.
#include "gpu/gfx/gfx_internal.h"

#include <SDL.h>
#include <SDL_vulkan.h>

#include <algorithm>

namespace {

// Builds a buffer record around an image that Vulkan already made, holding one reference for the
// swap chain. With swapchain set, the record also starts as undefined_layout: its tracked state
// says present, but a new swap chain image has no defined layout or contents yet.
GfxResource *wrap_image(GfxSwapChain *s, VkImage image, bool swapchain) {
    auto *r = new GfxResource{};
    r->refs.store(1);  // the swap chain's own reference
    r->serial = gfx_next_resource_serial();
    r->device = s->device;
    r->desc = GfxResourceDesc{GFX_DIMENSION_TEXTURE2D, s->desc.width, s->desc.height, 1, 1, s->desc.format, 1,
                              GFX_RESOURCE_FLAG_ALLOW_RENDER_TARGET};
    r->heap_type = GFX_HEAP_DEFAULT;
    r->image = image;
    r->vk_format = s->vk_format;
    r->aspects = VK_IMAGE_ASPECT_COLOR_BIT;
    r->mips = 1;
    r->layers = 1;
    r->swapchain = swapchain;
    r->undefined_layout = swapchain;
    r->owner = s;
    r->states.assign(1, GFX_STATE_PRESENT);
    return r;
}

VkSemaphore make_semaphore(GfxDevice *d) {
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    VkSemaphore s = VK_NULL_HANDLE;
    vkCreateSemaphore(d->dev, &si, nullptr, &s);
    return s;
}

// Headless: images of our own, made with the resource path (so they start zeroed in the present
// state).
int32_t make_headless_images(GfxSwapChain *s) {
    // Appends to s->buffers, so the list must be empty on entry. A failure part-way leaves the
    // images made so far in the list, where releasing the swap chain frees them.
    GfxDevice *d = s->device;
    for (uint32_t i = 0; i < s->desc.buffer_count; ++i) {
        GfxResourceDesc rd{GFX_DIMENSION_TEXTURE2D, s->desc.width, s->desc.height, 1, 1, s->desc.format, 1,
                           GFX_RESOURCE_FLAG_ALLOW_RENDER_TARGET};
        GfxResource *r = nullptr;
        int32_t hr = gfx_create_committed_resource(d, GFX_HEAP_DEFAULT, &rd, GFX_STATE_PRESENT, nullptr, &r);
        if (hr != GFX_OK) return hr;
        r->owner = s;
        s->buffers.push_back(r);
    }
    s->current = 0;
    s->acquired = true;
    return GFX_OK;
}

// Declared ahead because the two functions call each other: a build ends by acquiring an image,
// and an acquire that finds the surface out of date rebuilds.
bool acquire_locked(GfxSwapChain *s);

// Makes (or remakes) the Vulkan swap chain at the surface's extent. Keeps the buffer records when
// they exist, so references the renderer holds stay valid across an internal rebuild.
int32_t build_swapchain_locked(GfxSwapChain *s, uint32_t want_count) {
    // Callers hold the queue lock. On success the swap chain has an acquired image and a valid
    // current index; a failure of the extent checks returns before the old swap chain is touched.
    GfxDevice *d = s->device;
    VkSurfaceCapabilitiesKHR caps;
    if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(d->phys, s->surface, &caps) != VK_SUCCESS) return GFX_E_FAIL;
    VkExtent2D extent = caps.currentExtent;
    // This special width means the surface takes its size from the swap chain, so the size comes
    // from the window's drawable area in pixels, clamped to what the surface allows.
    if (extent.width == 0xFFFFFFFFu) {
        int w = 0;
        int h = 0;
        SDL_Vulkan_GetDrawableSize(static_cast<SDL_Window *>(s->window), &w, &h);
        extent.width = static_cast<uint32_t>(std::max(1, w));
        extent.height = static_cast<uint32_t>(std::max(1, h));
        extent.width = std::clamp(extent.width, caps.minImageExtent.width, caps.maxImageExtent.width);
        extent.height = std::clamp(extent.height, caps.minImageExtent.height, caps.maxImageExtent.height);
    }
    // Vulkan does not accept a swap chain with a zero extent, which some platforms report for a
    // minimised window.
    if (extent.width == 0 || extent.height == 0) return GFX_E_FAIL;
    // The surface's limits win over the wish: asking for 2 with a minimum of 3 gives 3, and asking
    // for 8 with a maximum of 3 gives 3. A maximum of 0 means there is no upper limit.
    uint32_t count = std::max(want_count, caps.minImageCount);
    if (caps.maxImageCount != 0) count = std::min(count, caps.maxImageCount);

    VkSwapchainCreateInfoKHR ci{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    ci.surface = s->surface;
    ci.minImageCount = count;
    ci.imageFormat = s->vk_format;
    ci.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    ci.imageExtent = extent;
    ci.imageArrayLayers = 1;
    ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    // Copying out of the images is optional for a surface, so that usage is requested only where
    // offered.
    if ((caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0)
        ci.imageUsage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.preTransform = (caps.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR) != 0
                          ? VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR
                          : caps.currentTransform;
    ci.compositeAlpha = (caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR) != 0
                            ? VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR
                            : VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
    ci.presentMode = s->mode;
    ci.clipped = VK_TRUE;
    VkSwapchainKHR old = s->swapchain;
    // Passing the old swap chain retires it even if creating the new one fails, so the block below
    // destroys it before the result is checked.
    ci.oldSwapchain = old;
    VkSwapchainKHR sc = VK_NULL_HANDLE;
    VkResult vr = vkCreateSwapchainKHR(d->dev, &ci, nullptr, &sc);
    if (old != VK_NULL_HANDLE) {
        // The old images may still be read by work in flight; their views go with them.
        vkQueueWaitIdle(d->queue.queue);
        for (GfxResource *r : s->buffers) gfx_resource_drop_views(r);
        vkDestroySwapchainKHR(d->dev, old, nullptr);
        s->swapchain = VK_NULL_HANDLE;
    }
    if (!gfx_check(d, vr)) return gfx_result(vr);
    s->swapchain = sc;
    uint32_t n = 0;
    vkGetSwapchainImagesKHR(d->dev, sc, &n, nullptr);
    std::vector<VkImage> images(n);
    vkGetSwapchainImagesKHR(d->dev, sc, &n, images.data());
    s->desc.width = extent.width;
    s->desc.height = extent.height;
    // With an unchanged count the records are refilled in place, so pointers handed out by
    // gfx_swapchain_get_buffer now refer to the new images. Their layout is undefined again,
    // whatever state was tracked before.
    if (s->buffers.size() == n) {
        for (uint32_t i = 0; i < n; ++i) {
            GfxResource *r = s->buffers[i];
            r->image = images[i];
            r->desc.width = extent.width;
            r->desc.height = extent.height;
            r->undefined_layout = true;
            r->states.assign(1, GFX_STATE_PRESENT);
        }
    } else {
        // With a different count the records cannot be matched one to one, so the swap chain drops
        // its references and wraps each image afresh.
        for (GfxResource *r : s->buffers) gfx_resource_release(r);
        s->buffers.clear();
        for (uint32_t i = 0; i < n; ++i) s->buffers.push_back(wrap_image(s, images[i], true));
    }
    // The driver may create more images than the minimum asked for; the description reports the
    // real number.
    s->desc.buffer_count = n;
    for (VkSemaphore sem : s->render_done) vkDestroySemaphore(d->dev, sem, nullptr);
    s->render_done.clear();
    // One present semaphore per image, indexed by image, as the image index is known by the time
    // of the present.
    for (uint32_t i = 0; i < n; ++i) s->render_done.push_back(make_semaphore(d));
    for (VkSemaphore sem : s->acquire_sems) vkDestroySemaphore(d->dev, sem, nullptr);
    s->acquire_sems.clear();
    s->acquire_serial.clear();
    // An acquire semaphore has to be chosen before the image index is known, so these form a
    // separate pool with one more entry than there are images. Serial 0 marks an entry as free,
    // since it is never above the completed serial.
    for (uint32_t i = 0; i < n + 1; ++i) {
        s->acquire_sems.push_back(make_semaphore(d));
        s->acquire_serial.push_back(0);
    }
    s->pending_acquire = -1;
    s->acquired = false;
    return acquire_locked(s) ? GFX_OK : GFX_E_FAIL;
}

// Takes the next image. An out-of-date surface rebuilds the swap chain once.
bool acquire_locked(GfxSwapChain *s) {
    GfxDevice *d = s->device;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A semaphore whose last wait has finished.
        uint64_t done = gfx_serial_completed(d);
        // A pick equal to the pool size means nothing was found. With 7 completed and serials 9,
        // 6, 8, the entry at index 1 is taken because 6 has finished.
        size_t pick = s->acquire_sems.size();
        for (size_t i = 0; i < s->acquire_sems.size() && pick == s->acquire_sems.size(); ++i)
            if (static_cast<int32_t>(i) != s->pending_acquire && s->acquire_serial[i] <= done) pick = i;
        if (pick == s->acquire_sems.size()) {
            // All still in flight: wait for the oldest.
            pick = s->pending_acquire == 0 ? 1 : 0;
            for (size_t i = 0; i < s->acquire_sems.size(); ++i)
                if (static_cast<int32_t>(i) != s->pending_acquire && s->acquire_serial[i] < s->acquire_serial[pick])
                    pick = i;
            VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
            wi.semaphoreCount = 1;
            wi.pSemaphores = &d->serial_semaphore;
            wi.pValues = &s->acquire_serial[pick];
            vkWaitSemaphores(d->dev, &wi, UINT64_MAX);
        }
        uint32_t index = 0;
        VkResult vr = vkAcquireNextImageKHR(d->dev, s->swapchain, UINT64_MAX, s->acquire_sems[pick], VK_NULL_HANDLE,
                                            &index);
        // A suboptimal result still delivers an image and signals the semaphore, so it counts as
        // success; the flag only tells the renderer that a resize is due.
        if (vr == VK_SUCCESS || vr == VK_SUBOPTIMAL_KHR) {
            if (vr == VK_SUBOPTIMAL_KHR) s->resize_pending = true;
            s->current = index;
            s->acquired = true;
            s->pending_acquire = static_cast<int32_t>(pick);
            // No submission waits on this semaphore yet. The highest value keeps it from looking
            // finished until the serial of the waiting submission is written here.
            s->acquire_serial[pick] = UINT64_MAX;
            return true;
        }
        if (vr != VK_ERROR_OUT_OF_DATE_KHR) {
            gfx_check(d, vr);
            return false;
        }
        s->resize_pending = true;
        // The rebuild replaces the semaphore pool and acquires an image itself. Going round the
        // loop after that would take a second image, hence the check of acquired below.
        if (attempt == 0 && build_swapchain_locked(s, s->desc.buffer_count) != GFX_OK) return false;
        if (s->acquired) return true;  // the rebuild acquired
    }
    return false;
}

}  // namespace

int32_t gfx_swapchain_consume_acquire_locked(GfxSwapChain *s, std::vector<VkSemaphoreSubmitInfo> *waits) {
    // Returns -1 and adds no wait when there is no window or when an earlier submission has
    // already taken the semaphore.
    if (s->headless || s->pending_acquire < 0) return -1;
    VkSemaphoreSubmitInfo w{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    w.semaphore = s->acquire_sems[static_cast<size_t>(s->pending_acquire)];
    // Waiting at all stages keeps every command of the submission from starting before the image
    // is available.
    w.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    waits->push_back(w);
    int32_t taken = s->pending_acquire;
    // A binary semaphore allows one wait per signal, so the pending mark is cleared as soon as the
    // wait is handed out. The caller must then record its submission's serial against the returned
    // index, or the entry stays marked as in use.
    s->pending_acquire = -1;
    return taken;
}

// Completes gfx_swapchain_consume_acquire_locked: once this serial has finished, acquire_locked
// may reuse the semaphore. An index outside the pool is ignored.
void gfx_swapchain_mark_acquire_serial_locked(GfxSwapChain *s, size_t index, uint64_t serial) {
    if (index < s->acquire_serial.size()) s->acquire_serial[index] = serial;
}

// On success the caller owns the swap chain and frees it with gfx_swap_chain_release; the device's
// list keeps a plain pointer to it. On failure out stays null.
int32_t gfx_create_swap_chain(GfxDevice *d, void *sdl_window, const GfxSwapChainDesc *desc, GfxSwapChain **out) {
    *out = nullptr;
    if (desc == nullptr || desc->buffer_count < 1 || desc->buffer_count > 8) return GFX_E_INVALIDARG;
    auto *s = new GfxSwapChain{};
    s->device = d;
    s->desc = *desc;
    s->presented = -1;
    s->pending_acquire = -1;
    if (s->desc.format == GFX_FORMAT_UNKNOWN) s->desc.format = GFX_FORMAT_R8G8B8A8_UNORM;
    if (sdl_window == nullptr || !d->factory->surfaces) {
        s->headless = true;
        s->vk_format = gfx_format_info(s->desc.format).vk;
        // Without a surface to supply a size, the caller must give both dimensions and a format
        // with a Vulkan equivalent.
        if (s->desc.width == 0 || s->desc.height == 0 || s->vk_format == VK_FORMAT_UNDEFINED) {
            delete s;
            return GFX_E_INVALIDARG;
        }
        int32_t hr = make_headless_images(s);
        if (hr != GFX_OK) {
            gfx_swap_chain_release(s);
            return hr;
        }
        std::lock_guard<std::mutex> g(d->queue.lock);
        d->swapchains.push_back(s);
        *out = s;
        return GFX_OK;
    }
    s->window = sdl_window;
    if (SDL_Vulkan_CreateSurface(static_cast<SDL_Window *>(sdl_window), d->factory->instance, &s->surface) != SDL_TRUE) {
        delete s;
        return GFX_E_FAIL;
    }
    VkBool32 present_ok = VK_FALSE;
    vkGetPhysicalDeviceSurfaceSupportKHR(d->phys, d->queue_family, s->surface, &present_ok);
    uint32_t nf = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(d->phys, s->surface, &nf, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(nf);
    vkGetPhysicalDeviceSurfaceFormatsKHR(d->phys, s->surface, &nf, formats.data());
    s->vk_format = VK_FORMAT_UNDEFINED;
    // The outer loop sets the preference and the first match sticks: a surface listing BGRA before
    // RGBA still gets RGBA. The format the caller asked for plays no part here, and the
    // description is overwritten with the chosen one below.
    for (VkFormat want : {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM})
        for (const VkSurfaceFormatKHR &f : formats)
            if (s->vk_format == VK_FORMAT_UNDEFINED && f.format == want && f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR)
                s->vk_format = want;
    uint32_t nm = 0;
    vkGetPhysicalDeviceSurfacePresentModesKHR(d->phys, s->surface, &nm, nullptr);
    std::vector<VkPresentModeKHR> modes(nm);
    vkGetPhysicalDeviceSurfacePresentModesKHR(d->phys, s->surface, &nm, modes.data());
    auto offered = [&](VkPresentModeKHR m) { return std::find(modes.begin(), modes.end(), m) != modes.end(); };
    // FIFO is the one mode Vulkan guarantees. Without vsync, immediate is preferred, then mailbox,
    // and FIFO remains if neither is offered.
    s->mode = VK_PRESENT_MODE_FIFO_KHR;
    if (!desc->vsync) {
        if (offered(VK_PRESENT_MODE_IMMEDIATE_KHR)) {
            s->mode = VK_PRESENT_MODE_IMMEDIATE_KHR;
        } else if (offered(VK_PRESENT_MODE_MAILBOX_KHR)) {
            s->mode = VK_PRESENT_MODE_MAILBOX_KHR;
        }
    }
    if (present_ok != VK_TRUE || s->vk_format == VK_FORMAT_UNDEFINED) {
        vkDestroySurfaceKHR(d->factory->instance, s->surface, nullptr);
        delete s;
        return GFX_E_NOTIMPL;
    }
    s->desc.format = s->vk_format == VK_FORMAT_R8G8B8A8_UNORM ? GFX_FORMAT_R8G8B8A8_UNORM : GFX_FORMAT_B8G8R8A8_UNORM;
    std::lock_guard<std::mutex> g(d->queue.lock);
    int32_t hr = build_swapchain_locked(s, desc->buffer_count);
    // Cleans up by hand because gfx_swap_chain_release takes the queue lock, which is already held
    // here and is not recursive.
    if (hr != GFX_OK) {
        for (GfxResource *r : s->buffers) gfx_resource_release(r);
        for (VkSemaphore sem : s->render_done) vkDestroySemaphore(d->dev, sem, nullptr);
        for (VkSemaphore sem : s->acquire_sems) vkDestroySemaphore(d->dev, sem, nullptr);
        if (s->swapchain != VK_NULL_HANDLE) vkDestroySwapchainKHR(d->dev, s->swapchain, nullptr);
        vkDestroySurfaceKHR(d->factory->instance, s->surface, nullptr);
        delete s;
        return hr;
    }
    d->swapchains.push_back(s);
    *out = s;
    return GFX_OK;
}

void gfx_swap_chain_release(GfxSwapChain *s) {
    if (s == nullptr) return;
    GfxDevice *d = s->device;
    // The wait comes before the lock is taken, and both come before anything is destroyed, as
    // submitted work may still use the images and semaphores.
    gfx_queue_wait_idle(&d->queue);
    {
        std::lock_guard<std::mutex> g(d->queue.lock);
        auto &v = d->swapchains;
        v.erase(std::remove(v.begin(), v.end(), s), v.end());
        if (!s->headless) vkQueueWaitIdle(d->queue.queue);
    }
    for (GfxResource *r : s->buffers) {
        // The renderer may hold a buffer beyond this point, so the record must not keep pointing
        // at the swap chain that is about to be deleted.
        r->owner = nullptr;
        gfx_resource_release(r);
    }
    for (VkSemaphore sem : s->render_done) vkDestroySemaphore(d->dev, sem, nullptr);
    for (VkSemaphore sem : s->acquire_sems) vkDestroySemaphore(d->dev, sem, nullptr);
    // Vulkan requires a swap chain to be destroyed before the surface it was made for.
    if (s->swapchain != VK_NULL_HANDLE) vkDestroySwapchainKHR(d->dev, s->swapchain, nullptr);
    if (s->surface != VK_NULL_HANDLE) vkDestroySurfaceKHR(d->factory->instance, s->surface, nullptr);
    delete s;
}

GfxSwapChainDesc gfx_swapchain_desc(const GfxSwapChain *s) {
    // With a window, size, format and buffer count can differ from those requested, and a rebuild
    // inside a present can change the size, so copies go stale.
    return s->desc;
}

bool gfx_swapchain_headless(const GfxSwapChain *s) {
    return s->headless;
}

uint32_t gfx_swapchain_current_index(const GfxSwapChain *s) {
    // Valid until the next present, which moves it on. With a window the order is the driver's
    // choice, so callers should not assume the index simply counts up.
    return s->current;
}

int32_t gfx_swapchain_get_buffer(GfxSwapChain *s, uint32_t index, GfxResource **out) {
    *out = nullptr;
    // The caller receives its own reference and must release it; gfx_swapchain_resize refuses to
    // run while one is outstanding.
    if (index >= s->buffers.size()) return GFX_E_INVALIDARG;
    gfx_resource_addref(s->buffers[index]);
    *out = s->buffers[index];
    return GFX_OK;
}

bool gfx_swapchain_resize_pending(const GfxSwapChain *s) {
    // Stays set until gfx_swapchain_resize is called; a rebuild made internally does not clear it.
    return s->resize_pending;
}

// Shows the current buffer and moves on to the next. An out-of-date result is not a failure: an
// image has still been acquired and drawing can go on, but the renderer should resize.
int32_t gfx_swapchain_present(GfxSwapChain *s, uint32_t) {
    GfxDevice *d = s->device;
    std::lock_guard<std::mutex> g(d->queue.lock);
    if (d->lost.load()) return GFX_E_DEVICE_REMOVED;
    if (s->headless) {
        // Presented once everything submitted so far has finished; the next image is current.
        s->presented = static_cast<int32_t>(s->current);
        s->presented_serial = d->serial;
        // Buffers are used in turn: with three, presenting index 2 makes 0 current.
        s->current = (s->current + 1) % static_cast<uint32_t>(s->buffers.size());
        return GFX_OK;
    }
    // An earlier acquire failed, so there is no image to present. This call only tries to get one,
    // and the frame is reported as out of date.
    if (!s->acquired) {
        s->resize_pending = true;
        return acquire_locked(s) ? GFX_PRESENT_OUT_OF_DATE : GFX_E_FAIL;
    }
    uint32_t index = s->current;
    // The device's scratch list is reused to save an allocation per present; the queue lock guards
    // it.
    std::vector<VkSemaphoreSubmitInfo> &waits = d->submit_waits;
    waits.clear();
    // Normally a rendering submission has already taken the acquire's wait. If the frame submitted
    // nothing, the empty submission below takes it, so the semaphore does not stay signalled.
    int32_t consumed = gfx_swapchain_consume_acquire_locked(s, &waits);
    VkSemaphoreSubmitInfo sig{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    sig.semaphore = s->render_done[index];
    sig.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    uint64_t serial =
        gfx_submit_locked(d, nullptr, 0, waits.data(), static_cast<uint32_t>(waits.size()), &sig, 1);
    // Serial 0 means that the submission failed.
    if (serial == 0) return d->lost.load() ? GFX_E_DEVICE_REMOVED : GFX_E_FAIL;
    if (consumed >= 0) s->acquire_serial[static_cast<size_t>(consumed)] = serial;
    VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    pi.waitSemaphoreCount = 1;
    pi.pWaitSemaphores = &s->render_done[index];
    pi.swapchainCount = 1;
    pi.pSwapchains = &s->swapchain;
    pi.pImageIndices = &index;
    VkResult vr = vkQueuePresentKHR(d->queue.queue, &pi);
    // The image has gone back to the presentation engine whatever the result. Clearing the flag
    // before the error returns sends the next present through the path that acquires again.
    s->acquired = false;
    int32_t result = GFX_OK;
    if (vr == VK_SUBOPTIMAL_KHR || vr == VK_ERROR_OUT_OF_DATE_KHR) {
        s->resize_pending = true;
        result = GFX_PRESENT_OUT_OF_DATE;
    } else if (vr != VK_SUCCESS) {
        gfx_check(d, vr);
        return gfx_result(vr);
    }
    // Also runs after an out-of-date present, where the acquire may rebuild the swap chain, so
    // that current is valid again on return.
    if (!acquire_locked(s)) return d->lost.load() ? GFX_E_DEVICE_REMOVED : GFX_E_FAIL;
    return result;
}

int32_t gfx_swapchain_resize(GfxSwapChain *s, uint32_t count, uint32_t width, uint32_t height) {
    GfxDevice *d = s->device;
    // Checked before anything changes: a count above one means that someone besides the swap chain
    // still holds the buffer.
    for (GfxResource *r : s->buffers)
        if (r->refs.load() > 1) return GFX_E_INVALID_CALL;
    gfx_queue_wait_idle(&d->queue);
    // Zero keeps the present value, here and for the headless width and height below.
    if (count != 0) s->desc.buffer_count = count;
    // Cleared before the rebuild, so a suboptimal acquire during it can set the flag again.
    s->resize_pending = false;
    if (s->headless) {
        if (width != 0) s->desc.width = width;
        if (height != 0) s->desc.height = height;
        std::vector<GfxResource *> old;
        // Leaves s->buffers empty, as make_headless_images appends to it.
        old.swap(s->buffers);
        for (GfxResource *r : old) {
            r->owner = nullptr;
            gfx_resource_release(r);
        }
        // The new images have not been presented, so reading back fails until the next present.
        s->presented = -1;
        return make_headless_images(s);
    }
    std::lock_guard<std::mutex> g(d->queue.lock);
    // The requested width and height are not used with a window; the surface decides the extent.
    return build_swapchain_locked(s, s->desc.buffer_count);
}

int32_t gfx_swapchain_read_presented(GfxSwapChain *s, std::vector<uint8_t> *rgba, uint32_t *width,
                                     uint32_t *height) {
    if (!s->headless) return GFX_E_NOTIMPL;
    // Nothing has been presented since creation or the last resize.
    if (s->presented < 0) return GFX_E_FAIL;
    GfxResource *img = s->buffers[static_cast<size_t>(s->presented)];
    int32_t hr = gfx_read_texture(s->device, img, GFX_STATE_PRESENT, rgba);
    if (hr != GFX_OK) return hr;
    *width = static_cast<uint32_t>(img->desc.width);
    *height = img->desc.height;
    // The result is RGBA whatever the buffer format, so the first and third bytes trade places:
    // 10, 20, 30, 255 in BGRA becomes 30, 20, 10, 255.
    if (s->desc.format == GFX_FORMAT_B8G8R8A8_UNORM)
        for (size_t i = 0; i + 3 < rgba->size(); i += 4) std::swap((*rgba)[i], (*rgba)[i + 2]);
    return GFX_OK;
}
