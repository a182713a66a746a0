// The recolour hooks: portraits from the cache into texture archives the game loads, the attribute
// of each 3D model recorded at its start and its textures recoloured to it, an entry the game adds
// to a list for one attribute added for the others, and two further attributes drawn next to one
// the game drew.
#include "game/game_patches.h"
#include "game/hook_ops.h"
#include "game/hook_support.h"
#include "game/hue_shift.h"
#include "game/guest_copy.h"
#include "game/par_recolor.h"
#include "game/portrait_cache.h"
#include "game/recolor_hooks.h"

#include "runtime/env_switch.h"
#include "runtime/memory/vm.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

constexpr auto RELAXED = std::memory_order_relaxed;
// A model start empties the map when it already holds more than this, so it peaks at 1025 entries:
// the 1025th is still added, and the next start clears them all and stores one.
constexpr size_t MODEL_MAP_LIMIT = 1024;
constexpr uint32_t DRAW_RESULT = 0x604B34;
constexpr uint32_t LIST_BASE_A = 3652;
constexpr uint32_t LIST_BASE_B = 4048;

// The hooks' shared state. map_lock guards every access to model_attributes; list_add is set
// during installation, before the hook that calls it goes in.
struct RecolorHooks {
    std::mutex map_lock;
    std::unordered_map<uint32_t, uint8_t> model_attributes;
    std::atomic<uint32_t> draw_counter{0};
    std::atomic<int> trace{-1};
    PpuFn list_add = nullptr;  // the game's 0x278910
};

RecolorHooks s_rh;

bool model_trace() { return env_switch_present(&s_rh.trace, "QUORLIN_MODEL_TRACE"); }

uint32_t header_word(uint32_t buf) { return guest_usable(buf) ? vm_read32(buf) : 0; }

// One body serves several guest functions. ADDR is the function this instance stands in for, and
// hook_last needs it to carry on into the right one. The recolouring comes first, so that function
// already finds the changed buffer.
template <uint32_t ADDR>
void model_request_hook(PpuContext *ctx) {
    model_request_recolor(ctx);
    hook_last<ADDR>(ctx);
}

// Here r4 is the buffer itself, where the request hooks reach it through an owner's descriptor. No
// size is taken from the registers, so 0 is passed for it.
template <uint32_t ADDR>
void model_direct_hook(PpuContext *ctx) {
    uint32_t obj = hle_lo32(ctx->gpr[3]), buf = hle_lo32(ctx->gpr[4]);
    uint8_t attr = model_attribute_lookup(obj);
    if (model_trace())
        std::fprintf(stderr, "[modeltrace] direct obj=%08X attr=%u buf=%08X hdr=%08X\n", obj, attr, buf, header_word(buf));
    model_buffer_recolor(buf, 0, attr);
    hook_last<ADDR>(ctx);
}

// Records the attribute before the game's function runs, so a model load started inside it can
// already look it up.
template <uint32_t ADDR>
void model_start_hook(PpuContext *ctx) {
    uint32_t obj = hle_lo32(ctx->gpr[3]), g4 = hle_lo32(ctx->gpr[4]), attr = hle_lo32(ctx->gpr[5]);
    bool trace = model_trace();
    if (trace) std::fprintf(stderr, "[modeltrace] start obj=%08X attr=%u g4=%u g5=%u\n", obj, attr, g4, attr);
    if (guest_usable(obj) && attr < 6) {
        std::lock_guard<std::mutex> hold(s_rh.map_lock);
        // Bounded: objects dropped by the emptying fall back to their tags.
        if (s_rh.model_attributes.size() > MODEL_MAP_LIMIT) s_rh.model_attributes.clear();
        s_rh.model_attributes[obj] = static_cast<uint8_t>(attr);
    }
    // Only tracing needs control back after the game's function, to print the object's fields as
    // that function left them.
    if (!trace) {
        hook_last<ADDR>(ctx);
        return;
    }
    hook_mid<ADDR>(ctx);
    if (!guest_usable(obj)) return;
    char tag[5] = {0, 0, 0, 0, 0};
    for (uint32_t i = 0; i < 4; i++) tag[i] = static_cast<char>(vm_read8(obj + 0x122 + i));
    size_t entries = 0;
    {
        std::lock_guard<std::mutex> hold(s_rh.map_lock);
        entries = s_rh.model_attributes.size();
    }
    std::fprintf(stderr, "[modeltrace] start_done obj=%08X b0=%u b180=%u tag=%s map=%zu\n", obj, vm_read32(obj + 0xB0),
                 vm_read32(obj + 0x180), tag, entries);
}

// Changes the data in place before the game's function reads it. The leading bytes choose the
// path: PAR data gets portraits from the cache set at installation, and anything else, data under
// four bytes included, goes to the model container fixes.
void texture_archive_hook(PpuContext *ctx) {
    uint32_t a = hle_lo32(ctx->gpr[4]), n = hle_lo32(ctx->gpr[5]);
    if (vm_base != nullptr && guest_usable(a)) {
        uint64_t size = recolor_working_size(a, n);
        uint8_t *buf = vm_base + a;
        if (size >= 4 && std::memcmp(buf, "PAR\x02", 4) == 0) {
            par_apply_cached_textures(buf, size, par_hook_cache(), true);
        } else {
            model_container_apply_fixes(buf, a, size, true);
        }
    }
    hook_last<0x4FFDB0>(ctx);
}

void attribute_list_hook(PpuContext *ctx) {
    uint32_t owner = hle_lo32(ctx->gpr[3]), list = hle_lo32(ctx->gpr[4]);
    uint32_t item = 0xFFFF, attr = 255;
    // The entry is read before the game's function runs, since that call may change it. Without a
    // usable entry attr stays 255, and the test after the call returns.
    uint32_t p = guest_usable(list) ? vm_read32(list + 0x12A8) : 0;
    if (guest_usable(p)) {
        item = vm_read16(p);
        attr = vm_read32(p + 0x1C);
    }
    hook_mid<0x7A864>(ctx);
    if (!guest_usable(owner) || !guest_usable(list) || attr > 5 || vm_read8(owner + 0xB1) != 0 ||
        vm_read8(owner + 0xB0) != attr)
        return;
    uint32_t base = 0;
    // The item must be the one for its own attribute. With attr 2, 3654 selects the first base and
    // 4050 the second: 0xFD0 is 4048 with its low four bits clear, so the or works as an addition.
    // Any other item gets no extra entries.
    if (item == LIST_BASE_A + attr) {
        base = LIST_BASE_A;
    } else if (item == (attr | 0xFD0)) {
        base = LIST_BASE_B;
    } else {
        return;
    }
    PpuFn add = s_rh.list_add;
    if (add == nullptr) return;
    // The guest caller must find r1, cr, lr and the hooked function's result in r3 as that
    // function left them, and the added calls may change them all.
    uint64_t r1 = ctx->gpr[1], r3 = ctx->gpr[3], lr = ctx->lr;
    uint32_t cr = ctx->cr;
    // A 144-byte frame of our own holds the six entry records, slot i for attribute i.
    uint32_t frame = hle_lo32(r1) - 144;
    vm_write64(frame, r1);
    ctx->gpr[1] = frame;
    for (uint32_t i = 0; i < 6; i++) {
        // The game has added attr itself. For attr 1, entries 2 and 4 are left out too, so 0, 3
        // and 5 are added.
        if (i == attr || (attr == 1 && (i == 2 || i == 4))) continue;
        // Read again on each pass, since add may raise it; from 120 on nothing more is added.
        if (vm_read16(list + 0x12BC) > 119) break;
        uint32_t rec = frame + 0x30 + 6 * i;
        vm_write16(rec, base + i);
        vm_write16(rec + 2, 0);
        vm_write16(rec + 4, 0xFFFF);
        ctx->gpr[3] = list;
        ctx->gpr[4] = rec;
        ctx->gpr[5] = owner;
        ctx->gpr[6] = 1;
        ctx->gpr[7] = i;
        ctx->gpr[8] = 0;
        add(ctx);
        ppu_drain_pending(ctx);
    }
    ctx->gpr[1] = r1;
    ctx->gpr[3] = r3;
    ctx->cr = cr;
    ctx->lr = lr;
}

void attribute_draw_hook(PpuContext *ctx) {
    uint32_t obj = hle_lo32(ctx->gpr[3]);
    if (!guest_usable(obj)) {
        hook_last<0x118034>(ctx);
        return;
    }
    uint32_t before = vm_read32(obj + 0x14);
    hook_mid<0x118034>(ctx);
    // Acts on the call that moves the word at 0x14 to 40. A later call that finds 40 already there
    // leaves, so the same draw is not extended twice.
    if (before == 40 || vm_read32(obj + 0x14) != 40) return;
    uint32_t w = vm_read32(hle_lo32(ctx->gpr[2]) - 0x3814);
    if (!guest_usable(w)) return;
    uint32_t tables = vm_read32(w);
    if (!guest_usable(tables)) return;
    uint32_t row = vm_read32(obj + 0x2C), column = vm_read32(obj + 0x38);
    if (row > 3 || column > 15) return;
    uint32_t rowtable = vm_read32(tables + 0x1B94 + 160 * row), results = vm_read32(tables + 0x1B74);
    if (!guest_usable(rowtable) || !guest_usable(results)) return;
    // The byte picks a 20-byte result record: k = 3 reads kind at results + 60 and attr at results
    // + 64.
    uint32_t k = vm_read8(rowtable + column);
    uint32_t kind = vm_read32(results + 20 * k), attr = vm_read32(results + 20 * k + 4);
    if ((kind != 6 && kind != 72) || attr > 5) return;
    uint64_t t = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
    // The counter keeps seeds apart when time and flip count are equal: the multiplier is odd, so
    // different counters give different products modulo 2^32.
    uint32_t counter = s_rh.draw_counter.fetch_add(1, RELAXED) + 1;
    uint32_t seed = static_cast<uint32_t>(t) ^ game_hook_ops.flip_count() ^ static_cast<uint32_t>(t >> 32) ^
                    (counter * 0x9E3779B9u);
    AttributeDraw d = attribute_pick_two(attr, seed);
    vm_write32(DRAW_RESULT, d.a0);
    vm_write32(DRAW_RESULT + 4, d.a1);
    vm_write32(DRAW_RESULT + 8, d.a2);
}

}  // namespace

// A recorded attribute wins over the tag. The lock is released before the tag is read from guest
// memory.
uint8_t model_attribute_lookup(uint32_t obj) {
    if (!guest_usable(obj)) return ATTRIBUTE_NONE;
    {
        std::lock_guard<std::mutex> hold(s_rh.map_lock);
        auto it = s_rh.model_attributes.find(obj);
        if (it != s_rh.model_attributes.end() && it->second <= 5) return it->second;
    }
    // The object's own tag: "_", two code letters, a zero byte.
    if (obj >= 0xFFFFFEDBu || vm_base == nullptr) return ATTRIBUTE_NONE;
    uint8_t tag[4];
    // The bound above keeps the last tag byte within 32 bits: obj 0xFFFFFEDA puts it at
    // 0xFFFFFFFF. A short copy counts as no tag.
    if (guest_copy_in(tag, obj + 0x122, 4) != 4 || tag[0] != '_' || tag[3] != 0) return ATTRIBUTE_NONE;
    uint8_t a = attribute_from_code(static_cast<char>(tag[1]), static_cast<char>(tag[2]));
    return a < 6 ? a : ATTRIBUTE_NONE;
}

// Follows owner + 0x12A8 to a descriptor with the buffer address at 0x10 and its size at 0x14; an
// unusable pointer on the way ends the call with nothing changed. obj serves to find the
// attribute.
void model_request_recolor(PpuContext *ctx) {
    uint32_t obj = hle_lo32(ctx->gpr[3]), owner = hle_lo32(ctx->gpr[4]);
    if (!guest_usable(owner)) return;
    uint32_t d = vm_read32(owner + 0x12A8);
    if (!guest_usable(d)) return;
    uint32_t buf = vm_read32(d + 0x10), size = vm_read32(d + 0x14);
    uint8_t attr = model_attribute_lookup(obj);
    if (model_trace())
        std::fprintf(stderr, "[modeltrace] req obj=%08X attr=%u buf=%08X size=%u hdr=%08X\n", obj, attr, buf, size,
                     header_word(buf));
    model_buffer_recolor(buf, size, attr);
}

size_t model_attribute_count() {
    std::lock_guard<std::mutex> hold(s_rh.map_lock);
    return s_rh.model_attributes.size();
}

void model_attribute_clear() {
    std::lock_guard<std::mutex> hold(s_rh.map_lock);
    s_rh.model_attributes.clear();
}

void store_recolor_hooks_install(const char *vfs_root) {
    bool ready = false;
    const PortraitCache *cache = portrait_cache_shared(vfs_root, &ready);
    // Set before the archive hook goes in, because that hook reads it. The pointer must not be
    // null even when ready is false: loaded_count is read from it below in both cases.
    par_set_hook_cache(cache);
    hook_install<0x4FFDB0>(texture_archive_hook);
    PpuFn add = ppu_func_lookup(0x278910);
    if (add != nullptr) {
        s_rh.list_add = add;
        hook_install<0x7A864>(attribute_list_hook);
    }
    hook_install<0x118034>(attribute_draw_hook);
    hook_install<0x7B9B4>(model_request_hook<0x7B9B4>);
    hook_install<0x212AEC>(model_request_hook<0x212AEC>);
    hook_install<0x285638>(model_request_hook<0x285638>);
    hook_install<0x4F2BC>(model_start_hook<0x4F2BC>);
    hook_install<0x4F4BC>(model_start_hook<0x4F4BC>);
    hook_install<0x4F854>(model_direct_hook<0x4F854>);
    hook_install<0x50180>(model_direct_hook<0x50180>);
    hook_install<0x53C50>(model_direct_hook<0x53C50>);
    hook_install<0x54994>(model_direct_hook<0x54994>);
    hook_install<0x59DD4>(model_direct_hook<0x59DD4>);
    hook_install<0x5A0F8>(model_direct_hook<0x5A0F8>);
    hook_install<0x211DBC>(model_direct_hook<0x211DBC>);
    hook_install<0x211FD0>(model_direct_hook<0x211FD0>);
    hook_install<0x4DDF8>(model_request_hook<0x4DDF8>);
    hook_install<0x4D808>(model_request_hook<0x4D808>);
    hook_install<0x2CD4C>(model_request_hook<0x2CD4C>);
    hook_install<0xA0ED4>(model_request_hook<0xA0ED4>);
    hook_install<0x23EAAC>(model_request_hook<0x23EAAC>);
    hook_install<0x2326E8>(model_request_hook<0x2326E8>);
    std::printf("[store] portrait + 3D model recolor hooks installed (cache=%s, species=%zu)\n",
                ready ? "ready" : "18-pack-only", static_cast<size_t>(cache->loaded_count));
}
