// Frame resources: what the renderer replaces while frames in flight may still read it waits on the
// record parity's retention list until that parity is started again (after its fence), and the
// reset of the per-frame recording state after every replayed or abandoned frame.
#include "gpu/renderer/draw_path.h"
#include "gpu/renderer/renderer.h"
#include "gpu/renderer/renderer_services.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Keeps replaced resources and pipelines alive by moving the caller's reference into the list of
// the parity being recorded. retain_in_flight adds to that list, retention_release empties it once
// render_frame has done its waits and reaches that parity again, and retention_free_all also gives
// back the storage.
RetentionList s_lists[RENDERER_MAX_PARITIES];

// Adds both items or neither: room for the two is secured before the first is stored.
int retain_items(RetentionItem a, bool has_a, RetentionItem b, bool has_b) {
    uint32_t parity = g_renderer.record_parity % RENDERER_MAX_PARITIES;
    RetentionList &l = s_lists[parity];
    uint64_t needed = l.count + (has_a ? 1 : 0) + (has_b ? 1 : 0);
    if (needed == l.count) return 1;
    if (needed > l.capacity) {
        // One doubling is enough, since at most two items arrive: 64 held plus 2 needs 66 and gets
        // 128.
        uint64_t cap = l.capacity == 0 ? 64 : l.capacity * 2;
        void *grown = std::realloc(l.items, cap * sizeof(RetentionItem));
        // A failed realloc leaves the old block valid, so items already waiting are still released
        // later.
        if (grown == nullptr) {
            std::fprintf(stderr, "[D3D12] unable to retain in-flight resources\n");
            g_renderer.device_lost = 1;
            return 0;
        }
        l.items = static_cast<RetentionItem *>(grown);
        l.capacity = cap;
    }
    if (has_a) l.items[l.count++] = a;
    if (has_b) l.items[l.count++] = b;
    return 1;
}

void release_item(const RetentionItem &item) {
    if (item.resource != nullptr) gfx_resource_release(item.resource);
    if (item.pipeline != nullptr) gfx_pipeline_release(item.pipeline);
}

}  // namespace

// Null pointers are skipped. On 1 the list owns the references and the caller's pointers are
// cleared; on 0 the caller keeps both.
int retain_in_flight(GfxResource **first, GfxResource **second) {
    bool a = first != nullptr && *first != nullptr;
    bool b = second != nullptr && *second != nullptr;
    if (retain_items(RetentionItem{a ? *first : nullptr, nullptr}, a, RetentionItem{b ? *second : nullptr, nullptr},
                     b) == 0)
        return 0;
    if (a) *first = nullptr;
    if (b) *second = nullptr;
    return 1;
}

int retain_in_flight(GfxPipeline **first, GfxPipeline **second) {
    bool a = first != nullptr && *first != nullptr;
    bool b = second != nullptr && *second != nullptr;
    if (retain_items(RetentionItem{nullptr, a ? *first : nullptr}, a, RetentionItem{nullptr, b ? *second : nullptr},
                     b) == 0)
        return 0;
    if (a) *first = nullptr;
    if (b) *second = nullptr;
    return 1;
}

// Only the count is reset, so the storage is reused by later frames.
void retention_release(uint32_t parity) {
    RetentionList &l = s_lists[parity % RENDERER_MAX_PARITIES];
    for (uint64_t i = 0; i < l.count; ++i) release_item(l.items[i]);
    l.count = 0;
}

// Covers every parity at once, so no frame may still be in flight. The reset to null lets a later
// realloc start afresh.
void retention_free_all() {
    for (RetentionList &l : s_lists) {
        for (uint64_t i = 0; i < l.count; ++i) release_item(l.items[i]);
        std::free(l.items);
        l = RetentionList{};
    }
}

uint64_t retention_test_capacity(uint32_t parity) {
    return s_lists[parity % RENDERER_MAX_PARITIES].capacity;
}

uint64_t retention_test_count(uint32_t parity) {
    return s_lists[parity % RENDERER_MAX_PARITIES].count;
}

// Must run before record_parity advances, because it picks the list by it. render_frame passes 0:
// it closes the list itself, and after the replay it still records into it.
void frame_records_reset(int close_list) {
    RendererBackend &b = g_renderer;
    GfxCommandList *list = b.parity[b.record_parity % RENDERER_MAX_PARITIES].frame_list;
    if (close_list != 0 && list != nullptr) gfx_cmd_close(list);
    // Stream offsets, the constant memo, the index-cache epoch and the record count.
    draw_frame_boundary_reset();
    fp_texture_mask_cache_reset();
    rtt_slice_notes_reset();
}
