// The index pipeline of indexed draws: the guest's big-endian indices become a triangle list (or a
// native strip with restart markers), primitives the guest split across draw calls continue where
// the previous call stopped, only the vertices the indices name are decoded, renumbered into a
// compact range, and consecutive triangle lists with contiguous data extend one record.
//
// Identical draws later in the same frame reuse the uploaded data: the cache key covers everything
// that changes the result, and the page generations of the index and vertex pages, compared with
// the snapshot taken when the draw was decoded, prove the guest did not write them since.
#include "gpu/renderer/draw_path.h"

#include "gpu/rsx/gcm_iomap.h"
#include "gpu/rsx/rsx_fetch.h"
#include "gpu/rsx/rsx_state.h"
#include "runtime/env_switch.h"
#include "runtime/memory/vm.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

// Turns one indexed guest draw into vertex and index bytes at the ends of the current parity's
// upload streams and returns where they lie. index_pipeline drives it: draw_key and entry_fresh
// look for a reusable result; otherwise collect expands the indices, bounds_of chooses between a
// dense range and a compact numbering, and a decoder fills the vertex block. s_cont hands an
// unfinished primitive from one call to the next, on hits as well as misses, so calls must come in
// draw order. s_cont, s_work and s_cache are unguarded statics, so two threads must not run the
// pipeline at once. g_vertex_layout must describe the draw beforehand.
IndexCacheStats g_index_stats;

namespace {

// One above the largest 32-bit index, so no guest index, not even 0xFFFFFFFF, can be mistaken for
// a restart. This is why collected entries are 64 bits wide.
constexpr uint64_t MARKER = 1ull << 32;
// The slot number is the top 14 bits of a 64-bit product, and 2^14 = 16384, so this size and the
// shift by 50 in index_pipeline must change together.
constexpr uint32_t CACHE_ENTRIES = 16384;
// Draws below this count use the fixed arrays: at most 256 indices, which need at most 3 * 256 + 6
// = 774 of the 777 entries.
constexpr uint32_t SMALL_DRAW = 257;

// What the next draw needs to go on with a primitive. For primitives 5 and 8, n is the number of
// pending indices, held from c[0] on. For strips and fans, n counts the indices since the start,
// reduced by collect, c[0] and c[1] are the last two, and centre is a fan's first index.
struct Carry {
    uint32_t n;
    uint32_t centre;
    uint32_t c[4];
};

// The last draw taken and the carry it left. The next draw continues it only if state, begin_count
// and primitive are equal and its first index is next_first.
struct ContinuationMemo {
    const RsxState *state;
    uint32_t begin_count;
    uint32_t primitive;
    uint32_t next_first;
    Carry carry;
    uint32_t fifth;
};
ContinuationMemo s_cont;

// One direct-mapped slot. The result holds stream offsets, so it counts only under the epoch it
// was stored in. An all-zero slot is empty, because key 0 is never used. The page ranges have 16
// places since each attribute adds at most one.
struct IndexCacheEntry {
    uint64_t key;
    IndexResult result;
    uint32_t unique_vertices;
    Carry carry;
    uint64_t write_gen;  // the snapshot taken when the draw started; 0: never reuse
    uint64_t epoch;
    uint32_t index_first_page;
    uint32_t index_page_count;
    uint8_t range_count;
    uint32_t range_first_page[16];
    uint32_t range_page_count[16];
};
IndexCacheEntry *s_cache = nullptr;

std::atomic<int> s_cache_on{-1};
std::atomic<int> s_vpchk{-1};
std::atomic<uint32_t> s_vpchk_mismatch_prints{0};
std::atomic<uint64_t> s_vpchk_ok{0};

// The per-draw working arrays: collected entries, distinct indices and their destinations, and
// the lookup table; fixed for small draws, one growing block for larger ones.
struct Work {
    uint64_t small_collected[3 * SMALL_DRAW + 6];
    uint32_t small_guest[3 * SMALL_DRAW + 6];
    uint32_t small_dest[3 * SMALL_DRAW + 6];
    // 2048 slots of two words each; index_pipeline must not use more slots than that for a small
    // draw.
    uint32_t small_table[2 * 2048];
    std::vector<uint64_t> collected;
    std::vector<uint32_t> guest, dest, table;
};
Work s_work;

// Multiplying at each step makes the order of the values matter. The shift brings high bits down
// again, since a multiplication only carries bits upwards.
inline uint64_t mix(uint64_t h, uint64_t v) {
    return (h ^ v ^ (h >> 30)) * 0x100000001B3ull;
}

// The bytes 0x12 0x34 give 0x1234. The four-byte case goes through memcpy, so the address needs no
// alignment.
uint32_t be_index(const uint8_t *p, bool sixteen) {
    if (sixteen) return static_cast<uint32_t>(p[0]) << 8 | p[1];
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

bool cache_on() {
    return env_switch_default_on(&s_cache_on, "VP_CACHE");
}

bool vpchk() {
    return env_switch_present(&s_vpchk, "VPCHK");
}

// Allocated on first use, with every slot zeroed by the trailing (). If the allocation fails this
// returns null, the draw goes on without a cache, and the next draw tries again.
IndexCacheEntry *cache_table() {
    if (s_cache == nullptr) s_cache = new (std::nothrow) IndexCacheEntry[CACHE_ENTRIES]();
    return s_cache;
}

// Collection of one draw's indices (step 4).
struct Collect {
    uint64_t *out;
    uint32_t count;
    Carry carry;
};

// Restarts a native strip in a new draw so that its next triangle joins the carried vertices with
// the right winding. With n = 1 the only index so far is in c[1], because shift fills from that
// end.
void push_prefix(Collect &c, uint32_t n) {
    if (n == 0) return;
    if (n == 1) {
        c.out[c.count++] = c.carry.c[1];
    } else if ((n & 1u) == 0) {
        c.out[c.count++] = c.carry.c[0];
        c.out[c.count++] = c.carry.c[1];
    } else {
        // An odd n needs one degenerate triangle to flip the winding. After 10, 11, 12 (n = 3) the
        // prefix is 11, 11, 12; a following 13 then forms 11, 12, 13 in the odd place, as in the
        // unsplit strip.
        c.out[c.count++] = c.carry.c[0];
        c.out[c.count++] = c.carry.c[0];
        c.out[c.count++] = c.carry.c[1];
    }
}

inline void shift(Carry &k, uint32_t index) {
    k.c[0] = k.c[1];
    k.c[1] = index;
}

// A native strip's run of indices without a restart among them, eight 16-bit or four 32-bit at a
// time: appended as they are, the last two carried. With check, a block holding the restart index
// stops the run. Returns the indices taken from i on.
uint32_t copy_run(const uint8_t *src, bool sixteen, uint32_t i, uint32_t count, bool check, uint32_t restart_index,
                  Collect &c) {
    const uint32_t start = i;
    uint64_t *out = c.out;
    uint32_t at = c.count;
    if (sixteen) {
        const __m128i swap = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
        // Cutting the restart index to 16 bits loses nothing that matters: cut decides only when
        // check is set, and collect sets it for 16-bit indices only if the value is below 0x10000.
        const __m128i cut = _mm_set1_epi16(static_cast<int16_t>(restart_index));
        // Only whole blocks are loaded, so no read passes the last index. The caller handles the
        // remaining seven or fewer itself, and a return of 0 means no block could be taken.
        for (; i + 8 <= count; i += 8) {
            __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 2 * static_cast<size_t>(i))), swap);
            if (check && _mm_movemask_epi8(_mm_cmpeq_epi16(v, cut)) != 0) break;
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + at), _mm256_cvtepu16_epi64(v));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + at + 4), _mm256_cvtepu16_epi64(_mm_srli_si128(v, 8)));
            at += 8;
        }
    } else {
        const __m128i swap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
        const __m128i cut = _mm_set1_epi32(static_cast<int32_t>(restart_index));
        for (; i + 4 <= count; i += 4) {
            __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 4 * static_cast<size_t>(i))), swap);
            if (check && _mm_movemask_epi8(_mm_cmpeq_epi32(v, cut)) != 0) break;
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + at), _mm256_cvtepu32_epi64(v));
            at += 4;
        }
    }
    // A block appends at least four entries, so both reads behind at are valid. With no block
    // taken, the carry must stay as it was.
    if (at != c.count) {
        c.count = at;
        c.carry.c[0] = static_cast<uint32_t>(out[at - 2]);
        c.carry.c[1] = static_cast<uint32_t>(out[at - 1]);
    }
    return i - start;
}

// Appends this draw's entries to c.out, which needs room for 3 * count + 6, and leaves the
// continuation in c.carry. There are three roads: native without a possible restart, native with
// restarts, and expansion into separate triangles. n is a working copy of the carried count,
// written back at the end.
void collect(const uint8_t *src, bool sixteen, uint32_t count, uint32_t primitive, int native, bool restart,
             uint32_t restart_index, Collect &c) {
    const uint32_t size = sixteen ? 2 : 4;
    // A 16-bit index can never equal a restart index of 0x10000 or more, so restarts are off in
    // that case. Otherwise copy_run would compare the truncated value, and 0x1FFFF would cut at
    // index 0xFFFF.
    const bool representable = restart && (!sixteen || restart_index < 0x10000);
    Carry &k = c.carry;
    uint32_t n = k.n;
    if (native != 0 && !representable) {
        push_prefix(c, n);
        uint32_t i = copy_run(src, sixteen, 0, count, false, 0, c);
        for (; i < count; ++i) {
            uint32_t v = be_index(src + static_cast<size_t>(i) * size, sixteen);
            c.out[c.count++] = v;
            shift(k, v);
        }
        n += count;
    } else if (native != 0) {
        // After a block that holds the restart index, its indices go one by one before the next try.
        uint32_t retry = 1;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t v = be_index(src + static_cast<size_t>(i) * size, sixteen);
            // The first index decides whether the carried strip goes on. A restart here drops it
            // without a prefix, and no marker is needed because nothing has been emitted yet.
            if (i == 0) {
                if (v == restart_index) {
                    n = 0;
                    continue;
                }
                push_prefix(c, n);
                c.out[c.count++] = v;
                shift(k, v);
                n = n + 1;
                continue;
            }
            if (i >= retry) {
                if (uint32_t run = copy_run(src, sixteen, i, count, true, restart_index, c); run != 0) {
                    n += run;
                    // One less than the run, because the loop's own increment adds the last step.
                    i += run - 1;
                    continue;
                }
                // Overlapping blocks would hit the same restart again. If an eight-index block
                // fails at i = 1, the next try is at i = 9.
                retry = i + (sixteen ? 8 : 4);
            }
            if (v == restart_index) {
                // Repeated restarts share one marker, and none is written before the first index.
                if (c.count != 0 && c.out[c.count - 1] != MARKER) c.out[c.count++] = MARKER;
                n = 0;
                continue;
            }
            c.out[c.count++] = v;
            shift(k, v);
            ++n;
        }
    } else {
        uint32_t retry = 0;
        for (uint32_t i = 0; i < count; ++i) {
            // A triangle list between triangles copies its indices as they are; the one or two of
            // an unfinished triangle at the end of the run are carried as usual.
            if (primitive == 5 && n == 0 && i >= retry) {
                if (uint32_t run = copy_run(src, sixteen, i, count, representable, restart_index, c); run != 0) {
                    // The run began between triangles, so the remainder is the unfinished part: of
                    // 8 copied indices 6 stay as two triangles, and n = 2 are taken back.
                    n = run % 3;
                    c.count -= n;
                    // copy_run left the last two indices in c[0] and c[1], which is wrong for a
                    // remainder of one: c[0] must then be the last index, since the next one goes
                    // to c[1].
                    for (uint32_t j = 0; j < n; ++j) k.c[j] = static_cast<uint32_t>(c.out[c.count + j]);
                    i += run - 1;
                    continue;
                }
                retry = i + (sixteen ? 8 : 4);
            }
            uint32_t v = be_index(src + static_cast<size_t>(i) * size, sixteen);
            if (representable && v == restart_index) {
                // The pending indices of an unfinished triangle or quad are dropped; the entries
                // in k.c are simply overwritten later.
                n = 0;
                continue;
            }
            if (primitive == 5 || primitive == 8) {
                k.c[n++] = v;
                if (primitive == 5 && n == 3) {
                    c.out[c.count++] = k.c[0];
                    c.out[c.count++] = k.c[1];
                    c.out[c.count++] = k.c[2];
                    n = 0;
                } else if (primitive == 8 && n == 4) {
                    // The quad 0, 1, 2, 3 becomes the triangles 0, 1, 2 and 0, 2, 3, which share
                    // the diagonal from the first to the third corner.
                    c.out[c.count++] = k.c[0];
                    c.out[c.count++] = k.c[1];
                    c.out[c.count++] = k.c[2];
                    c.out[c.count++] = k.c[0];
                    c.out[c.count++] = k.c[2];
                    c.out[c.count++] = k.c[3];
                    n = 0;
                }
                continue;
            }
            if (n == 0) k.centre = v;
            // From the third index on, each one completes a triangle. The strip 0, 1, 2, 3 gives
            // 0, 1, 2 at n = 2 and 1, 3, 2 at n = 3; the swap on odd n keeps the winding the same.
            if (n >= 2) {
                if (primitive == 7) {
                    c.out[c.count++] = k.centre;
                    c.out[c.count++] = k.c[1];
                    c.out[c.count++] = v;
                } else if ((n & 1u) == 0) {
                    c.out[c.count++] = k.c[0];
                    c.out[c.count++] = k.c[1];
                    c.out[c.count++] = v;
                } else {
                    c.out[c.count++] = k.c[0];
                    c.out[c.count++] = v;
                    c.out[c.count++] = k.c[1];
                }
            }
            shift(k, v);
            ++n;
        }
    }
    // Only the parity of a long strip matters to its continuation, so 7 becomes 3 and 8 becomes 2.
    // Strips that differ only in length before the carried pair then give the same key.
    if (primitive == 6 && n > 3) n = 2 + (n & 1u);
    // A fan has no alternating winding, so two indices or more are all the same case.
    if (primitive == 7 && n > 2) n = 2;
    k.n = n;
    // A marker at the end would separate nothing.
    if (c.count != 0 && c.out[c.count - 1] == MARKER) --c.count;
}

// Hashes only the carried values that count. With n = 1, c[0] may still hold an index from before
// the start, and hashing it would make equal continuations look different.
uint64_t carry_words(uint64_t h, uint32_t primitive, const Carry &k) {
    h = mix(h, k.n);
    if (primitive == 5 || primitive == 8) {
        for (uint32_t i = 0; i < k.n && i < 4; ++i) h = mix(h, k.c[i]);
    } else {
        h = mix(h, k.c[1]);
        if (k.n != 1) h = mix(h, primitive == 7 ? k.centre : k.c[0]);
    }
    return h;
}

// Every input that can change the stored bytes or the carry must be mixed in here, otherwise a hit
// could return another draw's data. Guest memory contents are left out; entry_fresh covers those
// by page generation.
uint64_t draw_key(const RsxState *st, uint32_t primitive, uint32_t first, uint32_t count, int native,
                  uint32_t index_address, bool continues) {
    const DecodedVertexLayout &l = g_vertex_layout;
    uint64_t h = 0xCBF29CE484222325ull;
    h = mix(h, st->index_array_offset ^ st->index_array_format);
    h = mix(h, first);
    h = mix(h, count);
    h = mix(h, primitive);
    h = mix(h, l.mask);
    h = mix(h, st->frequency_divider_op);
    h = mix(h, st->reg_1dac);
    h = mix(h, st->reg_1db0);
    // With a full mask all 16 attributes take part, so both the arrays and the constant values of
    // each one are hashed.
    const bool generic = l.mask == 0xFFFF;
    for (uint32_t a = 0; a < 16; ++a) {
        if (!generic && (l.mask & (1u << a)) == 0) continue;
        const RsxVertexArray &va = st->vertex_arrays[a];
        const bool has_array = l.array_start[a] != nullptr;
        // The constant value matters where no array supplies the attribute, and also where an
        // array has only one to three components.
        if (generic || !has_array || (va.size >= 1 && va.size <= 3) || l.needs_divider[a] != 0) {
            for (uint32_t c = 0; c < 4; ++c) {
                uint32_t bits;
                std::memcpy(&bits, &st->vertex_data[a][c], 4);
                // Attribute and component number sit above the value, so equal bits in different
                // places hash differently: attribute 3, component 2 is tagged 0x32.
                h = mix(h, static_cast<uint64_t>(a << 4 | c) << 32 | bits);
            }
        }
        if (va.enabled != 0 && va.stride != 0) {
            h = mix(h, va.offset ^ l.array_guest_address[a]);
            h = mix(h, va.format);
        }
    }
    h = mix(h, index_address);
    h = mix(h, static_cast<uint64_t>(native));
    // A continuation with nothing pending produces the same entries as a fresh start, so it shares
    // that key.
    if (continues && s_cont.carry.n != 0) h = carry_words(h, primitive, s_cont.carry);
    return h ^ (h >> 30);
}

// False as soon as one page has a generation above the snapshot, or lies beyond the page table.
bool pages_fresh(uint32_t first_page, uint32_t count, uint64_t gen) {
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t p = first_page + i;
        if (p >= VM_PAGE_COUNT) return false;
        if (vm_page_gen[p].load(std::memory_order_acquire) > gen) return false;
    }
    return true;
}

// Overwrites whatever the slot held, so the newest draw wins. Besides the result it records which
// pages the draw read, because entry_fresh tests exactly those.
void store_entry(IndexCacheEntry &e, uint64_t key, const IndexResult &r, uint32_t unique, uint64_t gen,
                 uint32_t index_address, uint64_t index_bytes, uint32_t minimum, uint32_t maximum, const Carry &carry) {
    const DecodedVertexLayout &l = g_vertex_layout;
    if (e.key != 0 && e.key != key) g_index_stats.collisions++;
    g_index_stats.stores++;
    e.key = key;
    e.result = r;
    e.unique_vertices = unique;
    e.carry = carry;
    e.write_gen = gen;
    e.epoch = g_renderer.index_cache_epoch;
    // Address of the last index byte. Four bytes from 0x1FFE end at 0x2001, so pages 1 and 2 are
    // recorded, a count of 2.
    uint64_t last = static_cast<uint64_t>(index_address) + (index_bytes != 0 ? index_bytes - 1 : 0);
    e.index_first_page = index_address >> 12;
    e.index_page_count = static_cast<uint32_t>((last >> 12) - (index_address >> 12) + 1);
    e.range_count = 0;
    const bool generic = l.mask == 0xFFFF;
    for (uint32_t a = 0; a < 16; ++a) {
        if (!generic && (l.mask & (1u << a)) == 0) continue;
        if (l.array_start[a] == nullptr) continue;
        uint64_t s = l.fetch[a].stride;
        uint64_t g = l.array_guest_address[a];
        uint64_t hi = g + static_cast<uint64_t>(maximum) * s;
        // With a divider the element fetched is not simply the vertex index and may lie below
        // minimum, so the range starts at the beginning of the array.
        uint64_t lo = g + (l.needs_divider[a] != 0 ? 0 : static_cast<uint64_t>(minimum) * s);
        uint64_t first_page = lo >> 12;
        // The 15 extra bytes cover a last element of up to 16 bytes that crosses into the next
        // page.
        uint64_t last_page = (hi + 15) >> 12;
        // Elements resolved one by one, or spread over several IO pages of a main-memory array
        // (whose mapping may change while the start's stays), are not proven by page generations.
        bool io_spread = ((l.main_memory >> a) & 1u) != 0 &&
                         ((static_cast<uint64_t>(l.io_offset[a]) + static_cast<uint64_t>(maximum) * s) >> 20) !=
                             (l.io_offset[a] >> 20);
        // The IO test compares 1 MB units: offset 0xFF000 with maximum 300 and stride 16 ends at
        // 0x1002C0, in unit 1 instead of 0. One such attribute makes the whole entry unusable,
        // since write_gen 0 is refused at lookup. The bound on hi keeps hi + 15 within 32 bits.
        if (hi > 0xFFFFFFF0ull || last_page - first_page + 1 > 64 || ((l.per_vertex >> a) & 1u) != 0 || io_spread) {
            e.write_gen = 0;
            continue;
        }
        e.range_first_page[e.range_count] = static_cast<uint32_t>(first_page);
        e.range_page_count[e.range_count] = static_cast<uint32_t>(last_page - first_page + 1);
        e.range_count++;
    }
}

bool entry_fresh(const IndexCacheEntry &e) {
    if (!pages_fresh(e.index_first_page, e.index_page_count, e.write_gen)) return false;
    for (uint32_t i = 0; i < e.range_count; ++i)
        if (!pages_fresh(e.range_first_page[i], e.range_page_count[i], e.write_gen)) return false;
    return true;
}

// Records the position only. The carry is left alone, so the caller must set it for this draw.
void take_draw(const RsxState *st, uint32_t primitive, uint32_t first, uint32_t count) {
    s_cont.state = st;
    s_cont.begin_count = st->begin_count;
    s_cont.primitive = primitive;
    s_cont.next_first = first + count;
}

// VPCHK: a hit's cached data against what the draw would collect now.
void hit_check(const RsxState *st, const IndexCacheEntry &e, const uint8_t *src, bool sixteen, uint32_t count,
               uint32_t primitive, int native, bool restart, uint32_t restart_index, const Carry &start) {
    std::vector<uint64_t> out(3ull * count + 6);
    Collect c{out.data(), 0, start};
    collect(src, sixteen, count, primitive, native, restart, restart_index, c);
    g_index_stats.hitcheck++;
    // The carry is compared as well, because a wrong one would damage the following draw rather
    // than this one.
    if (carry_words(0, primitive, c.carry) != carry_words(0, primitive, e.carry)) g_index_stats.hitcheck_bad++;
    const RendererParity &p = g_renderer.parity[g_renderer.record_parity % RENDERER_MAX_PARITIES];
    const IndexResult &r = e.result;
    if (p.index_stream.mapped == nullptr || p.vertex_stream.mapped == nullptr) return;
    // Every 32nd entry is sampled to limit the cost of the check.
    for (uint32_t i = 0; i < c.count && i < r.index_count; i += 32) {
        const uint8_t *ib = p.index_stream.mapped + r.index_offset + static_cast<size_t>(i) * r.index_size;
        uint32_t stored;
        if (r.index_size == 2) {
            uint16_t s;
            std::memcpy(&s, ib, 2);
            // 0xFFFF is a marker only when the draw has restarts; without them it is the ordinary
            // index 65535.
            stored = s == 0xFFFF && r.index_restart != 0 ? 0xFFFFFFFFu : s;
        } else {
            std::memcpy(&stored, ib, 4);
        }
        if (c.out[i] == MARKER) {
            if (stored != 0xFFFFFFFFu) g_index_stats.hitcheck_bad++;
            continue;
        }
        if (stored >= r.vertex_count) {
            g_index_stats.hitcheck_bad++;
            continue;
        }
        // The stored number counts from the draw's own vertex_offset. That holds for every cached
        // draw, because merged draws, whose numbers are shifted, are not stored.
        const uint8_t *v = p.vertex_stream.mapped + r.vertex_offset + static_cast<size_t>(stored) * g_vertex_layout.stride;
        if (vpchk_compare(st, static_cast<uint32_t>(c.out[i]), v) == 0) g_index_stats.hitcheck_bad++;
    }
}

// Without a single index, minimum stays 0xFFFFFFFF and maximum 0, so indices must be tested before
// the bounds are used.
struct Bounds {
    uint32_t minimum, maximum;
    bool marker;   // a restart marker is among the entries
    bool indices;  // and an index
};

// Lowest and highest index of the collected entries, four at a time: a marker is 2^32, so its high
// half is 1 and its low half 0. The lanes of the low halves give the bounds (a marker's low half is
// lifted to all ones for the minimum); the high halves say whether markers and indices occur.
Bounds bounds_of(const uint64_t *collected, uint32_t count) {
    const __m256i high_ones = _mm256_set1_epi64x(static_cast<int64_t>(0xFFFFFFFF00000000ull));
    __m256i low = _mm256_set1_epi32(-1);
    __m256i high = _mm256_setzero_si256();
    __m256i markers = _mm256_setzero_si256();
    __m256i reals = _mm256_setzero_si256();
    uint32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(collected + i));
        __m256i is_marker = _mm256_srli_epi64(x, 32);  // 1 or 0 per entry
        // Zero minus 1 is all ones, zero minus 0 leaves the index unchanged. The entries 7,
        // marker, 3, 9 thus give a minimum of 3, and the marker's zero low half cannot raise the
        // maximum of 9.
        __m256i lifted = _mm256_or_si256(x, _mm256_sub_epi64(_mm256_setzero_si256(), is_marker));
        low = _mm256_min_epu32(low, _mm256_or_si256(lifted, high_ones));
        high = _mm256_max_epu32(high, _mm256_andnot_si256(high_ones, x));
        markers = _mm256_or_si256(markers, is_marker);
        reals = _mm256_or_si256(reals, _mm256_xor_si256(is_marker, _mm256_set1_epi64x(1)));
    }
    alignas(32) uint32_t lo[8], hi[8];
    alignas(32) uint64_t mk[4], re[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lo), low);
    _mm256_store_si256(reinterpret_cast<__m256i *>(hi), high);
    _mm256_store_si256(reinterpret_cast<__m256i *>(mk), markers);
    _mm256_store_si256(reinterpret_cast<__m256i *>(re), reals);
    Bounds b{0xFFFFFFFFu, 0, (mk[0] | mk[1] | mk[2] | mk[3]) != 0, (re[0] | re[1] | re[2] | re[3]) != 0};
    // Only the even lanes are low halves; the odd ones hold the constant high halves.
    for (uint32_t k = 0; k < 8; k += 2) {
        b.minimum = std::min(b.minimum, lo[k]);
        b.maximum = std::max(b.maximum, hi[k]);
    }
    for (; i < count; ++i) {
        if (collected[i] == MARKER) {
            b.marker = true;
            continue;
        }
        b.indices = true;
        b.minimum = std::min(b.minimum, static_cast<uint32_t>(collected[i]));
        b.maximum = std::max(b.maximum, static_cast<uint32_t>(collected[i]));
    }
    return b;
}

// The stored indices of a dense range (index - minimum + base, markers as all ones); returns how
// many distinct indices there are.
template <typename T>
[[gnu::noinline]] uint32_t store_dense(const uint64_t *__restrict collected, uint32_t count, uint32_t minimum,
                                       uint32_t base, uint8_t *__restrict seen, T *__restrict out) {
    // seen must be zero over the whole range on entry: the count adds 1 only where the byte is
    // still 0. With minimum 100 and base 4, index 103 is stored as 7.
    uint32_t unique = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (collected[i] == MARKER) {
            out[i] = static_cast<T>(~T{0});
            continue;
        }
        uint32_t d = static_cast<uint32_t>(collected[i]) - minimum;
        unique += seen[d] ^ 1u;
        seen[d] = 1;
        out[i] = static_cast<T>(d + base);
    }
    return unique;
}

// The distinct indices of a dense range in order of first use, with their destinations (index -
// minimum), for a range the indices do not cover whole. seen is cleared first.
uint32_t list_dense(const uint64_t *collected, uint32_t count, uint32_t minimum, uint8_t *seen, uint64_t span,
                    uint32_t *guest, uint32_t *dest) {
    // store_dense has already marked this same array, so without the clearing every index would be
    // skipped as listed.
    std::memset(seen, 0, static_cast<size_t>(span));
    uint32_t unique = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (collected[i] == MARKER) continue;
        uint32_t d = static_cast<uint32_t>(collected[i]) - minimum;
        if (seen[d] != 0) continue;
        seen[d] = 1;
        guest[unique] = static_cast<uint32_t>(collected[i]);
        dest[unique] = d;
        unique++;
    }
    return unique;
}

// A dense range whose vertices the indices (nearly) all use: the destinations are the range itself,
// so it decodes attribute by attribute like a list (the same bytes as vertex by vertex).
void decode_whole_range(const RsxState *st, uint32_t minimum, uint32_t n, uint8_t *block) {
    // Slot i of the block receives guest vertex minimum + i, matching the d that store_dense
    // writes.
    decode_vertex_range(st, minimum, n, block);
    const uint32_t stride = g_vertex_layout.stride;
    const bool check = vpchk();
    const bool positions = (g_vertex_layout.mask & 1u) != 0 && vtx_pos_enabled();
    // The second walk over the block is needed only for the check or the position log.
    if (!check && !positions) return;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t *v = block + static_cast<size_t>(i) * stride;
        if (positions) vtx_pos_log(st, reinterpret_cast<const float *>(v));
        if (check && i % 32 == 0) vpchk_compare(st, minimum + i, v);
    }
}

}  // namespace

// Brings switches, cache, continuation and counters back to their starting state. The table stays
// allocated and is only zeroed, which empties it because no draw has key 0.
void index_pipeline_reset_switches() {
    s_cache_on.store(-1);
    s_vpchk.store(-1);
    s_vpchk_mismatch_prints.store(0);
    s_vpchk_ok.store(0);
    if (s_cache != nullptr) std::memset(static_cast<void *>(s_cache), 0, sizeof(IndexCacheEntry) * CACHE_ENTRIES);
    s_cont = ContinuationMemo{};
    g_index_stats = IndexCacheStats{};
}

// Forgets the previous draw, so the next one starts a new primitive even if its first index would
// follow on. Cache and counters are kept.
void index_pipeline_reset() {
    s_cont = ContinuationMemo{};
}

// Returns the empty result both when the draw yields nothing and when it was merged into the last
// record, so the caller must not record anything in either case. It does not add a record or
// change draw_count itself.
IndexResult index_pipeline(const RsxState *st, uint32_t primitive, uint32_t first, uint32_t count, int native) {
    RendererBackend &b = g_renderer;
    const DecodedVertexLayout &l = g_vertex_layout;
    const IndexResult none{};
    if (st == nullptr || vm_base == nullptr || count == 0) return none;
    // Read before any guest index or vertex. Taken after the decode, it could count a write made
    // during the decode as already seen.
    const uint64_t gen = vm_write_gen.load(std::memory_order_acquire);

    // 1. Range.
    const bool sixteen = ((st->index_array_format >> 4) & 0xF) == 1;
    const uint32_t size = sixteen ? 2 : 4;
    uint32_t base = cellGcmResolveLocated((st->index_array_format & 0xF) == 0 ? 1u : 0u, st->index_array_offset);
    if (base == 0) return none;
    // Computed in 64 bits so that a large first cannot wrap round to a low address that passes the
    // check.
    uint64_t start = static_cast<uint64_t>(base) + static_cast<uint64_t>(first) * size;
    if (start > 0xFFFFFFFFull || !vm_range_accessible(static_cast<uint32_t>(start), static_cast<uint64_t>(count) * size))
        return none;
    const uint32_t index_address = static_cast<uint32_t>(start);
    const uint8_t *src = vm_base + index_address;
    const bool restart = st->reg_1dac != 0;
    const uint32_t restart_index = st->reg_1db0;
    g_index_stats.references += count;

    // A draw of 100 indices from 0 is continued by one starting at 100 within the same
    // begin_count; any gap or change starts afresh.
    const bool continues = s_cont.state == st && s_cont.begin_count == st->begin_count &&
                           s_cont.primitive == primitive && s_cont.next_first == first;

    // 2. Key and lookup.
    double t = stall_trace_begin();
    IndexCacheEntry *table = cache_on() ? cache_table() : nullptr;
    uint64_t key = 0;
    IndexCacheEntry *entry = nullptr;
    if (table != nullptr) {
        key = draw_key(st, primitive, first, count, native, index_address, continues);
        // Zero marks an empty slot, so a real key must not be zero.
        if (key == 0) key = 1;
        entry = &table[(key * 0x9E3779B97F4A7C15ull) >> 50];
        if (entry->key != key) {
            g_index_stats.miss_nokey++;
        } else if (entry->write_gen == 0 || entry->epoch != b.index_cache_epoch) {
            g_index_stats.miss_nogen++;
        } else if (!entry_fresh(*entry)) {
            g_index_stats.miss_stale++;
        } else {
            // The carry this draw started from must be copied before the next lines replace it,
            // since hit_check has to repeat the collection from there.
            Carry before = continues ? s_cont.carry : Carry{};
            g_index_stats.hits++;
            g_index_stats.reused_vertices += entry->unique_vertices;
            take_draw(st, primitive, first, count);
            // A hit must leave the same carry as collecting would, otherwise a primitive split
            // across the next draw would join wrong vertices.
            s_cont.carry = entry->carry;
            s_cont.fifth = 0;
            if (vpchk()) hit_check(st, *entry, src, sixteen, count, primitive, native, restart, restart_index, before);
            stall_trace_end("index-cache", t, first);
            return entry->result;
        }
    }
    t = stall_trace_end("index-cache", t, first);

    // 3. Continuation.
    if (!continues) {
        // Without this, leftovers of an unrelated draw would enter the first primitive.
        s_cont.carry = Carry{};
        s_cont.fifth = 0;
    }
    take_draw(st, primitive, first, count);

    // 4. Collect.
    Work &w = s_work;
    // The worst case is a strip expanded to three entries per index; the six extra cover what the
    // carried indices add.
    const size_t capacity = 3ull * count + 6;
    const bool small = count < SMALL_DRAW;
    // The next power of two above 6 * count + 11, at least twice the number of entries. For 1000
    // indices that is 8192 slots for at most 3006 entries, so probing always meets an empty slot,
    // and the size works as a mask.
    const uint32_t slots = small ? 2048 : std::max<uint32_t>(2048, 1u << (32 - __builtin_clz(6 * count + 11)));
    if (!small) {
        try {
            w.collected.resize(capacity);
            w.guest.resize(capacity);
            w.dest.resize(capacity);
            w.table.resize(2ull * slots);
        } catch (const std::bad_alloc &) {
            return none;
        }
    }
    uint64_t *collected = small ? w.small_collected : w.collected.data();
    uint32_t *guest = small ? w.small_guest : w.guest.data();
    uint32_t *dest = small ? w.small_dest : w.dest.data();
    uint32_t *lookup = small ? w.small_table : w.table.data();
    Collect c{collected, 0, s_cont.carry};
    collect(src, sixteen, count, primitive, native, restart, restart_index, c);
    s_cont.carry = c.carry;
    t = stall_trace_end("index-collect", t, first);
    if (c.count == 0) return none;

    // 5. Remap.
    const Bounds bounds = bounds_of(collected, c.count);
    if (bounds.indices == 0) return none;  // markers only
    const uint32_t minimum = bounds.minimum;
    const uint32_t maximum = bounds.maximum;
    const bool marker = bounds.marker;
    // In 64 bits, because the range 0 to 0xFFFFFFFF would wrap to a span of 0.
    const uint64_t span = static_cast<uint64_t>(maximum) - minimum + 1;
    uint32_t vertex_count = 0;
    uint32_t unique = 0;
    // Dense means a span of at most twice the entries. With 6 entries, indices 100 to 111 (span
    // 12) are dense, while 100 to 112 (span 13) get the compact numbering, which avoids reserving
    // room for many unused vertices.
    const bool dense = span - 1 < 2ull * c.count;
    if (dense) {
        // Dense: the destinations are the range itself; the renumbering is done while storing.
        vertex_count = static_cast<uint32_t>(span);
    } else {
        // Compact: numbered in order of first use through an open-addressing table (index, number + 1).
        std::memset(lookup, 0, sizeof(uint32_t) * 2 * slots);
        const uint32_t m = slots - 1;
        for (uint32_t i = 0; i < c.count; ++i) {
            if (collected[i] == MARKER) continue;
            uint32_t v = static_cast<uint32_t>(collected[i]);
            uint32_t s = static_cast<uint32_t>((static_cast<uint64_t>(v) * 0x9E3779B97F4A7C15ull) >> 32) & m;
            while (lookup[2 * s + 1] != 0 && lookup[2 * s] != v) s = (s + 1) & m;
            // The second word tells whether a slot is taken, as the first cannot: 0 is a valid
            // guest index.
            if (lookup[2 * s + 1] == 0) {
                lookup[2 * s] = v;
                lookup[2 * s + 1] = unique + 1;
                guest[unique] = v;
                dest[unique] = unique;
                unique++;
            }
            // The guest index is replaced in place by its number; from here on it can be found
            // only through guest. Markers were skipped and stay as they are.
            collected[i] = lookup[2 * s + 1] - 1;
        }
        vertex_count = unique;
    }
    t = stall_trace_end("index-remap", t, first);

    // 6. Index size and place.
    const uint32_t out_size = !sixteen || vertex_count > (marker ? 0xFFFFu : 0x10000u) ? 4 : 2;
    // Rounds up to a multiple of the index size: 10 bytes used and four-byte indices give 12.
    const uint32_t aligned = (b.compact_ib_bytes + out_size - 1) & ~(out_size - 1);

    // 7. Merge.
    bool merge = false;
    uint32_t base_vertex = 0;
    // Merging needs the new vertices and indices to follow the last record's bytes without a gap,
    // and equal program, mask, begin_count and index size. Two-byte indices also need the joined
    // vertex count to stay within 65536.
    if (primitive == 5 && b.merge_last_was_list != 0 && b.draw_count > 0 && first == b.merge_next_first) {
        const DrawRecord &last = b.draw_records[b.draw_count - 1];
        merge = last.compact_format == 1 && last.is_clear == 0 && last.index_count != 0 && last.topology == 4 &&
                last.fp_addr == st->shader_program && last.begin_count == st->begin_count &&
                last.input_mask == l.mask && last.index_size == out_size &&
                static_cast<uint64_t>(last.vertex_offset) + static_cast<uint64_t>(last.vertex_count) * last.vb_stride ==
                    b.compact_vb_bytes &&
                static_cast<uint64_t>(last.index_offset) + static_cast<uint64_t>(last.index_count) * last.index_size ==
                    aligned &&
                (out_size == 4 || static_cast<uint64_t>(last.vertex_count) + vertex_count <= 65536);
        // New numbers continue after the record's vertices: if it has 4, this draw's 0 to 3 are
        // stored as 4 to 7.
        if (merge) base_vertex = last.vertex_count;
    }

    // 8. Reserve.
    if (b.draw_count >= DRAW_RECORD_LIMIT && !merge) {
        g_index_stats.dropped++;
        return none;
    }
    RendererParity &p = b.parity[b.record_parity % RENDERER_MAX_PARITIES];
    const uint64_t vbytes = static_cast<uint64_t>(vertex_count) * l.stride;
    const uint64_t ibytes = static_cast<uint64_t>(c.count) * out_size;
    const uint64_t vend = b.compact_vb_bytes + vbytes;
    const uint64_t iend = aligned + ibytes;
    // Offsets are kept in 32 bits, so both ends must fit. A failure here leaves compact_vb_bytes
    // and compact_ib_bytes unchanged, and the next draw starts from the same ends.
    if (vend > 0xFFFFFFFFull || iend > 0xFFFFFFFFull ||
        upload_stream_reserve(&p.vertex_stream, b.compact_vb_bytes, vend, upload_stream_initial_size()) == 0 ||
        upload_stream_reserve(&p.index_stream, b.compact_ib_bytes, iend, UPLOAD_INDEX_INITIAL) == 0 ||
        p.vertex_stream.mapped == nullptr || p.index_stream.mapped == nullptr) {
        g_index_stats.dropped++;
        return none;
    }
    t = stall_trace_end("index-reserve", t, first);

    // 5 and 10 of a dense range in one pass: which indices are used, and the stored indices.
    uint8_t *ib = p.index_stream.mapped + aligned;
    bool as_range = false;
    if (dense) {
        std::vector<uint8_t> seen_big;
        uint8_t seen_small[8192];
        uint8_t *seen = seen_small;
        // Ranges of up to 8192 vertices use the stack array and avoid an allocation per draw.
        if (span <= sizeof seen_small) {
            std::memset(seen, 0, static_cast<size_t>(span));
        } else {
            try {
                seen_big.assign(static_cast<size_t>(span), 0);
            } catch (const std::bad_alloc &) {
                g_index_stats.dropped++;
                return none;
            }
            seen = seen_big.data();
        }
        unique = out_size == 2
                     ? store_dense(collected, c.count, minimum, base_vertex, seen, reinterpret_cast<uint16_t *>(ib))
                     : store_dense(collected, c.count, minimum, base_vertex, seen, reinterpret_cast<uint32_t *>(ib));
        // Most dense draws use (nearly) every vertex of their range, which then decodes as a list:
        // a few vertices no index names are decoded too, into slots nothing reads.
        as_range = static_cast<uint64_t>(unique) * 8 >= static_cast<uint64_t>(vertex_count) * 7;
        if (!as_range) list_dense(collected, c.count, minimum, seen, span, guest, dest);
    }

    // 9. Decode.
    vertex_layout_bound(st, minimum, maximum);
    uint8_t *block = p.vertex_stream.mapped + b.compact_vb_bytes;
    if (as_range)
        decode_whole_range(st, minimum, vertex_count, block);
    else
        decode_unique_vertices(st, guest, dest, unique, block);
    g_index_stats.decoded += unique;
    g_vertex_decode_stats.vertices += unique;
    g_vertex_decode_stats.draws++;
    t = stall_trace_end("vertex-decode", t, first);

    // 10. Store.
    if (dense) {
        // Stored with the renumbering above.
    } else if (out_size == 2) {
        uint16_t *o = reinterpret_cast<uint16_t *>(ib);
        // Markers are tested before base_vertex is added, because adding it would turn them into
        // ordinary numbers.
        for (uint32_t i = 0; i < c.count; ++i)
            o[i] = collected[i] == MARKER ? 0xFFFF : static_cast<uint16_t>(collected[i] + base_vertex);
    } else {
        uint32_t *o = reinterpret_cast<uint32_t *>(ib);
        for (uint32_t i = 0; i < c.count; ++i)
            o[i] = collected[i] == MARKER ? 0xFFFFFFFFu : static_cast<uint32_t>(collected[i] + base_vertex);
    }
    IndexResult r{b.compact_vb_bytes, vertex_count, aligned, c.count, out_size, marker ? 1u : 0u};
    // The stream ends move only now, after the last return for a failure, so an abandoned draw
    // takes no room.
    b.compact_vb_bytes = static_cast<uint32_t>(vend);
    b.compact_ib_bytes = static_cast<uint32_t>(iend);
    b.frame_vertex_count += unique;
    stall_trace_end("index-store", t, first);
    // The last record simply grows. The draw is not cached, since its numbers are relative to that
    // record's first vertex and would be wrong alone.
    if (merge) {
        DrawRecord &last = b.draw_records[b.draw_count - 1];
        last.vertex_count += vertex_count;
        last.index_count += c.count;
        b.merge_next_first = first + count;
        return none;
    }
    // Stores the carry left after this draw, which a later hit hands to its successor.
    if (entry != nullptr)
        store_entry(*entry, key, r, unique, gen, index_address, static_cast<uint64_t>(count) * size, minimum, maximum,
                    s_cont.carry);
    else
        g_index_stats.emit0++;
    return r;
}

// Decodes guest[i] into slot dest[i] of the block. Slots that no dest names are not written.
void decode_unique_vertices(const RsxState *st, const uint32_t *guest, const uint32_t *dest, uint32_t n, uint8_t *block) {
    const uint32_t stride = g_vertex_layout.stride;
    const bool check = vpchk();
    uint32_t i = 0;
    while (i < n) {
        uint8_t *out = block + static_cast<size_t>(dest[i]) * stride;
        // Only the destinations must be consecutive, not the guest indices. Compact draws always
        // meet this, so just their last one to three vertices go singly; destinations 0, 1, 2, 3,
        // 5 give one group and one single.
        if (i + 4 <= n && dest[i + 1] == dest[i] + 1 && dest[i + 2] == dest[i] + 2 && dest[i + 3] == dest[i] + 3) {
            decode_vertex4(st, guest + i, out);
            if (check) {
                for (uint32_t k = 0; k < 4; ++k)
                    if ((i + k) % 32 == 0) vpchk_compare(st, guest[i + k], out + static_cast<size_t>(k) * stride);
            }
            i += 4;
            continue;
        }
        decode_vertex(st, guest[i], out);
        if ((g_vertex_layout.mask & 1u) != 0) vtx_pos_log(st, reinterpret_cast<const float *>(out));
        if (check && i % 32 == 0) vpchk_compare(st, guest[i], out);
        ++i;
    }
}

// Returns 1 if the decoded vertex matches a reference fetched attribute by attribute, and 0 at the
// first differing byte. Only the first eight mismatches are printed, but the return value reports
// each one.
int vpchk_compare(const RsxState *st, uint32_t guest_index, const uint8_t *decoded) {
    const DecodedVertexLayout &l = g_vertex_layout;
    float ref[16][4];
    // Starts from the constant values, so attributes without an enabled array are compared against
    // those.
    std::memcpy(ref, st->vertex_data, sizeof ref);
    for (uint32_t a = 0; a < 16; ++a) {
        const RsxVertexArray &va = st->vertex_arrays[a];
        if (va.enabled != 0 && va.stride != 0) rsx_fetch_vertex_attrib(st, a, guest_index, ref[a]);
    }
    const bool generic = l.mask == 0xFFFF;
    // The decoded vertex is packed: the k-th 16 bytes belong to attribute order[k], or to
    // attribute k itself when the mask is full.
    uint32_t count = generic ? 16 : l.active_count;
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t a = generic ? k : l.order[k];
        const uint8_t *want = reinterpret_cast<const uint8_t *>(ref[a]);
        const uint8_t *got = decoded + 16 * k;
        // Bytes are compared rather than floats, so that -0 against 0 counts as a difference and
        // equal NaN patterns do not.
        for (uint32_t byte = 0; byte < 16; ++byte) {
            if (want[byte] == got[byte]) continue;
            if (s_vpchk_mismatch_prints.fetch_add(1) < 8)
                std::fprintf(stderr, "[VPCHK] MISMATCH ref=%u attr=%u byte=%u comp=%u want=%02X got=%02X%c", guest_index, a,
                             byte, byte / 4, want[byte], got[byte], '\n');
            return 0;
        }
    }
    uint64_t ok = s_vpchk_ok.fetch_add(1) + 1;
    if (ok % 20000 == 0) std::fprintf(stderr, "[VPCHK] OK %ld vertices byte-identical%c", static_cast<long>(ok), '\n');
    return 1;
}
