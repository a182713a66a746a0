// Command allocators and lists: barriers, copies, clears, rendering scopes, root arguments and
// draws. Root arguments are gathered lazily: a draw builds (or finds) the descriptor set for what the
// tables, root CBVs and static samplers hold at that moment, keyed by the content's view, sampler
// and buffer ids, so a set is never rewritten and never reused for other content.
#include "gpu/gfx/gfx_internal.h"

#include <algorithm>

namespace {

// The limit is soft: flush_descriptors runs evict_sets once a root signature holds this many sets,
// but if none of them may go the cache grows past it. Half of the limit is also the span of recent
// touches that evict_sets protects.
constexpr size_t SET_CACHE_LIMIT = 4096;
// Serves both as maxSets of a pool and as the factor for its descriptor counts, so sets and
// descriptors run out together: a layout with 3 sampled images per set gets a pool with 768 of
// them.
constexpr uint32_t SETS_PER_POOL = 256;

// A command buffer inherits no bound state, so the cached copy is forgotten with the old one. Most
// dirty flags go up so that the first draw emits its state; vb_dirty and ib_dirty stay down
// because no buffer is set yet. Leaving emitted_valid or bound_pipeline as they were would make
// that draw skip state the new command buffer never received.
void reset_bound_state(GfxCommandList *l) {
    l->root = nullptr;
    l->pipeline = nullptr;
    l->heaps[0] = l->heaps[1] = nullptr;
    std::fill(std::begin(l->tables), std::end(l->tables), 0);
    std::fill(std::begin(l->cbvs), std::end(l->cbvs), 0);
    l->set_dirty = true;
    l->heap_generation[0] = l->heap_generation[1] = 0;
    l->bound_set = VK_NULL_HANDLE;
    l->num_rtvs = 0;
    l->has_dsv = false;
    l->scope_open = false;
    l->bound_pipeline = VK_NULL_HANDLE;
    l->pipeline_dirty = true;
    l->has_viewport = false;
    l->has_scissor = false;
    l->viewport_dirty = true;
    l->emitted_valid = false;
    l->topology = GFX_TOPOLOGY_TRIANGLELIST;
    l->topology_dirty = true;
    l->blend_factor[0] = l->blend_factor[1] = l->blend_factor[2] = l->blend_factor[3] = 1.0f;
    l->blend_dirty = true;
    l->stencil_ref = 0;
    l->stencil_dirty = true;
    l->vb_mask = 0;
    l->vb_dirty = false;
    l->has_ib = false;
    l->ib_dirty = false;
}

// Lists that recorded with a set and were dropped unsubmitted give it back.
void release_sets_unsubmitted(GfxCommandList *l) {
    for (GfxSetEntry *e : l->used_sets) e->recording.fetch_sub(1);
    // gfx_command_list_release walks used_sets once more after calling this, so the list has to be
    // empty by then or each count would drop twice.
    l->used_sets.clear();
}

// Subresources are numbered by mip, then layer, then plane. With 4 mips and 2 layers a plane holds
// 8, so 6 is mip 2 of layer 1, while 9 wraps to 1: mip 1 of layer 0. The plane itself is dropped,
// since the range names all aspects of the image.
void image_range(const GfxResource *r, uint32_t subresource, VkImageSubresourceRange *range) {
    if (subresource == GFX_ALL_SUBRESOURCES) {
        *range = {r->aspects, 0, r->mips, 0, r->layers};
        return;
    }
    uint32_t per_plane = r->mips * r->layers;
    uint32_t s = subresource % per_plane;
    *range = {r->aspects, s % r->mips, 1, s / r->mips, 1};
}

// States change as barriers are recorded, not as the GPU runs them, so the layouts that copies
// derive from them follow recording order. A resource with an empty states vector is not tracked
// and is left alone.
void set_states(GfxResource *r, uint32_t subresource, GfxResourceState state) {
    if (r->states.empty()) return;
    if (subresource == GFX_ALL_SUBRESOURCES) {
        std::fill(r->states.begin(), r->states.end(), state);
    } else {
        r->states[subresource % r->states.size()] = state;
    }
}

// The layout an image has at this point of recording, for commands that must name it. Until a
// first barrier clears undefined_layout, the tracked state does not describe a real layout and is
// ignored.
VkImageLayout current_layout(GfxResource *r, uint32_t subresource) {
    if (r->undefined_layout) return VK_IMAGE_LAYOUT_UNDEFINED;
    return gfx_layout_for_state(r, gfx_resource_state(r, subresource));
}

// Guards the recording commands: between gfx_cmd_reset and gfx_cmd_close they take effect, outside
// it they silently do nothing, and gfx_cmd_close itself returns an error.
bool list_usable(GfxCommandList *l) {
    return l != nullptr && l->recording && l->cb != VK_NULL_HANDLE;
}

// The descriptor of a CPU handle of an RTV or DSV heap, with its view still alive.
bool attachment_descriptor(GfxDevice *d, GfxCpuHandle h, uint32_t type, GfxDescriptor *out, GfxResource **res) {
    uint32_t index = 0;
    GfxDescriptorHeap *heap = gfx_heap_from_handle(d, h.ptr, &index);
    *res = nullptr;
    // The heap type is checked too, because a handle alone does not say whether it points into an
    // RTV or a DSV heap.
    if (heap == nullptr || heap->type != type || index >= heap->count) return false;
    const GfxDescriptor &desc = heap->slots[index];
    // A view_id of 0 marks a slot without a view. Any other id is looked up afresh, since the view
    // may have gone after the descriptor was written.
    if (desc.view_id == 0) return false;
    VkImageView view = gfx_view_lookup(d, desc.view_id, res);
    if (view == VK_NULL_HANDLE) return false;
    *out = desc;
    // The handle from the lookup replaces the one copied from the slot, so callers bind the view
    // that was just found alive.
    out->view = view;
    return true;
}

VkRenderingAttachmentInfo color_attachment(const GfxDescriptor &rtv) {
    VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    a.imageView = rtv.view;
    a.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // A scope may be closed by a copy or barrier and opened again over the same targets, so it
    // must load what earlier scopes drew and store what it draws; clears are separate commands.
    a.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    return a;
}

VkImageLayout dsv_layout(const GfxDescriptor &dsv) {
    bool ro_depth = (dsv.dsv_flags & GFX_DSV_FLAG_READ_ONLY_DEPTH) != 0;
    // A format without stencil counts as read-only stencil here, so a depth-only view with the
    // read-only depth flag gets the fully read-only layout at the first test.
    bool ro_stencil = (dsv.dsv_flags & GFX_DSV_FLAG_READ_ONLY_STENCIL) != 0 ||
                      (dsv.aspects & VK_IMAGE_ASPECT_STENCIL_BIT) == 0;
    if (ro_depth && ro_stencil) return VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL;
    if (ro_depth) return VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_STENCIL_ATTACHMENT_OPTIMAL;
    // Tests the flag itself and not ro_stencil, which is also true for depth-only formats; those
    // fall through to the plain attachment layout when their depth is writable.
    if ((dsv.dsv_flags & GFX_DSV_FLAG_READ_ONLY_STENCIL) != 0) return VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_STENCIL_READ_ONLY_OPTIMAL;
    return VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
}

// Begins a rendering scope over the given attachments (colour slots may be null).
void begin_scope(GfxCommandList *l, uint32_t ncolor, const GfxDescriptor *colors, const GfxDescriptor *dsv,
                 VkRect2D *area_out) {
    // The pending barrier has to be recorded before vkCmdBeginRendering, because a general
    // pipeline barrier is not allowed inside a dynamic rendering scope.
    gfx_cmd_flush_start_barrier(l);
    VkRenderingAttachmentInfo ca[8]{};
    uint32_t w = UINT32_MAX;
    uint32_t h = UINT32_MAX;
    for (uint32_t i = 0; i < ncolor; ++i) {
        if (colors[i].view == VK_NULL_HANDLE) {
            // A slot without a view keeps its index, so later targets still match their shader
            // outputs; with a null imageView Vulkan discards what is written to it.
            ca[i] = VkRenderingAttachmentInfo{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
            continue;
        }
        ca[i] = color_attachment(colors[i]);
        // The render area must lie inside each attachment, so it shrinks to the smallest one:
        // targets of 1920x1080 and 1280x720 give 1280x720. The clear functions compare against
        // this area before they clear inside the scope.
        w = std::min(w, colors[i].width);
        h = std::min(h, colors[i].height);
    }
    VkRenderingAttachmentInfo da{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    VkRenderingAttachmentInfo sa{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    if (dsv != nullptr) {
        da.imageView = dsv->view;
        da.imageLayout = dsv_layout(*dsv);
        da.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        da.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        ri.pDepthAttachment = &da;
        if ((dsv->aspects & VK_IMAGE_ASPECT_STENCIL_BIT) != 0) {
            // Depth and stencil share one view, so the stencil attachment repeats the depth one.
            // It is left out for formats without a stencil aspect.
            sa = da;
            ri.pStencilAttachment = &sa;
        }
        w = std::min(w, dsv->width);
        h = std::min(h, dsv->height);
    }
    // With no attachment at all neither minimum was lowered, and a 1x1 area stands in for the
    // UINT32_MAX extent.
    if (w == UINT32_MAX) {
        w = 1;
        h = 1;
    }
    ri.renderArea = {{0, 0}, {w, h}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = ncolor;
    ri.pColorAttachments = ca;
    vkCmdBeginRendering(l->cb, &ri);
    *area_out = ri.renderArea;
}

void open_scope(GfxCommandList *l) {
    if (l->scope_open) return;
    begin_scope(l, l->num_rtvs, l->rtvs, l->has_dsv ? &l->dsv : nullptr, &l->render_area);
    l->scope_open = true;
    l->viewport_dirty = true;  // the scissor is clipped to the scope's area
    l->pipeline_dirty = true;  // the variant follows the scope's formats
}

// Cuts a rectangle to the area, whose origin is taken as 0,0 as begin_scope sets it. In an 800x600
// area, left -10 and right 900 become x 0 and width 800. A rectangle that is empty or wholly
// outside comes back with zero width and height, which callers rely on to detect it.
VkClearRect clip_rect(const GfxRect &r, VkRect2D area) {
    int32_t x0 = std::max(r.left, 0);
    int32_t y0 = std::max(r.top, 0);
    int32_t x1 = std::min<int32_t>(r.right, static_cast<int32_t>(area.extent.width));
    int32_t y1 = std::min<int32_t>(r.bottom, static_cast<int32_t>(area.extent.height));
    VkClearRect c{};
    c.layerCount = 1;
    if (x1 > x0 && y1 > y0) c.rect = {{x0, y0}, {static_cast<uint32_t>(x1 - x0), static_cast<uint32_t>(y1 - y0)}};
    return c;
}

void clear_in_scope(GfxCommandList *l, const VkClearAttachment &att, VkRect2D area, uint32_t num_rects,
                    const GfxRect *rects) {
    if (num_rects == 0) {
        VkClearRect c{};
        c.rect = area;
        c.layerCount = 1;
        vkCmdClearAttachments(l->cb, 1, &att, 1, &c);
        return;
    }
    // In batches, so that a clear needs no allocation.
    VkClearRect cr[16];
    uint32_t n = 0;
    for (uint32_t i = 0; i < num_rects; ++i) {
        VkClearRect c = clip_rect(rects[i], area);
        // Rectangles clipped to nothing are skipped, as Vulkan does not accept a clear rectangle
        // of zero extent. Testing the width is enough, because clip_rect fills both dimensions or
        // neither.
        if (c.rect.extent.width != 0) cr[n++] = c;
        // Flushes a full batch, and the rest at the last rectangle even if that one was clipped
        // away. Twenty visible rectangles go out as 16 and then 4; if none is visible, no command
        // is recorded.
        if (n == 16 || (i + 1 == num_rects && n != 0)) {
            vkCmdClearAttachments(l->cb, 1, &att, n, cr);
            n = 0;
        }
    }
}

// ---- Descriptor sets ----------------------------------------------------------------------------

VkDescriptorSet allocate_set(GfxRootSignature *rs, uint32_t *pool_out) {
    GfxDevice *d = rs->device;
    for (size_t i = 0; i < rs->pools.size(); ++i) {
        // Pools are tried from the oldest, so room given back by evict_sets is used before a new
        // pool is made. If a pool with room still refuses the allocation, the search moves on to
        // the next.
        if (rs->pool_used[i] >= SETS_PER_POOL) continue;
        VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        ai.descriptorPool = rs->pools[i];
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &rs->set_layout;
        VkDescriptorSet set = VK_NULL_HANDLE;
        if (vkAllocateDescriptorSets(d->dev, &ai, &set) == VK_SUCCESS) {
            rs->pool_used[i]++;
            *pool_out = static_cast<uint32_t>(i);
            return set;
        }
    }
    std::vector<VkDescriptorPoolSize> sizes = rs->pool_sizes;
    // pool_sizes holds the needs of a single set; the copy is scaled so that the root signature's
    // own numbers stay untouched for the next pool.
    for (VkDescriptorPoolSize &s : sizes) s.descriptorCount *= SETS_PER_POOL;
    VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // Without this flag evict_sets could not return single sets with vkFreeDescriptorSets.
    pi.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pi.maxSets = SETS_PER_POOL;
    pi.poolSizeCount = static_cast<uint32_t>(sizes.size());
    pi.pPoolSizes = sizes.data();
    VkDescriptorPool pool = VK_NULL_HANDLE;
    if (vkCreateDescriptorPool(d->dev, &pi, nullptr, &pool) != VK_SUCCESS) return VK_NULL_HANDLE;
    rs->pools.push_back(pool);
    rs->pool_used.push_back(0);
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &rs->set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (vkAllocateDescriptorSets(d->dev, &ai, &set) != VK_SUCCESS) return VK_NULL_HANDLE;
    rs->pool_used.back()++;
    *pool_out = static_cast<uint32_t>(rs->pools.size() - 1);
    return set;
}

// Frees cached sets that no list records with, no submission still reads and no draw used lately.
void evict_sets(GfxRootSignature *rs) {
    GfxDevice *d = rs->device;
    uint64_t done = gfx_serial_completed(d);
    // The clock ticks once for each time a set is looked up or built. At 5000 the threshold is
    // 2952, so sets touched within about the last 2048 ticks stay; below the half limit it is 0
    // and nothing can be evicted.
    uint64_t keep_after = rs->touch_clock > SET_CACHE_LIMIT / 2 ? rs->touch_clock - SET_CACHE_LIMIT / 2 : 0;
    for (auto it = rs->sets.begin(); it != rs->sets.end();) {
        GfxSetEntry *e = it->second.get();
        // All three tests are needed: recording covers lists not yet submitted, last_submit covers
        // work the GPU may still read, and touch keeps sets that are likely to be asked for again.
        if (e->recording.load() == 0 && e->last_submit.load() <= done && e->touch < keep_after) {
            vkFreeDescriptorSets(d->dev, rs->pools[e->pool], 1, &e->set);
            // Gives the place back to the pool, which allocate_set would otherwise go on skipping
            // as full.
            rs->pool_used[e->pool]--;
            it = rs->sets.erase(it);
        } else {
            ++it;
        }
    }
}

// Working space for one gather: the key that identifies the content, and the writes that would
// build a set from it. The writes point into images and buffers, so they are valid only while
// those vectors are not resized.
struct SetContent {
    std::vector<uint64_t> key;
    std::vector<VkDescriptorImageInfo> images;
    std::vector<VkDescriptorBufferInfo> buffers;
    std::vector<VkWriteDescriptorSet> writes;
};

// The placeholder has to match the dimension the slot describes, since a shader that samples a
// cube or 3D texture needs a view of that type. Other dimensions get the 2D one.
VkImageView null_view_for(GfxDevice *d, uint32_t dimension) {
    if (dimension == GFX_SRV_DIMENSION_TEXTURECUBE) return d->null_cube.view;
    if (dimension == GFX_SRV_DIMENSION_TEXTURE3D) return d->null_3d.view;
    return d->null_2d.view;
}

// Gathers what every binding of the root signature holds now. False when a root CBV is missing.
bool gather(GfxCommandList *l, SetContent *c) {
    GfxDevice *d = l->device;
    GfxRootSignature *rs = l->root;
    c->key.clear();
    c->key.reserve(rs->bindings.size() * 2);
    // Both vectors get their full size before the loop because the writes keep pointers to their
    // elements; growing them with push_back could move the elements and leave those pointers
    // dangling.
    c->images.assign(rs->bindings.size(), VkDescriptorImageInfo{});
    c->buffers.assign(rs->bindings.size(), VkDescriptorBufferInfo{});
    c->writes.clear();
    l->dynamic_offsets.assign(rs->dynamic_count, 0);
    for (size_t i = 0; i < rs->bindings.size(); ++i) {
        const GfxRootBinding &b = rs->bindings[i];
        VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstBinding = b.binding;
        w.descriptorCount = 1;
        w.descriptorType = b.type;
        if (b.param == 0xFFFFFFFFu) {
            c->key.push_back(0);  // immutable sampler: nothing to write
            continue;
        }
        if (b.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC) {
            uint64_t offset = 0;
            GfxResource *buf = gfx_buffer_from_va(d, l->cbvs[b.param], &offset);
            if (buf == nullptr) return false;
            const GfxRootParamInfo &p = rs->params[b.param];
            uint64_t range = p.cbv_size != 0 ? p.cbv_size : 65536;
            range = std::min<uint64_t>(range, d->limits.maxUniformBufferRange);
            range = std::min<uint64_t>(range, buf->desc.width);
            // The offset moves per draw without a new set; a set covers offsets up to size - range.
            if (offset + range > buf->desc.width) range = buf->desc.width - offset;
            // Vulkan consumes dynamic offsets in binding order, so each goes to the index the root
            // signature assigned and not to the order in which CBVs were set.
            l->dynamic_offsets[p.dynamic_index] = static_cast<uint32_t>(offset);
            // The buffer is described from offset 0 and the real offset is supplied at bind time.
            // The key therefore holds the buffer id and range but not the offset, and draws that
            // step through one buffer share a set.
            c->buffers[i] = VkDescriptorBufferInfo{buf->buffer, 0, range};
            w.pBufferInfo = &c->buffers[i];
            c->key.push_back(buf->buffer_id);
            c->key.push_back(range);
            c->writes.push_back(w);
            continue;
        }
        uint32_t index = 0;
        GfxDescriptorHeap *heap = gfx_heap_from_handle(d, l->tables[b.param], &index);
        const GfxDescriptor *desc = nullptr;
        // A table that was never set, a stale handle or an index past the heap's end leaves desc
        // null, and the binding then falls back to a default sampler or null view instead of
        // failing the draw.
        if (heap != nullptr && index + b.table_offset < heap->count) desc = &heap->slots[index + b.table_offset];
        if (b.type == VK_DESCRIPTOR_TYPE_SAMPLER) {
            // The default sampler goes into the key as id 0, so empty slots and slots holding
            // something other than a sampler lead to the same set.
            VkSampler s = d->default_sampler;
            uint64_t id = 0;
            if (desc != nullptr && desc->kind == GFX_DESC_SAMPLER && heap->type == GFX_HEAP_TYPE_SAMPLER) {
                s = desc->sampler;
                id = desc->sampler_id;
            }
            c->images[i].sampler = s;
            w.pImageInfo = &c->images[i];
            c->key.push_back(id);
        } else {
            VkImageView view = VK_NULL_HANDLE;
            VkImageLayout layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
            uint64_t id = 0;
            uint32_t dim = GFX_SRV_DIMENSION_TEXTURE2D;
            if (desc != nullptr && desc->kind == GFX_DESC_SRV && heap->type == GFX_HEAP_TYPE_CBV_SRV_UAV) {
                dim = desc->dimension;
                GfxResource *res = nullptr;
                // The lookup returns a null view if the view has gone, and the slot is then
                // treated like an empty one, although the dimension read above still picks the
                // placeholder.
                if (desc->view_id != 0) view = gfx_view_lookup(d, desc->view_id, &res);
                if (view != VK_NULL_HANDLE) {
                    id = desc->view_id;
                    layout = desc->layout;
                    // A view read in a state other than the shader-resource one (common) is GENERAL.
                    GfxResourceState st = gfx_resource_state(res, 0);
                    if (st == GFX_STATE_COMMON) layout = VK_IMAGE_LAYOUT_GENERAL;
                }
            }
            if (view == VK_NULL_HANDLE) {
                view = null_view_for(d, dim);
                // Puts placeholders in an id range of their own, with the dimension in the low
                // half, so that a null cube and a null 2D texture produce different keys.
                id = 0xFFFFFFFF00000000ull | dim;
            }
            c->images[i].imageView = view;
            c->images[i].imageLayout = layout;
            w.pImageInfo = &c->images[i];
            c->key.push_back(id);
            // The layout is written into the set along with the view, so the same view in another
            // layout needs another set and must differ in the key.
            c->key.push_back(static_cast<uint64_t>(layout));
        }
        c->writes.push_back(w);
    }
    return true;
}

bool flush_descriptors(GfxCommandList *l) {
    GfxRootSignature *rs = l->root;
    if (rs == nullptr || !rs->has_set) return true;
    // The heaps bound to the list serve to notice changes: a generation other than the one stored
    // at the last bind forces a new gather. The descriptors themselves are found through the table
    // handles.
    uint64_t g0 = l->heaps[0] != nullptr ? l->heaps[0]->generation : 0;
    uint64_t g1 = l->heaps[1] != nullptr ? l->heaps[1]->generation : 0;
    if (!l->set_dirty && g0 == l->heap_generation[0] && g1 == l->heap_generation[1] && l->bound_set != VK_NULL_HANDLE) {
        // The set is unchanged, but gfx_cmd_set_root_cbv may have moved an offset in the array
        // since the last draw, and offsets take effect only through a bind. Without dynamic
        // buffers there is nothing to record.
        if (rs->dynamic_count != 0)
            vkCmdBindDescriptorSets(l->cb, VK_PIPELINE_BIND_POINT_GRAPHICS, rs->layout, 0, 1, &l->bound_set,
                                    rs->dynamic_count, l->dynamic_offsets.data());
        return true;
    }
    // Kept between calls so that the vectors retain their capacity and a draw seldom allocates.
    // Its contents are replaced by each gather.
    static thread_local SetContent content;
    if (!gather(l, &content)) return false;
    auto it = rs->sets.find(content.key);
    GfxSetEntry *entry;
    if (it != rs->sets.end()) {
        entry = it->second.get();
    } else {
        // Eviction runs before the allocation, so the new set can use a place just freed. Sets
        // this list already used are not at risk, as their recording count is above zero.
        if (rs->sets.size() >= SET_CACHE_LIMIT) evict_sets(rs);
        uint32_t pool = 0;
        VkDescriptorSet set = allocate_set(rs, &pool);
        if (set == VK_NULL_HANDLE) return false;
        for (VkWriteDescriptorSet &w : content.writes) w.dstSet = set;
        vkUpdateDescriptorSets(l->device->dev, static_cast<uint32_t>(content.writes.size()), content.writes.data(),
                               0, nullptr);
        auto e = std::make_unique<GfxSetEntry>();
        e->set = set;
        e->pool = pool;
        e->key = content.key;
        entry = e.get();
        // Entries live behind unique_ptr so that the raw pointers kept in used_sets stay valid
        // when the map grows.
        rs->sets.emplace(content.key, std::move(e));
    }
    entry->touch = ++rs->touch_clock;
    // Counts the set once for a run of uses by the same recording. If lists A and B use it
    // alternately, A can count and list it twice; that stays balanced, because one count is
    // dropped for each element of used_sets. The epoch tells a new recording of the same list from
    // the previous one.
    if (entry->list != l || entry->list_epoch != l->epoch) {
        entry->list = l;
        entry->list_epoch = l->epoch;
        entry->recording.fetch_add(1);
        l->used_sets.push_back(entry);
    }
    l->bound_set = entry->set;
    l->set_dirty = false;
    // Stored only after the set was found or built, so a failed attempt leaves the list dirty and
    // the next draw tries again.
    l->heap_generation[0] = g0;
    l->heap_generation[1] = g1;
    vkCmdBindDescriptorSets(l->cb, VK_PIPELINE_BIND_POINT_GRAPHICS, rs->layout, 0, 1, &entry->set, rs->dynamic_count,
                            l->dynamic_offsets.data());
    return true;
}

// Maps the topologies handled here; any other value, triangle lists included, is drawn as a
// triangle list.
VkPrimitiveTopology vk_topology(uint32_t t) {
    switch (t) {
    case GFX_TOPOLOGY_POINTLIST:
        return VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    case GFX_TOPOLOGY_LINELIST:
        return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    case GFX_TOPOLOGY_LINESTRIP:
        return VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
    case GFX_TOPOLOGY_TRIANGLESTRIP:
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    default:
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    }
}

// Everything a draw needs, in Vulkan's terms. False: the draw is dropped (as Direct3D's debug layer
// would report; the layer stays silent).
bool prepare_draw(GfxCommandList *l) {
    if (l->pipeline == nullptr || l->root == nullptr) return false;
    // Comes first because open_scope raises pipeline_dirty and viewport_dirty, which the steps
    // below act on, and sets the render_area that the scissor is clipped to.
    open_scope(l);
    if (l->pipeline_dirty) {
        VkFormat color[8];
        // Vulkan wants the pipeline's attachment formats to agree with the scope, so an empty slot
        // is UNDEFINED here just as begin_scope gives it a null view.
        for (uint32_t i = 0; i < l->num_rtvs; ++i) color[i] = l->rtvs[i].view != VK_NULL_HANDLE ? l->rtvs[i].format : VK_FORMAT_UNDEFINED;
        VkFormat depth = VK_FORMAT_UNDEFINED;
        VkFormat stencil = VK_FORMAT_UNDEFINED;
        if (l->has_dsv) {
            depth = l->dsv.format;
            if ((l->dsv.aspects & VK_IMAGE_ASPECT_STENCIL_BIT) != 0) stencil = l->dsv.format;
        }
        VkPipeline p = gfx_pipeline_variant(l->pipeline, l->num_rtvs, color, depth, stencil);
        if (p == VK_NULL_HANDLE) return false;
        // A change of targets or a reopened scope raises the dirty flag but often leads to the
        // same variant, and then no bind is recorded.
        if (p != l->bound_pipeline) {
            vkCmdBindPipeline(l->cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
            l->bound_pipeline = p;
        }
        l->pipeline_dirty = false;
    }
    if (l->viewport_dirty) {
        // Used when no viewport was set: one pixel, flipped like the others.
        VkViewport vp{0, 1, 1, -1, 0, 1};
        if (l->has_viewport) {
            const GfxViewport &v = l->viewport;
            // Direct3D's y runs down the target; a negative height keeps its clip space.
            vp = VkViewport{v.top_left_x, v.top_left_y + v.height, v.width, -v.height, v.min_depth, v.max_depth};
            if (vp.width <= 0.0f) vp.width = 1.0f;
            // An empty or negative height would undo the flip or give a zero height, so it becomes
            // a one-pixel viewport with the same orientation. For the normal case, top 0 and
            // height 1080 give y 1080 and height -1080.
            if (v.height <= 0.0f) {
                vp.y = v.top_left_y + 1.0f;
                vp.height = -1.0f;
            }
        }
        // Without both a scissor and a viewport the rectangle stays empty, and the draw rasterises
        // nothing.
        VkRect2D sc{{0, 0}, {0, 0}};
        if (l->has_scissor && l->has_viewport) {
            VkClearRect c = clip_rect(l->scissor, l->render_area);
            sc = c.rect;
        }
        // Dynamic state outlives rendering scopes and pipeline binds within a command buffer: a
        // replay that sets the same rectangle before every draw records it once.
        if (!l->emitted_valid || std::memcmp(&vp, &l->emitted_viewport, sizeof vp) != 0) vkCmdSetViewport(l->cb, 0, 1, &vp);
        if (!l->emitted_valid || std::memcmp(&sc, &l->emitted_scissor, sizeof sc) != 0) vkCmdSetScissor(l->cb, 0, 1, &sc);
        l->emitted_viewport = vp;
        l->emitted_scissor = sc;
        l->emitted_valid = true;
        l->viewport_dirty = false;
    }
    if (l->topology_dirty) {
        vkCmdSetPrimitiveTopology(l->cb, vk_topology(l->topology));
        bool strip = l->topology == GFX_TOPOLOGY_TRIANGLESTRIP || l->topology == GFX_TOPOLOGY_LINESTRIP;
        bool cut = l->pipeline->desc.ib_strip_cut_value != GFX_STRIP_CUT_DISABLED;
        // Restart is limited to strips, since Vulkan does not allow it for list topologies without
        // an extra feature. It depends on the pipeline's cut value too, which is why changing
        // either one marks the topology dirty.
        vkCmdSetPrimitiveRestartEnable(l->cb, strip && cut ? VK_TRUE : VK_FALSE);
        l->topology_dirty = false;
    }
    if (l->blend_dirty) {
        vkCmdSetBlendConstants(l->cb, l->blend_factor);
        l->blend_dirty = false;
    }
    if (l->stencil_dirty) {
        vkCmdSetStencilReference(l->cb, VK_STENCIL_FACE_FRONT_AND_BACK, l->stencil_ref);
        l->stencil_dirty = false;
    }
    if (l->vb_dirty) {
        for (uint32_t slot = 0; slot < 16; ++slot) {
            // One changed slot rebinds all the slots set so far, as there is a single dirty flag
            // for them. Slots never set are skipped.
            if ((l->vb_mask & (1u << slot)) == 0) continue;
            const GfxVertexBufferView &v = l->vbs[slot];
            uint64_t offset = 0;
            GfxResource *buf = gfx_buffer_from_va(l->device, v.location, &offset);
            if (buf == nullptr) continue;
            VkDeviceSize off = offset;
            // Limits the view to what is left of the buffer; a size of 200 at offset 900 in a
            // buffer of 1000 bytes becomes 100. The inner minimum keeps the unsigned subtraction
            // from wrapping if the offset is past the end.
            VkDeviceSize size = std::min<uint64_t>(v.size, buf->desc.width - std::min(buf->desc.width, offset));
            VkDeviceSize stride = v.stride;
            vkCmdBindVertexBuffers2(l->cb, slot, 1, &buf->buffer, &off, &size, &stride);
        }
        l->vb_dirty = false;
    }
    if (l->ib_dirty && l->has_ib) {
        uint64_t offset = 0;
        GfxResource *buf = gfx_buffer_from_va(l->device, l->ib.location, &offset);
        if (buf != nullptr)
            vkCmdBindIndexBuffer(l->cb, buf->buffer, offset,
                                 l->ib.format == GFX_FORMAT_R16_UINT ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
        l->ib_dirty = false;
    }
    // Runs last: a missing root CBV or a failed allocation still drops the draw here, while the
    // state emitted above stays valid for the next one.
    return flush_descriptors(l);
}

}  // namespace

// ---- Allocators --------------------------------------------------------------------------------

int32_t gfx_create_command_allocator(GfxDevice *d, GfxCommandAllocator **out) {
    *out = nullptr;
    // The pool is made without the flag for resetting single buffers, so command buffers are
    // recycled together through gfx_command_allocator_reset.
    VkCommandPoolCreateInfo ci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    ci.queueFamilyIndex = d->queue_family;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkResult r = vkCreateCommandPool(d->dev, &ci, nullptr, &pool);
    if (r != VK_SUCCESS) return gfx_result(r);
    auto *a = new GfxCommandAllocator{};
    a->device = d;
    a->pool = pool;
    *out = a;
    return GFX_OK;
}

// Destroying the pool frees its command buffers as well, so the GPU must have finished with them
// and no list may still be recording into one.
void gfx_command_allocator_release(GfxCommandAllocator *a) {
    if (a == nullptr) return;
    vkDestroyCommandPool(a->device->dev, a->pool, nullptr);
    delete a;
}

// Resets all buffers of the pool at once, and with next back at 0 gfx_cmd_reset hands them out
// again from the first. Vulkan requires that none of them is still pending on the GPU.
int32_t gfx_command_allocator_reset(GfxCommandAllocator *a) {
    VkResult r = vkResetCommandPool(a->device->dev, a->pool, 0);
    gfx_check(a->device, r);
    a->next = 0;
    return gfx_result(r);
}

// ---- Lists -----------------------------------------------------------------------------------

int32_t gfx_create_command_list(GfxDevice *d, GfxCommandList **out) {
    auto *l = new GfxCommandList{};
    l->device = d;
    // A new list has no command buffer yet; gfx_cmd_reset must give it one before any command
    // takes effect.
    reset_bound_state(l);
    *out = l;
    return GFX_OK;
}

void gfx_command_list_release(GfxCommandList *l) {
    if (l == nullptr) return;
    if (l->recording) release_sets_unsubmitted(l);
    // Handles a list that was closed but never submitted and so still holds its counts. After a
    // submission, or after the call above, used_sets is empty and nothing happens here.
    for (GfxSetEntry *e : l->used_sets) e->recording.fetch_sub(1);
    delete l;
}

int32_t gfx_cmd_reset(GfxCommandList *l, GfxCommandAllocator *a) {
    GfxDevice *d = l->device;
    // An open list has to be closed first, otherwise its command buffer would be abandoned halfway
    // through recording.
    if (l->recording) return GFX_E_INVALID_CALL;
    // Sets of a closed list that was never executed are free again.
    release_sets_unsubmitted(l);
    // A new buffer is allocated only when those made since the allocator was created are all
    // handed out. Each reset takes the next one, so several lists recorded one after another from
    // one allocator do not overwrite each other.
    if (a->next == a->buffers.size()) {
        VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        ai.commandPool = a->pool;
        // Secondary: the queue runs a submission's lists from one primary of its own.
        ai.level = VK_COMMAND_BUFFER_LEVEL_SECONDARY;
        ai.commandBufferCount = 1;
        VkCommandBuffer cb = VK_NULL_HANDLE;
        VkResult r = vkAllocateCommandBuffers(d->dev, &ai, &cb);
        if (!gfx_check(d, r)) return gfx_result(r);
        a->buffers.push_back(cb);
    }
    l->cb = a->buffers[a->next++];
    l->allocator = a;
    VkCommandBufferInheritanceInfo inherit{VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO};
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    // Vulkan requires inheritance info for a secondary command buffer. It names no render pass
    // because the list begins and ends its rendering scopes itself.
    bi.pInheritanceInfo = &inherit;
    VkResult r = vkBeginCommandBuffer(l->cb, &bi);
    if (!gfx_check(d, r)) return gfx_result(r);
    l->recording = true;
    // Each recording on the device gets its own number, which lets flush_descriptors see that a
    // set was counted for an earlier recording and must be counted again.
    l->epoch = d->list_epoch.fetch_add(1) + 1;
    reset_bound_state(l);
    // Direct3D orders the work of consecutive lists; Vulkan needs it said. The barrier joins the
    // list's first barrier when that is its first command (each one costs the CPU driver a wait).
    l->start_barrier_pending = true;
    return GFX_OK;
}

// Ends the recording but keeps used_sets, whose counts protect the sets until
// gfx_root_signature_stamp takes over at submission or the list is reset or released.
int32_t gfx_cmd_close(GfxCommandList *l) {
    if (!list_usable(l)) return GFX_E_INVALID_CALL;
    // An open rendering scope has to end before vkEndCommandBuffer, since it may not reach past
    // the end of the list.
    gfx_cmd_end_scope(l);
    l->recording = false;
    VkResult r = vkEndCommandBuffer(l->cb);
    gfx_check(l->device, r);
    return gfx_result(r);
}

namespace {

// A barrier over all stages and all memory, making earlier writes visible to later reads and
// writes. It names no image and so changes no layout.
VkMemoryBarrier2 list_start_barrier() {
    VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    return mb;
}

}  // namespace

// Records the waiting start barrier on its own, for a list whose first real work is a copy or a
// rendering scope. Later calls return at once, so a list pays for it once at most.
void gfx_cmd_flush_start_barrier(GfxCommandList *l) {
    if (!l->start_barrier_pending) return;
    l->start_barrier_pending = false;
    VkMemoryBarrier2 mb = list_start_barrier();
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &mb;
    vkCmdPipelineBarrier2(l->cb, &dep);
}

// Does nothing without an open scope, so copies and barriers can call it freely. The bound targets
// stay in the list, and the next draw opens the scope again with them.
void gfx_cmd_end_scope(GfxCommandList *l) {
    if (!l->scope_open) return;
    vkCmdEndRendering(l->cb);
    l->scope_open = false;
}

// Hands the sets of a submitted list from the recording count over to the submission serial, which
// evict_sets compares with the completed one.
void gfx_root_signature_stamp(GfxCommandList *l, uint64_t serial) {
    for (GfxSetEntry *e : l->used_sets) {
        uint64_t prev = e->last_submit.load();
        // Raises last_submit to serial but never lowers it: with 7 stored and serial 9 it becomes
        // 9, with 12 stored it stays. A failed exchange reloads prev, so the loop tests again
        // against the newer value.
        while (prev < serial && !e->last_submit.compare_exchange_weak(prev, serial)) {
        }
        // Dropped after last_submit was raised; in the other order there would be a moment when
        // neither test in evict_sets protects a set the GPU is about to read.
        e->recording.fetch_sub(1);
        if (e->list == l) e->list = nullptr;
    }
    l->used_sets.clear();
}

void gfx_cmd_barrier(GfxCommandList *l, uint32_t count, const GfxBarrier *barriers) {
    if (!list_usable(l)) return;
    gfx_cmd_end_scope(l);
    // Lists record a few barriers at a time; only a long batch allocates.
    constexpr uint32_t INLINE = 8;
    VkImageMemoryBarrier2 image_inline[INLINE];
    VkBufferMemoryBarrier2 buffer_inline[INLINE];
    std::vector<VkImageMemoryBarrier2> image_heap;
    std::vector<VkBufferMemoryBarrier2> buffer_heap;
    // Each barrier adds at most one entry to one of the two arrays, so count is large enough for
    // either of them.
    if (count > INLINE) {
        image_heap.resize(count);
        buffer_heap.resize(count);
    }
    VkImageMemoryBarrier2 *images = count > INLINE ? image_heap.data() : image_inline;
    VkBufferMemoryBarrier2 *buffers = count > INLINE ? buffer_heap.data() : buffer_inline;
    uint32_t nimages = 0;
    uint32_t nbuffers = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const GfxBarrier &b = barriers[i];
        GfxResource *r = b.resource;
        // A barrier that changes no state is skipped, and if all are skipped no command is
        // recorded.
        if (r == nullptr || b.before == b.after) continue;
        if (r->buffer != VK_NULL_HANDLE) {
            VkBufferMemoryBarrier2 x{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2};
            gfx_state_scope(r, b.before, false, &x.srcStageMask, &x.srcAccessMask);
            gfx_state_scope(r, b.after, true, &x.dstStageMask, &x.dstAccessMask);
            x.srcQueueFamilyIndex = x.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            x.buffer = r->buffer;
            x.size = VK_WHOLE_SIZE;
            buffers[nbuffers++] = x;
            // A buffer has no layouts and is tracked as a whole, so the barrier's subresource is
            // ignored.
            set_states(r, GFX_ALL_SUBRESOURCES, b.after);
            continue;
        }
        VkImageMemoryBarrier2 x{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
        gfx_state_scope(r, b.before, false, &x.srcStageMask, &x.srcAccessMask);
        gfx_state_scope(r, b.after, true, &x.dstStageMask, &x.dstAccessMask);
        // An image that has not had a layout yet starts from UNDEFINED whatever state the caller
        // names, which also means Vulkan need not keep its contents.
        x.oldLayout = r->undefined_layout ? VK_IMAGE_LAYOUT_UNDEFINED : gfx_layout_for_state(r, b.before);
        x.newLayout = gfx_layout_for_state(r, b.after);
        x.srcQueueFamilyIndex = x.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        x.image = r->image;
        image_range(r, b.subresource, &x.subresourceRange);
        images[nimages++] = x;
        set_states(r, b.subresource, b.after);
        r->undefined_layout = false;
    }
    // Leaves a pending start barrier pending, so a later command can still carry it.
    if (nimages == 0 && nbuffers == 0) return;
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    // Declared outside the condition because dep keeps a pointer to it until the call below.
    VkMemoryBarrier2 start = list_start_barrier();
    if (l->start_barrier_pending) {
        l->start_barrier_pending = false;
        dep.memoryBarrierCount = 1;
        dep.pMemoryBarriers = &start;
    }
    dep.imageMemoryBarrierCount = nimages;
    dep.pImageMemoryBarriers = images;
    dep.bufferMemoryBarrierCount = nbuffers;
    dep.pBufferMemoryBarriers = buffers;
    vkCmdPipelineBarrier2(l->cb, &dep);
}

namespace {

// After a copy into a readback buffer the host reads it once the fence has passed.
void host_visibility(GfxCommandList *l, GfxResource *dst) {
    // Other heap types need no barrier to the host here. Waiting on the fence alone does not make
    // device writes visible to host reads in Vulkan, so the copy functions that write buffers call
    // this afterwards.
    if (dst->heap_type != GFX_HEAP_READBACK) return;
    VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
    mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    mb.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &mb;
    vkCmdPipelineBarrier2(l->cb, &dep);
}

VkBufferImageCopy footprint_copy(const GfxFootprint &f, const GfxResource *img, uint32_t subresource, uint32_t x,
                                 uint32_t y, uint32_t z, const GfxBox *box) {
    GfxFormatInfo fi = gfx_format_info(f.format);
    VkBufferImageCopy c{};
    c.bufferOffset = f.offset;
    uint32_t texel = fi.bytes == 0 ? 4 : fi.bytes;
    // Vulkan counts the row length in texels, not bytes. A pitch of 1024 with 4-byte texels is
    // 256; for a block format with 8 bytes per block, a pitch of 512 is 64 blocks, also 256
    // texels.
    c.bufferRowLength = fi.block ? (f.row_pitch / texel) * 4 : f.row_pitch / texel;
    // Block formats need a height in whole blocks, so 30 rows become 32.
    c.bufferImageHeight = fi.block ? ((f.height + 3) / 4) * 4 : f.height;
    uint32_t per_plane = img->mips * img->layers;
    uint32_t s = subresource % per_plane;
    VkImageAspectFlags aspect = img->aspects;
    // A copy between a buffer and an image must name exactly one aspect, so for combined formats
    // the plane decides: with 1 mip and 1 layer, subresource 0 is depth and 1 is stencil.
    if (aspect == (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT))
        aspect = subresource >= per_plane ? VK_IMAGE_ASPECT_STENCIL_BIT : VK_IMAGE_ASPECT_DEPTH_BIT;
    c.imageSubresource = {aspect, s % img->mips, s / img->mips, 1};
    c.imageOffset = {static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(z)};
    c.imageExtent = {f.width, f.height, std::max<uint32_t>(1, f.depth)};
    if (box != nullptr) {
        c.imageExtent = {box->right - box->left, box->bottom - box->top, std::max<uint32_t>(1, box->back - box->front)};
    }
    return c;
}

}  // namespace

void gfx_cmd_copy_resource(GfxCommandList *l, GfxResource *dst, GfxResource *src) {
    if (!list_usable(l) || dst == nullptr || src == nullptr) return;
    gfx_cmd_end_scope(l);
    gfx_cmd_flush_start_barrier(l);
    // Buffers of different size are copied up to the smaller one, so neither is overrun.
    if (dst->buffer != VK_NULL_HANDLE && src->buffer != VK_NULL_HANDLE) {
        VkBufferCopy c{0, 0, std::min(dst->desc.width, src->desc.width)};
        vkCmdCopyBuffer(l->cb, src->buffer, dst->buffer, 1, &c);
        host_visibility(l, dst);
        return;
    }
    if (dst->image == VK_NULL_HANDLE || src->image == VK_NULL_HANDLE) return;
    // One layout is passed for the whole image, taken from subresource 0, so all subresources
    // being copied have to be in the same state.
    VkImageLayout sl = current_layout(src, 0);
    VkImageLayout dl = current_layout(dst, 0);
    bool same = dst->desc.width == src->desc.width && dst->desc.height == src->desc.height &&
                dst->vk_format == src->vk_format && dst->mips == src->mips && dst->layers == src->layers;
    if (same) {
        // One region per mip level (at most 16 of them).
        VkImageCopy regions[16];
        uint32_t nregions = std::min<uint32_t>(src->mips, 16);
        for (uint32_t m = 0; m < nregions; ++m) {
            VkImageCopy c{};
            c.srcSubresource = {src->aspects, m, 0, src->layers};
            c.dstSubresource = {dst->aspects, m, 0, dst->layers};
            // Each mip halves the size but never goes below 1: a 1024x256 image has 2x1 at mip 9,
            // where the shifted height would be 0. The width is shifted before the cast because it
            // is stored in a wider type.
            c.extent = {std::max<uint32_t>(1, static_cast<uint32_t>(src->desc.width >> m)),
                        std::max<uint32_t>(1, src->desc.height >> m), 1};
            regions[m] = c;
        }
        vkCmdCopyImage(l->cb, src->image, sl, dst->image, dl, nregions, regions);
        return;
    }
    // Into a swap-chain buffer of another size or format: a blit that converts and stretches.
    VkImageBlit b{};
    b.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.srcOffsets[1] = {static_cast<int32_t>(src->desc.width), static_cast<int32_t>(src->desc.height), 1};
    b.dstOffsets[1] = {static_cast<int32_t>(dst->desc.width), static_cast<int32_t>(dst->desc.height), 1};
    vkCmdBlitImage(l->cb, src->image, sl, dst->image, dl, 1, &b, VK_FILTER_LINEAR);
}

void gfx_cmd_copy_buffer_region(GfxCommandList *l, GfxResource *dst, uint64_t dst_offset, GfxResource *src,
                                uint64_t src_offset, uint64_t bytes) {
    if (!list_usable(l) || dst == nullptr || src == nullptr || dst->buffer == VK_NULL_HANDLE ||
        src->buffer == VK_NULL_HANDLE || bytes == 0)
        return;
    // A range that reaches past either buffer drops the whole copy instead of shortening it. The
    // tests come before the scope is ended, so a dropped copy does not interrupt rendering.
    if (dst_offset + bytes > dst->desc.width || src_offset + bytes > src->desc.width) return;
    gfx_cmd_end_scope(l);
    gfx_cmd_flush_start_barrier(l);
    VkBufferCopy c{src_offset, dst_offset, bytes};
    vkCmdCopyBuffer(l->cb, src->buffer, dst->buffer, 1, &c);
    host_visibility(l, dst);
}

void gfx_cmd_copy_texture_region(GfxCommandList *l, const GfxCopyLocation *dst, uint32_t x, uint32_t y, uint32_t z,
                                 const GfxCopyLocation *src, const GfxBox *box) {
    if (!list_usable(l) || dst == nullptr || src == nullptr || dst->resource == nullptr || src->resource == nullptr)
        return;
    // Copies are not allowed inside a rendering scope, so it is closed here; the next draw reopens
    // it and loads what was stored.
    gfx_cmd_end_scope(l);
    gfx_cmd_flush_start_barrier(l);
    GfxResource *d = dst->resource;
    GfxResource *s = src->resource;
    if (dst->type == GFX_COPY_SUBRESOURCE && src->type == GFX_COPY_FOOTPRINT) {
        if (d->image == VK_NULL_HANDLE || s->buffer == VK_NULL_HANDLE) return;
        VkBufferImageCopy c = footprint_copy(src->footprint, d, dst->subresource, x, y, z, nullptr);
        if (box != nullptr) {
            // A box over the footprint: start the buffer read at its corner.
            GfxFormatInfo fi = gfx_format_info(src->footprint.format);
            // Box coordinates are texels while block data is addressed by block. With 8-byte
            // blocks and a pitch of 256, left 8 and top 4 are block 2 of row 1, so the offset
            // grows by 256 + 16 = 272.
            uint32_t bx = fi.block ? box->left / 4 : box->left;
            uint32_t by = fi.block ? box->top / 4 : box->top;
            c.bufferOffset += static_cast<uint64_t>(by) * src->footprint.row_pitch + static_cast<uint64_t>(bx) * fi.bytes;
            c.imageExtent = {box->right - box->left, box->bottom - box->top, std::max<uint32_t>(1, box->back - box->front)};
        }
        vkCmdCopyBufferToImage(l->cb, s->buffer, d->image, current_layout(d, dst->subresource), 1, &c);
        return;
    }
    // The readback direction: the box selects the part of the image to read, and x and y move the
    // place in the buffer where it lands.
    if (dst->type == GFX_COPY_FOOTPRINT && src->type == GFX_COPY_SUBRESOURCE) {
        if (s->image == VK_NULL_HANDLE || d->buffer == VK_NULL_HANDLE) return;
        VkBufferImageCopy c = footprint_copy(dst->footprint, s, src->subresource, 0, 0, 0, nullptr);
        if (box != nullptr) {
            c.imageOffset = {static_cast<int32_t>(box->left), static_cast<int32_t>(box->top), static_cast<int32_t>(box->front)};
            c.imageExtent = {box->right - box->left, box->bottom - box->top, std::max<uint32_t>(1, box->back - box->front)};
        }
        GfxFormatInfo fi = gfx_format_info(dst->footprint.format);
        c.bufferOffset += static_cast<uint64_t>(y) * dst->footprint.row_pitch + static_cast<uint64_t>(x) * fi.bytes;
        vkCmdCopyImageToBuffer(l->cb, s->image, current_layout(s, src->subresource), d->buffer, 1, &c);
        host_visibility(l, d);
        return;
    }
    if (dst->type == GFX_COPY_SUBRESOURCE && src->type == GFX_COPY_SUBRESOURCE) {
        if (s->image == VK_NULL_HANDLE || d->image == VK_NULL_HANDLE) return;
        // Plane numbers wrap away here and the copy names all aspects of each image. With 3 mips
        // and 2 layers, subresource 4 is mip 1 of layer 1.
        uint32_t sp = s->mips * s->layers;
        uint32_t dp = d->mips * d->layers;
        uint32_t ss = src->subresource % sp;
        uint32_t ds = dst->subresource % dp;
        VkImageCopy c{};
        c.srcSubresource = {s->aspects, ss % s->mips, ss / s->mips, 1};
        c.dstSubresource = {d->aspects, ds % d->mips, ds / d->mips, 1};
        c.dstOffset = {static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(z)};
        // Without a box the whole source mip is copied, so its size is derived from the mip: an
        // 800 wide texture has 200 at mip 2.
        uint32_t sw = std::max<uint32_t>(1, static_cast<uint32_t>(s->desc.width >> (ss % s->mips)));
        uint32_t sh = std::max<uint32_t>(1, s->desc.height >> (ss % s->mips));
        c.extent = {sw, sh, 1};
        if (box != nullptr) {
            c.srcOffset = {static_cast<int32_t>(box->left), static_cast<int32_t>(box->top), static_cast<int32_t>(box->front)};
            c.extent = {box->right - box->left, box->bottom - box->top, std::max<uint32_t>(1, box->back - box->front)};
        }
        // An empty box copies nothing, and Vulkan does not accept a copy of zero extent.
        if (c.extent.width == 0 || c.extent.height == 0) return;
        vkCmdCopyImage(l->cb, s->image, current_layout(s, src->subresource), d->image,
                       current_layout(d, dst->subresource), 1, &c);
    }
}

void gfx_cmd_clear_rtv(GfxCommandList *l, GfxCpuHandle rtv, const float color[4], uint32_t num_rects,
                       const GfxRect *rects) {
    if (!list_usable(l)) return;
    GfxDescriptor desc{};
    GfxResource *res = nullptr;
    if (!attachment_descriptor(l->device, rtv, GFX_HEAP_TYPE_RTV, &desc, &res)) return;
    VkClearAttachment att{};
    att.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    std::memcpy(att.clearValue.color.float32, color, sizeof(float) * 4);
    // A bound target of the scope's full size is cleared inside the scope; anything else alone.
    for (uint32_t i = 0; i < l->num_rtvs; ++i) {
        // Matches by view id, not by handle, so the target is recognised even when the clear names
        // it through another heap slot. Empty slots are passed over.
        if (l->rtvs[i].view_id != desc.view_id || l->rtvs[i].view == VK_NULL_HANDLE) continue;
        open_scope(l);
        // vkCmdClearAttachments cannot reach outside the render area. If a smaller target bound
        // beside this one shrank the area, clearing here would miss the rest, so the loop goes on
        // and the clear gets a scope of its own.
        if (l->render_area.extent.width == desc.width && l->render_area.extent.height == desc.height) {
            att.colorAttachment = i;
            clear_in_scope(l, att, l->render_area, num_rects, rects);
            return;
        }
    }
    gfx_cmd_end_scope(l);
    // This scope is begun without open_scope and leaves scope_open, render_area and the bound
    // targets unchanged. The next draw therefore opens a scope over the bound targets again.
    VkRect2D area{};
    begin_scope(l, 1, &desc, nullptr, &area);
    att.colorAttachment = 0;
    clear_in_scope(l, att, area, num_rects, rects);
    vkCmdEndRendering(l->cb);
}

void gfx_cmd_clear_dsv(GfxCommandList *l, GfxCpuHandle dsv, uint32_t flags, float depth, uint8_t stencil,
                       uint32_t num_rects, const GfxRect *rects) {
    if (!list_usable(l)) return;
    GfxDescriptor desc{};
    GfxResource *res = nullptr;
    if (!attachment_descriptor(l->device, dsv, GFX_HEAP_TYPE_DSV, &desc, &res)) return;
    VkClearAttachment att{};
    if ((flags & GFX_CLEAR_DEPTH) != 0) att.aspectMask |= VK_IMAGE_ASPECT_DEPTH_BIT;
    // Asking for stencil on a view without it is ignored; if nothing else was asked for, the mask
    // is empty and the clear is dropped below.
    if ((flags & GFX_CLEAR_STENCIL) != 0 && (desc.aspects & VK_IMAGE_ASPECT_STENCIL_BIT) != 0)
        att.aspectMask |= VK_IMAGE_ASPECT_STENCIL_BIT;
    if (att.aspectMask == 0) return;
    att.clearValue.depthStencil = {depth, stencil};
    if (l->has_dsv && l->dsv.view_id == desc.view_id) {
        open_scope(l);
        // As with colour, the clear stays in the bound scope only if that scope covers the whole
        // view.
        if (l->render_area.extent.width == desc.width && l->render_area.extent.height == desc.height) {
            clear_in_scope(l, att, l->render_area, num_rects, rects);
            return;
        }
    }
    gfx_cmd_end_scope(l);
    VkRect2D area{};
    desc.dsv_flags = 0;  // a clear writes
    begin_scope(l, 0, nullptr, &desc, &area);
    clear_in_scope(l, att, area, num_rects, rects);
    vkCmdEndRendering(l->cb);
}

void gfx_cmd_set_render_targets(GfxCommandList *l, uint32_t num, const GfxCpuHandle *rtvs, bool single_range,
                                const GfxCpuHandle *dsv) {
    if (!list_usable(l)) return;
    uint32_t n = std::min<uint32_t>(num, 8);
    GfxDescriptor colors[8];
    for (uint32_t i = 0; i < n; ++i) {
        // With a single range, the targets are consecutive heap slots starting at the first
        // handle, and one step of ptr is one slot.
        GfxCpuHandle h = single_range ? GfxCpuHandle{rtvs[0].ptr + i} : rtvs[i];
        GfxResource *res = nullptr;
        // A handle that leads to no live view leaves this empty descriptor, and begin_scope later
        // turns it into a null attachment instead of shifting the other targets.
        colors[i] = GfxDescriptor{};
        attachment_descriptor(l->device, h, GFX_HEAP_TYPE_RTV, &colors[i], &res);
    }
    GfxDescriptor depth{};
    bool has_depth = false;
    if (dsv != nullptr) {
        GfxResource *res = nullptr;
        has_depth = attachment_descriptor(l->device, *dsv, GFX_HEAP_TYPE_DSV, &depth, &res);
    }
    // The same views again change nothing (as in Direct3D): an open scope stays open.
    bool same = n == l->num_rtvs && has_depth == l->has_dsv &&
                (!has_depth || (depth.view_id == l->dsv.view_id && depth.view == l->dsv.view && depth.dsv_flags == l->dsv.dsv_flags));
    for (uint32_t i = 0; same && i < n; ++i) same = colors[i].view_id == l->rtvs[i].view_id && colors[i].view == l->rtvs[i].view;
    if (same) return;
    gfx_cmd_end_scope(l);
    l->num_rtvs = n;
    // Descriptors are copied by value, so rewriting the heap slots afterwards does not change the
    // targets already bound.
    std::copy(colors, colors + n, l->rtvs);
    l->has_dsv = has_depth;
    if (has_depth) l->dsv = depth;
    l->pipeline_dirty = true;
    l->viewport_dirty = true;
}

void gfx_cmd_set_viewports(GfxCommandList *l, uint32_t num, const GfxViewport *viewports) {
    if (!list_usable(l) || num == 0) return;
    // Only the first viewport is used, and the same holds for the scissor rectangles below.
    l->viewport = viewports[0];
    l->has_viewport = true;
    l->viewport_dirty = true;
}

void gfx_cmd_set_scissor_rects(GfxCommandList *l, uint32_t num, const GfxRect *rects) {
    if (!list_usable(l) || num == 0) return;
    l->scissor = rects[0];
    l->has_scissor = true;
    l->viewport_dirty = true;
}

void gfx_cmd_set_pipeline(GfxCommandList *l, GfxPipeline *p) {
    if (!list_usable(l)) return;
    if (p != l->pipeline) {
        // Only noted here: the Vulkan pipeline depends on the formats of the bound targets, so
        // prepare_draw picks the variant and binds it.
        l->pipeline = p;
        l->pipeline_dirty = true;
        l->topology_dirty = true;  // the strip cut belongs to the pipeline
    }
}

void gfx_cmd_set_root_signature(GfxCommandList *l, GfxRootSignature *root) {
    if (!list_usable(l)) return;
    // Setting the same signature again keeps the root arguments and the bound set.
    if (root == l->root) return;
    // Direct3D forgets the root arguments when the signature changes.
    l->root = root;
    std::fill(std::begin(l->tables), std::end(l->tables), 0);
    std::fill(std::begin(l->cbvs), std::end(l->cbvs), 0);
    l->set_dirty = true;
    // The old set belongs to another layout, and a null handle keeps flush_descriptors from
    // reusing it.
    l->bound_set = VK_NULL_HANDLE;
}

void gfx_cmd_set_descriptor_heaps(GfxCommandList *l, uint32_t num, GfxDescriptorHeap *const *heaps) {
    if (!list_usable(l)) return;
    // Each call replaces both heaps, so a type that is not passed ends up unbound; if two heaps
    // share a type, the last one wins.
    l->heaps[0] = l->heaps[1] = nullptr;
    for (uint32_t i = 0; i < num; ++i) {
        if (heaps[i] == nullptr) continue;
        if (heaps[i]->type == GFX_HEAP_TYPE_CBV_SRV_UAV) l->heaps[0] = heaps[i];
        if (heaps[i]->type == GFX_HEAP_TYPE_SAMPLER) l->heaps[1] = heaps[i];
    }
    l->set_dirty = true;
}

void gfx_cmd_set_root_table(GfxCommandList *l, uint32_t param, GfxGpuHandle base) {
    if (!list_usable(l) || param >= GFX_MAX_ROOT_PARAMS) return;
    // Replays often set the same table before each draw; skipping those keeps the set clean and
    // spares a gather.
    if (l->tables[param] != base.ptr) {
        l->tables[param] = base.ptr;
        l->set_dirty = true;
    }
}

void gfx_cmd_set_root_constants(GfxCommandList *l, uint32_t param, uint32_t num_values, const void *data,
                                uint32_t dest_offset) {
    if (!list_usable(l) || l->root == nullptr || param >= l->root->params.size()) return;
    const GfxRootParamInfo &p = l->root->params[param];
    // Offsets and counts are in 32-bit values, and a write past the parameter's declared size is
    // dropped whole.
    if (p.type != GFX_ROOT_PARAM_CONSTANTS || dest_offset + num_values > p.num_values) return;
    // Constants are recorded at once, not gathered at the draw, so the root signature must already
    // be set. A dest_offset of 2 with 3 values writes bytes 8 to 19 of the parameter.
    vkCmdPushConstants(l->cb, l->root->layout, p.stages, p.push_offset + dest_offset * 4, num_values * 4, data);
}

void gfx_cmd_set_root_cbv(GfxCommandList *l, uint32_t param, uint64_t gpu_va) {
    if (!list_usable(l) || param >= GFX_MAX_ROOT_PARAMS) return;
    // Only a change of buffer needs another set; the offset is a dynamic one.
    if ((l->cbvs[param] >> 32) != (gpu_va >> 32)) l->set_dirty = true;
    l->cbvs[param] = gpu_va;
    // While the set is still good, the new offset goes straight into dynamic_offsets and the next
    // draw rebinds with it, without a gather. The size comparison makes sure that the array fits
    // this root signature before it is indexed.
    if (l->root != nullptr && param < l->root->params.size() && l->root->params[param].type == GFX_ROOT_PARAM_CBV &&
        !l->set_dirty && l->dynamic_offsets.size() == l->root->dynamic_count) {
        uint64_t offset = gpu_va & 0xFFFFFFFFu;
        // Past the end the set's range would not fit: gather again.
        GfxResource *buf = gfx_buffer_from_va(l->device, gpu_va, &offset);
        uint32_t di = l->root->params[param].dynamic_index;
        uint64_t range = l->root->params[param].cbv_size != 0 ? l->root->params[param].cbv_size : 65536;
        range = std::min<uint64_t>(range, l->device->limits.maxUniformBufferRange);
        // With a range of 256 in a buffer of 1024 bytes, offset 768 just fits but 896 does not;
        // the next draw then gathers again and gets a set with a shorter range.
        if (buf == nullptr || offset + std::min<uint64_t>(range, buf->desc.width) > buf->desc.width) {
            l->set_dirty = true;
        } else {
            l->dynamic_offsets[di] = static_cast<uint32_t>(offset);
        }
    }
}

void gfx_cmd_set_topology(GfxCommandList *l, uint32_t topology) {
    if (!list_usable(l)) return;
    if (topology != l->topology) {
        l->topology = topology;
        l->topology_dirty = true;
    }
}

void gfx_cmd_set_vertex_buffers(GfxCommandList *l, uint32_t start_slot, uint32_t num,
                                const GfxVertexBufferView *views) {
    if (!list_usable(l)) return;
    // Slots from 16 on are dropped, matching the size of the mask loop in prepare_draw.
    for (uint32_t i = 0; i < num && start_slot + i < 16; ++i) {
        l->vbs[start_slot + i] = views[i];
        // Bits are added but not removed here, so earlier slots stay bound until the list is
        // reset.
        l->vb_mask |= 1u << (start_slot + i);
    }
    l->vb_dirty = true;
}

void gfx_cmd_set_index_buffer(GfxCommandList *l, const GfxIndexBufferView *view) {
    if (!list_usable(l)) return;
    if (view == nullptr) {
        // Indexed draws are dropped until another index buffer is set; other draws are unaffected.
        l->has_ib = false;
        return;
    }
    l->ib = *view;
    l->has_ib = true;
    l->ib_dirty = true;
}

void gfx_cmd_set_blend_factor(GfxCommandList *l, const float factor[4]) {
    if (!list_usable(l)) return;
    std::memcpy(l->blend_factor, factor, sizeof l->blend_factor);
    l->blend_dirty = true;
}

void gfx_cmd_set_stencil_ref(GfxCommandList *l, uint32_t ref) {
    if (!list_usable(l)) return;
    l->stencil_ref = ref;
    l->stencil_dirty = true;
}

void gfx_cmd_draw(GfxCommandList *l, uint32_t vertex_count, uint32_t instance_count, uint32_t start_vertex,
                  uint32_t start_instance) {
    // Empty draws return before prepare_draw, so they neither open a scope nor bind anything.
    if (!list_usable(l) || vertex_count == 0 || instance_count == 0) return;
    if (!prepare_draw(l)) return;
    vkCmdDraw(l->cb, vertex_count, instance_count, start_vertex, start_instance);
}

void gfx_cmd_draw_indexed(GfxCommandList *l, uint32_t index_count, uint32_t instance_count, uint32_t start_index,
                          int32_t base_vertex, uint32_t start_instance) {
    // The index buffer is checked here because prepare_draw also serves plain draws and does not
    // fail without one.
    if (!list_usable(l) || index_count == 0 || instance_count == 0 || !l->has_ib) return;
    if (!prepare_draw(l)) return;
    vkCmdDrawIndexed(l->cb, index_count, instance_count, start_index, base_vertex, start_instance);
}
