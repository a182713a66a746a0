// The type table of the vertex fetch. Guest addresses wrap at 32 bits (the reservation's 64 KiB
// tail covers the 16 bytes read at any address); a caller-resolved base is only read inside the
// reservation.
#include "gpu/rsx/rsx_fetch.h"

#include "gpu/rsx/gcm_iomap.h"
#include "runtime/env_switch.h"
#include "runtime/memory/vm.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<int> s_nofetch{-1};
std::atomic<int> s_nofreq{-1};
std::atomic<int> s_typedbg{-1};
std::atomic<uint32_t> s_types_reported{0};

// Types without a case are stepped as 4 bytes, matching the float that convert reads for them. The
// two switches must agree on each type's width.
uint32_t component_bytes(uint32_t type) {
    switch (type) {
    case 1:
    case 3:
    case 5: return 2;
    case 4:
    case 7: return 1;
    default: return 4;
    }
}

uint16_t be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t be32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

float word_float(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

float convert(uint32_t type, const uint8_t *p) {
    switch (type) {
    // 32767 gives 1.0 and -32768 gives about -1.00003, as nothing is clamped.
    case 1: return static_cast<float>(static_cast<int16_t>(be16(p))) / 32767.0f;
    case 2: return word_float(be32(p));
    case 3: return rsx_half_to_float(be16(p));
    case 4: return static_cast<float>(p[0]) / 255.0f;
    case 5: return static_cast<float>(static_cast<int16_t>(be16(p)));
    case 7: return static_cast<float>(p[0]);
    default: return word_float(be32(p));
    }
}

void report_type(uint32_t type, uint32_t attr, const RsxVertexArray &va) {
    if (type == 1 || type == 2 || type == 3 || type == 4 || type == 5 || type == 7) return;
    if (!env_switch_present(&s_typedbg, "VTX_TYPEDBG")) return;
    // fetch_or returns the mask from before, so the first vertex of an unknown type prints and
    // later ones find their bit set. type must be below 32 for the shift.
    uint32_t bit = 1u << type;
    if ((s_types_reported.fetch_or(bit) & bit) != 0) return;
    std::fprintf(stderr, "[VTXTYPE] UNHANDLED type=%u attr=%d size=%u stride=%u\n", type, static_cast<int>(attr),
                 va.size, va.stride);
}

}  // namespace

float rsx_half_to_float(uint16_t h) {
    uint32_t sign = static_cast<uint32_t>(h >> 15) << 31;
    uint32_t exp = (h >> 10) & 0x1Fu;
    uint32_t mant = h & 0x3FFu;
    uint32_t bits;
    if (exp == 0) {
        bits = sign;
    } else if (exp == 31) {
        bits = sign | 0x7F800000u | mant << 13;
    } else {
        // Rebiases the exponent from 15 to 127 (+112) and widens the mantissa from 10 to 23 bits.
        // 0x3C00 has exponent 15, which becomes 127 and gives 1.0; 0xC000 gives -2.0.
        bits = sign | (exp + 112u) << 23 | mant << 13;
    }
    return word_float(bits);
}

float rsx_load_be_float(const void *p) {
    return word_float(be32(static_cast<const uint8_t *>(p)));
}

void rsx_fetch_attrib_convert(const RsxState *st, uint32_t attr, uint32_t index, float out[4], const uint8_t *base) {
    if (attr >= RSX_VERTEX_ATTRIBS) return;
    // The current value goes in first, so the early returns below and the components past the
    // array's size leave it standing: a size of 3 keeps the current w.
    std::memcpy(out, st->vertex_data[attr], 4 * sizeof(float));
    const RsxVertexArray &va = st->vertex_arrays[attr];
    if (va.enabled == 0 || va.stride == 0 || vm_base == nullptr) return;
    if (env_switch_present(&s_nofetch, "PS3_CANARY_NOFETCH")) return;

    uint32_t i = index;
    // Frequency 0 or 1 uses the index as it is. With frequency 4 and index 9, a set bit for this
    // attribute gives 9 % 4 = 1 and a clear bit 9 / 4 = 2.
    if (va.frequency > 1 && !env_switch_present(&s_nofreq, "VP_NOFREQ"))
        i = ((st->frequency_divider_op >> attr) & 1u) != 0 ? i % va.frequency : i / va.frequency;

    uint32_t n = va.size >= 1 && va.size <= 3 ? va.size : 4;
    uint32_t width = component_bytes(va.type);
    const uint8_t *p;
    if (base != nullptr) {
        // Widened to 64 bits so that stride x index cannot wrap. The check below compares
        // remaining lengths rather than adding to a pointer, so it cannot overflow either.
        uint64_t offset = static_cast<uint64_t>(va.stride) * i;
        uintptr_t start = reinterpret_cast<uintptr_t>(base);
        uintptr_t lo = reinterpret_cast<uintptr_t>(vm_base);
        uintptr_t hi = lo + VM_RESERVATION_SIZE;
        // The caller's pointer must itself lie in guest memory, and the whole vertex with it.
        if (start < lo || start >= hi || offset > hi - start || n * width > hi - start - offset) return;
        p = base + offset;
    } else {
        uint32_t rel = (va.offset & 0x7FFFFFFFu) + va.stride * i;
        // Bit 31 of the array offset picks the location, passed as 1 when clear and 0 when set;
        // the low 31 bits are the offset within it.
        uint32_t ea = cellGcmResolveLocated((va.offset & 0x80000000u) == 0 ? 1u : 0u, rel);
        p = vm_base + ea;
    }
    for (uint32_t c = 0; c < n; ++c) out[c] = convert(va.type, p + c * width);
    report_type(va.type, attr, va);
}

void rsx_fetch_vertex_attrib(const RsxState *st, uint32_t attr, uint32_t index, float out[4]) {
    rsx_fetch_attrib_convert(st, attr, index, out, nullptr);
}

// Gives the address of vertex 0 without index or frequency; rsx_fetch_attrib_convert applies both
// when this pointer is handed to it as base.
const uint8_t *rsx_vertex_attrib_ptr(const RsxState *st, uint32_t attr) {
    if (attr >= RSX_VERTEX_ATTRIBS || vm_base == nullptr) return nullptr;
    const RsxVertexArray &va = st->vertex_arrays[attr];
    if (va.enabled == 0 || va.stride == 0) return nullptr;
    uint32_t ea = cellGcmResolveLocated((va.offset & 0x80000000u) == 0 ? 1u : 0u, va.offset & 0x7FFFFFFFu);
    return vm_base + ea;
}

void rsx_fetch_reset_switches() {
    s_nofetch.store(-1);
    s_nofreq.store(-1);
    s_typedbg.store(-1);
    s_types_reported.store(0);
}
