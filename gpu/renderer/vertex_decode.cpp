// Vertex fetch and decode: the guest's big-endian attribute arrays become dense float4 vertices in
// the parity's vertex upload stream, holding only the attributes the chosen vertex shader reads.
//
// Element addresses are 32-bit guest addresses formed the way the front end's reference fetch forms
// them: the array start (resolved once per draw) plus index x stride, wrapping at 2^32, read at
// vm_base + address; an element of at most 16 bytes then stays inside the reservation's tail,
// whatever a hostile draw asks. A main-memory array is contiguous in guest memory only across its
// run of consecutively mapped IO pages; when a draw's elements leave that run they are resolved one
// by one, as the reference does, so the decode always equals it.
//
// Conversions run a whole component vector at once (byte-swapping shuffles, widening, one division
// by the normalising constant, the half-float widening in integer lanes); every lane converts
// exactly as the reference's scalar code does.
#include "gpu/renderer/draw_path.h"

#include "gpu/rsx/gcm_iomap.h"
#include "gpu/rsx/rsx_fetch.h"
#include "gpu/rsx/rsx_state.h"
#include "runtime/env_switch.h"
#include "runtime/memory/vm.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

// Shared by the decoders here that work from a prepared layout. vs_attribs_prepare fills it for
// one vertex shader mask, then vertex_layout_bound settles for a draw's index range which arrays
// are resolved per vertex and which are dropped. Decoding before that second step would read
// ranges that were not tested.
DecodedVertexLayout g_vertex_layout;
VertexDecodeStats g_vertex_decode_stats;

namespace {

// In these switches -1 means the environment has not been consulted yet;
// vertex_decode_reset_switches puts them back to that state.
std::atomic<int> s_nofetch{-1};
std::atomic<int> s_nofreq{-1};
std::atomic<int> s_vp_attrs{-1};
std::atomic<int64_t> s_vtx_pos{-1};
std::atomic<uint64_t> s_vtx_pos_printed{0};
std::atomic<uint32_t> s_attr_patterns_count{0};
// Entries below s_attr_patterns_count are valid, so resetting the count to 0 is enough to forget
// them.
uint32_t s_attr_patterns[16];

// ---- Conversions -------------------------------------------------------------------------------

using Convert = void (*)(const uint8_t *src, const float *constant, float *out);

inline __m128i bswap32_mask() {
    return _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
}
inline __m128i bswap16_mask() {
    return _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
}

// Lanes beyond the array's components keep the attribute's constant value.
template <int N>
inline __m128 keep(__m128 v, const float *constant) {
    // With four components there is nothing to keep, so the constant is not even loaded.
    if constexpr (N == 4) {
        return v;
    } else {
        // A set mask bit takes the lane from v. For N = 3 the mask is 0b0111: lanes 0 to 2 come
        // from the array and lane 3 from the constant.
        return _mm_blend_ps(_mm_loadu_ps(constant), v, (1 << N) - 1);
    }
}

// Loads 16 bytes whatever N is, and load_bytes has to count them all. The bytes are only
// reordered, with no arithmetic, so NaN patterns reach the output unchanged.
template <int N>
void conv_float(const uint8_t *s, const float *c, float *o) {
    __m128i raw = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s)), bswap32_mask());
    _mm_storeu_ps(o, keep<N>(_mm_castsi128_ps(raw), c));
}

// Loads 8 bytes and sign-extends them. The normalised form divides by 32767 without clamping, so
// bytes 80 00 (-32768) give about -1.00003, while 7F FF gives exactly 1.0.
template <int N, bool NORMALISED>
void conv_s16(const uint8_t *s, const float *c, float *o) {
    __m128i raw = _mm_shuffle_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(s)), bswap16_mask());
    __m128 f = _mm_cvtepi32_ps(_mm_cvtepi16_epi32(raw));
    if constexpr (NORMALISED) f = _mm_div_ps(f, _mm_set1_ps(32767.0f));
    _mm_storeu_ps(o, keep<N>(f, c));
}

// Loads 4 bytes and needs no swap, since single bytes have no byte order: lane 0 is the byte at
// the lowest address. Normalised, 255 becomes 1.0 and 51 becomes 0.2.
template <int N, bool NORMALISED>
void conv_u8(const uint8_t *s, const float *c, float *o) {
    int32_t w;
    std::memcpy(&w, s, 4);
    __m128 f = _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(w)));
    if constexpr (NORMALISED) f = _mm_div_ps(f, _mm_set1_ps(255.0f));
    _mm_storeu_ps(o, keep<N>(f, c));
}

// Half to single as the RSX widens it: exponent 0 is a signed zero (no denormals), exponent 31 keeps
// its ten mantissa bits at the top of the single's (a NaN stays as quiet or signalling as it was).
template <int N>
void conv_half(const uint8_t *s, const float *c, float *o) {
    __m128i h = _mm_cvtepu16_epi32(_mm_shuffle_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(s)), bswap16_mask()));
    // The sign is set aside here and merged last, so that clearing the zero-exponent lanes below
    // cannot lose it.
    __m128i sign = _mm_slli_epi32(_mm_and_si128(h, _mm_set1_epi32(0x8000)), 16);
    __m128i e = _mm_and_si128(_mm_srli_epi32(h, 10), _mm_set1_epi32(31));
    __m128i m = _mm_slli_epi32(_mm_and_si128(h, _mm_set1_epi32(0x3FF)), 13);
    // Moves the exponent from the half's bias of 15 to the single's bias of 127, hence 112. For
    // 0x3C00, e is 15, 15 + 112 = 127 and the mantissa is 0, which is 1.0.
    __m128i normal = _mm_or_si128(_mm_slli_epi32(_mm_add_epi32(e, _mm_set1_epi32(112)), 23), m);
    __m128i special = _mm_or_si128(_mm_set1_epi32(0x7F800000), m);
    __m128i bits = _mm_blendv_epi8(normal, special, _mm_cmpeq_epi32(e, _mm_set1_epi32(31)));
    // Lanes with exponent 0 lose their mantissa too, so 0x8001 ends as 0x80000000, a negative
    // zero, instead of a tiny number.
    bits = _mm_andnot_si128(_mm_cmpeq_epi32(e, _mm_setzero_si128()), bits);
    bits = _mm_or_si128(bits, sign);
    _mm_storeu_ps(o, keep<N>(_mm_castsi128_ps(bits), c));
}

template <int N>
Convert convert_for(uint32_t type) {
    switch (type) {
    case 1: return conv_s16<N, true>;
    case 3: return conv_half<N>;
    case 4: return conv_u8<N, true>;
    case 5: return conv_s16<N, false>;
    case 7: return conv_u8<N, false>;
    default: return conv_float<N>;  // 2, and every type the table does not list
    }
}

// Turns the run-time component count into the template argument. Anything other than 1, 2 or 3 is
// treated as 4, the same rule the callers apply to va.size.
Convert convert_of(uint32_t type, uint32_t size) {
    switch (size) {
    case 1: return convert_for<1>(type);
    case 2: return convert_for<2>(type);
    case 3: return convert_for<3>(type);
    default: return convert_for<4>(type);
    }
}

// Indexed by attribute number and set by vs_attribs_prepare for the attributes in its mask. Other
// entries may be empty or left from an earlier layout, so they must not be called.
Convert s_convert[16];

bool nofreq() {
    return env_switch_present(&s_nofreq, "VP_NOFREQ");
}

// The attribute's bit in frequency_divider_op picks modulo over division. With frequency 3, index
// 7 becomes 1 by modulo and 2 by division. The frequency must not be 0; callers ensure this by
// coming here only when it is at least 2.
inline uint32_t divided(const RsxState *st, uint32_t a, uint32_t index) {
    const RsxVertexArray &va = st->vertex_arrays[a];
    return ((st->frequency_divider_op >> a) & 1u) != 0 ? index % va.frequency : index / va.frequency;
}

// The element's guest address for an index the divider already applied to.
inline uint32_t element_at(uint32_t a, uint32_t index) {
    const DecodedVertexLayout &l = g_vertex_layout;
    // The product wraps at 2^32 in unsigned arithmetic, which is the intended address behaviour.
    uint32_t step = l.fetch[a].stride * index;
    // An array that is not contiguous in guest memory has no usable base, so the step is added to
    // the IO offset and the sum resolved anew for each element.
    if ((l.per_vertex >> a) & 1u) return cellGcmResolveLocated(0, l.io_offset[a] + step);
    return l.array_guest_address[a] + step;
}

inline uint32_t element_index(const RsxState *st, uint32_t a, uint32_t index) {
    return g_vertex_layout.needs_divider[a] != 0 && !nofreq() ? divided(st, a, index) : index;
}

// Bytes a conversion loads from an element (whole vectors, whatever the component count).
uint32_t load_bytes(uint32_t type) {
    // These sizes must match what the conv_ functions load. A smaller figure here would let the
    // range tests pass an element whose vector load runs into memory the host may not read.
    switch (type) {
    case 1:
    case 3:
    case 5: return 8;
    case 4:
    case 7: return 4;
    default: return 16;
    }
}

// Element addresses wrap at 2^32, so a run of them may continue at the bottom of the space.
bool element_run_accessible(uint32_t start, uint64_t length) {
    constexpr uint64_t SPACE = 0x100000000ull;
    // A run this long touches every address, so the whole space is tested and the wrap arithmetic
    // below is skipped.
    if (length >= SPACE) return vm_range_accessible(0, SPACE);
    uint64_t end = static_cast<uint64_t>(start) + length;
    if (end <= SPACE) return vm_range_accessible(start, length);
    // For start 0xFFFFFFF8 and length 16, the first test covers 8 bytes at the top of the space
    // and the second covers 8 bytes from address 0.
    return vm_range_accessible(start, SPACE - start) && vm_range_accessible(0, end - SPACE);
}

inline void fetch_into(const RsxState *st, uint32_t a, uint32_t index, float *dst) {
    uint32_t ea = element_at(a, element_index(st, a, index));
    // Elements resolved one by one were not covered by the draw's range test.
    if (((g_vertex_layout.per_vertex >> a) & 1u) != 0 && !element_run_accessible(ea, load_bytes(st->vertex_arrays[a].type))) {
        // The constant value stands in for the unreadable element, the same result an array
        // dropped by refuse_inaccessible_arrays gives for a whole draw.
        std::memcpy(dst, st->vertex_data[a], 16);
        return;
    }
    s_convert[a](vm_base + ea, st->vertex_data[a], dst);
}

// Attribute-major decode of n vertices at consecutive indices from first: the loop is specialised
// per conversion so each element costs an address step, one load and a store.
template <Convert F>
void run_linear(uint32_t ga, uint32_t stride, uint32_t first, uint32_t n, const float *c, uint8_t *out,
                uint32_t out_stride) {
    // Kept in 32 bits so that each step wraps like element_at does. Nothing is tested in this
    // loop: it relies on vertex_layout_bound having checked the array's whole run beforehand.
    uint32_t addr = ga + stride * first;
    for (uint32_t i = 0; i < n; ++i) {
        F(vm_base + addr, c, reinterpret_cast<float *>(out + static_cast<size_t>(i) * out_stride));
        addr += stride;
    }
}

using LinearRun = void (*)(uint32_t, uint32_t, uint32_t, uint32_t, const float *, uint8_t *, uint32_t);

// The type table must stay the same as in convert_for, otherwise a vertex would decode differently
// through decode_range than through fetch_into.
template <int N>
LinearRun linear_for(uint32_t type) {
    switch (type) {
    case 1: return run_linear<conv_s16<N, true>>;
    case 3: return run_linear<conv_half<N>>;
    case 4: return run_linear<conv_u8<N, true>>;
    case 5: return run_linear<conv_s16<N, false>>;
    case 7: return run_linear<conv_u8<N, false>>;
    default: return run_linear<conv_float<N>>;
    }
}

LinearRun linear_of(uint32_t type, uint32_t size) {
    switch (size) {
    case 1: return linear_for<1>(type);
    case 2: return linear_for<2>(type);
    case 3: return linear_for<3>(type);
    default: return linear_for<4>(type);
    }
}

LinearRun s_linear[16];

// Writes 16 bytes at each stride step and leaves the rest of every vertex alone, so out may
// already hold other attributes.
void fill_constant(uint8_t *out, uint32_t n, uint32_t out_stride, const float *c) {
    for (uint32_t i = 0; i < n; ++i) std::memcpy(out + static_cast<size_t>(i) * out_stride, c, 16);
}

// n vertices first .. first + n - 1 into out (n x stride bytes).
void decode_range(const RsxState *st, uint32_t first, uint32_t n, uint8_t *out) {
    const DecodedVertexLayout &l = g_vertex_layout;
    // A shader that reads no attributes still gets 16 zero bytes per vertex, matching the stride
    // of 16 that vs_attribs_prepare sets for an empty mask.
    if (l.mask == 0) {
        std::memset(out, 0, static_cast<size_t>(n) * 16);
        return;
    }
    // With all 16 attributes read, a vertex is 256 bytes and the slot equals the attribute number.
    // Every vertex starts as a copy of the constants, and then just the attributes with a readable
    // array are overwritten.
    const bool generic = l.mask == 0xFFFF;
    if (generic) {
        for (uint32_t i = 0; i < n; ++i) std::memcpy(out + static_cast<size_t>(i) * 256, l.default_vertex, 256);
    }
    uint32_t count = generic ? l.generic_count : l.active_count;
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t a = generic ? l.generic_fetch_list[k] : l.order[k];
        // In the packed form the slot is the attribute's rank in the mask. Mask 0x0009 gives a
        // 32-byte vertex with attribute 0 at byte 0 and attribute 3 at byte 16.
        uint8_t *dst = out + 16u * (generic ? a : k);
        if (l.array_start[a] == nullptr) {
            // In the generic form the constants are already in place from default_vertex.
            if (!generic) fill_constant(dst, n, l.stride, st->vertex_data[a]);
            continue;
        }
        // The fast loop is right only when consecutive indices are one stride apart in guest
        // memory. A divider breaks that by repeating or wrapping elements, and a per-vertex array
        // breaks it by jumping between pages.
        if (((l.per_vertex >> a) & 1u) == 0 && (l.needs_divider[a] == 0 || nofreq())) {
            s_linear[a](l.array_guest_address[a], l.fetch[a].stride, first, n, st->vertex_data[a], dst, l.stride);
            continue;
        }
        for (uint32_t i = 0; i < n; ++i)
            fetch_into(st, a, first + i, reinterpret_cast<float *>(dst + static_cast<size_t>(i) * l.stride));
    }
}

// Makes room for bytes at the end of what this frame has used, but does not claim it. The caller
// advances compact_vb_bytes after decoding, so a draw that gives up early takes no space.
uint8_t *vertex_stream_reserve(uint32_t bytes, uint32_t *offset) {
    RendererBackend &b = g_renderer;
    RendererParity &p = b.parity[b.record_parity % RENDERER_MAX_PARITIES];
    uint64_t end = static_cast<uint64_t>(b.compact_vb_bytes) + bytes;
    if (end > 0xFFFFFFFFull) return nullptr;
    if (upload_stream_reserve(&p.vertex_stream, b.compact_vb_bytes, end, upload_stream_initial_size()) == 0)
        return nullptr;
    if (p.vertex_stream.mapped == nullptr) return nullptr;
    *offset = b.compact_vb_bytes;
    // The mapping is read after the reserve call because growth replaces the buffer and its
    // address.
    return p.vertex_stream.mapped + b.compact_vb_bytes;
}

bool decode_ready(const RsxState *st) {
    const RendererBackend &b = g_renderer;
    return st != nullptr && vm_base != nullptr &&
           b.parity[b.record_parity % RENDERER_MAX_PARITIES].vertex_stream.mapped != nullptr &&
           st->vertex_arrays[0].enabled != 0;
}

void report_positions(const RsxState *st, const uint8_t *vertices, uint32_t n) {
    // When attribute 0 is in the mask it has the lowest slot, so its four floats are the first 16
    // bytes of each vertex. Without it those bytes would belong to another attribute.
    if ((g_vertex_layout.mask & 1u) == 0 || !vtx_pos_enabled()) return;
    for (uint32_t i = 0; i < n; ++i)
        vtx_pos_log(st, reinterpret_cast<const float *>(vertices + static_cast<size_t>(i) * g_vertex_layout.stride));
}

float be_float_at(uint32_t ea) {
    return rsx_load_be_float(vm_base + ea);
}

// One range test per array and draw: an array whose elements min_index .. max_index touch a block
// the host may not read leaves the layout, and its attribute decodes as its constant value. Arrays
// resolved per vertex are tested element by element instead.
void refuse_inaccessible_arrays(const RsxState *st, uint32_t min_index, uint32_t max_index) {
    DecodedVertexLayout &l = g_vertex_layout;
    // The list is compacted in place. kept never passes k, so no entry is overwritten before it
    // has been read.
    uint32_t kept = 0;
    for (uint32_t k = 0; k < l.generic_count; ++k) {
        uint32_t a = l.generic_fetch_list[k];
        const RsxVertexArray &va = st->vertex_arrays[a];
        if (((l.per_vertex >> a) & 1u) != 0) {
            l.generic_fetch_list[kept++] = static_cast<uint8_t>(a);
            continue;
        }
        uint32_t lo = min_index, hi = max_index;
        if (l.needs_divider[a] != 0 && !nofreq()) {
            if (((st->frequency_divider_op >> a) & 1u) != 0) {
                // Modulo can wrap inside the draw, so the range starts at 0. With frequency 4,
                // indices 6 to 9 read elements 2, 3, 0 and 1, and the tested range is 0 to 3.
                // Division keeps the order: the same indices read elements 1 to 2.
                lo = 0;
                hi = std::min(max_index, va.frequency - 1);
            } else {
                lo = min_index / va.frequency;
                hi = max_index / va.frequency;
            }
        }
        uint32_t stride = l.fetch[a].stride;
        uint32_t start = l.array_guest_address[a] + stride * lo;
        // The last element counts with its full vector load, not its stride. Ten float elements
        // with stride 12 need 12 x 9 + 16 = 124 bytes.
        uint64_t length = static_cast<uint64_t>(stride) * (hi - lo) + load_bytes(va.type);
        if (element_run_accessible(start, length)) {
            l.generic_fetch_list[kept++] = static_cast<uint8_t>(a);
            continue;
        }
        // Both copies of the start are cleared, so decode_range, decode_vertex and
        // fetch_attrib_fast all fall back to the constant. The attribute keeps its place in order,
        // so the packed vertex does not change shape. It stays dropped until vs_attribs_prepare
        // runs again.
        l.array_start[a] = nullptr;
        l.fetch[a].array_start = nullptr;
        l.main_memory &= ~(1u << a);
    }
    l.generic_count = kept;
}

}  // namespace

void vertex_decode_reset_switches() {
    s_nofetch.store(-1);
    s_nofreq.store(-1);
    s_vp_attrs.store(-1);
    s_vtx_pos.store(-1);
    s_vtx_pos_printed.store(0);
    s_attr_patterns_count.store(0);
}

// Rebuilds the layout for shader input mask m from the current arrays. It also clears per_vertex
// and restores arrays dropped for an earlier draw, so vertex_layout_bound has to run again before
// decoding.
void vs_attribs_prepare(const RsxState *st, uint32_t m) {
    DecodedVertexLayout &l = g_vertex_layout;
    l.mask = m;
    l.active_count = 0;
    l.generic_count = 0;
    l.main_memory = 0;
    l.per_vertex = 0;
    uint32_t present = static_cast<uint32_t>(__builtin_popcount(m & 0xFFFF));
    l.stride = present == 0 ? 16 : 16 * present;
    // Without a state, the mask and stride are still valid but both attribute lists stay empty.
    if (st == nullptr) return;
    if (m == 0xFFFF) std::memcpy(l.default_vertex, st->vertex_data, sizeof l.default_vertex);
    const bool nofetch = env_switch_present(&s_nofetch, "PS3_CANARY_NOFETCH");
    for (uint32_t a = 0; a < 16; ++a) {
        if ((m & (1u << a)) == 0) continue;
        const RsxVertexArray &va = st->vertex_arrays[a];
        const uint8_t *start = nullptr;
        // A disabled array, a zero stride or the no-fetch switch leaves start null, which every
        // decoder reads as "use the constant value".
        if (va.enabled != 0 && va.stride != 0 && !nofetch) start = rsx_vertex_attrib_ptr(st, a);
        l.array_start[a] = start;
        l.array_guest_address[a] = start != nullptr ? static_cast<uint32_t>(start - vm_base) : 0;
        if (start != nullptr) l.generic_fetch_list[l.generic_count++] = static_cast<uint8_t>(a);
        uint32_t size = va.size >= 1 && va.size <= 4 ? va.size : 4;
        l.fetch[a] = AttribFetchDesc{start, va.stride, static_cast<int32_t>(va.type), size};
        // Frequencies 0 and 1 both mean one element per vertex. Treating 0 this way also keeps it
        // away from the division in divided.
        l.needs_divider[a] = va.frequency >= 2 ? 1 : 0;
        l.slot_of[a] = static_cast<uint8_t>(l.active_count);
        l.order[l.active_count++] = static_cast<uint8_t>(a);
        s_convert[a] = convert_of(va.type, size);
        s_linear[a] = linear_of(va.type, size);
        // The top bit of the offset selects main memory and the low 31 bits are the offset itself.
        l.io_offset[a] = va.offset & 0x7FFFFFFFu;
        if (start != nullptr && (va.offset & 0x80000000u) != 0) {
            l.main_memory |= 1u << a;
            // run_end is the first IO offset not yet known to be contiguous with the start: at
            // first, the end of the start's own 1 MiB page. An io_offset of 0x280000 gives
            // 0x300000.
            l.run_end[a] = (static_cast<uint64_t>(l.io_offset[a] >> 20) + 1) << 20;
        }
    }
}

uint32_t vertex_layout_bound(const RsxState *st, uint32_t min_index, uint32_t max_index) {
    DecodedVertexLayout &l = g_vertex_layout;
    // Arrays already marked per vertex stay so until the next prepare; testing them again could
    // not make them contiguous.
    uint32_t pending = l.main_memory & ~l.per_vertex;
    while (pending != 0) {
        uint32_t a = static_cast<uint32_t>(__builtin_ctz(pending));
        // Clears the lowest set bit, the one just taken.
        pending &= pending - 1;
        uint32_t hi = max_index;
        if (l.needs_divider[a] != 0 && !nofreq() && st != nullptr) {
            const RsxVertexArray &va = st->vertex_arrays[a];
            hi = ((st->frequency_divider_op >> a) & 1u) != 0 ? std::min(max_index, va.frequency - 1)
                                                             : max_index / va.frequency;
        }
        // Computed in 64 bits so that an offset past 2^32 is seen here instead of wrapping to a
        // small one.
        uint64_t rel = static_cast<uint64_t>(l.io_offset[a]) + static_cast<uint64_t>(l.fetch[a].stride) * hi;
        // run_end keeps the reach proved by earlier calls, so further draws with the same layout
        // usually stop here without resolving a page.
        if (rel < l.run_end[a]) continue;
        bool run = rel <= 0xFFFFFFFFull;
        // Each further IO page must continue the start's guest range (mapped or falling back to
        // local memory alike).
        for (uint64_t page = l.run_end[a] >> 20; run && page <= (rel >> 20); ++page) {
            uint32_t io = static_cast<uint32_t>(page << 20);
            // A page continues the run if it resolves to the start's guest address plus the same
            // distance. With io_offset 0x280000, stride 32 and hi 0x5000, rel is 0x320000, so page
            // 0x300000 must resolve to the array start plus 0x80000.
            run = cellGcmResolveLocated(0, io) == l.array_guest_address[a] + (io - l.io_offset[a]);
        }
        if (run) {
            l.run_end[a] = ((rel >> 20) + 1) << 20;
        } else {
            l.per_vertex |= 1u << a;
        }
    }
    // Runs after the loop because arrays marked per vertex are exempt from the whole-range test
    // and get tested element by element in fetch_into.
    if (st != nullptr && vm_base != nullptr) refuse_inaccessible_arrays(st, min_index, max_index);
    return l.per_vertex;
}

// Gives the address the decoder itself would read, with the divider and per-vertex resolving
// applied, so it too needs a prepared layout.
uint32_t vertex_element_address(const RsxState *st, uint32_t a, uint32_t index) {
    return element_at(a, element_index(st, a, index));
}

void fetch_attrib_slow(const RsxState *st, uint32_t a, uint32_t index, float out[4], const uint8_t *array_start) {
    // Written first so that each early return below leaves the constant value in out.
    std::memcpy(out, st->vertex_data[a], 16);
    const RsxVertexArray &va = st->vertex_arrays[a];
    if (va.enabled == 0 || va.stride == 0 || vm_base == nullptr) return;
    if (env_switch_present(&s_nofetch, "PS3_CANARY_NOFETCH")) return;
    uint32_t i = va.frequency >= 2 && !nofreq() ? divided(st, a, index) : index;
    uint32_t ea;
    // The given start is a shortcut for contiguous arrays. Otherwise the element's own offset is
    // resolved from the state, with location 0 for main memory and 1 when the top bit is clear.
    if (array_start != nullptr && ((g_vertex_layout.per_vertex >> a) & 1u) == 0) {
        ea = static_cast<uint32_t>(array_start - vm_base) + va.stride * i;
    } else {
        ea = cellGcmResolveLocated((va.offset & 0x80000000u) == 0 ? 1u : 0u, (va.offset & 0x7FFFFFFFu) + va.stride * i);
    }
    uint32_t size = va.size >= 1 && va.size <= 4 ? va.size : 4;
    convert_of(va.type, size)(vm_base + ea, st->vertex_data[a], out);
}

// Takes the index as given: no divider is applied and per_vertex is not consulted, so the address
// is a plain linear step from d.array_start.
void fetch_attrib_fast(const RsxState *st, uint32_t a, uint32_t index, const AttribFetchDesc &d, float out[4]) {
    if (d.array_start == nullptr) {
        std::memcpy(out, st->vertex_data[a], 16);
        return;
    }
    uint32_t ea = static_cast<uint32_t>(d.array_start - vm_base) + d.stride * index;
    convert_of(static_cast<uint32_t>(d.type), d.size)(vm_base + ea, st->vertex_data[a], out);
}

// Decodes one vertex into the same byte layout that decode_range produces, writing
// g_vertex_layout.stride bytes at out.
void decode_vertex(const RsxState *st, uint32_t index, uint8_t *out) {
    const DecodedVertexLayout &l = g_vertex_layout;
    if (l.mask == 0) {
        std::memset(out, 0, 16);
        return;
    }
    if (l.mask == 0xFFFF) {
        std::memcpy(out, l.default_vertex, 256);
        for (uint32_t k = 0; k < l.generic_count; ++k) {
            uint32_t a = l.generic_fetch_list[k];
            fetch_into(st, a, index, reinterpret_cast<float *>(out + 16u * a));
        }
        return;
    }
    for (uint32_t k = 0; k < l.active_count; ++k) {
        uint32_t a = l.order[k];
        float *dst = reinterpret_cast<float *>(out + 16u * k);
        if (l.array_start[a] == nullptr) {
            std::memcpy(dst, st->vertex_data[a], 16);
        } else {
            fetch_into(st, a, index, dst);
        }
    }
}

void decode_vertex4(const RsxState *st, const uint32_t index[4], uint8_t *out) {
    const DecodedVertexLayout &l = g_vertex_layout;
    // The empty and the full mask have their own vertex forms, which decode_vertex already
    // handles.
    if (l.mask == 0 || l.mask == 0xFFFF) {
        for (uint32_t v = 0; v < 4; ++v) decode_vertex(st, index[v], out + static_cast<size_t>(v) * l.stride);
        return;
    }
    // Goes attribute by attribute across the four vertices, so the null-array choice is made once
    // per attribute and not once per vertex. The indices need not be consecutive.
    for (uint32_t k = 0; k < l.active_count; ++k) {
        uint32_t a = l.order[k];
        uint8_t *dst = out + 16u * k;
        if (l.array_start[a] == nullptr) {
            fill_constant(dst, 4, l.stride, st->vertex_data[a]);
            continue;
        }
        for (uint32_t v = 0; v < 4; ++v)
            fetch_into(st, a, index[v], reinterpret_cast<float *>(dst + static_cast<size_t>(v) * l.stride));
    }
}

// Works on a caller's buffer of n strides and leaves the upload stream alone. It does not call
// vertex_layout_bound, so the caller must have done so for a range that covers first to first + n
// - 1.
void decode_vertex_range(const RsxState *st, uint32_t first, uint32_t n, uint8_t *out) {
    if (st == nullptr || vm_base == nullptr || n == 0) return;
    decode_range(st, first, n, out);
}

uint32_t decode_list_vertices(const RsxState *st, uint32_t first, uint32_t n) {
    // Counted before any check, so draws that end up decoding nothing are included.
    g_vertex_decode_stats.vertices += n;
    g_vertex_decode_stats.draws++;
    if (!decode_ready(st) || n == 0) return 0;
    vp_attrs_report(st);
    const uint32_t stride = g_vertex_layout.stride;
    uint64_t bytes = static_cast<uint64_t>(n) * stride;
    if (bytes > 0xFFFFFFFFull) return 0;
    uint32_t offset = 0;
    uint8_t *out = vertex_stream_reserve(static_cast<uint32_t>(bytes), &offset);
    if (out == nullptr) return 0;
    // The bounds are inclusive, hence n - 1; n is known to be non-zero here. This must come before
    // decode_range, which trusts the resulting layout.
    vertex_layout_bound(st, first, first + (n - 1));
    decode_range(st, first, n, out);
    report_positions(st, out, n);
    // Claims the space only now that the vertices are written; the next reservation starts after
    // them.
    g_renderer.compact_vb_bytes += static_cast<uint32_t>(bytes);
    g_renderer.frame_vertex_count += n;
    return n;
}

// Expands one part of a strip or fan into a plain triangle list. whole is the first vertex of the
// entire primitive, and first and count describe this part. With whole 0, first 4 and count 3,
// triangles end at vertices 4, 5 and 6, giving 9 output vertices.
uint32_t decode_strip_fan_vertices(const RsxState *st, uint32_t first, uint32_t count, int fan, uint32_t whole) {
    if (!decode_ready(st)) return 0;
    // Triangles end at each vertex j of this draw that has two vertices of the whole before it.
    uint64_t lo = std::max<uint64_t>(first, static_cast<uint64_t>(whole) + 2);
    // lo and hi are 64-bit because whole + 2 and first + count can both pass 2^32.
    uint64_t hi = static_cast<uint64_t>(first) + count;
    if (count == 0 || lo >= hi) return 0;
    uint32_t triangles = static_cast<uint32_t>(hi - lo);
    const uint32_t stride = g_vertex_layout.stride;
    uint64_t bytes = 3ull * triangles * stride;
    if (bytes > 0xFFFFFFFFull) return 0;
    uint32_t offset = 0;
    uint8_t *out = vertex_stream_reserve(static_cast<uint32_t>(bytes), &offset);
    if (out == nullptr) return 0;
    // The range begins at whole, not first: a fan reuses that vertex in each triangle, and a strip
    // reaches back up to two vertices before this part.
    vertex_layout_bound(st, whole, static_cast<uint32_t>(hi - 1));
    uint8_t *dst = out;
    for (uint64_t j = lo; j < hi; ++j) {
        uint32_t v[3];
        uint32_t k = static_cast<uint32_t>(j - 2 - whole);  // the triangle's place in the whole
        if (fan != 0) {
            v[0] = whole;
            v[1] = static_cast<uint32_t>(j - 1);
            v[2] = static_cast<uint32_t>(j);
        } else if ((k & 1u) == 0) {
            v[0] = static_cast<uint32_t>(j - 2);
            v[1] = static_cast<uint32_t>(j - 1);
            v[2] = static_cast<uint32_t>(j);
        } else {
            // Odd strip triangles swap their last two vertices so that all triangles keep one
            // winding. With whole 0, vertex 3 ends triangle 1, which is written as 1, 3, 2.
            // Counting k from whole keeps this right when a strip is split into parts.
            v[0] = static_cast<uint32_t>(j - 2);
            v[1] = static_cast<uint32_t>(j);
            v[2] = static_cast<uint32_t>(j - 1);
        }
        for (uint32_t c = 0; c < 3; ++c) {
            decode_vertex(st, v[c], dst);
            dst += stride;
        }
    }
    uint32_t n = 3 * triangles;
    report_positions(st, out, n);
    g_renderer.compact_vb_bytes += static_cast<uint32_t>(bytes);
    g_renderer.frame_vertex_count += n;
    return n;
}

// Reads arrays 0 and 3 straight from the state, without the prepared layout, the divider or the
// mask. Whatever cannot be read keeps its default.
void decode_legacy_vertex(const RsxState *st, uint32_t index, LegacyVertex *o) {
    *o = LegacyVertex{0, 0, 0, 1, 1, 1, 1, 0, 0};
    if (st == nullptr || vm_base == nullptr) return;
    const RsxVertexArray &p = st->vertex_arrays[0];
    uint32_t pos_ea = cellGcmResolveOffset(p.offset) + index * p.stride;
    // All 16 bytes are tested although fewer may be used, which covers each component read below.
    if (p.enabled != 0 && p.type == 2 && p.size >= 2 && vm_range_accessible(pos_ea, 16)) {
        uint32_t ea = pos_ea;
        o->x = be_float_at(ea);
        o->y = be_float_at(ea + 4);
        if (p.size >= 3) o->z = be_float_at(ea + 8);
        // Values outside -2 to 2 are not taken as clip coordinates. Their fractional part is
        // spread over -1 to 1 with y flipped: 100.25 gives x = -0.5 but y = 0.5.
        if (std::fabs(o->x) > 2.0f || std::fabs(o->y) > 2.0f) {
            o->x = 2.0f * (o->x - std::floor(o->x)) - 1.0f;
            o->y = 1.0f - 2.0f * (o->y - std::floor(o->y));
            o->z = 0.0f;
            // In this case the third and fourth components are taken as texture coordinates, and
            // the z read above has been replaced by 0.
            if (p.size == 4) {
                o->u = be_float_at(ea + 8);
                o->v = be_float_at(ea + 12);
            }
        }
    }
    const RsxVertexArray &c = st->vertex_arrays[3];
    uint32_t col_ea = cellGcmResolveOffset(c.offset) + index * c.stride;
    if (c.enabled != 0 && c.size >= 3 && vm_range_accessible(col_ea, 16)) {
        uint32_t ea = col_ea;
        if (c.type == 2) {
            o->r = be_float_at(ea);
            o->g = be_float_at(ea + 4);
            o->b = be_float_at(ea + 8);
            if (c.size == 4) o->a = be_float_at(ea + 12);
        } else if (c.type == 4) {
            const uint8_t *b = vm_base + ea;
            o->r = static_cast<float>(b[0]) / 255.0f;
            o->g = static_cast<float>(b[1]) / 255.0f;
            o->b = static_cast<float>(b[2]) / 255.0f;
            // A three-component colour is opaque, whatever the fourth byte holds.
            o->a = c.size == 3 ? 1.0f : static_cast<float>(vm_base[static_cast<uint32_t>(ea + 3)]) / 255.0f;
        }
    }
}

// Writes each vertex of a recorded draw as 256 bytes, one 16-byte slot per attribute number, and
// returns how many there were. With a null f it only counts them.
uint32_t dump_draw_vertices(std::FILE *f, const DrawRecord &r, uint32_t parity) {
    const RendererParity &p = g_renderer.parity[parity % RENDERER_MAX_PARITIES];
    if (r.vertex_count == 0 || p.vertex_stream.mapped == nullptr || r.vb_stride == 0) return 0;
    const uint8_t *base = p.vertex_stream.mapped + r.vertex_offset;
    uint64_t end = static_cast<uint64_t>(r.vertex_offset) + static_cast<uint64_t>(r.vertex_count) * r.vb_stride;
    // A record that reaches past the stream's current capacity is refused whole, before any byte
    // is read.
    if (end > p.vertex_stream.capacity) return 0;
    uint32_t written = 0;
    auto write_vertex = [&](uint32_t v) {
        ++written;
        if (f == nullptr) return;
        uint8_t wide[256] = {};
        const uint8_t *src = base + static_cast<size_t>(v) * r.vb_stride;
        uint32_t slot = 0;
        for (uint32_t a = 0; a < 16; ++a) {
            if ((r.input_mask & (1u << a)) == 0) continue;
            // Undoes the packing: with mask 0x0009, slot 1 goes to byte 48, attribute 3's place.
            // Attributes absent from the mask, or lying past the stride, stay zero.
            if ((slot + 1) * 16 <= r.vb_stride) std::memcpy(wide + 16 * a, src + 16 * slot, 16);
            ++slot;
        }
        std::fwrite(wide, 1, sizeof wide, f);
    };
    if (r.index_count != 0) {
        if (p.index_stream.mapped == nullptr) return 0;
        uint64_t iend = static_cast<uint64_t>(r.index_offset) + static_cast<uint64_t>(r.index_count) * r.index_size;
        if (iend > p.index_stream.capacity) return 0;
        const uint8_t *ib = p.index_stream.mapped + r.index_offset;
        for (uint32_t i = 0; i < r.index_count; ++i) {
            uint32_t v;
            if (r.index_size == 2) {
                uint16_t s;
                std::memcpy(&s, ib + 2 * i, 2);
                v = s;
            } else {
                std::memcpy(&v, ib + 4 * i, 4);
            }
            // Indices beyond the record's vertices are skipped and do not count in the result.
            if (v < r.vertex_count) write_vertex(v);
        }
        return written;
    }
    for (uint32_t v = 0; v < r.vertex_count; ++v) write_vertex(v);
    return written;
}

void vp_attrs_report(const RsxState *st) {
    if (st == nullptr || !env_switch_present(&s_vp_attrs, "VP_ATTRS")) return;
    const char *only = std::getenv("VP_ATTRS_FP");
    // Base 0 lets the filter be given in decimal or with a 0x prefix.
    if (only != nullptr && std::strtoul(only, nullptr, 0) != st->shader_program) return;
    uint32_t pattern = 0;
    for (uint32_t a = 0; a < 16; ++a)
        if (st->vertex_arrays[a].enabled != 0) pattern |= 1u << a;
    uint32_t n = s_attr_patterns_count.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < n; ++i)
        if (s_attr_patterns[i] == pattern) return;
    // Each distinct set of enabled arrays is reported once, and reporting stops after 16 sets, the
    // size of the table.
    if (n >= 16) return;
    s_attr_patterns[n] = pattern;
    s_attr_patterns_count.store(n + 1, std::memory_order_relaxed);
    std::fprintf(stderr, "[VPATTR] --- fp=0x%X ---%c", st->shader_program, '\n');
    std::fprintf(stderr, "[VPATTR] divider_op=0x%08X\n", st->frequency_divider_op);
    for (uint32_t a = 0; a < 16; ++a) {
        const RsxVertexArray &va = st->vertex_arrays[a];
        if (va.enabled == 0) continue;
        std::fprintf(stderr, "[VPATTR] a%d off=0x%X stride=%u size=%u type=%u freq=%u fmt=0x%08X\n", static_cast<int>(a),
                     va.offset, va.stride, va.size, va.type, va.frequency, va.format);
    }
    const char *dump = std::getenv("VP_ATTRS_DUMP");
    int attr = -1;
    int verts = 8;
    // One parsed number is enough: "3" dumps 8 elements of attribute 3, and "3:5" dumps 5. The
    // loop below stops at 12 in any case.
    if (dump == nullptr || std::sscanf(dump, "%d:%d", &attr, &verts) < 1 || attr < 0 || attr > 15) return;
    const RsxVertexArray &va = st->vertex_arrays[attr];
    if (va.enabled == 0 || va.stride == 0 || vm_base == nullptr) return;
    uint32_t base = cellGcmResolveLocated((va.offset & 0x80000000u) == 0 ? 1u : 0u, va.offset & 0x7FFFFFFFu);
    for (int i = 0; i < verts && i < 12; ++i) {
        uint32_t ea = base + va.stride * static_cast<uint32_t>(i);
        std::fprintf(stderr, "[VPDUMP] a%d[%d] = (%g, %g, %g)%c", attr, i, static_cast<double>(be_float_at(ea)),
                     static_cast<double>(be_float_at(ea + 4)), static_cast<double>(be_float_at(ea + 8)), '\n');
    }
}

// Reads VTX_POS on first use and keeps the limit. An unset, negative or non-numeric value becomes
// 0, which means off and, unlike -1, is not looked up again.
bool vtx_pos_enabled() {
    int64_t limit = s_vtx_pos.load(std::memory_order_relaxed);
    if (limit < 0) {
        const char *s = std::getenv("VTX_POS");
        limit = s != nullptr ? std::max<int64_t>(0, std::atoll(s)) : 0;
        s_vtx_pos.store(limit, std::memory_order_relaxed);
    }
    return limit != 0 && s_vtx_pos_printed.load(std::memory_order_relaxed) < static_cast<uint64_t>(limit);
}

void vtx_pos_log(const RsxState *st, const float *v) {
    // The limit is checked again for each vertex, so a draw that reaches it halfway stops printing
    // there.
    if (st == nullptr || !vtx_pos_enabled()) return;
    s_vtx_pos_printed.fetch_add(1, std::memory_order_relaxed);
    const RsxVertexArray &a = st->vertex_arrays[0];
    std::fprintf(stderr, "[VTXPOS] a0 off=0x%X stride=%u size=%u type=%u -> (%g, %g, %g, %g)\n", a.offset, a.stride,
                 a.size, a.type, static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2]),
                 static_cast<double>(v[3]));
}
