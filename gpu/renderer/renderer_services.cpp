// The renderer's services for other subsystems. Their records live outside RendererBackend, so
// backend_init's zeroing keeps them: the registrations, the input thread's atomics, the 2D engine's
// notes and the movie plane.
#include "gpu/renderer/renderer_services.h"
#include "gpu/backend.h"

#include "gpu/renderer/renderer.h"
#include "runtime/memory/vm.h"

#include <SDL.h>

#include <mutex>

namespace {

// Keeps small pieces of state that other subsystems hand to the renderer or read back from it.
// Optional passes are checked and copied in before the device exists, and the renderer later
// fetches a pointer to the stored copy or null. Input values are single atomics, so writer and
// reader need no shared lock. The blit notes match copies against pooled colour targets and recent
// depth draws, each stamped with the guest-memory write generation of its last update. Movie
// frames are copied under an exclusive lock, with an atomic flag that tells whether a picture is
// present.
struct Registrations {
    FrameGenerationHook frame_generation;
    bool has_frame_generation;
    HostOverlayOps overlay;
    bool has_overlay;
    OutputPassDesc output;
    bool has_output;
};

Registrations s_reg;

// Wheel units gathered since the last take_mouse_wheel.
std::atomic<int32_t> s_wheel{0};
std::atomic<int32_t> s_cursor_capture{0};
std::atomic<uint32_t> s_prompt_family{0};
// Zero means no pair; a valid pair is stored as 1 to 16.
std::atomic<uint32_t> s_duel_pair{0};
std::atomic<int32_t> s_client_x{0};
std::atomic<int32_t> s_client_y{0};
std::atomic<int32_t> s_client_w{0};
std::atomic<int32_t> s_client_h{0};
std::atomic<uint32_t> s_render_scale{100};

// Only the first s_blit_count entries are live, and their order carries no meaning because removal
// moves the last one into the gap.
BlitTargetNote s_blit_notes[BLIT_NOTE_LIMIT];
uint32_t s_blit_count;
DepthSliceNote s_slice_notes[SLICE_NOTE_LIMIT];
uint32_t s_slice_count;

MovieVideoPlane s_movie;
std::shared_mutex s_movie_lock;

// The cursor-capture notice, a user event the window procedure sees as WM_APP + 1.
Uint32 cursor_event_type() {
    // The static makes registration happen once, on first use. Registering on each call would give
    // a new number every time, and the window side would no longer recognise the event that was
    // pushed.
    static Uint32 type = SDL_RegisterEvents(1);
    return type;
}

bool device_exists() {
    return g_renderer.device != nullptr;
}

}  // namespace

uint32_t renderer_cursor_event_type() {
    return cursor_event_type();
}

// The hook is copied, so the caller's struct may go away, but the functions it points to must stay
// valid. Unlike the other two registrations, null is refused here and does not unregister. The
// resize callback is not checked, so it may be null.
int register_frame_generation(const FrameGenerationHook *hook) {
    if (hook == nullptr || device_exists()) return -1;
    if (hook->create_swap_chain == nullptr || hook->present_frame == nullptr || hook->destroy == nullptr) return -1;
    s_reg.frame_generation = *hook;
    s_reg.has_frame_generation = true;
    return 0;
}

// Null removes the overlay; otherwise all four callbacks are required, which lets users of the
// table call them without testing each one.
int register_host_overlay(const HostOverlayOps *ops) {
    if (device_exists()) return -1;
    if (ops == nullptr) {
        s_reg.has_overlay = false;
        s_reg.overlay = HostOverlayOps{};
        return 0;
    }
    if (ops->init == nullptr || ops->record == nullptr || ops->message == nullptr || ops->destroy == nullptr) return -1;
    s_reg.overlay = *ops;
    s_reg.has_overlay = true;
    return 0;
}

int register_output_pass(const OutputPassDesc *desc) {
    if (device_exists()) return -1;
    if (desc == nullptr) {
        s_reg.has_output = false;
        s_reg.output = OutputPassDesc{};
        return 0;
    }
    // Only these three callbacks are required. The hudless, resize and smaa entries may be null,
    // so whoever calls them has to test first.
    if (desc->create == nullptr || desc->record == nullptr || desc->destroy == nullptr) return -1;
    if (desc->width < 1 || desc->width > 8192 || desc->height < 1 || desc->height > 8192) return -1;
    s_reg.output = *desc;
    s_reg.has_output = true;
    return 0;
}

const FrameGenerationHook *renderer_frame_generation() {
    return s_reg.has_frame_generation ? &s_reg.frame_generation : nullptr;
}

const HostOverlayOps *renderer_host_overlay() {
    return s_reg.has_overlay ? &s_reg.overlay : nullptr;
}

// The pointer leads to the stored copy and is not const, so a change made through it lasts until
// the next registration.
OutputPassDesc *renderer_output_pass() {
    return s_reg.has_output && s_reg.output.record != nullptr ? &s_reg.output : nullptr;
}

int32_t take_mouse_wheel() {
    // Reading and clearing are one atomic step, so a wheel turn arriving at the same moment counts
    // either now or in the next take, and is neither lost nor counted twice.
    return s_wheel.exchange(0);
}

void renderer_add_mouse_wheel(int32_t delta) {
    s_wheel.fetch_add(delta);
}

void set_cursor_capture(int on) {
    int32_t v = on != 0 ? 1 : 0;
    // Only a real change posts a notice; setting the same state again stays silent and does not
    // fill the event queue.
    if (s_cursor_capture.exchange(v) == v) return;
    backend_post_cursor_notice();
}

void backend_post_cursor_notice() {
    // The window re-evaluates its cursor on the frame-clock thread.
    if (g_renderer.window != nullptr && SDL_WasInit(SDL_INIT_VIDEO) != 0) {
        SDL_Event ev{};
        ev.type = cursor_event_type();
        // SDL copies the event into its queue, so the local variable may go out of scope.
        SDL_PushEvent(&ev);
    }
}

int cursor_capture() {
    return s_cursor_capture.load();
}

void renderer_set_client_rect(int32_t x, int32_t y, int32_t width, int32_t height) {
    s_client_x.store(x);
    s_client_y.store(y);
    s_client_w.store(width);
    s_client_h.store(height);
}

int get_content_rect(int32_t *x, int32_t *y, int32_t *width, int32_t *height) {
    int32_t w = s_client_w.load();
    int32_t h = s_client_h.load();
    if (w <= 0 || h <= 0) return 0;
    // k is the largest whole number of 16 by 9 cells that fits. A 1920x1200 client gives min(120,
    // 133) = 120, so the rectangle is 1920x1080, moved down by (1200 - 1080) / 2 = 60. Whole cells
    // keep the ratio exact: 1366x768 gives k = 85 and 1360x765.
    int32_t k = std::min(w / 16, h / 9);
    if (x != nullptr) *x = s_client_x.load() + (w - 16 * k) / 2;
    if (y != nullptr) *y = s_client_y.load() + (h - 9 * k) / 2;
    if (width != nullptr) *width = 16 * k;
    if (height != nullptr) *height = 9 * k;
    return 1;
}

uint32_t set_prompt_family(uint32_t family) {
    // Families 0 to 3 are kept and anything larger is stored as 0. The caller gets the previous
    // value back.
    return s_prompt_family.exchange(family >= 4 ? 0 : family);
}

uint32_t get_prompt_family() {
    return s_prompt_family.load();
}

int set_duel_prompt_pair(uint32_t left, uint32_t right) {
    // The added 1 keeps pair (0, 0) apart from no pair. Left 2 and right 3 give 2 * 4 + 3 + 1 =
    // 12; if either side is 4 or more, 0 is stored.
    s_duel_pair.exchange(left < 4 && right < 4 ? left * 4 + right + 1 : 0);
    return 0;
}

uint32_t get_duel_prompt_pair() {
    return s_duel_pair.load();
}

// ---- Blit notes --------------------------------------------------------------------------------

namespace {

RttNoteCall s_last_target;
RttNoteCall s_last_slice;

}  // namespace

RttNoteCall rtt_note_last_target() {
    return s_last_target;
}

RttNoteCall rtt_note_last_slice() {
    return s_last_slice;
}

void rtt_note_blit_target(uint32_t destination, uint32_t source) {
    // Counted before any test, so calls that leave no note show up here too.
    s_last_target.calls++;
    s_last_target.args[0] = destination;
    s_last_target.args[1] = source;
    // Notes are keyed by the 64 KiB page of the destination; destinations in the first page are
    // ignored.
    uint32_t page = destination & 0xFFFF0000u;
    if (page == 0) return;
    uint32_t target = 0;
    // The source is no pooled target, so this copy replaces whatever an older note said about the
    // page. That note is dropped by moving the last entry into its place.
    if (!rtt_pool_find_containing(source, &target)) {
        for (uint32_t i = 0; i < s_blit_count; ++i) {
            if (s_blit_notes[i].page != page) continue;
            s_blit_notes[i] = s_blit_notes[s_blit_count - 1];
            s_blit_count--;
            break;
        }
        return;
    }
    if (page == target || rtt_pool_has_offset(page)) return;
    uint64_t gen = vm_write_gen.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < s_blit_count; ++i) {
        if (s_blit_notes[i].page != page) continue;
        s_blit_notes[i].source = target;
        s_blit_notes[i].generation = gen;
        return;
    }
    // With all eight slots taken, a new page goes unrecorded; pages already noted are still
    // updated above.
    if (s_blit_count < BLIT_NOTE_LIMIT) s_blit_notes[s_blit_count++] = BlitTargetNote{page, target, gen};
}

void rtt_note_blit_slice(uint32_t destination, uint32_t source, uint32_t width, uint32_t height, uint32_t rows) {
    s_last_slice.calls++;
    s_last_slice.args[0] = destination;
    s_last_slice.args[1] = source;
    s_last_slice.args[2] = width;
    s_last_slice.args[3] = height;
    s_last_slice.args[4] = rows;
    const RendererBackend &b = g_renderer;
    uint32_t count = std::min(b.draw_count, DRAW_RECORD_LIMIT);
    // Walks from the newest draw record to the oldest, so the latest depth use that fits wins. A
    // count of zero skips the loop.
    for (uint32_t n = count; n-- > 0;) {
        const DrawRecord &r = b.draw_records[n];
        if (r.compact_format != 1 || r.depth_format != 2) continue;
        bool clear_depth = r.is_clear != 0 && (r.clear_mask & 0x1) != 0;
        bool draw_depth = r.is_clear == 0 && (r.depth & 0x3) == 0x3;
        if (!clear_depth && !draw_depth) continue;
        if (r.zeta_offset == 0 || r.surface_width != width || r.surface_height != height) continue;
        // Signed 64-bit arithmetic makes a source below the depth surface negative instead of
        // wrapping to a huge offset.
        int64_t d = static_cast<int64_t>(source) - static_cast<int64_t>(r.zeta_offset);
        if (d < 0 || d % 4096 != 0) continue;
        uint32_t page = static_cast<uint32_t>(d / 4096);
        // Each 4096-byte step in the source stands for 512 units of width. With width 1280 and a
        // source 8192 bytes in, page is 2 and 1280 - 1024 = 256 remain, so rows must be 256; pages
        // 0 and 1 need 512.
        int64_t remaining = static_cast<int64_t>(width) - static_cast<int64_t>(page) * 512;
        if (remaining <= 0) continue;
        int64_t half = d / 2;
        if (static_cast<int64_t>(destination) < half) continue;
        // The destination advances half as fast as the source, so taking off half the source
        // offset gives the same distance for each page of one surface. That makes distance the key
        // that gathers the pages into one note. It must be a non-zero multiple of 64 KiB.
        uint32_t distance = static_cast<uint32_t>(static_cast<int64_t>(destination) - half);
        if (distance == 0 || (distance & 0xFFFF) != 0) continue;
        if (rows != static_cast<uint32_t>(std::min<int64_t>(remaining, 512))) continue;
        DepthSliceNote *note = nullptr;
        for (uint32_t i = 0; i < s_slice_count && note == nullptr; ++i)
            if (s_slice_notes[i].distance == distance) note = &s_slice_notes[i];
        if (note != nullptr) {
            // Pages add up only while surface, size and draw count stay the same; any difference
            // starts the mask again, so pages copied before a later draw are not mixed in.
            if (note->zeta_offset != r.zeta_offset || note->width != width || note->height != height ||
                note->record_count != b.draw_count)
                note->page_mask = 0;
        } else {
            if (s_slice_count >= SLICE_NOTE_LIMIT) return;
            note = &s_slice_notes[s_slice_count++];
            *note = DepthSliceNote{};
        }
        note->zeta_offset = r.zeta_offset;
        note->distance = distance;
        note->width = width;
        note->height = height;
        note->record_count = b.draw_count;
        // Copying pages 0, 1 and 2 of a 1280-wide surface builds the mask 0x7. The remainder keeps
        // the shift below 32, so page 32 shares a bit with page 0.
        note->page_mask |= 1u << (page % 32);
        note->generation = vm_write_gen.load(std::memory_order_acquire);
        return;
    }
}

uint32_t rtt_blit_notes(const BlitTargetNote **notes) {
    *notes = s_blit_notes;
    return s_blit_count;
}

uint32_t rtt_slice_notes(const DepthSliceNote **notes) {
    *notes = s_slice_notes;
    return s_slice_count;
}

void rtt_notes_forget() {
    // Resetting the counts is enough, since entries past them are not read and a reused slot is
    // written whole.
    s_blit_count = 0;
    s_slice_count = 0;
}

void rtt_slice_notes_reset() {
    s_slice_count = 0;
}

// ---- Movie plane ---------------------------------------------------------------------------------

void movie_frame_submit_tagged(const void *pixels, uint32_t width, uint32_t height, uint64_t tag) {
    std::unique_lock<std::shared_mutex> g(s_movie_lock);
    bool stored = false;
    if (pixels != nullptr && width >= 1 && width <= 8192 && height >= 1 && height <= 8192) {
        size_t n = static_cast<size_t>(width) * height;
        try {
            // Resizing comes before any other field changes, so a failed allocation leaves size,
            // tag and active flag matching the old picture.
            s_movie.pixels.resize(n);
        } catch (const std::bad_alloc &) {
            return;  // the plane stays as it was
        }
        std::memcpy(s_movie.pixels.data(), pixels, n * 4);
        s_movie.width = width;
        s_movie.height = height;
        s_movie.tag = tag;
        stored = true;
    } else {
        // Null pixels or a size outside 1 to 8192 switch the plane off but keep the buffer's
        // memory for the next frame.
        s_movie.width = 0;
        s_movie.height = 0;
        s_movie.tag = 0;
    }
    s_movie.active.store(stored ? 1 : 0);
}

void movie_frame_submit(const void *pixels, uint32_t width, uint32_t height) {
    movie_frame_submit_tagged(pixels, width, height, 0);
}

int movie_plane_active() {
    // Needs no lock, but a caller that goes on to read the pixels must hold movie_plane_lock, as
    // the plane may change in between.
    return s_movie.active.load() != 0 ? 1 : 0;
}

MovieVideoPlane *movie_plane() {
    return &s_movie;
}

std::shared_mutex &movie_plane_lock() {
    return s_movie_lock;
}

void movie_plane_clear_and_free() {
    std::unique_lock<std::shared_mutex> g(s_movie_lock);
    s_movie.width = 0;
    s_movie.height = 0;
    s_movie.tag = 0;
    s_movie.active.store(0);
    // Swapping with an empty vector gives the memory back; clear alone would keep the capacity.
    std::vector<uint32_t>().swap(s_movie.pixels);
}

uint32_t get_render_scale_percent() {
    return s_render_scale.load();
}

void renderer_set_render_scale(uint32_t percent) {
    s_render_scale.store(percent);
}
