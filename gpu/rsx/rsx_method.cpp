// The RSX method handler: one 3D method word into RsxState, the begin/draw/clear calls into the
// installed backend table, and the notify and semaphore stores into guest memory.
//
// Every index the guest controls is bounded before it is used: microcode words past the 16 KiB
// image and constant slots past 511 are dropped, whatever the start slot; slot arithmetic is done
// in 64 bits so that no start value wraps back into range.
#include "gpu/rsx/rsx_state.h"

#include "gpu/rsx/gcm_iomap.h"
#include "gpu/rsx/gcm_time.h"
#include "gpu/rsx/rsx_switches.h"
#include "runtime/diag/diag.h"
#include "runtime/memory/vm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Method 0x180 stores this handle and notify() reads it. It and the registers below live outside
// RsxState, so two states passed to rsx_method would share them.
uint32_t rsx_notify_dma = 0;
uint32_t rsx_semaphore_dma = 0;
// Stored by method 0x1D6C with no check; semaphore_release() resolves or masks it when a release
// arrives, so the handle and the offset must both be written before the release.
uint32_t rsx_semaphore_offset = 0;
uint32_t rsx_reference_value = 0;
// Non-indexed draws, sorted by color offset A: index 0 for 0x0EAB0000, index 1 for 0x0F8E0000 or
// 0x0FC70000, index 2 for any other offset. Indexed draws are not counted.
uint32_t rsx_draw_arrays_by_target[3] = {0, 0, 0};

namespace {

// With this handle as the semaphore context a release goes through cellGcmResolveIO; any other
// handle addresses the area at GCM_CONTROL_BASE.
constexpr uint32_t MAIN_MEMORY_HANDLE = 0xFEED0001u;
// First of eight consecutive notify handles, 0x66604208 to 0x6660420F. Its low three bits are
// zero, which lets notify() take the slot straight from the low bits of the handle.
constexpr uint32_t NOTIFY_HANDLE_BASE = 0x66604208u;
constexpr uint32_t NOTIFY_IO_BASE = 0x0F100000u;

// Counters of the handler's own log lines and diagnostics (frame-clock thread only).
struct MethodLog {
    uint32_t trace;
    uint32_t draw_arrays;
    uint32_t draw_indexed;
    uint32_t clears;
    uint32_t clear_masks[16];
    uint32_t clear_mask_count;
    uint32_t sema_dma_changes;
    uint32_t notifies;
    uint32_t release_offsets[64];
    uint32_t release_offset_count;
    uint32_t label_writes;
    uint32_t mt_stencil, mt_scissor_h, mt_scissor_v;
    uint32_t surf_a[64];
    uint32_t surf_a_count;
    uint32_t rtt_targets, rtt_controls;
    uint32_t vpsel_load, vpsel_start;
    uint32_t vpsel_keys[96];
    uint32_t vpsel_key_count;
    uint32_t vdata;
    uint32_t load;
    uint32_t tconst;
    uint32_t seq_upload, seq_draw;
    bool mvp_done;
};
// Nothing here resets it, so the caps on log lines hold for the whole run of the process, not per
// frame.
MethodLog s_log;

inline uint64_t diag() {
    return rsx_switches().diag;
}

// The bits are copied because reading a uint32_t through a float pointer would break the aliasing
// rules.
float bits_float(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// The environment is asked on each call, so the dump can be turned on or off while running,
// provided the RSX_DIAG_RTT_DUMP bit is set too.
bool rtt_dump_now() {
    return std::getenv("RTT_DUMP") != nullptr;
}

// True when the value is not in the table yet. Once the table is full, an unseen value still
// answers true but is not stored, so it counts as new again next time.
bool remember(uint32_t *table, uint32_t *count, uint32_t capacity, uint32_t value) {
    for (uint32_t i = 0; i < *count; ++i) {
        if (table[i] == value) return false;
    }
    if (*count < capacity) table[(*count)++] = value;
    return true;
}

// A changed constant word at slot s widens the open change range, or opens a new one.
void const_range_note(RsxState *st, uint32_t slot_lo, uint32_t slot_hi, uint64_t changed) {
    if (st->const_range_open == 0) {
        // The count is saved before this change is added, so const_change_count minus
        // const_range_first_count gives the changes inside the open range. draw() closes the
        // range.
        st->const_range_first_count = st->const_change_count;
        st->const_range_min = slot_lo;
        st->const_range_max = slot_hi;
        st->const_range_open = 1;
    } else {
        if (slot_lo < st->const_range_min) st->const_range_min = slot_lo;
        if (slot_hi > st->const_range_max) st->const_range_max = slot_hi;
    }
    st->const_change_count += changed;
}

void tconst_diag(const RsxState *st, uint32_t slot, uint32_t lane, uint32_t data) {
    // TCONST_ALL and TCONST_MAX are read at every line, so they can be changed under a debugger.
    bool all = std::getenv("TCONST_ALL") != nullptr;
    const char *max = std::getenv("TCONST_MAX");
    // Without TCONST_ALL the cap is 400 lines and the next test lets through slots 12 to 30 only;
    // with it, all slots pass and the cap is TCONST_MAX, or 64 when that is unset. Both modes
    // spend the same counter.
    uint32_t cap = !all ? 400u : max != nullptr ? static_cast<uint32_t>(std::strtoul(max, nullptr, 10)) : 64u;
    if (!all && (slot < 12 || slot > 30)) return;
    if (s_log.tconst >= cap) return;
    s_log.tconst++;
    std::fprintf(stderr, "[TCONST] load=%u slot=%u lane=%u = %.4f\n", st->vp_constant_load, slot, lane,
                 static_cast<double>(bits_float(data)));
}

// One word of the 32-word constant window, eight slots of four lanes from the load slot on. With
// load 256, method 0x1F14 gives slot 256 + 0x14 / 16 = 257 and lane 1.
void constant_word(RsxState *st, uint32_t m, uint32_t data) {
    uint64_t slot = static_cast<uint64_t>(st->vp_constant_load) + (m - 0x1F00u) / 16u;
    uint32_t lane = (m / 4u) % 4u;
    if (slot >= RSX_VP_CONSTANTS) return;
    uint32_t s = static_cast<uint32_t>(slot);
    // Both diagnostics come before the comparison with the stored word, so they also show uploads
    // that change nothing.
    if ((diag() & RSX_DIAG_TCONST) != 0) tconst_diag(st, s, lane, data);
    if ((diag() & RSX_DIAG_SEQ) != 0 && s == 256 && lane == 0 && s_log.seq_upload < 500) {
        s_log.seq_upload++;
        std::fprintf(stderr, "[SEQ] upload c256.x=%.4f (load=%u)\n", static_cast<double>(bits_float(data)),
                     st->vp_constant_load);
    }
    uint32_t &word = st->vp_constants[s][lane];
    // An equal word leaves the range and the change count alone, so a repeated upload of the same
    // constants does not look like a change.
    if (word == data) return;
    word = data;
    const_range_note(st, s, s, 1);
}

void microcode_word(RsxState *st, uint32_t data) {
    // The 0x1E9C case clamps the cursor to RSX_VP_MICROCODE_BYTES, so the addition cannot wrap,
    // and a cursor at the limit drops words until the next load slot is set.
    if (st->vp_load_cursor + 4u > RSX_VP_MICROCODE_BYTES) return;
    std::memcpy(st->vp_microcode + st->vp_load_cursor, &data, 4);
    st->vp_load_cursor += 4;
    // The high-water mark never moves back here: loading a short program at a low slot keeps the
    // extent reached by earlier loads.
    if (st->vp_high_water < st->vp_load_cursor) st->vp_high_water = st->vp_load_cursor;
    st->vp_dirty = 1;
    st->vp_words_loaded++;
}

// Stores one of the eight registers of a unit. The callers reduce r modulo 8, so the default case
// is register 7 alone.
void texture_register(RsxTextureUnit *t, uint32_t r, uint32_t data, bool vertex_unit) {
    switch (r) {
    case 0: t->offset = data & 0x7FFFFFFFu; break;
    case 1: t->format = data; break;
    case 2: t->address = data; break;
    case 3: t->control0 = data; break;
    case 4:
        // Register 4 differs by kind of unit: vertex units take control3 from it, while fragment
        // units take control1 here and control3 from the separate range at 0x1840.
        if (vertex_unit) {
            t->control3 = data;
        } else {
            t->control1 = data;
        }
        break;
    case 5: t->filter = data; break;
    case 6: t->image_rect = data; break;
    default: t->border_color = data; break;
    }
    // Raised even when the value is unchanged. The caller must also raise dirty_textures, since
    // begin() looks at the units only when that is set.
    t->dirty = 1;
}

// Splits the packed word, keeping the raw value as well. 0x00021432 gives type 2, size 3, stride
// 20 and frequency 2; a size of 0 marks the array as disabled.
void vertex_format(RsxVertexArray *va, uint32_t data) {
    va->format = data;
    va->type = data & 0xFu;
    va->size = (data >> 4) & 0xFu;
    va->stride = (data >> 8) & 0xFFu;
    va->frequency = data >> 16;
    va->enabled = va->size != 0 ? 1u : 0u;
}

// Hands pending state to the backend before the draws that follow. A primitive of 0 does not reach
// this point, because begin_end() takes it as the end.
void begin(RsxState *st, uint32_t primitive) {
    st->primitive = primitive;
    st->in_begin = 1;
    st->begin_count++;
    const RsxBackendOps *ops = rsx_backend;
    // Leaving before the flags are cleared keeps the changes pending, so a backend installed later
    // receives them at its first begin.
    if (ops == nullptr) return;
    // Each slot is read afresh: a slot may replace the table.
    if (st->dirty_surface && (ops = rsx_backend) && ops->set_render_target) ops->set_render_target(ops->context, st);
    if (st->dirty_viewport && (ops = rsx_backend) && ops->set_viewport) ops->set_viewport(ops->context, st);
    if (st->dirty_blend && (ops = rsx_backend) && ops->set_blend) ops->set_blend(ops->context, st);
    // Depth and stencil have separate flags but share one backend call, so a change in either
    // sends both.
    if ((st->dirty_depth || st->dirty_stencil) && (ops = rsx_backend) && ops->set_depth_stencil)
        ops->set_depth_stencil(ops->context, st);
    if (st->color_mask_dirty && (ops = rsx_backend) && ops->set_color_mask) ops->set_color_mask(ops->context, st);
    if (st->alpha_dirty && (ops = rsx_backend) && ops->set_alpha_test) ops->set_alpha_test(ops->context, st);
    if (st->shader_dirty && (ops = rsx_backend) && ops->set_shader) ops->set_shader(ops->context, st);
    if (st->dirty_vertex_attribs && (ops = rsx_backend) && ops->set_vertex_attribs)
        ops->set_vertex_attribs(ops->context, st);
    if (st->dirty_textures && (ops = rsx_backend) && ops->bind_texture) {
        for (uint32_t u = 0; u < RSX_FRAGMENT_TEXTURE_UNITS; ++u) {
            // Clean units are skipped, so changing one texture does not rebind the others.
            if (st->textures[u].dirty != 1) continue;
            ops = rsx_backend;
            // The table is checked again inside the loop because the previous bind may have
            // replaced or removed it.
            if (ops == nullptr || ops->bind_texture == nullptr) break;
            ops->bind_texture(ops->context, u, &st->textures[u]);
            // Cleared only after the bind, so a unit the loop did not reach stays marked for a
            // later begin that finds dirty_textures set.
            st->textures[u].dirty = 0;
        }
    }
    // The group flags drop even where the table has no function for them, so that state is not
    // offered again until one of its methods is written.
    st->color_mask_dirty = 0;
    st->alpha_dirty = 0;
    st->shader_dirty = 0;
    st->dirty_surface = 0;
    st->dirty_viewport = 0;
    st->dirty_blend = 0;
    st->dirty_depth = 0;
    st->dirty_stencil = 0;
    st->dirty_textures = 0;
    st->dirty_vertex_attribs = 0;
}

void draw_diag(const RsxState *st) {
    uint64_t d = diag();
    if ((d & RSX_DIAG_VPSEL) != 0) {
        // The start slot and the low 24 bits of the first texture's offset are folded into one
        // key, so a line appears per new key rather than per draw.
        uint32_t key = (st->vp_start_slot << 8) ^ (st->textures[0].offset & 0xFFFFFFu);
        if (remember(s_log.vpsel_keys, &s_log.vpsel_key_count, 96, key))
            std::fprintf(stderr, "[VPSEL] DRAW tpstart=%u (@+%u) tex0=0x%08X n=%u%c", st->vp_start_slot,
                         st->vp_start_slot * 16u, st->textures[0].offset, s_log.vpsel_key_count, '\n');
    }
    if ((d & RSX_DIAG_SEQ) != 0 && s_log.seq_draw < 500) {
        s_log.seq_draw++;
        std::fprintf(stderr, "[SEQ] DRAW surf0=0x%X c256.x=%.4f c257.y=%.4f\n", st->color_offset_a,
                     static_cast<double>(bits_float(st->vp_constants[256][0])),
                     static_cast<double>(bits_float(st->vp_constants[257][1])));
    }
    // Dumps the constants once per run, at the first non-indexed draw whose color offset A is
    // 0x00CC0000.
    if ((d & RSX_DIAG_MVP) != 0 && !s_log.mvp_done && st->color_offset_a == 0x00CC0000u) {
        s_log.mvp_done = true;
        for (uint32_t i = 0; i < RSX_VP_CONSTANTS; ++i) {
            const uint32_t *c = st->vp_constants[i];
            // Slots whose four words are all zero bits are left out to keep the dump short.
            if ((c[0] | c[1] | c[2] | c[3]) == 0) continue;
            std::fprintf(stderr, "[MVP] c[%3d] = %10.4f %10.4f %10.4f %10.4f\n", static_cast<int>(i),
                         static_cast<double>(bits_float(c[0])), static_cast<double>(bits_float(c[1])),
                         static_cast<double>(bits_float(c[2])), static_cast<double>(bits_float(c[3])));
        }
    }
}

int draw(RsxState *st, uint32_t data, bool indexed) {
    // The low 24 bits are the first element and the top 8 bits the count less one: 0x05000010
    // means first 16, count 6. One word therefore draws 1 to 256 elements.
    uint32_t first = data & 0xFFFFFFu;
    uint32_t count = (data >> 24) + 1u;
    if (indexed) {
        milestone_note("rsx:draw_indexed");
        if (s_log.draw_indexed < 8) {
            s_log.draw_indexed++;
            std::fprintf(stderr, "[RSX] DRAW_INDEX_ARRAY prim=%u first=%u count=%u idxoff=0x%X dma=0x%X\n",
                         st->primitive, first, count, st->index_array_offset, st->index_array_format);
        }
        const RsxBackendOps *ops = rsx_backend;
        if (ops != nullptr && ops->draw_indexed != nullptr) ops->draw_indexed(ops->context, st->primitive, first, count);
    } else {
        uint32_t a = st->color_offset_a;
        rsx_draw_arrays_by_target[a == 0x0EAB0000u ? 0 : (a == 0x0F8E0000u || a == 0x0FC70000u) ? 1 : 2]++;
        milestone_note("rsx:draw_arrays");
        if (s_log.draw_arrays < 32) {
            s_log.draw_arrays++;
            std::fprintf(stderr, "[RSX] DRAW_ARRAYS prim=%u first=%u count=%u\n", st->primitive, first, count);
        }
        if (diag() != 0) draw_diag(st);
        const RsxBackendOps *ops = rsx_backend;
        if (ops != nullptr && ops->draw_arrays != nullptr) ops->draw_arrays(ops->context, st->primitive, first, count);
    }
    // Closed after the backend call, so the backend still sees the range of constants changed for
    // this draw; the next changed word opens a new range. This happens with no backend too.
    st->const_range_open = 0;
    return 0;
}

int clear_surface(const RsxState *st, uint32_t mask) {
    bool printed = false;
    if (s_log.clears < 12) {
        s_log.clears++;
        printed = true;
        std::fprintf(stderr, "[RSX] CLEAR_SURFACE mask=0x%X color=0x%08X\n", mask, st->clear_color);
    }
    // remember() stands first so that the mask is recorded even when the line above already
    // printed it; otherwise the same mask would be announced as new after the first 12 clears.
    if (remember(s_log.clear_masks, &s_log.clear_mask_count, 16, mask) && !printed)
        std::fprintf(stderr, "[RSX] CLEAR_SURFACE new mask=0x%X color=0x%08X\n", mask, st->clear_color);
    const RsxBackendOps *ops = rsx_backend;
    if (ops == nullptr || ops->clear == nullptr) return 0;
    // The upper 24 bits are depth and the low 8 stencil. 0xFFFFFF00 gives 16777215 / 16777215 =
    // 1.0 and stencil 0. The division is done in double and narrowed afterwards.
    float depth = static_cast<float>((st->clear_depth_stencil >> 8) / 16777215.0);
    ops->clear(ops->context, mask, st->clear_color, depth, st->clear_depth_stencil & 0xFFu);
    return 0;
}

int notify() {
    // The subtraction is unsigned, so a handle below the base wraps to a large number and is
    // rejected by the same test as one above the last handle.
    if (rsx_notify_dma - NOTIFY_HANDLE_BASE > 7u) return 0;
    // Slots run opposite to handles: 0x66604208 gives slot 7, at IO address 0x0F1001C0, and
    // 0x6660420F gives slot 0, at 0x0F100000.
    uint32_t slot = ~rsx_notify_dma & 7u;
    uint32_t ea = cellGcmResolveIO(NOTIFY_IO_BASE + 64u * slot);
    if (s_log.notifies < 4) {
        s_log.notifies++;
        std::fprintf(stderr, "[RSX] NOTIFY slot %u -> ea 0x%08X\n", slot, ea);
    }
    // An address that does not resolve drops the notify, but the method still counts as handled.
    if (ea == 0) return 0;
    // The scaled tick is stored as two words, high word first, followed by two zero words. A tick
    // of 5000 becomes 5000000000, written as 1 and 0x2A05F200.
    uint64_t stamp = gcm_tick_ms() * 1000000u;
    vm_write32(ea + 0, static_cast<uint32_t>(stamp >> 32));
    vm_write32(ea + 4, static_cast<uint32_t>(stamp));
    vm_write32(ea + 8, 0);
    vm_write32(ea + 12, 0);
    return 0;
}

int semaphore_release(uint32_t data, bool backend) {
    uint32_t value = data;
    // The back-end form exchanges bytes 0 and 2 and keeps the others: 0x11223344 is stored as
    // 0x11443322. The other form, method 0x1D74, stores the word as given.
    if (backend) value = (data & 0xFF00FF00u) | ((data >> 16) & 0xFFu) | ((data & 0xFFu) << 16);
    uint32_t ea;
    if (rsx_semaphore_dma == MAIN_MEMORY_HANDLE) {
        ea = cellGcmResolveIO(rsx_semaphore_offset);
        if (ea == 0) return 0;
    } else {
        // The offset is cut to 24 bits, so the address stays within 16 MiB of GCM_CONTROL_BASE
        // whatever the guest wrote.
        ea = GCM_CONTROL_BASE + (rsx_semaphore_offset & 0xFFFFFFu);
        if (backend) {
            if (remember(s_log.release_offsets, &s_log.release_offset_count, 64, rsx_semaphore_offset))
                std::fprintf(stderr, "[RSX] first back-end release @off 0x%X val 0x%08X\n", rsx_semaphore_offset,
                             value);
            if (s_log.label_writes < 8) {
                s_log.label_writes++;
                std::fprintf(stderr, "[RSX] label write @0x%08X = 0x%08X (sync fence, raw 0x%08X)\n", ea, value,
                             data);
            }
        }
    }
    // The store is made as soon as the method is handled, with no call into the backend table, so
    // it does not wait for draws handed over earlier.
    vm_write32(ea, value);
    return 0;
}

void surface_diag(uint32_t m, uint32_t data) {
    if ((diag() & RSX_DIAG_SURF) == 0) return;
    if (m == 0x210) {
        // Offset A is printed once per distinct value, as far as the table holds them; the other
        // three are printed on each write.
        if (remember(s_log.surf_a, &s_log.surf_a_count, 64, data))
            std::fprintf(stderr, "[SURF] A color offset -> 0x%08X%c", data, '\n');
    } else {
        char which = m == 0x218 ? 'B' : m == 0x288 ? 'C' : 'D';
        std::fprintf(stderr, "[SURF] %c color offset -> 0x%08X%c", which, data, '\n');
    }
}

// The ranges of the method table; 1 when the method lies in one of them (its effect applied).
bool ranged_method(RsxState *st, uint32_t m, uint32_t data) {
    // Sixteen fragment units of 32 bytes each. Method 0x1A48 is unit 0x48 / 32 = 2, register 2,
    // its address word. The divisions here rely on rsx_method() having rejected unaligned methods.
    if (m >= 0x1A00 && m <= 0x1BFC) {
        texture_register(&st->textures[(m - 0x1A00u) / 32u], (m / 4u) % 8u, data, false);
        st->dirty_textures = 1;
        return true;
    }
    // Four vertex units in the same layout, kept in the same array at indices 16 to 19.
    if (m >= 0x900 && m <= 0x97C) {
        texture_register(&st->textures[16u + (m - 0x900u) / 32u], (m / 4u) % 8u, data, true);
        st->dirty_textures = 1;
        return true;
    }
    // The address within the window is ignored: words are appended at the load cursor in the order
    // they arrive.
    if (m >= 0xB80 && m <= 0xBFC) {
        microcode_word(st, data);
        return true;
    }
    if (m >= 0x1680 && m <= 0x16BC) {
        st->vertex_arrays[(m - 0x1680u) / 4u].offset = data;
        st->dirty_vertex_attribs = 1;
        return true;
    }
    if (m >= 0x1740 && m <= 0x177C) {
        vertex_format(&st->vertex_arrays[(m - 0x1740u) / 4u], data);
        st->dirty_vertex_attribs = 1;
        return true;
    }
    if (m >= 0x1840 && m <= 0x187C) {
        RsxTextureUnit &t = st->textures[(m - 0x1840u) / 4u];
        t.control3 = data;
        t.dirty = 1;
        st->dirty_textures = 1;
        return true;
    }
    // Sixteen attributes of four lanes, stored as raw bits. Unlike the array registers above, this
    // raises no dirty flag.
    if (m >= 0x1C00 && m <= 0x1CFC) {
        uint32_t attr = (m - 0x1C00u) / 16u;
        uint32_t lane = (m / 4u) % 4u;
        std::memcpy(&st->vertex_data[attr][lane], &data, 4);
        if ((diag() & RSX_DIAG_VDATA) != 0 && s_log.vdata < 400) {
            s_log.vdata++;
            std::fprintf(stderr, "[VDATA4F] attr=%u lane=%u = %.4f%c", attr, lane,
                         static_cast<double>(bits_float(data)), '\n');
        }
        return true;
    }
    if (m >= 0x1F00 && m <= 0x1F7C) {
        constant_word(st, m, data);
        return true;
    }
    if (m >= 0xA20 && m <= 0xA2C) {
        std::memcpy(&st->viewport_offset[(m - 0xA20u) / 4u], &data, 4);
        return true;
    }
    if (m >= 0xA30 && m <= 0xA3C) {
        std::memcpy(&st->viewport_scale[(m - 0xA30u) / 4u], &data, 4);
        return true;
    }
    return false;
}


// The handler's diagnostics, apart from the state changes they describe. Called before the change
// is applied, and only while a diagnostic switch is set.
__attribute__((noinline, cold)) void method_diag(const RsxState *st, uint32_t m, uint32_t data) {
    uint64_t d = diag();
    // This runs before rsx_method() checks the method number, so the trace also shows methods that
    // are then refused.
    if ((d & RSX_DIAG_TRACE) != 0 && s_log.trace < rsx_switches().trace_n) {
        s_log.trace++;
        std::fprintf(stderr, "[rsxm] method=0x%04X data=0x%08X\n", m, data);
    }
    uint32_t lo = data & 0xFFFFu, hi = data >> 16;
    switch (m) {
    case 0x210:
    case 0x218:
    case 0x288:
    case 0x28C: surface_diag(m, data); break;
    case 0x220:
        if ((d & RSX_DIAG_RTT_DUMP) != 0 && rtt_dump_now() && s_log.rtt_targets < 24) {
            s_log.rtt_targets++;
            std::fprintf(stderr, "[RSXCT] color_target=0x%X offA=0x%X offB=0x%X offC=0x%X offD=0x%X%s", data,
                         st->color_offset_a, st->color_offset_b, st->color_offset_c, st->color_offset_d, "\n");
        }
        break;
    case 0x328:
        if ((d & RSX_DIAG_MT) != 0 && s_log.mt_stencil < 40) {
            s_log.mt_stencil++;
            std::fprintf(stderr, "[MTDBG] stencil enable=%u\n", data != 0 ? 1u : 0u);
        }
        break;
    case 0x8C0:
        if ((d & RSX_DIAG_MT) != 0 && s_log.mt_scissor_h < 40) {
            s_log.mt_scissor_h++;
            // The extent is printed with the same added one that the handler applies when it
            // stores it.
            std::fprintf(stderr, "[MTDBG] scissor H x=%u w=%u\n", lo, hi + 1);
        }
        break;
    case 0x8C4:
        if ((d & RSX_DIAG_MT) != 0 && s_log.mt_scissor_v < 40) {
            s_log.mt_scissor_v++;
            std::fprintf(stderr, "[MTDBG] scissor V y=%u h=%u\n", lo, hi + 1);
        }
        break;
    case 0x1D60:
        if ((d & RSX_DIAG_RTT_DUMP) != 0 && rtt_dump_now() && s_log.rtt_controls < 12) {
            s_log.rtt_controls++;
            std::fprintf(stderr, "[RSXSC] shader_control=0x%X\n", data);
        }
        break;
    case 0x1E9C:
        if ((d & RSX_DIAG_VPSEL) != 0 && s_log.vpsel_load < 120) {
            s_log.vpsel_load++;
            std::fprintf(stderr, "[VPSEL] LOAD  slot=%u @+%u\n", data, data * 16u);
        }
        break;
    case 0x1EA0:
        if ((d & RSX_DIAG_VPSEL) != 0 && s_log.vpsel_start < 120) {
            s_log.vpsel_start++;
            std::fprintf(stderr, "[VPSEL] START slot=%u @+%u\n", data, data * 16u);
        }
        break;
    case 0x1EFC:
        if ((d & RSX_DIAG_LOAD) != 0 && s_log.load < 200) {
            s_log.load++;
            std::fprintf(stderr, "[LOAD] transform_constant_load = %u\n", data);
        }
        break;
    default: break;
    }
}

int semaphore_context(uint32_t data) {
    // Only a change of handle is logged, so this must come before the store.
    if (data != rsx_semaphore_dma && s_log.sema_dma_changes < 8) {
        s_log.sema_dma_changes++;
        std::fprintf(stderr, "[RSX] semaphore context dma = 0x%08X\n", data);
    }
    rsx_semaphore_dma = data;
    // The handle is stored, yet the answer is -1, the same as for a method the handler does not
    // know; case 0x180 does likewise.
    return -1;
}

int begin_end(RsxState *st, uint32_t data) {
    // Zero ends the primitive and any other value begins one of that type. The end makes no
    // backend call, since each draw word was already passed on by draw().
    if (data == 0) {
        st->in_begin = 0;
    } else {
        begin(st, data);
    }
    return 0;
}

}  // namespace

// Every case either stores and answers, or hands over in tail position, so the common stores run
// without a stack frame (the walker calls this for most of a frame's command words).
int rsx_method(RsxState *st, uint32_t m, uint32_t data) {
    if (__builtin_expect(diag() != 0, 0)) method_diag(st, m, data);
    // -1 is also the answer for a method without an effect here. The range arithmetic further down
    // depends on this alignment test.
    if ((m & 3u) != 0 || m > 0x1FFCu) return -1;

    uint32_t lo = data & 0xFFFFu;
    uint32_t hi = data >> 16;
    uint32_t flag = data != 0 ? 1u : 0u;
    switch (m) {
    case 0x50: rsx_reference_value = data; return 0;
    case 0x104: return notify();
    case 0x180: rsx_notify_dma = data; return -1;
    case 0x1A4: return semaphore_context(data);
    case 0x200: st->clip_x = lo; st->clip_width = hi; st->dirty_surface = 1; return 0;
    case 0x204: st->clip_y = lo; st->clip_height = hi; st->dirty_surface = 1; return 0;
    case 0x208: st->surface_format = data; st->dirty_surface = 1; return 0;
    case 0x20C: st->color_pitch_a = data; return 0;
    case 0x210: st->color_offset_a = data; st->dirty_surface = 1; return 0;
    case 0x214: st->zeta_offset = data; st->dirty_surface = 1; return 0;
    case 0x218: st->color_offset_b = data; st->dirty_surface = 1; return 0;
    case 0x21C: st->color_pitch_b = data; return 0;
    case 0x220: st->color_target = data; st->dirty_surface = 1; return 0;
    case 0x22C: st->zeta_pitch = data; return 0;
    case 0x280: st->color_pitch_c = data; return 0;
    case 0x284: st->color_pitch_d = data; return 0;
    case 0x288: st->color_offset_c = data; st->dirty_surface = 1; return 0;
    case 0x28C: st->color_offset_d = data; st->dirty_surface = 1; return 0;
    case 0x304: st->alpha_test_enable = flag; st->alpha_dirty = 1; return 0;
    case 0x308: st->alpha_func = data; st->alpha_dirty = 1; return 0;
    case 0x30C: st->alpha_ref = data; st->alpha_dirty = 1; return 0;
    case 0x310: st->blend_enable = flag; st->dirty_blend = 1; return 0;
    case 0x314: st->blend_sfactor = data; st->dirty_blend = 1; return 0;
    case 0x318: st->blend_dfactor = data; st->dirty_blend = 1; return 0;
    case 0x320: st->blend_equation = data; st->dirty_blend = 1; return 0;
    case 0x324: st->color_mask = data; st->color_mask_dirty = 1; return 0;
    case 0x328: st->stencil_test_enable = flag; st->dirty_stencil = 1; return 0;
    case 0x330: st->stencil_func = data; st->dirty_stencil = 1; return 0;
    case 0x334: st->stencil_ref = data; st->dirty_stencil = 1; return 0;
    case 0x338: st->stencil_func_mask = data; st->dirty_stencil = 1; return 0;
    case 0x33C: st->stencil_op_fail = data; st->dirty_stencil = 1; return 0;
    case 0x340: st->stencil_op_zfail = data; st->dirty_stencil = 1; return 0;
    case 0x344: st->stencil_op_zpass = data; st->dirty_stencil = 1; return 0;
    // The scissor extent is stored with one added, unlike the clip and viewport sizes: 0x04FF0000
    // gives x 0 and width 1280.
    case 0x8C0: st->scissor_x = lo; st->scissor_width = hi + 1; return 0;
    case 0x8C4: st->scissor_y = lo; st->scissor_height = hi + 1; return 0;
    case 0x8E4:
        st->shader_program = data;
        // The low two bits are not part of the offset: 0x00123401 gives offset 0x00123400, while
        // shader_program keeps the whole word.
        st->shader_program_offset = data & ~3u;
        st->shader_dirty = 1;
        return 0;
    case 0xA00: st->viewport_x = lo; st->viewport_width = hi; st->dirty_viewport = 1; return 0;
    case 0xA04: st->viewport_y = lo; st->viewport_height = hi; st->dirty_viewport = 1; return 0;
    case 0xA68: st->poly_offset_fill_enable = flag; st->dirty_depth = 1; return 0;
    case 0xA6C: st->depth_func = data; st->dirty_depth = 1; return 0;
    case 0xA70: st->depth_write_enable = flag; st->dirty_depth = 1; return 0;
    case 0xA74: st->depth_test_enable = flag; st->dirty_depth = 1; return 0;
    case 0xA78: std::memcpy(&st->poly_offset_factor, &data, 4); st->dirty_depth = 1; return 0;
    case 0xA7C: std::memcpy(&st->poly_offset_bias, &data, 4); st->dirty_depth = 1; return 0;
    case 0x1808: return begin_end(st, data);
    case 0x1814: return draw(st, data, false);
    case 0x181C: st->index_array_offset = data; return 0;
    case 0x1820: st->index_array_format = data; return 0;
    case 0x1824: return draw(st, data, true);
    case 0x1830: st->cull_face = data; return 0;
    case 0x1834: st->front_face = data; return 0;
    case 0x183C: st->cull_face_enable = flag; return 0;
    case 0x1D60: st->shader_control = data; st->shader_dirty = 1; return 0;
    case 0x1D6C: rsx_semaphore_offset = data; return 0;
    case 0x1D70: return semaphore_release(data, true);
    case 0x1D74: return semaphore_release(data, false);
    case 0x1D88: st->shader_window = data; return 0;
    case 0x1D8C: st->clear_depth_stencil = data; return 0;
    case 0x1D90: st->clear_color = data; return 0;
    case 0x1D94: return clear_surface(st, data);
    case 0x1DAC: st->reg_1dac = data; return 0;
    case 0x1DB0: st->reg_1db0 = data; return 0;
    case 0x1E9C: {
        st->vp_load_slot = data;
        uint64_t cursor = static_cast<uint64_t>(data) * 16u;
        // Slots are 16 bytes, so slot 2 starts at byte 32. A slot past the image parks the cursor
        // at the limit, where microcode_word() drops what follows; in 32 bits slot 0x10000000
        // would wrap to byte 0.
        st->vp_load_cursor = cursor > RSX_VP_MICROCODE_BYTES ? RSX_VP_MICROCODE_BYTES : static_cast<uint32_t>(cursor);
        st->shader_dirty = 1;
        return 0;
    }
    case 0x1EA0:
        // The comparison must come before the store. Writing the same start slot again leaves
        // vp_dirty alone, though shader_dirty is raised either way.
        if (data != st->vp_start_slot) st->vp_dirty = 1;
        st->vp_start_slot = data;
        st->shader_dirty = 1;
        return 0;
    // Kept unchecked; constant_word() tests the resulting slot when a constant arrives.
    case 0x1EFC: st->vp_constant_load = data; return 0;
    case 0x1FC0: st->frequency_divider_op = data; return 0;
    // Accepted without any effect, so it does not answer -1 as an unknown method would.
    case 0x1FD8: return 0;
    case 0x1FF0: st->vertex_attrib_input_mask = data; return 0;
    case 0x1FF4: st->vertex_attrib_output_mask = data; return 0;
    case 0x1FF8: st->reg_1ff8 = data; return 0;
    default: return ranged_method(st, m, data) ? 0 : -1;
    }
}

// Bulk form of the 0x1EFC and 0x1F00 to 0x1F7C methods for a run of consecutive words. 0 means the
// run was not taken and nothing changed, so the caller can send it word by word; 1 means all of it
// was dealt with.
int rsx_load_transform_constants(RsxState *st, uint32_t method, const void *be_words, uint32_t count) {
    // A run starting at 0x1EFC carries the load slot in its first word and constants after it, so
    // f is the number of words before the constants.
    uint32_t f = method == 0x1EFCu ? 1u : 0u;
    if (count <= f || (method & 3u) != 0) return 0;
    if (f == 0 && (method < 0x1F00u || method > 0x1F7Cu)) return 0;
    uint32_t w = f == 1 ? 0u : (method - 0x1F00u) / 4u;
    // The run may not pass the window's last word at 0x1F7C, as later words belong to other
    // methods. From 0x1F10, w is 4 and at most 28 words are taken.
    if (w > 31 || count - f > 32 - w) return 0;
    uint64_t d = diag();
    // These diagnostics print per word in constant_word() and method_diag(), so the run is refused
    // while they are on; the load-slot switch matters only when the run contains that word.
    if ((d & (RSX_DIAG_TCONST | RSX_DIAG_SEQ)) != 0) return 0;
    if (f == 1 && (d & RSX_DIAG_LOAD) != 0) return 0;

    const uint8_t *p = static_cast<const uint8_t *>(be_words);
    // The words are big-endian and may be unaligned, hence the copy and the byte swap.
    auto word_at = [p](uint32_t i) {
        uint32_t v;
        std::memcpy(&v, p + 4u * i, 4);
        return __builtin_bswap32(v);
    };
    // Stored before the range check, as in the word path, so an out-of-range load slot is still
    // remembered for later words.
    if (f == 1) st->vp_constant_load = word_at(0);
    uint32_t left = count - f;
    // From such a slot no word could land in the table, so the run counts as handled with its
    // constants dropped.
    if (st->vp_constant_load > 511u || left == 0) return 1;
    // Index of the first word in the table seen as 2048 consecutive words: load 256 with w 4 gives
    // 1028, which is slot 257, lane 0. The last valid index is 511 * 4 + 3 = 2047.
    uint64_t i0 = static_cast<uint64_t>(st->vp_constant_load) * 4u + w;
    if (i0 > 2047u) return 1;

    uint32_t *words = &st->vp_constants[0][0];
    uint32_t first_changed = 0, last_changed = 0;
    uint64_t changed = 0;
    // The second condition drops the tail of a run that passes the last slot, while the words
    // before it are kept.
    for (uint32_t k = 0; k < left && i0 + k <= 2047u; ++k) {
        uint32_t v = word_at(f + k);
        uint32_t &dst = words[i0 + k];
        if (dst == v) continue;
        dst = v;
        // The first and last changed positions bound the range, so unchanged words at either end
        // do not widen it.
        if (changed == 0) first_changed = k;
        last_changed = k;
        changed++;
    }
    // With i0 1028 and changes from k 0 to k 5, the range is slots 257 to 258. A run that changed
    // nothing opens no range.
    if (changed != 0) {
        // The range opens with the count before this run's changes, as the word path does.
        const_range_note(st, static_cast<uint32_t>((i0 + first_changed) / 4u),
                         static_cast<uint32_t>((i0 + last_changed) / 4u), changed);
    }
    return 1;
}
