// The helpers lifted SPU code computes its operations with: local-store quadword access with its
// hooks, the byte-permutation tables, and the register operations in the host representation (word
// k of a register is SPU bytes 4k..4k+3 read big-endian; SPU byte j is host byte j ^ 3).
//
// PORT_SPU_SSE41 and PORT_SPU_AVX2 (set by the build) choose intrinsic paths for the operations that
// SPU programs run in their inner loops (byte shuffles and rotates, word arithmetic, the
// single-precision shortcut); without them every helper is plain C++. Both give the same bits.
//
// These are not the interpreter's: it has its own code for every operation, so the two check each
// other.
#pragma once

#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_fp.h"
#include "runtime/spu/spu_ls_hooks.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(PORT_SPU_SSE41) && PORT_SPU_SSE41
// The guard tests the flag's value as well as its presence, so a build that defines PORT_SPU_SSE41
// as 0 gets the plain C++ forms. The intrinsic paths below test SPU_LANES_SSE41, not the build's
// flag.
#define SPU_LANES_SSE41 1
#include <smmintrin.h>
#endif
#if defined(PORT_SPU_AVX2) && PORT_SPU_AVX2 && defined(SPU_LANES_SSE41)
// AVX2 counts only on top of SSE4.1: the AVX2 paths call spu_v, spu_v_put and the spu_lanes_detail
// vector helpers, which exist only under SPU_LANES_SSE41. A build that sets the AVX2 flag alone
// gets plain C++.
#define SPU_LANES_AVX2 1
#include <immintrin.h>
#endif

// ---- byte-permutation tables ----------------------------------------------------------------------
// Host byte-shuffle rows: host byte p of the result is host byte row[p] of the source, 0x80 gives 0.
// Where SPU byte j takes SPU byte i, row[j ^ 3] = i ^ 3.

struct alignas(16) SpuByteRow {
    // Two kinds of content share this type. The rotate and shift rows hold host source indexes (0
    // to 15, or 0x80) for spu_shuffle_row; the insertion rows hold SPU shuffle-control bytes (0 to
    // 0x1F) for spu_shufb, which does the index conversion itself. Mixing them up picks the wrong
    // bytes. The 16-byte alignment is what lets spu_row use an aligned load.
    uint8_t b[16];
};

namespace spu_lanes_detail {

// Rotate left by k bytes, k from 0 to 15. With k = 4 and j = 0, r.b[3] = 4 ^ 3 = 7: SPU byte 0 of
// the result (host byte 3) comes from SPU byte 4 of the source (host byte 7). The & 15 wraps the
// last k bytes round to the front of the source.
constexpr SpuByteRow rot_row(int k) {
    SpuByteRow r{};
    for (int j = 0; j < 16; ++j) r.b[j ^ 3] = static_cast<uint8_t>(((j + k) & 15) ^ 3);
    return r;
}
// Shift left by k bytes with zero fill at the end. With k = 1, j = 15 would need source byte 16,
// so it gets 0x80, the index that yields 0. With k = 16 no source byte is left and the whole row
// is 0x80.
constexpr SpuByteRow shl_row(int k) {
    SpuByteRow r{};
    for (int j = 0; j < 16; ++j) r.b[j ^ 3] = j + k < 16 ? static_cast<uint8_t>((j + k) ^ 3) : 0x80;
    return r;
}
// Shift right by k bytes with zero fill at the front. With k = 3, SPU bytes 0 to 2 are 0 and byte
// 3 takes source byte 0. The k < 16 test makes rows 16 to 31 all zero fill, so the table needs no
// clamp.
constexpr SpuByteRow shr_row(int k) {
    SpuByteRow r{};
    for (int j = 0; j < 16; ++j) r.b[j ^ 3] = (k < 16 && j >= k) ? static_cast<uint8_t>((j - k) ^ 3) : 0x80;
    return r;
}
// Register values (SPU byte j at host byte j ^ 3).
constexpr SpuByteRow winsert_row(int k) {
    // These bytes are shuffle controls, so the value is not XORed with 3, only its position is: 0
    // to 3 names RA's first word, 0x10 + j names RB's own byte j. For k = 1 the register words
    // read 0x10111213, 0x00010203, 0x18191A1B, 0x1C1D1E1F, which puts RA's word 0 in word 1 and
    // keeps the rest of RB.
    SpuByteRow r{};
    for (int j = 0; j < 16; ++j)
        r.b[j ^ 3] = (j >> 2) == k ? static_cast<uint8_t>(j & 3) : static_cast<uint8_t>(0x10 + j);
    return r;
}
// The control that copies RB unchanged, as words 0x10111213, 0x14151617, 0x18191A1B, 0x1C1D1E1F.
// The byte, halfword and doubleword insertion controls start from it and overwrite the bytes to be
// inserted.
constexpr SpuByteRow identity_row() {
    SpuByteRow r{};
    for (int j = 0; j < 16; ++j) r.b[j ^ 3] = static_cast<uint8_t>(0x10 + j);
    return r;
}
// Fills N rows by calling F for 0 to N - 1. The row function is a template argument and the
// constructor is constexpr, so the tables declared constexpr below are built at compile time and
// cost nothing at start-up. N has to match the mask that indexes the table.
template <int N, SpuByteRow (*F)(int)>
struct RowTable {
    SpuByteRow rows[N];
    constexpr RowTable() : rows() {
        for (int k = 0; k < N; ++k) rows[k] = F(k);
    }
};
// shl_row gives the same all-zero row for 16 and above, so counts 16 to 31 are folded onto row 16.
constexpr SpuByteRow shl_row_any(int k) {
    return k < 16 ? shl_row(k) : shl_row(16);
}
constexpr SpuByteRow shr_row_any(int k) {
    return shr_row(k);
}

}  // namespace spu_lanes_detail

// 16 rows because a byte rotate repeats after 16; spu_rotqby_n indexes it with n & 15.
inline constexpr spu_lanes_detail::RowTable<16, spu_lanes_detail::rot_row> spu_rot_rows{};
// 32 rows because the byte shifts honour five count bits: rows 16 to 31 clear the register instead
// of wrapping. The same holds for the right-shift table below.
inline constexpr spu_lanes_detail::RowTable<32, spu_lanes_detail::shl_row_any> spu_shl_rows{};
inline constexpr spu_lanes_detail::RowTable<32, spu_lanes_detail::shr_row_any> spu_shr_rows{};
// One control per word position, chosen by bits 2 and 3 of the address in spu_cwd.
inline constexpr spu_lanes_detail::RowTable<4, spu_lanes_detail::winsert_row> spu_winsert_rows{};
inline constexpr SpuByteRow spu_identity_row = spu_lanes_detail::identity_row();

// ---- vector access --------------------------------------------------------------------------------

#ifdef SPU_LANES_SSE41
inline __m128i spu_v(const SpuReg &r) {
    // An aligned load: the register must lie on a 16-byte boundary, or the access can fault. Lane
    // i of the vector is _u32[i], so the intrinsic and plain forms number the lanes alike.
    return _mm_load_si128(reinterpret_cast<const __m128i *>(&r));
}
// An aligned store, with the same demand on the address as spu_v. The helpers load their sources
// before they call this, which is why a target may be the same register as a source.
inline void spu_v_put(SpuReg &r, __m128i v) {
    _mm_store_si128(reinterpret_cast<__m128i *>(&r), v);
}
inline __m128i spu_row(const SpuByteRow &row) {
    return _mm_load_si128(reinterpret_cast<const __m128i *>(&row));
}
#endif

#ifdef SPU_LANES_SSE41
namespace spu_lanes_detail {
inline __m128i v_one32() { return _mm_set1_epi32(1); }
// XORing with this bit maps unsigned order onto signed order, since SSE has only signed
// greater-than compares: 0 becomes the most negative value and 0xFFFFFFFF the most positive.
inline __m128i v_sign32() { return _mm_set1_epi32(static_cast<int>(0x80000000u)); }
// a < b, unsigned, per word.
inline __m128i v_ltu32(__m128i a, __m128i b) {
    // Written as b > a with both sign bits flipped. For a = 1 and b = 0x80000000 the flipped
    // values are 0x80000001 and 0, and 0 is the greater as a signed number, so the lane is all
    // ones; a plain signed compare would say the opposite.
    return _mm_cmpgt_epi32(_mm_xor_si128(b, v_sign32()), _mm_xor_si128(a, v_sign32()));
}
// The carry out of x + y + c (c 0 or 1 per word), as 0 or 1.
inline __m128i v_carry(__m128i x, __m128i y, __m128i c) {
    // A sum that wrapped is smaller than what was added to. The two additions are tested apart
    // because either can wrap, though never both: after a wrap s1 is at most 0xFFFFFFFE, so adding
    // 1 fits. With x = 0xFFFFFFFF, y = 0, c = 1, s1 does not wrap, but s2 = 0 is below s1 and the
    // carry is 1. The final shift by 31 turns the all-ones mask into 1.
    const __m128i s1 = _mm_add_epi32(x, y), s2 = _mm_add_epi32(s1, c);
    return _mm_srli_epi32(_mm_or_si128(v_ltu32(s1, x), v_ltu32(s2, s1)), 31);
}
inline __m128i v_popcnt8(__m128i x) {
    // Counts of set bits for the sixteen nibble values; each byte is looked up as two nibbles and
    // the counts are added. The 16-bit shift drags bits of the neighbouring byte into the high
    // nibble, and the mask with 0x0F removes them. 0xF1 gives 1 + 4 = 5.
    const __m128i table = _mm_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m128i low = _mm_set1_epi8(0x0F);
    return _mm_add_epi8(_mm_shuffle_epi8(table, _mm_and_si128(x, low)),
                        _mm_shuffle_epi8(table, _mm_and_si128(_mm_srli_epi16(x, 4), low)));
}
// The sum of the four bytes of each word.
inline __m128i v_bytesum(__m128i x) {
    // Bytes are paired into halfwords, then halfwords into words. x must stay the first operand of
    // maddubs, the one it reads as unsigned. Nothing saturates: a pair is at most 510 and a full
    // word sum at most 1020.
    return _mm_madd_epi16(_mm_maddubs_epi16(x, _mm_set1_epi8(1)), _mm_set1_epi16(1));
}
// Halfword results computed in the low halves of two word vectors: the low and the high halfwords.
inline __m128i v_halves(__m128i lo, __m128i hi) {
    // The mask drops what a left shift pushed above bit 15 of the low results, and the shift by 16
    // does the same for the high ones, so callers may leave garbage in the upper half of both
    // inputs.
    return _mm_or_si128(_mm_and_si128(lo, _mm_set1_epi32(0xFFFF)), _mm_slli_epi32(hi, 16));
}
// (0 - count) & 0x1F per word, from the count's low bits.
inline __m128i v_negcount16(__m128i y) {
    // Only the low five bits of y reach the result, because a subtraction's low bits do not depend
    // on higher ones. Callers can therefore pass a word whose upper half still holds the other
    // halfword: 0x12340003 gives 29, as 3 does.
    return _mm_and_si128(_mm_sub_epi32(_mm_setzero_si128(), y), _mm_set1_epi32(0x1F));
}
#ifdef SPU_LANES_AVX2
// n must be 0 to 31. For n = 0 the right shift is by 32, which srlv defines as 0, so the result is
// x without the special case the scalar spu_rotl32 needs.
inline __m128i v_rotl32(__m128i x, __m128i n) {
    return _mm_or_si128(_mm_sllv_epi32(x, n), _mm_srlv_epi32(x, _mm_sub_epi32(_mm_set1_epi32(32), n)));
}
// A 16-bit value in the low half of each word rotated left (the high half is garbage).
inline __m128i v_rotl16(__m128i v, __m128i n) {
    // v must have a clear upper half and n be 0 to 15, or foreign bits come down through the right
    // shift. 0x8001 by 1 gives 0x10002 | 1, whose low half 0x0003 is the rotated value; v_halves
    // cuts the rest off.
    return _mm_or_si128(_mm_sllv_epi32(v, n), _mm_srlv_epi32(v, _mm_sub_epi32(_mm_set1_epi32(16), n)));
}
#endif
}  // namespace spu_lanes_detail
#endif

// Applies a host byte-shuffle row.
inline void spu_shuffle_row(SpuReg &t, const SpuReg &a, const SpuByteRow &row) {
#ifdef SPU_LANES_SSE41
    // pshufb writes 0 for an index with its top bit set, which is the meaning the rows give 0x80,
    // so the fill needs no separate step.
    spu_v_put(t, _mm_shuffle_epi8(spu_v(a), spu_row(row)));
#else
    // Built in a local because t may be the same register as a, and later positions can still need
    // bytes that earlier ones would have overwritten.
    SpuReg r;
    for (int p = 0; p < 16; ++p) r._u8[p] = (row.b[p] & 0x80) != 0 ? 0 : a._u8[row.b[p] & 15];
    t = r;
#endif
}

// ---- local store ----------------------------------------------------------------------------------

inline void spu_ls_read_quad(SpuReg &t, const uint8_t *p) {
#ifdef SPU_LANES_SSE41
    // Reverses the bytes within each word, turning big-endian local-store words into host words.
    // _mm_set_epi8 lists byte 15 first, so the last argument, 3, is where result byte 0 comes
    // from. The load is the unaligned form, so p itself carries no alignment demand here.
    const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    spu_v_put(t, _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), swap));
#else
    // The copy through memcpy avoids any alignment or aliasing demand on p; the byte swap assumes
    // a little-endian host, as the j ^ 3 mapping of the registers does.
    uint32_t w[4];
    std::memcpy(w, p, 16);
    for (int i = 0; i < 4; ++i) t._u32[i] = __builtin_bswap32(w[i]);
#endif
}

// The reversal is its own inverse, so the write uses the same permutation as the read, and a
// quadword stored and loaded again comes back unchanged.
inline void spu_ls_write_quad(uint8_t *p, const SpuReg &v) {
#ifdef SPU_LANES_SSE41
    const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_shuffle_epi8(spu_v(v), swap));
#else
    uint32_t w[4];
    for (int i = 0; i < 4; ++i) w[i] = __builtin_bswap32(v._u32[i]);
    std::memcpy(p, w, 16);
#endif
}

// A quadword load at address a (the 32-bit sum the instruction forms), with the hooks of the image
// that performs it.
template <SpuLowReadHook LowRead>
inline void spu_lq(SpuContext *ctx, SpuReg &t, uint32_t a) {
    // The hook runs before the load and receives the address unmasked. It fires when the global
    // switch is set, or for image 2 while its pm_mode is nonzero. The switch is read relaxed to
    // keep the usual path cheap; this load orders nothing with the thread that sets it.
    if (spu_ls_lowread_switch.load(std::memory_order_relaxed) != 0 || (ctx->image == 2 && ctx->pm_mode != 0))
        LowRead(ctx, a);
    // The access and the watch both use this masked address, so the low bits of the sum do not
    // shift the quadword that is read.
    const uint32_t e = a & SPU_LS_QUAD_MASK;
    const uint8_t *p = ctx->ls + e;
    // The 0 marks a load; spu_stq passes 1. The watch also gets the current pc and word 0 of
    // register 0, the link register by SPU convention, both cut to local-store addresses.
    if (spu_ls_watch_count.load(std::memory_order_relaxed) != 0)
        spu_ls_watch(e, 0, p, ctx->pc & SPU_LS_MASK, ctx->regs[0]._u32[0] & SPU_LS_MASK);
    spu_ls_read_quad(t, p);
}

template <SpuSmcHook Smc>
inline void spu_stq(SpuContext *ctx, const SpuReg &v, uint32_t a) {
    // The order of the steps matters: the code dump runs before the quadword is overwritten, while
    // the watch and the Smc hook run after the write, so p already shows them the new bytes.
    const uint32_t e = a & SPU_LS_QUAD_MASK;
    uint8_t *p = ctx->ls + e;
    // Limited to stores at quadword 0x1320 by image 2 with pm_mode nonzero; the hook is handed the
    // first word of the value about to be stored.
    if (e == 0x1320 && ctx->image == 2 && ctx->pm_mode != 0) spu_wws_code_dump(ctx, v._u32[0]);
    spu_ls_write_quad(p, v);
    if (spu_ls_watch_count.load(std::memory_order_relaxed) != 0)
        spu_ls_watch(e, 1, p, ctx->pc & SPU_LS_MASK, ctx->regs[0]._u32[0] & SPU_LS_MASK);
    // Last, so that the hook sees the finished store. As with the load's switch, the relaxed read
    // makes the idle case one plain load and a branch.
    if (spu_ls_smc_switch.load(std::memory_order_relaxed) != 0) Smc(ctx, e, p);
}

// ---- element-wise forms ---------------------------------------------------------------------------

template <class F>
inline void spu_w1(SpuReg &t, const SpuReg &a, F f) {
    // The result is gathered in a local and copied at the end, in this and the other element-wise
    // forms, so the target may be any of the sources. spu_iohl relies on that by passing t as
    // both.
    SpuReg r;
    for (int i = 0; i < 4; ++i) r._u32[i] = f(a._u32[i]);
    t = r;
}
template <class F>
inline void spu_w2(SpuReg &t, const SpuReg &a, const SpuReg &b, F f) {
    SpuReg r;
    for (int i = 0; i < 4; ++i) r._u32[i] = f(a._u32[i], b._u32[i]);
    t = r;
}
template <class F>
inline void spu_w3(SpuReg &t, const SpuReg &a, const SpuReg &b, const SpuReg &c, F f) {
    // The carry and accumulate forms pass t as c as well as the target. Its old words are all read
    // before the final assignment replaces them.
    SpuReg r;
    for (int i = 0; i < 4; ++i) r._u32[i] = f(a._u32[i], b._u32[i], c._u32[i]);
    t = r;
}
template <class F>
inline void spu_h1(SpuReg &t, const SpuReg &a, F f) {
    SpuReg r;
    // f receives the halfword zero-extended to 32 bits and its result is cut back to 16. Signed
    // operations must therefore cast the argument themselves, while additions and subtractions
    // come out right modulo 2^16 without it.
    for (int i = 0; i < 8; ++i) r._u16[i] = static_cast<uint16_t>(f(a._u16[i]));
    t = r;
}
template <class F>
inline void spu_h2(SpuReg &t, const SpuReg &a, const SpuReg &b, F f) {
    SpuReg r;
    for (int i = 0; i < 8; ++i) r._u16[i] = static_cast<uint16_t>(f(a._u16[i], b._u16[i]));
    t = r;
}
template <class F>
inline void spu_b1(SpuReg &t, const SpuReg &a, F f) {
    SpuReg r;
    // As with halfwords, f sees a zero-extended value and only the low byte of what it returns is
    // kept, so a full 32-bit mask from spu_mask becomes 0xFF.
    for (int i = 0; i < 16; ++i) r._u8[i] = static_cast<uint8_t>(f(a._u8[i]));
    t = r;
}
template <class F>
inline void spu_b2(SpuReg &t, const SpuReg &a, const SpuReg &b, F f) {
    SpuReg r;
    for (int i = 0; i < 16; ++i) r._u8[i] = static_cast<uint8_t>(f(a._u8[i], b._u8[i]));
    t = r;
}

// sync and dsync: a full fence, as a sequentially consistent exchange on a local.
inline void spu_sync() {
    std::atomic<int> fence{0};
    fence.exchange(1, std::memory_order_seq_cst);
}

inline void spu_splat(SpuReg &t, uint32_t v) {
    for (int i = 0; i < 4; ++i) t._u32[i] = v;
}
// Puts a result in word 0, the preferred slot, and clears the other three. The gather forms and
// spu_orx use it too. v arrives by value, so a caller may compute it from the register it is about
// to overwrite.
inline void spu_link(SpuReg &t, uint32_t v) {
    t._u32[0] = v;
    t._u32[1] = t._u32[2] = t._u32[3] = 0;
}
// Moves the field's sign bit to bit 31 and shifts back arithmetically, so anything above the field
// drops out. bits must be 1 to 32. With 10 bits, 0x1FF stays 511 and 0x3FF becomes 0xFFFFFFFF.
inline uint32_t spu_sext(uint32_t v, int bits) {
    return static_cast<uint32_t>(static_cast<int32_t>(v << (32 - bits)) >> (32 - bits));
}

// Word, halfword and byte immediates: I10 sign-extended to the element, bytes take its low 8 bits.
inline uint32_t spu_imm_w(uint32_t i10) { return spu_sext(i10 & 0x3FF, 10); }
// Cut to 16 bits after the extension so that it compares equal with a zero-extended halfword lane:
// 0x200 gives 0xFE00.
inline uint32_t spu_imm_h(uint32_t i10) { return spu_sext(i10 & 0x3FF, 10) & 0xFFFF; }
// The two upper bits of the 10-bit field are ignored, so 0x1FF and 0x0FF mean the same byte.
inline uint32_t spu_imm_b(uint32_t i10) { return i10 & 0xFF; }

// ---- constant formation ---------------------------------------------------------------------------

inline void spu_il(SpuReg &t, uint32_t i16) { spu_splat(t, spu_sext(i16 & 0xFFFF, 16)); }
// The multiplication by 0x10001 copies the halfword into both halves of the word: 0x1234 gives
// 0x12341234.
inline void spu_ilh(SpuReg &t, uint32_t i16) { spu_splat(t, (i16 & 0xFFFF) * 0x10001u); }
// Sets the upper half and clears the lower, which spu_iohl can then fill: 0x1234 here and 0x5678
// there build 0x12345678.
inline void spu_ilhu(SpuReg &t, uint32_t i16) { spu_splat(t, (i16 & 0xFFFF) << 16); }
// The 18-bit value is not sign-extended, so it spans 0 to 0x3FFFF, the range of local-store
// addresses.
inline void spu_ila(SpuReg &t, uint32_t i18) { spu_splat(t, i18 & 0x3FFFF); }
// Reads its target as well as writing it. The immediate is ORed in unextended, so the upper halves
// keep their value.
inline void spu_iohl(SpuReg &t, uint32_t i16) {
    spu_w1(t, t, [i16](uint32_t x) { return x | (i16 & 0xFFFF); });
}
// fsmbi and fsmb: bit 15 - j of the mask fills SPU byte j.
inline void spu_fsmb_bits(SpuReg &t, uint32_t m16) {
    // The XOR with 3 places SPU byte j at its host position. A mask of 0x8000 fills SPU byte 0
    // alone, the top byte of word 0, which then reads 0xFF000000.
    SpuReg r;
    for (int j = 0; j < 16; ++j) r._u8[j ^ 3] = ((m16 >> (15 - j)) & 1) != 0 ? 0xFF : 0;
    t = r;
}
inline void spu_fsmbi(SpuReg &t, uint32_t i16) { spu_fsmb_bits(t, i16 & 0xFFFF); }

// ---- integer arithmetic ---------------------------------------------------------------------------

inline void spu_a(SpuReg &t, const SpuReg &a, const SpuReg &b) {
#ifdef SPU_LANES_SSE41
    // Both forms wrap modulo 2^32; no overflow is recorded. A carry has to be asked for separately
    // with spu_cg.
    spu_v_put(t, _mm_add_epi32(spu_v(a), spu_v(b)));
#else
    spu_w2(t, a, b, [](uint32_t x, uint32_t y) { return x + y; });
#endif
}
#ifdef SPU_LANES_SSE41
inline void spu_ai(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    spu_v_put(t, _mm_add_epi32(x, _mm_set1_epi32(static_cast<int>(spu_imm_w(imm)))));
}
#else
inline void spu_ai(SpuReg &t, const SpuReg &a, uint32_t i10) {
    const uint32_t k = spu_sext(i10 & 0x3FF, 10);
    spu_w1(t, a, [k](uint32_t x) { return x + k; });
}
#endif
// Subtract-from: the first operand is taken from the second. With a = 3 and b = 10 the lane is 7.
// The same reversed order holds for spu_sfi, the halfword forms and the borrow forms.
inline void spu_sf(SpuReg &t, const SpuReg &a, const SpuReg &b) {
#ifdef SPU_LANES_SSE41
    spu_v_put(t, _mm_sub_epi32(spu_v(b), spu_v(a)));
#else
    spu_w2(t, a, b, [](uint32_t x, uint32_t y) { return y - x; });
#endif
}
#ifdef SPU_LANES_SSE41
// The immediate is the minuend, so an immediate of 0 negates the lane.
inline void spu_sfi(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    spu_v_put(t, _mm_sub_epi32(_mm_set1_epi32(static_cast<int>(spu_imm_w(imm))), x));
}
#else
inline void spu_sfi(SpuReg &t, const SpuReg &a, uint32_t i10) {
    const uint32_t k = spu_sext(i10 & 0x3FF, 10);
    spu_w1(t, a, [k](uint32_t x) { return k - x; });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_ah(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    const __m128i x = spu_v(a), y = spu_v(b);
    // The 16-bit lane addition stops carries at bit 15, so a low halfword that overflows does not
    // disturb the high one of the same word.
    spu_v_put(t, _mm_add_epi16(x, y));
}
#else
inline void spu_ah(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    spu_h2(t, a, b, [](uint32_t x, uint32_t y) { return x + y; });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_ahi(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    spu_v_put(t, _mm_add_epi16(x, _mm_set1_epi16(static_cast<short>(spu_imm_h(imm)))));
}
#else
inline void spu_ahi(SpuReg &t, const SpuReg &a, uint32_t i10) {
    // k keeps its full 32-bit sign extension; spu_h1 cuts the sum to 16 bits, so adding -1 to 0
    // gives 0xFFFF.
    const uint32_t k = spu_sext(i10 & 0x3FF, 10);
    spu_h1(t, a, [k](uint32_t x) { return x + k; });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_sfh(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    const __m128i x = spu_v(a), y = spu_v(b);
    spu_v_put(t, _mm_sub_epi16(y, x));
}
#else
inline void spu_sfh(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    spu_h2(t, a, b, [](uint32_t x, uint32_t y) { return y - x; });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_sfhi(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    spu_v_put(t, _mm_sub_epi16(_mm_set1_epi16(static_cast<short>(spu_imm_h(imm))), x));
}
#else
inline void spu_sfhi(SpuReg &t, const SpuReg &a, uint32_t i10) {
    const uint32_t k = spu_sext(i10 & 0x3FF, 10);
    spu_h1(t, a, [k](uint32_t x) { return k - x; });
}
#endif
// The carry forms take bit 0 of each word of the target as the carry or borrow in.
#ifdef SPU_LANES_SSE41
inline void spu_addx(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    // t is loaded before it is written, since its old value is the carry in. The mask in the next
    // step ignores bits 1 to 31, so the carry register may hold anything above bit 0.
    const __m128i x = spu_v(a), y = spu_v(b), z = spu_v(t);
    spu_v_put(t, _mm_add_epi32(_mm_add_epi32(x, y), _mm_and_si128(z, spu_lanes_detail::v_one32())));
}
#else
inline void spu_addx(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    spu_w3(t, a, b, t, [](uint32_t x, uint32_t y, uint32_t c) { return x + y + (c & 1); });
}
#endif
#ifdef SPU_LANES_SSE41
// Computes b + ~a + c, which is b - a when the incoming bit is 1 and b - a - 1 when it is 0: the
// bit means "no borrow". With a = 3 and b = 10 the results are 7 and 6.
inline void spu_sfx(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    const __m128i x = spu_v(a), y = spu_v(b), z = spu_v(t);
    spu_v_put(t, _mm_add_epi32(_mm_add_epi32(y, _mm_xor_si128(x, _mm_set1_epi32(-1))), _mm_and_si128(z, spu_lanes_detail::v_one32())));
}
#else
inline void spu_sfx(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    spu_w3(t, a, b, t, [](uint32_t x, uint32_t y, uint32_t c) { return y + ~x + (c & 1); });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_cg(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    const __m128i x = spu_v(a), y = spu_v(b);
    spu_v_put(t, spu_lanes_detail::v_carry(x, y, _mm_setzero_si128()));
}
#else
inline void spu_cg(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    // The addition is done in 64 bits so that the carry lands in bit 32. 0xFFFFFFFF + 1 gives 1,
    // and 0xFFFFFFFF + 0 gives 0.
    spu_w2(t, a, b, [](uint32_t x, uint32_t y) { return static_cast<uint32_t>((uint64_t{x} + y) >> 32); });
}
#endif
#ifdef SPU_LANES_SSE41
// Gives the carry out of the sum spu_addx forms from the same three inputs. Both replace t, so a
// caller that needs the sum and the carry must keep a copy of the incoming carries. Each carry
// stays in its own word; moving it to the next more significant word (the one with the lower
// index) is up to the program.
inline void spu_cgx(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    const __m128i x = spu_v(a), y = spu_v(b), z = spu_v(t);
    spu_v_put(t, spu_lanes_detail::v_carry(x, y, _mm_and_si128(z, spu_lanes_detail::v_one32())));
}
#else
inline void spu_cgx(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    spu_w3(t, a, b, t,
           [](uint32_t x, uint32_t y, uint32_t c) { return static_cast<uint32_t>((uint64_t{x} + y + (c & 1)) >> 32); });
}
#endif
#ifdef SPU_LANES_SSE41
// Yields 1 where no borrow occurs, that is where b >= a unsigned, in the form spu_sfx and spu_bgx
// take as input. It is the carry out of b + ~a + 1: a = 3, b = 10 gives 1, and a = 10, b = 3 gives
// 0.
inline void spu_bg(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    const __m128i x = spu_v(a), y = spu_v(b);
    spu_v_put(t, spu_lanes_detail::v_carry(_mm_xor_si128(x, _mm_set1_epi32(-1)), y, spu_lanes_detail::v_one32()));
}
#else
inline void spu_bg(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    spu_w2(t, a, b, [](uint32_t x, uint32_t y) { return static_cast<uint32_t>((uint64_t{y} + uint32_t(~x) + 1) >> 32); });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_bgx(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    const __m128i x = spu_v(a), y = spu_v(b), z = spu_v(t);
    spu_v_put(t, spu_lanes_detail::v_carry(_mm_xor_si128(x, _mm_set1_epi32(-1)), y, _mm_and_si128(z, spu_lanes_detail::v_one32())));
}
#else
inline void spu_bgx(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    // With an incoming 0 the sum lacks its + 1, so equal operands give 0xFFFFFFFF and no carry:
    // the borrow from the word below passes on. With an incoming 1 the same operands give 1.
    spu_w3(t, a, b, t, [](uint32_t x, uint32_t y, uint32_t c) {
        return static_cast<uint32_t>((uint64_t{y} + uint32_t(~x) + (c & 1)) >> 32);
    });
}
#endif

// ---- multiply: 16 x 16-bit products of word halves ------------------------------------------------

inline int32_t spu_lo16s(uint32_t x) { return static_cast<int16_t>(x & 0xFFFF); }
// The narrowing cast makes bit 31 of the word the sign of the 16-bit factor. The products of two
// such factors are at most 2^30 in magnitude, so the int multiplications below cannot overflow.
inline int32_t spu_hi16s(uint32_t x) { return static_cast<int16_t>(x >> 16); }

#ifdef SPU_LANES_SSE41
inline void spu_mpy(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    const __m128i x = spu_v(a), y = spu_v(b);
    // pmaddwd multiplies both signed halfword pairs and adds the products. Clearing the upper half
    // of y makes the high product 0, which leaves the signed product of the low halves.
    spu_v_put(t, _mm_madd_epi16(x, _mm_and_si128(y, _mm_set1_epi32(0xFFFF))));
}
#else
inline void spu_mpy(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    spu_w2(t, a, b, [](uint32_t x, uint32_t y) { return static_cast<uint32_t>(spu_lo16s(x) * spu_lo16s(y)); });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_mpyu(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    const __m128i x = spu_v(a), y = spu_v(b);
    // The factors are masked to 16 bits first, so the low 32 bits mullo keeps are the whole
    // product, up to 0xFFFF * 0xFFFF = 0xFFFE0001. pmaddwd would not do, as it reads its factors
    // as signed.
    spu_v_put(t, _mm_mullo_epi32(_mm_and_si128(x, _mm_set1_epi32(0xFFFF)), _mm_and_si128(y, _mm_set1_epi32(0xFFFF))));
}
#else
inline void spu_mpyu(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    spu_w2(t, a, b, [](uint32_t x, uint32_t y) { return (x & 0xFFFF) * (y & 0xFFFF); });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_mpyi(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    // spu_imm_h leaves the upper half of each constant word 0, so the high product of the
    // multiply-add vanishes as in spu_mpy.
    spu_v_put(t, _mm_madd_epi16(x, _mm_set1_epi32(static_cast<int>(spu_imm_h(imm)))));
}
#else
inline void spu_mpyi(SpuReg &t, const SpuReg &a, uint32_t i10) {
    const int32_t k = static_cast<int32_t>(spu_sext(i10 & 0x3FF, 10));
    spu_w1(t, a, [k](uint32_t x) { return static_cast<uint32_t>(spu_lo16s(x) * k); });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_mpyui(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    spu_v_put(t, _mm_mullo_epi32(_mm_and_si128(x, _mm_set1_epi32(0xFFFF)), _mm_set1_epi32(static_cast<int>(spu_imm_h(imm)))));
}
#else
inline void spu_mpyui(SpuReg &t, const SpuReg &a, uint32_t i10) {
    // The immediate is sign-extended to 16 bits and only then read as unsigned: 0x3FF multiplies
    // by 65535, not by 1023 or -1.
    const uint32_t k = spu_sext(i10 & 0x3FF, 10) & 0xFFFF;
    spu_w1(t, a, [k](uint32_t x) { return (x & 0xFFFF) * k; });
}
#endif
inline void spu_mpya(SpuReg &t, const SpuReg &a, const SpuReg &b, const SpuReg &c) {
    // The product is made unsigned before the addend comes in, so the sum wraps modulo 2^32
    // instead of overflowing a signed int.
    spu_w3(t, a, b, c,
           [](uint32_t x, uint32_t y, uint32_t z) { return static_cast<uint32_t>(spu_lo16s(x) * spu_lo16s(y)) + z; });
}
#ifdef SPU_LANES_SSE41
// The high half of a times the low half of b, moved up 16 bits. A full 32-bit multiply is mpyh(a,
// b) + mpyh(b, a) + mpyu(a, b): 0x00020003 * 5 gives 0x000A0000 + 0 + 0x0F = 0x000A000F.
inline void spu_mpyh(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    const __m128i x = spu_v(a), y = spu_v(b);
    spu_v_put(t, _mm_slli_epi32(_mm_mullo_epi32(_mm_srli_epi32(x, 16), _mm_and_si128(y, _mm_set1_epi32(0xFFFF))), 16));
}
#else
inline void spu_mpyh(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    spu_w2(t, a, b, [](uint32_t x, uint32_t y) { return ((x >> 16) * (y & 0xFFFF)) << 16; });
}
#endif
#ifdef SPU_LANES_SSE41
// Keeps the upper 16 bits of the signed product, sign-extended. The shift is arithmetic and so
// rounds down: -1 * 1 gives -1, not 0.
inline void spu_mpys(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    const __m128i x = spu_v(a), y = spu_v(b);
    spu_v_put(t, _mm_srai_epi32(_mm_madd_epi16(x, _mm_and_si128(y, _mm_set1_epi32(0xFFFF))), 16));
}
#else
inline void spu_mpys(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    spu_w2(t, a, b, [](uint32_t x, uint32_t y) { return static_cast<uint32_t>((spu_lo16s(x) * spu_lo16s(y)) >> 16); });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_mpyhh(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    const __m128i x = spu_v(a), y = spu_v(b);
    // The mirror image of spu_mpy: with x's low halves cleared, the multiply-add leaves the signed
    // product of the high halves.
    spu_v_put(t, _mm_madd_epi16(_mm_and_si128(x, _mm_set1_epi32(static_cast<int>(0xFFFF0000u))), y));
}
#else
inline void spu_mpyhh(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    spu_w2(t, a, b, [](uint32_t x, uint32_t y) { return static_cast<uint32_t>(spu_hi16s(x) * spu_hi16s(y)); });
}
#endif
#ifdef SPU_LANES_SSE41
// Accumulates into its target: the old t is the addend and is loaded before the store. The sum
// wraps modulo 2^32.
inline void spu_mpyhha(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    const __m128i x = spu_v(a), y = spu_v(b), z = spu_v(t);
    spu_v_put(t, _mm_add_epi32(_mm_madd_epi16(_mm_and_si128(x, _mm_set1_epi32(static_cast<int>(0xFFFF0000u))), y), z));
}
#else
inline void spu_mpyhha(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    spu_w3(t, a, b, t,
           [](uint32_t x, uint32_t y, uint32_t z) { return static_cast<uint32_t>(spu_hi16s(x) * spu_hi16s(y)) + z; });
}
#endif
#ifdef SPU_LANES_SSE41
// The logical shifts leave each factor zero-extended, so the 32-bit multiply gives the exact
// unsigned product of the high halves.
inline void spu_mpyhhu(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    const __m128i x = spu_v(a), y = spu_v(b);
    spu_v_put(t, _mm_mullo_epi32(_mm_srli_epi32(x, 16), _mm_srli_epi32(y, 16)));
}
#else
inline void spu_mpyhhu(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    spu_w2(t, a, b, [](uint32_t x, uint32_t y) { return (x >> 16) * (y >> 16); });
}
#endif
#ifdef SPU_LANES_SSE41
// The unsigned counterpart of spu_mpyhha, with the old value of t as addend.
inline void spu_mpyhhau(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    const __m128i x = spu_v(a), y = spu_v(b), z = spu_v(t);
    spu_v_put(t, _mm_add_epi32(_mm_mullo_epi32(_mm_srli_epi32(x, 16), _mm_srli_epi32(y, 16)), z));
}
#else
inline void spu_mpyhhau(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    spu_w3(t, a, b, t, [](uint32_t x, uint32_t y, uint32_t z) { return (x >> 16) * (y >> 16) + z; });
}
#endif

// ---- bits and bytes -------------------------------------------------------------------------------

inline void spu_clz(SpuReg &t, const SpuReg &a) {
    // Zero needs its own case: __builtin_clz is undefined for 0, and the lane's result there is
    // 32.
    spu_w1(t, a, [](uint32_t x) { return x == 0 ? 32u : static_cast<uint32_t>(__builtin_clz(x)); });
}
#ifdef SPU_LANES_SSE41
inline void spu_cntb(SpuReg &t, const SpuReg &a) {
    const __m128i x = spu_v(a);
    spu_v_put(t, spu_lanes_detail::v_popcnt8(x));
}
#else
inline void spu_cntb(SpuReg &t, const SpuReg &a) {
    spu_b1(t, a, [](uint32_t x) { return __builtin_popcount(x); });
}
#endif
inline void spu_fsm(SpuReg &t, const SpuReg &a) {
    // The mask is read before the loop because t may be a, whose word 0 is the first word written.
    // Bit 3 governs word 0 and bit 0 word 3, so 5 fills words 1 and 3.
    const uint32_t m = a._u32[0];
    for (int k = 0; k < 4; ++k) t._u32[k] = ((m >> (3 - k)) & 1) != 0 ? 0xFFFFFFFFu : 0;
}
// SPU halfword h is word h / 2: its high half when h is even.
inline void spu_fsmh(SpuReg &t, const SpuReg &a) {
    // Uses the low eight bits, bit 7 for halfword 0. On the host the high half of a word has the
    // odd _u16 index, hence the ^ 1: halfword 0 is _u16[1] and halfword 5 is _u16[4].
    const uint32_t m = a._u32[0];
    SpuReg r;
    for (int h = 0; h < 8; ++h) r._u16[(h >> 1) * 2 + ((h & 1) ^ 1)] = ((m >> (7 - h)) & 1) != 0 ? 0xFFFF : 0;
    t = r;
}
inline void spu_fsmb(SpuReg &t, const SpuReg &a) { spu_fsmb_bits(t, a._u32[0] & 0xFFFF); }
// The reverse of spu_fsm: the lowest bit of each word is collected with word 0 ending in bit 3. A
// compare result that is true in words 0 and 3 gathers to 9.
inline void spu_gb(SpuReg &t, const SpuReg &a) {
    uint32_t m = 0;
    for (int k = 0; k < 4; ++k) m = m << 1 | (a._u32[k] & 1);
    spu_link(t, m);
}
inline void spu_gbh(SpuReg &t, const SpuReg &a) {
    uint32_t m = 0;
    // The index expression is the one spu_fsmh uses, so halfword 0 ends in bit 7 and a mask
    // expanded there gathers back to itself.
    for (int h = 0; h < 8; ++h) m = m << 1 | (a._u16[(h >> 1) * 2 + ((h & 1) ^ 1)] & 1);
    spu_link(t, m);
}
inline void spu_gbb(SpuReg &t, const SpuReg &a) {
    uint32_t m = 0;
    // SPU byte 0 ends in bit 15, the order spu_fsmb_bits expects, so a 16-bit mask survives the
    // trip through both.
    for (int j = 0; j < 16; ++j) m = m << 1 | (a._u8[j ^ 3] & 1);
    spu_link(t, m);
}
// Rounds halves up: 1 and 2 average to 2. The plain form adds in 32 bits, so 255 + 255 + 1 does
// not wrap.
inline void spu_avgb(SpuReg &t, const SpuReg &a, const SpuReg &b) {
#ifdef SPU_LANES_SSE41
    spu_v_put(t, _mm_avg_epu8(spu_v(a), spu_v(b)));
#else
    spu_b2(t, a, b, [](uint32_t x, uint32_t y) { return (x + y + 1) >> 1; });
#endif
}
#ifdef SPU_LANES_SSE41
inline void spu_absdb(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    const __m128i x = spu_v(a), y = spu_v(b);
    // The maximum less the minimum is the unsigned distance and cannot wrap; a plain byte
    // subtraction would give 0xFF for 1 and 2 in one order.
    spu_v_put(t, _mm_sub_epi8(_mm_max_epu8(x, y), _mm_min_epu8(x, y)));
}
#else
inline void spu_absdb(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    spu_b2(t, a, b, [](uint32_t x, uint32_t y) { return x > y ? x - y : y - x; });
}
#endif
// Each word: the high halfword sums RB's four bytes, the low halfword RA's.
#ifdef SPU_LANES_SSE41
inline void spu_sumb(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    // A sum of four bytes is at most 1020, so the two halves of each result word cannot run into
    // each other and a plain OR joins them.
    const __m128i x = spu_v(a), y = spu_v(b);
    spu_v_put(t, _mm_or_si128(_mm_slli_epi32(spu_lanes_detail::v_bytesum(y), 16), spu_lanes_detail::v_bytesum(x)));
}
#else
inline void spu_sumb(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    auto bsum = [](uint32_t w) { return (w & 0xFF) + ((w >> 8) & 0xFF) + ((w >> 16) & 0xFF) + (w >> 24); };
    spu_w2(t, a, b, [bsum](uint32_t x, uint32_t y) { return bsum(y) << 16 | bsum(x); });
}
#endif
#ifdef SPU_LANES_SSE41
// Extends the low byte of each halfword; the high byte is discarded. 0x1280 becomes 0xFF80. The
// left shift puts the byte's sign at bit 15, where the arithmetic right shift can spread it.
inline void spu_xsbh(SpuReg &t, const SpuReg &a) {
    const __m128i x = spu_v(a);
    spu_v_put(t, _mm_srai_epi16(_mm_slli_epi16(x, 8), 8));
}
#else
inline void spu_xsbh(SpuReg &t, const SpuReg &a) {
    spu_h1(t, a, [](uint32_t x) { return spu_sext(x & 0xFF, 8); });
}
#endif
#ifdef SPU_LANES_SSE41
// The low halfword of each word is extended over the word, and the old upper half is lost.
inline void spu_xshw(SpuReg &t, const SpuReg &a) {
    const __m128i x = spu_v(a);
    spu_v_put(t, _mm_srai_epi32(_mm_slli_epi32(x, 16), 16));
}
#else
inline void spu_xshw(SpuReg &t, const SpuReg &a) {
    spu_w1(t, a, [](uint32_t x) { return spu_sext(x & 0xFFFF, 16); });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_xswd(SpuReg &t, const SpuReg &a) {
    const __m128i x = spu_v(a);
    // The shift makes a sign mask of each word, shuffle control 0xF5 copies those of words 1 and 3
    // over words 0 and 2, and blend control 0xCC puts the original words 1 and 3 back. Word 0 is
    // the most significant, so the odd words are the low halves of the doublewords.
    spu_v_put(t, _mm_blend_epi16(_mm_shuffle_epi32(_mm_srai_epi32(x, 31), 0xF5), x, 0xCC));
}
#else
inline void spu_xswd(SpuReg &t, const SpuReg &a) {
    SpuReg r;
    for (int d = 0; d < 2; ++d) {
        r._u32[2 * d + 1] = a._u32[2 * d + 1];
        r._u32[2 * d] = (a._u32[2 * d + 1] & 0x80000000u) != 0 ? 0xFFFFFFFFu : 0;
    }
    t = r;
}
#endif

// ---- logical --------------------------------------------------------------------------------------

#ifdef SPU_LANES_SSE41
#define SPU_LANES_LOGIC(name, expr)                                       \
    inline void name(SpuReg &t, const SpuReg &a, const SpuReg &b) {       \
        const __m128i x = spu_v(a), y = spu_v(b), ones = _mm_set1_epi32(-1); \
        (void)ones;                                                       \
        spu_v_put(t, expr);                                               \
    }
// The last argument is the expression for the lane, with x, y and an all-ones vector in scope;
// complements are spelled as an XOR with ones because SSE has no NOT. pandn complements its first
// operand, which is why andc passes y before x.
SPU_LANES_LOGIC(spu_and, _mm_and_si128(x, y))
SPU_LANES_LOGIC(spu_andc, _mm_andnot_si128(y, x))
SPU_LANES_LOGIC(spu_or, _mm_or_si128(x, y))
SPU_LANES_LOGIC(spu_orc, _mm_or_si128(x, _mm_xor_si128(y, ones)))
SPU_LANES_LOGIC(spu_xor, _mm_xor_si128(x, y))
SPU_LANES_LOGIC(spu_nand, _mm_xor_si128(_mm_and_si128(x, y), ones))
SPU_LANES_LOGIC(spu_nor, _mm_xor_si128(_mm_or_si128(x, y), ones))
SPU_LANES_LOGIC(spu_eqv, _mm_xor_si128(_mm_xor_si128(x, y), ones))
#undef SPU_LANES_LOGIC
inline void spu_selb(SpuReg &t, const SpuReg &a, const SpuReg &b, const SpuReg &c) {
    // A select by bits, not by lanes: a mask bit of 1 takes b's bit, 0 takes a's. A mask word of
    // 0x0000FFFF gives b's low half under a's high half.
    const __m128i m = spu_v(c);
    spu_v_put(t, _mm_or_si128(_mm_and_si128(m, spu_v(b)), _mm_andnot_si128(m, spu_v(a))));
}
#else
inline void spu_and(SpuReg &t, const SpuReg &a, const SpuReg &b) { spu_w2(t, a, b, [](uint32_t x, uint32_t y) { return x & y; }); }
inline void spu_andc(SpuReg &t, const SpuReg &a, const SpuReg &b) { spu_w2(t, a, b, [](uint32_t x, uint32_t y) { return x & ~y; }); }
inline void spu_or(SpuReg &t, const SpuReg &a, const SpuReg &b) { spu_w2(t, a, b, [](uint32_t x, uint32_t y) { return x | y; }); }
inline void spu_orc(SpuReg &t, const SpuReg &a, const SpuReg &b) { spu_w2(t, a, b, [](uint32_t x, uint32_t y) { return x | ~y; }); }
inline void spu_xor(SpuReg &t, const SpuReg &a, const SpuReg &b) { spu_w2(t, a, b, [](uint32_t x, uint32_t y) { return x ^ y; }); }
inline void spu_nand(SpuReg &t, const SpuReg &a, const SpuReg &b) { spu_w2(t, a, b, [](uint32_t x, uint32_t y) { return ~(x & y); }); }
inline void spu_nor(SpuReg &t, const SpuReg &a, const SpuReg &b) { spu_w2(t, a, b, [](uint32_t x, uint32_t y) { return ~(x | y); }); }
inline void spu_eqv(SpuReg &t, const SpuReg &a, const SpuReg &b) { spu_w2(t, a, b, [](uint32_t x, uint32_t y) { return ~(x ^ y); }); }
inline void spu_selb(SpuReg &t, const SpuReg &a, const SpuReg &b, const SpuReg &c) {
    spu_w3(t, a, b, c, [](uint32_t x, uint32_t y, uint32_t m) { return (m & y) | (~m & x); });
}
#endif

#ifdef SPU_LANES_SSE41
// The immediate is sign-extended, so 0x3F0 masks with 0xFFFFFFF0 and clears the low four bits,
// while masks with just low bits set reach up to 0x1FF.
inline void spu_andi(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    spu_v_put(t, _mm_and_si128(x, _mm_set1_epi32(static_cast<int>(spu_imm_w(imm)))));
}
#else
inline void spu_andi(SpuReg &t, const SpuReg &a, uint32_t i10) {
    const uint32_t k = spu_imm_w(i10);
    spu_w1(t, a, [k](uint32_t x) { return x & k; });
}
#endif
#ifdef SPU_LANES_SSE41
// The extension stops at 16 bits and the same mask goes to both halfwords of a word: 0x3F0 masks
// each with 0xFFF0.
inline void spu_andhi(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    spu_v_put(t, _mm_and_si128(x, _mm_set1_epi16(static_cast<short>(spu_imm_h(imm)))));
}
#else
inline void spu_andhi(SpuReg &t, const SpuReg &a, uint32_t i10) {
    const uint32_t k = spu_imm_h(i10);
    spu_h1(t, a, [k](uint32_t x) { return x & k; });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_andbi(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    spu_v_put(t, _mm_and_si128(x, _mm_set1_epi8(static_cast<char>(spu_imm_b(imm)))));
}
#else
inline void spu_andbi(SpuReg &t, const SpuReg &a, uint32_t i10) {
    const uint32_t k = spu_imm_b(i10);
    spu_b1(t, a, [k](uint32_t x) { return x & k; });
}
#endif
#ifdef SPU_LANES_SSE41
// With an immediate of 0 this copies the register. Negative immediates set the upper 23 bits or
// more, through the sign extension.
inline void spu_ori(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    spu_v_put(t, _mm_or_si128(x, _mm_set1_epi32(static_cast<int>(spu_imm_w(imm)))));
}
#else
inline void spu_ori(SpuReg &t, const SpuReg &a, uint32_t i10) {
    const uint32_t k = spu_imm_w(i10);
    spu_w1(t, a, [k](uint32_t x) { return x | k; });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_orhi(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    spu_v_put(t, _mm_or_si128(x, _mm_set1_epi16(static_cast<short>(spu_imm_h(imm)))));
}
#else
inline void spu_orhi(SpuReg &t, const SpuReg &a, uint32_t i10) {
    const uint32_t k = spu_imm_h(i10);
    spu_h1(t, a, [k](uint32_t x) { return x | k; });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_orbi(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    spu_v_put(t, _mm_or_si128(x, _mm_set1_epi8(static_cast<char>(spu_imm_b(imm)))));
}
#else
inline void spu_orbi(SpuReg &t, const SpuReg &a, uint32_t i10) {
    const uint32_t k = spu_imm_b(i10);
    spu_b1(t, a, [k](uint32_t x) { return x | k; });
}
#endif
#ifdef SPU_LANES_SSE41
// An immediate of 0x3FF extends to all ones and so complements the register.
inline void spu_xori(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    spu_v_put(t, _mm_xor_si128(x, _mm_set1_epi32(static_cast<int>(spu_imm_w(imm)))));
}
#else
inline void spu_xori(SpuReg &t, const SpuReg &a, uint32_t i10) {
    const uint32_t k = spu_imm_w(i10);
    spu_w1(t, a, [k](uint32_t x) { return x ^ k; });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_xorhi(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    spu_v_put(t, _mm_xor_si128(x, _mm_set1_epi16(static_cast<short>(spu_imm_h(imm)))));
}
#else
inline void spu_xorhi(SpuReg &t, const SpuReg &a, uint32_t i10) {
    const uint32_t k = spu_imm_h(i10);
    spu_h1(t, a, [k](uint32_t x) { return x ^ k; });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_xorbi(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    spu_v_put(t, _mm_xor_si128(x, _mm_set1_epi8(static_cast<char>(spu_imm_b(imm)))));
}
#else
inline void spu_xorbi(SpuReg &t, const SpuReg &a, uint32_t i10) {
    const uint32_t k = spu_imm_b(i10);
    spu_b1(t, a, [k](uint32_t x) { return x ^ k; });
}
#endif
// ORs across the register rather than per lane: word 0 is nonzero if any bit of the source is set,
// and the other words become 0.
inline void spu_orx(SpuReg &t, const SpuReg &a) {
    spu_link(t, a._u32[0] | a._u32[1] | a._u32[2] | a._u32[3]);
}

// Shuffle bytes: control byte c gives 0x00 (0x80..0xBF), 0xFF (0xC0..0xDF), 0x80 (0xE0..0xFF), else
// SPU byte c & 15 of RB (bit 0x10 set) or RA. In host terms the index is (c & 15) ^ 3 in both sources.
inline void spu_shufb(SpuReg &t, const SpuReg &a, const SpuReg &b, const SpuReg &c) {
#ifdef SPU_LANES_SSE41
    const __m128i ctl = spu_v(c);
    // The XOR with 3 turns the SPU byte number into the host's. Keeping only four bits of the
    // control also holds the index's top bit at 0, so pshufb does not zero bytes here; the special
    // values are put in afterwards.
    const __m128i idx = _mm_xor_si128(_mm_and_si128(ctl, _mm_set1_epi8(0x0F)), _mm_set1_epi8(0x03));
    const __m128i from_b = _mm_slli_epi16(ctl, 3);  // bit 0x10 of each byte to its top bit
    // blendv looks only at the top bit of each byte of from_b, so the bits the 16-bit shift
    // carried over from a neighbouring byte do no harm.
    __m128i r = _mm_blendv_epi8(_mm_shuffle_epi8(spu_v(a), idx), _mm_shuffle_epi8(spu_v(b), idx), from_b);
    // Control bytes 0x80 and up are negative as signed bytes, which marks the lanes that take a
    // constant.
    const __m128i neg = _mm_cmplt_epi8(ctl, _mm_setzero_si128());
    // As signed bytes, -65 is 0xBF and -33 is 0xDF, so the two compares find controls from 0xC0
    // and from 0xE0. The AND with neg keeps out the positive ones, 0 to 0x7F, which also compare
    // greater.
    const __m128i ge_c0 = _mm_and_si128(_mm_cmpgt_epi8(ctl, _mm_set1_epi8(-65)), neg);
    const __m128i ge_e0 = _mm_and_si128(_mm_cmpgt_epi8(ctl, _mm_set1_epi8(-33)), neg);
    // The XOR is 0xFF just where a control is in 0xC0 to 0xDF, and the AND contributes 0x80 from
    // 0xE0 up. Controls 0x80 to 0xBF get neither and stay 0.
    const __m128i special = _mm_or_si128(_mm_xor_si128(ge_c0, ge_e0), _mm_and_si128(ge_e0, _mm_set1_epi8(-128)));
    spu_v_put(t, _mm_blendv_epi8(r, special, neg));
#else
    // t may be any of the three sources, and each result byte can need any source byte, so nothing
    // is written to t before the loop ends.
    SpuReg r;
    for (int p = 0; p < 16; ++p) {
        // The ranges are tested from the top down, so each test needs just its lower bound. Result
        // and control share the host position p; only the source index has to be converted with ^
        // 3.
        const uint8_t k = c._u8[p];
        if (k >= 0xE0)
            r._u8[p] = 0x80;
        else if (k >= 0xC0)
            r._u8[p] = 0xFF;
        else if (k >= 0x80)
            r._u8[p] = 0;
        else
            r._u8[p] = ((k & 0x10) != 0 ? b : a)._u8[(k & 15) ^ 3];
    }
    t = r;
#endif
}

// ---- insertion controls ---------------------------------------------------------------------------
// a is the unmasked address sum.

inline void spu_cwd(SpuReg &t, uint32_t a) {
    // The low two address bits are ignored and bits 2 and 3 choose the word: 0x18 picks row 2. The
    // row is already in register byte order, so it is copied as it stands.
    std::memcpy(&t, &spu_winsert_rows.rows[(a >> 2) & 3], 16);
}
inline void spu_cbd(SpuReg &t, uint32_t a) {
    std::memcpy(&t, &spu_identity_row, 16);
    // Control 3 takes SPU byte 3 of RA, where a scalar byte sits in the preferred word. For an
    // address ending in 5, the byte set is host byte 5 ^ 3 = 6.
    t._u8[(a & 15) ^ 3] = 0x03;
}
inline void spu_chd(SpuReg &t, uint32_t a) {
    std::memcpy(&t, &spu_identity_row, 16);
    // Bit 0 of the address is dropped, so the pair falls on a halfword boundary. Controls 2 and 3
    // take the low half of RA's word 0, the place of a scalar halfword.
    t._u8[(a & 14) ^ 3] = 0x02;
    t._u8[((a & 14) + 1) ^ 3] = 0x03;
}
inline void spu_cdd(SpuReg &t, uint32_t a) {
    std::memcpy(&t, &spu_identity_row, 16);
    // Only bit 3 of the address counts: RA's first eight bytes go to the upper or the lower
    // doubleword.
    for (uint32_t k = 0; k < 8; ++k) t._u8[((a & 8) + k) ^ 3] = static_cast<uint8_t>(k);
}

// ---- shifts and rotates ---------------------------------------------------------------------------

inline void spu_shl(SpuReg &t, const SpuReg &a, const SpuReg &b) {
#ifdef SPU_LANES_AVX2
    const __m128i n = _mm_and_si128(spu_v(b), _mm_set1_epi32(0x3F));
    spu_v_put(t, _mm_sllv_epi32(spu_v(a), n));  // counts above 31 give 0
#else
    // Six count bits are honoured, so 32 to 63 must give 0 and 64 acts as 0. The test is needed
    // because C++ leaves a 32-bit shift by 32 or more undefined, and x86 scalar shifts would wrap
    // the count.
    spu_w2(t, a, b, [](uint32_t x, uint32_t y) { return (y & 0x3F) > 31 ? 0u : x << (y & 0x3F); });
#endif
}
#ifdef SPU_LANES_SSE41
inline void spu_shli(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    // The vector shift itself gives 0 for counts above 31, so the masked count needs no test here.
    spu_v_put(t, _mm_sll_epi32(x, _mm_cvtsi32_si128(static_cast<int>(imm & 0x3F))));
}
#else
inline void spu_shli(SpuReg &t, const SpuReg &a, uint32_t i7) {
    const uint32_t n = i7 & 0x3F;
    spu_w1(t, a, [n](uint32_t x) { return n > 31 ? 0u : x << n; });
}
#endif
#ifdef SPU_LANES_AVX2
inline void spu_shlh(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    const __m128i x = spu_v(a), y = spu_v(b);
    // AVX2 has no per-lane 16-bit shift, so the halves are shifted as two word vectors and joined
    // by v_halves. Counts 16 to 31 push the value wholly above bit 15, which v_halves cuts off,
    // giving the 0 these counts call for.
    spu_v_put(t, spu_lanes_detail::v_halves(_mm_sllv_epi32(_mm_and_si128(x, _mm_set1_epi32(0xFFFF)), _mm_and_si128(y, _mm_set1_epi32(0x1F))), _mm_sllv_epi32(_mm_srli_epi32(x, 16), _mm_and_si128(_mm_srli_epi32(y, 16), _mm_set1_epi32(0x1F)))));
}
#else
inline void spu_shlh(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    // Five count bits are honoured for halfwords, one more than a 16-bit shift needs, so 16 to 31
    // clear the lane instead of wrapping.
    spu_h2(t, a, b, [](uint32_t x, uint32_t y) { return (y & 0x1F) > 15 ? 0u : x << (y & 0x1F); });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_shlhi(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    spu_v_put(t, _mm_sll_epi16(x, _mm_cvtsi32_si128(static_cast<int>(imm & 0x1F))));
}
#else
inline void spu_shlhi(SpuReg &t, const SpuReg &a, uint32_t i7) {
    const uint32_t n = i7 & 0x1F;
    spu_h1(t, a, [n](uint32_t x) { return n > 15 ? 0u : x << n; });
}
#endif
inline uint32_t spu_rotl32(uint32_t x, uint32_t n) {
    // The count wraps modulo 32, unlike the shifts. The test for 0 avoids x >> 32, which is
    // undefined in C++.
    n &= 31;
    return n == 0 ? x : (x << n | x >> (32 - n));
}
#ifdef SPU_LANES_AVX2
inline void spu_rot(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    const __m128i x = spu_v(a), y = spu_v(b);
    spu_v_put(t, spu_lanes_detail::v_rotl32(x, _mm_and_si128(y, _mm_set1_epi32(31))));
}
#else
inline void spu_rot(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    spu_w2(t, a, b, [](uint32_t x, uint32_t y) { return spu_rotl32(x, y); });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_roti(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    // For a count of 0 the right shift is by 32, which the vector instruction turns into 0, so the
    // OR gives x back.
    spu_v_put(t, _mm_or_si128(_mm_sll_epi32(x, _mm_cvtsi32_si128(static_cast<int>(imm & 31))), _mm_srl_epi32(x, _mm_cvtsi32_si128(32 - static_cast<int>(imm & 31)))));
}
#else
inline void spu_roti(SpuReg &t, const SpuReg &a, uint32_t i7) {
    spu_w1(t, a, [i7](uint32_t x) { return spu_rotl32(x, i7); });
}
#endif
inline uint32_t spu_rotl16(uint32_t x, uint32_t n) {
    // The count wraps modulo 16, and x is cut to its halfword so that no higher bits come down
    // through the right shift. 0x8001 by 1 gives 0x0003.
    n &= 15;
    x &= 0xFFFF;
    return n == 0 ? x : ((x << n | x >> (16 - n)) & 0xFFFF);
}
#ifdef SPU_LANES_AVX2
inline void spu_roth(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    const __m128i x = spu_v(a), y = spu_v(b);
    // Both halves are isolated before v_rotl16, which needs their upper bits clear; the count of
    // the high halfword comes from the same half of y.
    spu_v_put(t, spu_lanes_detail::v_halves(spu_lanes_detail::v_rotl16(_mm_and_si128(x, _mm_set1_epi32(0xFFFF)), _mm_and_si128(y, _mm_set1_epi32(15))), spu_lanes_detail::v_rotl16(_mm_srli_epi32(x, 16), _mm_and_si128(_mm_srli_epi32(y, 16), _mm_set1_epi32(15)))));
}
#else
inline void spu_roth(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    spu_h2(t, a, b, [](uint32_t x, uint32_t y) { return spu_rotl16(x, y); });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_rothi(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    spu_v_put(t, _mm_or_si128(_mm_sll_epi16(x, _mm_cvtsi32_si128(static_cast<int>(imm & 15))), _mm_srl_epi16(x, _mm_cvtsi32_si128(16 - static_cast<int>(imm & 15)))));
}
#else
inline void spu_rothi(SpuReg &t, const SpuReg &a, uint32_t i7) {
    spu_h1(t, a, [i7](uint32_t x) { return spu_rotl16(x, i7); });
}
#endif
// The rotate-and-mask forms shift right by (0 - count) modulo 64 (words) or 32 (halfwords).
inline void spu_rotm(SpuReg &t, const SpuReg &a, const SpuReg &b) {
#ifdef SPU_LANES_AVX2
    // The count is given negated: to shift right by 4 a program passes -4, and (0 - (-4)) & 0x3F =
    // 4. A positive 4 becomes 60, and srlv gives 0 for counts above 31.
    const __m128i n = _mm_and_si128(_mm_sub_epi32(_mm_setzero_si128(), spu_v(b)), _mm_set1_epi32(0x3F));
    spu_v_put(t, _mm_srlv_epi32(spu_v(a), n));
#else
    spu_w2(t, a, b, [](uint32_t x, uint32_t y) {
        const uint32_t n = (0u - y) & 0x3F;
        return n > 31 ? 0u : x >> n;
    });
#endif
}
#ifdef SPU_LANES_SSE41
inline void spu_rotmi(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    // The 7-bit immediate needs no sign extension, because only six bits survive the mask: 0x7C,
    // which is -4 in seven bits, gives 4.
    spu_v_put(t, _mm_srl_epi32(x, _mm_cvtsi32_si128(static_cast<int>((0u - imm) & 0x3F))));
}
#else
inline void spu_rotmi(SpuReg &t, const SpuReg &a, uint32_t i7) {
    const uint32_t n = (0u - i7) & 0x3F;
    spu_w1(t, a, [n](uint32_t x) { return n > 31 ? 0u : x >> n; });
}
#endif
#ifdef SPU_LANES_AVX2
inline void spu_rotma(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    const __m128i x = spu_v(a), y = spu_v(b);
    // An arithmetic shift: for counts 32 to 63 srav fills the lane with the sign bit, where the
    // logical form gives 0.
    spu_v_put(t, _mm_srav_epi32(x, _mm_and_si128(_mm_sub_epi32(_mm_setzero_si128(), y), _mm_set1_epi32(0x3F))));
}
#else
inline void spu_rotma(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    spu_w2(t, a, b, [](uint32_t x, uint32_t y) {
        const uint32_t n = (0u - y) & 0x3F;
        // The clamp to 31 stands for all larger counts, since 31 already leaves nothing but copies
        // of the sign, and it keeps the C++ shift within its defined range.
        return static_cast<uint32_t>(static_cast<int32_t>(x) >> (n > 31 ? 31 : n));
    });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_rotmai(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    spu_v_put(t, _mm_sra_epi32(x, _mm_cvtsi32_si128(static_cast<int>((0u - imm) & 0x3F))));
}
#else
inline void spu_rotmai(SpuReg &t, const SpuReg &a, uint32_t i7) {
    const uint32_t n = (0u - i7) & 0x3F;
    spu_w1(t, a, [n](uint32_t x) { return static_cast<uint32_t>(static_cast<int32_t>(x) >> (n > 31 ? 31 : n)); });
}
#endif
#ifdef SPU_LANES_AVX2
inline void spu_rothm(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    const __m128i x = spu_v(a), y = spu_v(b);
    // Each halfword is zero-extended to a word before the shift, so counts 16 to 31 shift out its
    // last bit and give 0. The upper half that v_negcount16 ignores lets y be passed unmasked for
    // the low halfwords.
    spu_v_put(t, spu_lanes_detail::v_halves(_mm_srlv_epi32(_mm_and_si128(x, _mm_set1_epi32(0xFFFF)), spu_lanes_detail::v_negcount16(y)), _mm_srlv_epi32(_mm_srli_epi32(x, 16), spu_lanes_detail::v_negcount16(_mm_srli_epi32(y, 16)))));
}
#else
inline void spu_rothm(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    spu_h2(t, a, b, [](uint32_t x, uint32_t y) {
        // Modulo 32 here against 64 for words: a count of -4 gives 4, and a count of 4 gives 28
        // and thus 0.
        const uint32_t n = (0u - y) & 0x1F;
        return n > 15 ? 0u : (x & 0xFFFF) >> n;
    });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_rothmi(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    spu_v_put(t, _mm_srl_epi16(x, _mm_cvtsi32_si128(static_cast<int>((0u - imm) & 0x1F))));
}
#else
inline void spu_rothmi(SpuReg &t, const SpuReg &a, uint32_t i7) {
    const uint32_t n = (0u - i7) & 0x1F;
    spu_h1(t, a, [n](uint32_t x) { return n > 15 ? 0u : (x & 0xFFFF) >> n; });
}
#endif
#ifdef SPU_LANES_AVX2
inline void spu_rotmah(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    const __m128i x = spu_v(a), y = spu_v(b);
    // The halves are sign-extended to words first, by shifting up and back for the low one, so
    // counts 16 to 31 leave copies of the halfword's own sign.
    spu_v_put(t, spu_lanes_detail::v_halves(_mm_srav_epi32(_mm_srai_epi32(_mm_slli_epi32(x, 16), 16), spu_lanes_detail::v_negcount16(y)), _mm_srav_epi32(_mm_srai_epi32(x, 16), spu_lanes_detail::v_negcount16(_mm_srli_epi32(y, 16)))));
}
#else
inline void spu_rotmah(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    spu_h2(t, a, b, [](uint32_t x, uint32_t y) {
        const uint32_t n = (0u - y) & 0x1F;
        // x arrives zero-extended, so the cast to int16_t is what restores the sign. Clamping at
        // 15 gives the same fill as any larger count.
        return static_cast<uint32_t>(static_cast<int16_t>(x) >> (n > 15 ? 15 : n));
    });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_rotmahi(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    // psraw treats counts above 15 as a fill with the sign, so the intrinsic form needs no clamp.
    spu_v_put(t, _mm_sra_epi16(x, _mm_cvtsi32_si128(static_cast<int>((0u - imm) & 0x1F))));
}
#else
inline void spu_rotmahi(SpuReg &t, const SpuReg &a, uint32_t i7) {
    const uint32_t n = (0u - i7) & 0x1F;
    spu_h1(t, a, [n](uint32_t x) { return static_cast<uint32_t>(static_cast<int16_t>(x) >> (n > 15 ? 15 : n)); });
}
#endif

// Quadword byte rotates and shifts through the tables.
inline void spu_rotqby_n(SpuReg &t, const SpuReg &a, uint32_t n) { spu_shuffle_row(t, a, spu_rot_rows.rows[n & 15]); }
// Five count bits: 16 to 31 select all-zero rows, while spu_rotqby_n wraps at 16.
inline void spu_shlqby_n(SpuReg &t, const SpuReg &a, uint32_t n) { spu_shuffle_row(t, a, spu_shl_rows.rows[n & 31]); }
inline void spu_rotqmby_n(SpuReg &t, const SpuReg &a, uint32_t n) {
    // The count is negated as in spu_rotm, modulo 32: -3 selects the row that shifts right by 3
    // bytes, and a positive 3 becomes 29 and clears the register.
    spu_shuffle_row(t, a, spu_shr_rows.rows[(0u - n) & 31]);
}
inline void spu_rotqby(SpuReg &t, const SpuReg &a, const SpuReg &b) { spu_rotqby_n(t, a, b._u32[0]); }
inline void spu_rotqbyi(SpuReg &t, const SpuReg &a, uint32_t i7) { spu_rotqby_n(t, a, i7); }
// Takes a count in bits and uses its whole bytes; spu_rotqbi with the same register does the
// remaining 0 to 7 bits. A count of 13 is 1 byte here and 5 bits there.
inline void spu_rotqbybi(SpuReg &t, const SpuReg &a, const SpuReg &b) { spu_rotqby_n(t, a, b._u32[0] >> 3); }
inline void spu_shlqby(SpuReg &t, const SpuReg &a, const SpuReg &b) { spu_shlqby_n(t, a, b._u32[0]); }
inline void spu_shlqbyi(SpuReg &t, const SpuReg &a, uint32_t i7) { spu_shlqby_n(t, a, i7); }
inline void spu_shlqbybi(SpuReg &t, const SpuReg &a, const SpuReg &b) { spu_shlqby_n(t, a, b._u32[0] >> 3); }
inline void spu_rotqmby(SpuReg &t, const SpuReg &a, const SpuReg &b) { spu_rotqmby_n(t, a, b._u32[0]); }
inline void spu_rotqmbyi(SpuReg &t, const SpuReg &a, uint32_t i7) { spu_rotqmby_n(t, a, i7); }
// The division by 8 comes before the negation and rounds the unsigned word down, so -13 moves 2
// bytes, not 1, while spu_rotqmbi moves 5 bits for the same count. Changing the order of the two
// steps would change results for counts that are not multiples of 8.
inline void spu_rotqmbybi(SpuReg &t, const SpuReg &a, const SpuReg &b) { spu_rotqmby_n(t, a, b._u32[0] >> 3); }

// Bit-granular quadword shifts over the four words (word 0 most significant), counts 0 to 7.
inline void spu_shlqbi_n(SpuReg &t, const SpuReg &a, uint32_t n) {
    n &= 7;
    SpuReg r;
    for (int k = 0; k < 4; ++k) {
        // Bits leaving the top of word k + 1 enter the bottom of word k; the last word is filled
        // with zeros. The case n == 0 is kept apart because lower >> 32 would be undefined, and
        // the local r keeps a intact when it is also the target.
        const uint32_t lower = k < 3 ? a._u32[k + 1] : 0;
        r._u32[k] = n == 0 ? a._u32[k] : (a._u32[k] << n | lower >> (32 - n));
    }
    t = r;
}
inline void spu_rotqbi_n(SpuReg &t, const SpuReg &a, uint32_t n) {
    n &= 7;
    SpuReg r;
    for (int k = 0; k < 4; ++k) {
        // The index wraps, so the bits that leave word 0 come back at the bottom of word 3: the
        // one difference from spu_shlqbi_n.
        const uint32_t lower = a._u32[(k + 1) & 3];
        r._u32[k] = n == 0 ? a._u32[k] : (a._u32[k] << n | lower >> (32 - n));
    }
    t = r;
}
inline void spu_rotqmbi_n(SpuReg &t, const SpuReg &a, uint32_t count) {
    // The count is negated modulo 8: -3 shifts right by 3, and 8 shifts by 0. Bits then travel the
    // other way, from the bottom of word k - 1 to the top of word k, with zeros entering word 0.
    const uint32_t n = (0u - count) & 7;
    SpuReg r;
    for (int k = 0; k < 4; ++k) {
        const uint32_t upper = k > 0 ? a._u32[k - 1] : 0;
        r._u32[k] = n == 0 ? a._u32[k] : (a._u32[k] >> n | upper << (32 - n));
    }
    t = r;
}
// This and the other register forms take one count for the whole quadword, from word 0 of b; the
// other words of b are not read.
inline void spu_shlqbi(SpuReg &t, const SpuReg &a, const SpuReg &b) { spu_shlqbi_n(t, a, b._u32[0]); }
inline void spu_shlqbii(SpuReg &t, const SpuReg &a, uint32_t i7) { spu_shlqbi_n(t, a, i7); }
inline void spu_rotqbi(SpuReg &t, const SpuReg &a, const SpuReg &b) { spu_rotqbi_n(t, a, b._u32[0]); }
inline void spu_rotqbii(SpuReg &t, const SpuReg &a, uint32_t i7) { spu_rotqbi_n(t, a, i7); }
inline void spu_rotqmbi(SpuReg &t, const SpuReg &a, const SpuReg &b) { spu_rotqmbi_n(t, a, b._u32[0]); }
inline void spu_rotqmbii(SpuReg &t, const SpuReg &a, uint32_t i7) { spu_rotqmbi_n(t, a, i7); }

// ---- compares -------------------------------------------------------------------------------------

inline uint32_t spu_mask(bool c) { return c ? 0xFFFFFFFFu : 0; }
inline void spu_ceq(SpuReg &t, const SpuReg &a, const SpuReg &b) {
#ifdef SPU_LANES_SSE41
    spu_v_put(t, _mm_cmpeq_epi32(spu_v(a), spu_v(b)));
#else
    spu_w2(t, a, b, [](uint32_t x, uint32_t y) { return spu_mask(x == y); });
#endif
}
#ifdef SPU_LANES_SSE41
inline void spu_cgt(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    const __m128i x = spu_v(a), y = spu_v(b);
    spu_v_put(t, _mm_cmpgt_epi32(x, y));
}
#else
inline void spu_cgt(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    // The lanes arrive as unsigned words; the casts are what make this the signed compare.
    // spu_clgt differs only in leaving them out.
    spu_w2(t, a, b, [](uint32_t x, uint32_t y) { return spu_mask(static_cast<int32_t>(x) > static_cast<int32_t>(y)); });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_clgt(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    const __m128i x = spu_v(a), y = spu_v(b);
    // Flipping the sign bit of both operands lets the signed compare give the unsigned order, as
    // in v_ltu32.
    spu_v_put(t, _mm_cmpgt_epi32(_mm_xor_si128(x, spu_lanes_detail::v_sign32()), _mm_xor_si128(y, spu_lanes_detail::v_sign32())));
}
#else
inline void spu_clgt(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    spu_w2(t, a, b, [](uint32_t x, uint32_t y) { return spu_mask(x > y); });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_ceqh(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    const __m128i x = spu_v(a), y = spu_v(b);
    spu_v_put(t, _mm_cmpeq_epi16(x, y));
}
#else
inline void spu_ceqh(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    spu_h2(t, a, b, [](uint32_t x, uint32_t y) { return spu_mask(x == y); });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_cgth(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    const __m128i x = spu_v(a), y = spu_v(b);
    spu_v_put(t, _mm_cmpgt_epi16(x, y));
}
#else
inline void spu_cgth(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    // Narrowing to int16_t restores the sign that spu_h2's zero extension hid; without it 0xFFFF
    // would rank above 1.
    spu_h2(t, a, b, [](uint32_t x, uint32_t y) { return spu_mask(static_cast<int16_t>(x) > static_cast<int16_t>(y)); });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_clgth(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    const __m128i x = spu_v(a), y = spu_v(b);
    // -32768 is the halfword with just its sign bit set; the byte form below uses -128 for the
    // same flip.
    spu_v_put(t, _mm_cmpgt_epi16(_mm_xor_si128(x, _mm_set1_epi16(-32768)), _mm_xor_si128(y, _mm_set1_epi16(-32768))));
}
#else
inline void spu_clgth(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    spu_h2(t, a, b, [](uint32_t x, uint32_t y) { return spu_mask(x > y); });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_ceqb(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    const __m128i x = spu_v(a), y = spu_v(b);
    spu_v_put(t, _mm_cmpeq_epi8(x, y));
}
#else
inline void spu_ceqb(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    spu_b2(t, a, b, [](uint32_t x, uint32_t y) { return spu_mask(x == y); });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_cgtb(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    const __m128i x = spu_v(a), y = spu_v(b);
    spu_v_put(t, _mm_cmpgt_epi8(x, y));
}
#else
inline void spu_cgtb(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    spu_b2(t, a, b, [](uint32_t x, uint32_t y) { return spu_mask(static_cast<int8_t>(x) > static_cast<int8_t>(y)); });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_clgtb(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    const __m128i x = spu_v(a), y = spu_v(b);
    spu_v_put(t, _mm_cmpgt_epi8(_mm_xor_si128(x, _mm_set1_epi8(-128)), _mm_xor_si128(y, _mm_set1_epi8(-128))));
}
#else
inline void spu_clgtb(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    spu_b2(t, a, b, [](uint32_t x, uint32_t y) { return spu_mask(x > y); });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_ceqi(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    spu_v_put(t, _mm_cmpeq_epi32(x, _mm_set1_epi32(static_cast<int>(spu_imm_w(imm)))));
}
#else
inline void spu_ceqi(SpuReg &t, const SpuReg &a, uint32_t i10) {
    const uint32_t k = spu_imm_w(i10);
    spu_w1(t, a, [k](uint32_t x) { return spu_mask(x == k); });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_cgti(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    spu_v_put(t, _mm_cmpgt_epi32(x, _mm_set1_epi32(static_cast<int>(spu_imm_w(imm)))));
}
#else
inline void spu_cgti(SpuReg &t, const SpuReg &a, uint32_t i10) {
    const int32_t k = static_cast<int32_t>(spu_imm_w(i10));
    spu_w1(t, a, [k](uint32_t x) { return spu_mask(static_cast<int32_t>(x) > k); });
}
#endif
#ifdef SPU_LANES_SSE41
// The immediate is sign-extended first and then compared as unsigned: 0x3FF stands for 0xFFFFFFFF,
// and no lane exceeds it. The constant's sign flip is done in scalar code before the splat.
inline void spu_clgti(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    spu_v_put(t, _mm_cmpgt_epi32(_mm_xor_si128(x, spu_lanes_detail::v_sign32()), _mm_set1_epi32(static_cast<int>(spu_imm_w(imm) ^ 0x80000000u))));
}
#else
inline void spu_clgti(SpuReg &t, const SpuReg &a, uint32_t i10) {
    const uint32_t k = spu_imm_w(i10);
    spu_w1(t, a, [k](uint32_t x) { return spu_mask(x > k); });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_ceqhi(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    spu_v_put(t, _mm_cmpeq_epi16(x, _mm_set1_epi16(static_cast<short>(spu_imm_h(imm)))));
}
#else
inline void spu_ceqhi(SpuReg &t, const SpuReg &a, uint32_t i10) {
    // k is the 16-bit form of the immediate because x is zero-extended; with the 32-bit extension
    // a negative immediate would match nothing.
    const uint32_t k = spu_imm_h(i10);
    spu_h1(t, a, [k](uint32_t x) { return spu_mask(x == k); });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_cgthi(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    spu_v_put(t, _mm_cmpgt_epi16(x, _mm_set1_epi16(static_cast<short>(spu_imm_h(imm)))));
}
#else
inline void spu_cgthi(SpuReg &t, const SpuReg &a, uint32_t i10) {
    // Held as a signed halfword so that both sides of the compare are extended alike.
    const int16_t k = static_cast<int16_t>(spu_imm_h(i10));
    spu_h1(t, a, [k](uint32_t x) { return spu_mask(static_cast<int16_t>(x) > k); });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_clgthi(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    // The immediate is extended to 16 bits and then biased by 0x8000 to match the flipped lanes:
    // 0x3FF becomes 0xFFFF and then 0x7FFF, the largest signed halfword.
    spu_v_put(t, _mm_cmpgt_epi16(_mm_xor_si128(x, _mm_set1_epi16(-32768)), _mm_set1_epi16(static_cast<short>(spu_imm_h(imm) ^ 0x8000u))));
}
#else
inline void spu_clgthi(SpuReg &t, const SpuReg &a, uint32_t i10) {
    const uint32_t k = spu_imm_h(i10);
    spu_h1(t, a, [k](uint32_t x) { return spu_mask(x > k); });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_ceqbi(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    spu_v_put(t, _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(spu_imm_b(imm)))));
}
#else
inline void spu_ceqbi(SpuReg &t, const SpuReg &a, uint32_t i10) {
    const uint32_t k = spu_imm_b(i10);
    spu_b1(t, a, [k](uint32_t x) { return spu_mask(x == k); });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_cgtbi(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    spu_v_put(t, _mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(spu_imm_b(imm)))));
}
#else
inline void spu_cgtbi(SpuReg &t, const SpuReg &a, uint32_t i10) {
    // Only the low eight bits of the immediate count, read as a signed byte: 0xFF means -1.
    const int8_t k = static_cast<int8_t>(spu_imm_b(i10));
    spu_b1(t, a, [k](uint32_t x) { return spu_mask(static_cast<int8_t>(x) > k); });
}
#endif
#ifdef SPU_LANES_SSE41
inline void spu_clgtbi(SpuReg &t, const SpuReg &a, uint32_t imm) {
    const __m128i x = spu_v(a);
    spu_v_put(t, _mm_cmpgt_epi8(_mm_xor_si128(x, _mm_set1_epi8(-128)), _mm_set1_epi8(static_cast<char>(spu_imm_b(imm) ^ 0x80u))));
}
#else
inline void spu_clgtbi(SpuReg &t, const SpuReg &a, uint32_t i10) {
    const uint32_t k = spu_imm_b(i10);
    spu_b1(t, a, [k](uint32_t x) { return spu_mask(x > k); });
}
#endif

// ---- single precision -----------------------------------------------------------------------------
// Every lane is first tried on a shortcut that is taken only where it gives the exact result; lanes
// that fail go to the slow path (a mask word with bit 31 set marks a lane done).
//
// The plain path (and the fused forms on every path) use double precision: every operand normal
// (exponent field 1..254) or zero, the double result exact (or, for the fused forms, rounded where
// truncation cannot tell) and in single range; the result is the double with its low 29 fraction bits
// cleared.
//
// The intrinsic paths of fa, fs and fm stay in single precision: the host's round-to-nearest result
// s, and the sign of the exact error e = x - s, which a second operation gives exactly (the product's
// error by one fused multiply-subtract, the sum's by the two subtractions of the fast two-sum on
// operands ordered by magnitude). Truncation toward zero is then s where e >= 0 and the next
// magnitude down where e < 0, which for a positive s is its bit pattern less one, across binades
// too. Both run on magnitudes (the sign is put back at the end), so a flushed error (a thread whose
// FTZ/DAZ is on) keeps the sign bit that decides. Operands with exponent field 0 count as zero;
// host infinities and NaNs (exponent field 255 operands, overflow) fail the final test; results
// below 2^-126 are +0 (a round-to-nearest result that small is exact or itself below 2^-126).

namespace spu_lanes_detail {

inline bool fp_plain(uint32_t x) {
    // The unsigned subtraction folds two tests into one: field 0 wraps to a huge value and fails,
    // 1 to 254 pass, 255 gives 254 and fails. The second test lets zeros of both signs back in.
    // Nonzero denormals fail, and so does field 255, which the host would read as an infinity or
    // NaN.
    const uint32_t e = (x >> 23) & 0xFF;
    return (e - 1) < 254 || (x & 0x7FFFFFFFu) == 0;
}
inline bool fp_zero(uint32_t x) {
    return (x & 0x7FFFFFFFu) == 0;
}
inline double fp_d(uint32_t x) {
    // Widening a normal single or a zero to double is exact, so the arithmetic that follows starts
    // from the true operand values.
    float f;
    std::memcpy(&f, &x, 4);
    return f;
}
// The truncated single of a double result, when it is one the shortcut may give.
inline bool fp_take(double d, uint32_t *out) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    // Drops the sign, so that a zero result is +0 whatever sign the host gave it.
    if ((bits & 0x7FFFFFFFFFFFFFFFull) == 0) {
        *out = 0;
        return true;
    }
    const uint32_t e = static_cast<uint32_t>(bits >> 52) & 0x7FF;
    // The double exponent fields that match a single's 1 to 254: 1 - 127 + 1023 = 897 and 254 -
    // 127 + 1023 = 1150. Anything outside goes to the slow path.
    if (e < 897 || e > 1150) return false;
    // A double has 52 fraction bits and a single 23, so clearing the low 29 truncates toward zero
    // and makes the cast below exact, whatever the rounding mode. 1 + 2^-24 gives 0x3F800000.
    const uint64_t cut = bits & ~((1ull << 29) - 1);
    double c;
    std::memcpy(&c, &cut, 8);
    const float f = static_cast<float>(c);
    std::memcpy(out, &f, 4);
    return true;
}
inline bool fp_low29(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    // Nonzero low bits mean the value lies strictly between two neighbouring singles, so one
    // rounding at the double's last place cannot have carried it across either of them.
    return (bits & ((1ull << 29) - 1)) != 0;
}

#ifdef SPU_LANES_SSE41
inline __m128i v_abs_mask() { return _mm_set1_epi32(0x7FFFFFFF); }
inline __m128i v_sign_mask() { return _mm_set1_epi32(static_cast<int>(0x80000000u)); }
// All ones where a magnitude lies below 2^-126 (exponent field 0), as one compare: a denormal is
// below the smallest normal whether or not the thread treats it as zero; NaN patterns are not.
inline __m128i v_tiny(__m128i m) {
    return _mm_castps_si128(_mm_cmplt_ps(_mm_castsi128_ps(m), _mm_set1_ps(1.17549435e-38f)));
}
// The largest single as the host sees it: positive finite magnitudes compare at most this.
inline __m128 v_max_single() { return _mm_set1_ps(3.40282347e38f); }
// a + (b ^ sign) for the lanes it can do; ok gets all ones in those lanes.
inline __m128i v_fa(__m128i x, __m128i y, __m128i *ok) {
    const __m128i mx = _mm_and_si128(x, v_abs_mask()), my = _mm_and_si128(y, v_abs_mask());
    // B the larger magnitude, S the other with the sign it has relative to B (+0 when its field is 0).
    const __m128i big = _mm_max_epi32(mx, my), small = _mm_min_epi32(mx, my);
    // The relative sign is set where the operands' signs differ, so adding the smaller magnitude
    // with it subtracts. The integer max and min just above order magnitudes correctly because,
    // with the sign bit clear, bit patterns rise with the value.
    const __m128i rel = _mm_and_si128(_mm_xor_si128(x, y), v_sign_mask());
    const __m128i sml = _mm_andnot_si128(v_tiny(small), _mm_or_si128(small, rel));
    const __m128 b = _mm_castsi128_ps(big), s = _mm_castsi128_ps(sml);
    const __m128 sum = _mm_add_ps(b, s);
    // The order of operands is what makes this error exact: b must be the larger magnitude. sum -
    // b is the part of s that reached the sum, and the rest is what rounding lost.
    const __m128 err = _mm_sub_ps(s, _mm_sub_ps(sum, b));
    // The arithmetic shift turns a negative error into -1 and a non-negative one into 0. For 1 -
    // 2^-30 the host rounds to 1.0 with a negative error, and 0x3F800000 - 1 = 0x3F7FFFFF is the
    // truncated result.
    const __m128i r = _mm_add_epi32(_mm_castps_si128(sum), _mm_srai_epi32(_mm_castps_si128(err), 31));
    // The sign of the result is that of the host's sum of the operands as they stand (a denormal
    // one cannot outweigh a normal one); a zero result is +0.
    const __m128i sign = _mm_and_si128(_mm_castps_si128(_mm_add_ps(_mm_castsi128_ps(x), _mm_castsi128_ps(y))),
                                       v_sign_mask());
    *ok = _mm_castps_si128(_mm_cmple_ps(sum, v_max_single()));
    // The test for a tiny result covers both full cancellation and underflow, and since it clears
    // the whole lane the sign goes too.
    return _mm_andnot_si128(v_tiny(r), _mm_or_si128(r, sign));
}
#endif

#ifdef SPU_LANES_AVX2
// a * b - c rounded once. Every processor with AVX2 has FMA (the runner's processor check asks for
// both); the instruction is written out so that these sources need not be built with -mfma, which
// lets the compiler fuse and refold the double-precision forms' own arithmetic.
inline __m128 v_fmsub(__m128 a, __m128 b, __m128 c) {
    // In AT&T operand order this is %0 = %1 * %0 - %2: the first factor's register is also the
    // destination, hence the read-write constraint on a.
    asm("vfmsub213ps %2, %1, %0" : "+x"(a) : "x"(b), "x"(c));
    return a;
}
inline __m256d v_fmadd(__m256d a, __m256d b, __m256d c) {
    asm("vfmadd213pd %2, %1, %0" : "+x"(a) : "x"(b), "x"(c));
    return a;
}
// a * b for the lanes it can do; ok gets all ones in those lanes.
inline __m128i v_fm(__m128i x, __m128i y, __m128i *ok) {
    const __m128i mx = _mm_and_si128(x, v_abs_mask()), my = _mm_and_si128(y, v_abs_mask());
    // If the smaller magnitude has exponent field 0, that factor is zero, and so is the product.
    const __m128i zero_op = v_tiny(_mm_min_epi32(mx, my));
    const __m128 fx = _mm_castsi128_ps(mx), fy = _mm_castsi128_ps(my);
    const __m128 p = _mm_mul_ps(fx, fy);
    // p holds the product rounded once; subtracting it from the exact product in one fused step
    // leaves the rounding error, whose sign says whether p was rounded up.
    const __m128 err = v_fmsub(fx, fy, p);
    const __m128i r = _mm_add_epi32(_mm_castps_si128(p), _mm_srai_epi32(_mm_castps_si128(err), 31));
    const __m128i zero = _mm_or_si128(zero_op, v_tiny(r));
    // p is a positive finite single, or an infinity or NaN (exponent field 255 operands, overflow).
    *ok = _mm_or_si128(zero_op, _mm_castps_si128(_mm_cmple_ps(p, v_max_single())));
    // zero_op counts as done in the ok mask even where p is a NaN, as for a zero times a field 255
    // operand, because the lane is cleared here whatever p holds.
    return _mm_andnot_si128(zero, _mm_or_si128(r, _mm_and_si128(_mm_xor_si128(x, y), v_sign_mask())));
}
#endif

}  // namespace spu_lanes_detail

inline void spu_fm(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    using namespace spu_lanes_detail;
#ifdef SPU_LANES_AVX2
    __m128i ok;
    const __m128i res = v_fm(spu_v(a), spu_v(b), &ok);
    // movemask gathers bit 31 of each lane, so 0xF means that no lane needs the slow path. The
    // all-ones lanes of ok have bit 31 set, which is the form the slow path's mask expects.
    if (_mm_movemask_ps(_mm_castsi128_ps(ok)) == 0xF) {
        spu_v_put(t, res);
        return;
    }
    // t has not been written yet, so the slow path still gets intact operands when t is also a or
    // b.
    SpuReg lanes, mask;
    spu_v_put(lanes, res);
    spu_v_put(mask, ok);
    spu_fm_lanes_slow(&t, &lanes, &mask, &a, &b);
#else
    SpuReg lanes, mask;
    bool all = true;
    for (int i = 0; i < 4; ++i) {
        const uint32_t x = a._u32[i], y = b._u32[i];
        uint32_t r = 0;
        // The product of two 24-bit significands has at most 48 bits and fits a double's 53, so
        // fp_take sees the exact value and a plain cut is a correct truncation.
        const bool ok = fp_plain(x) && fp_plain(y) && fp_take(fp_d(x) * fp_d(y), &r);
        lanes._u32[i] = r;
        mask._u32[i] = ok ? 0x80000000u : 0;
        // The loop does not stop at a failed lane: the others are still computed, and the mask
        // tells the slow path which of them it can keep.
        all = all && ok;
    }
    if (all)
        t = lanes;
    else
        spu_fm_lanes_slow(&t, &lanes, &mask, &a, &b);
#endif
}

// a + (b ^ sign).
inline void spu_fa_signed(SpuReg &t, const SpuReg &a, const SpuReg &b, uint32_t sign) {
    using namespace spu_lanes_detail;
#ifdef SPU_LANES_SSE41
    __m128i ok;
    // The sign is XORed into b for the shortcut only; the slow path gets the original b and the
    // sign apart, so it must not be applied twice.
    const __m128i res = v_fa(spu_v(a), _mm_xor_si128(spu_v(b), _mm_set1_epi32(static_cast<int>(sign))), &ok);
    if (_mm_movemask_ps(_mm_castsi128_ps(ok)) == 0xF) {
        spu_v_put(t, res);
        return;
    }
    SpuReg lanes, mask;
    spu_v_put(lanes, res);
    spu_v_put(mask, ok);
    spu_fa_lanes_slow(&t, &lanes, &mask, &a, &b, sign);
#else
    SpuReg lanes, mask;
    bool all = true;
    for (int i = 0; i < 4; ++i) {
        const uint32_t x = a._u32[i], y = b._u32[i] ^ sign;
        const int32_t ex = static_cast<int32_t>((x >> 23) & 0xFF), ey = static_cast<int32_t>((y >> 23) & 0xFF);
        const int32_t d = ex > ey ? ex - ey : ey - ex;
        uint32_t r = 0;
        // Up to a gap of 29 the smaller operand's last bit lies 29 + 23 = 52 places below the
        // larger's top bit, which a 53-bit significand still holds, so the double sum is exact.
        // With a zero operand the gap does not matter.
        const bool ok = fp_plain(x) && fp_plain(y) && (fp_zero(x) || fp_zero(y) || d < 30) &&
                        fp_take(fp_d(x) + fp_d(y), &r);
        lanes._u32[i] = r;
        mask._u32[i] = ok ? 0x80000000u : 0;
        all = all && ok;
    }
    if (all)
        t = lanes;
    else
        spu_fa_lanes_slow(&t, &lanes, &mask, &a, &b, sign);
#endif
}
inline void spu_fa(SpuReg &t, const SpuReg &a, const SpuReg &b) { spu_fa_signed(t, a, b, 0); }
// Subtraction is addition with b's sign bit flipped, which is exact for each bit pattern.
inline void spu_fs(SpuReg &t, const SpuReg &a, const SpuReg &b) { spu_fa_signed(t, a, b, 0x80000000u); }

// The fused forms: p = (a ^ sa) * b exactly, s = p + (c ^ sc) rounded once; kept when s is 0, or in
// range and either exact (the two-sum error is 0) or with low 29 bits not all 0.
namespace spu_lanes_detail {
inline bool fma_lane(uint32_t a, uint32_t b, uint32_t c, uint32_t *out) {
    if (!fp_plain(a) || !fp_plain(b) || !fp_plain(c)) return false;
    // Exact, as a 24 by 24 bit product needs at most 48 bits; the addition below is the one step
    // that can round.
    const double p = fp_d(a) * fp_d(b);
    const double q = fp_d(c);
    const double s = p + q;
    // A zero sum means exact cancellation or zero operands, so there is no error to test, and the
    // result is +0.
    if (s == 0) {
        *out = 0;
        return true;
    }
    // The two-sum that needs no ordering of p and q: bv is the part of s that came from q, and the
    // two differences recover what each operand lost.
    const double bv = s - p;
    const double err = (q - bv) + (p - (s - bv));
    // With p = 1 and q = -2^-60 the double sum rounds to 1.0, yet the truncated result is
    // 0x3F7FFFFF. The error is nonzero and the low 29 bits are 0, so the lane is refused.
    if (err != 0 && !fp_low29(s)) return false;
    return fp_take(s, out);
}
}  // namespace spu_lanes_detail

// Which slow path a fused form hands its failed lanes to.
enum SpuFusedForm { SPU_FUSED_FMA, SPU_FUSED_FNMS, SPU_FUSED_FMS, SPU_FUSED_FMA_COPY };

template <SpuFusedForm Form>
inline void spu_fused(SpuReg &t, const SpuReg &a, const SpuReg &b, const SpuReg &c) {
    using namespace spu_lanes_detail;
    // Form fixes the signs at compile time: negating the first factor gives c - a * b for fnms,
    // negating the addend gives a * b - c for fms, and the rest compute a * b + c.
    constexpr uint32_t sa = Form == SPU_FUSED_FNMS ? 0x80000000u : 0;
    constexpr uint32_t sc = Form == SPU_FUSED_FMS ? 0x80000000u : 0;
    SpuReg lanes, mask;
#ifdef SPU_LANES_AVX2
    {
        // Factors and addend with exponent field 0 become +0 (a zero factor zeroes the first, so the
        // product is a zero). The double product is exact: the fused add rounds once, as the addition would.
        const __m128i x = _mm_xor_si128(spu_v(a), _mm_set1_epi32(static_cast<int>(sa)));
        const __m128i y = spu_v(b);
        const __m128i z = _mm_xor_si128(spu_v(c), _mm_set1_epi32(static_cast<int>(sc)));
        const __m128i zero_p = v_tiny(_mm_min_epi32(_mm_and_si128(x, v_abs_mask()), _mm_and_si128(y, v_abs_mask())));
        const __m256d xd = _mm256_cvtps_pd(_mm_castsi128_ps(_mm_andnot_si128(zero_p, x)));
        const __m256d yd = _mm256_cvtps_pd(_mm_castsi128_ps(y));
        const __m256d zd = _mm256_cvtps_pd(_mm_castsi128_ps(_mm_andnot_si128(v_tiny(_mm_and_si128(z, v_abs_mask())), z)));
        const __m256d s = v_fmadd(xd, yd, zd);
        const __m256i low = _mm256_and_si256(_mm256_castpd_si256(s), _mm256_set1_epi64x(0x1FFFFFFF));
        // XORing the value with its own low bits clears them, so for sums in single range the
        // conversion has nothing to round and the result is the truncation, whatever the thread's
        // rounding mode.
        const __m128i f = _mm_castps_si128(_mm256_cvtpd_ps(_mm256_castsi256_pd(_mm256_xor_si256(_mm256_castpd_si256(s), low))));
        // The single is exact for exponent fields 2..254; a zero or denormal one means a sum below
        // 2^-126 (+0); field 1 (a double just below 2^-126 may round up into it), 255 and NaNs fail.
        const __m128i mf = _mm_and_si128(f, v_abs_mask());
        const __m128i zero = v_tiny(mf);
        // One signed compare finds fields 0, 1 and 255. The addition wraps 0x01000000 (field 2) to
        // 0x80000000, the most negative value, and takes the largest field 254 pattern 0x7F7FFFFF
        // to 0xFE7FFFFF, the limit; 0x7F800000 lands just above it, and fields 0 and 1 stay
        // positive.
        const int odd = _mm_movemask_ps(_mm_castsi128_ps(
            _mm_cmpgt_epi32(_mm_add_epi32(mf, _mm_set1_epi32(0x7F000000)), _mm_set1_epi32(static_cast<int>(0xFE7FFFFFu)))));
        const __m128i res = _mm_andnot_si128(zero, f);
        // A lane is done when its exponent is in the exact range or its result is zero. Field 0
        // lanes are set in odd as well, so it is the zero mask that lets them through.
        int bits = (_mm_movemask_ps(_mm_castsi128_ps(zero)) | ~odd) & 0xF;
        // A rounded double whose low 29 bits are all 0 may have been rounded up onto a truncation
        // boundary: keep it only when the addition was exact (its two-sum error is 0).
        const int boundary =
            _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(low, _mm256_setzero_si256()))) & ~odd;
        // The two-sum costs several more operations, so it runs only when some lane sits on a
        // boundary. Exact results such as small integers come this way.
        if (boundary != 0) {
            const __m256d p = _mm256_mul_pd(xd, yd);
            const __m256d bv = _mm256_sub_pd(s, p);
            const __m256d err = _mm256_add_pd(_mm256_sub_pd(zd, bv), _mm256_sub_pd(p, _mm256_sub_pd(s, bv)));
            // The unordered compare counts a NaN error as nonzero, so such a lane is refused as
            // well.
            bits &= ~(boundary & _mm256_movemask_pd(_mm256_cmp_pd(err, _mm256_setzero_pd(), _CMP_NEQ_UQ)));
        }
        if (bits == 0xF) {
            spu_v_put(t, res);
            return;
        }
        spu_v_put(lanes, res);
        // Rebuilds the per-lane mask from the four bits, in the same bit 31 form the other paths
        // hand over.
        for (int k = 0; k < 4; ++k) mask._u32[k] = ((bits >> k) & 1) != 0 ? 0x80000000u : 0;
    }
#else
    bool all = true;
    for (int i = 0; i < 4; ++i) {
        uint32_t r = 0;
        // The signs are applied to copies of the lanes; a and c themselves stay unchanged for the
        // slow path.
        const bool ok = fma_lane(a._u32[i] ^ sa, b._u32[i], c._u32[i] ^ sc, &r);
        lanes._u32[i] = r;
        mask._u32[i] = ok ? 0x80000000u : 0;
        all = all && ok;
    }
    if (all) {
        t = lanes;
        return;
    }
#endif
    // The slow paths get the registers with their original signs. fnms passes the flip of the
    // first factor as the last argument, while fms has an entry of its own.
    if constexpr (Form == SPU_FUSED_FMA)
        spu_fma_lanes_slow(&t, &lanes, &mask, &a, &b, &c, 0);
    else if constexpr (Form == SPU_FUSED_FNMS)
        spu_fma_lanes_slow(&t, &lanes, &mask, &a, &b, &c, 0x80000000u);
    else if constexpr (Form == SPU_FUSED_FMS)
        spu_fms_lanes_slow(&t, &lanes, &mask, &a, &b, &c);
    else
        spu_fma_lanes_slow_copy(&t, &lanes, &mask, &a, &b, &c);
}
inline void spu_fma(SpuReg &t, const SpuReg &a, const SpuReg &b, const SpuReg &c) { spu_fused<SPU_FUSED_FMA>(t, a, b, c); }
inline void spu_fnms(SpuReg &t, const SpuReg &a, const SpuReg &b, const SpuReg &c) { spu_fused<SPU_FUSED_FNMS>(t, a, b, c); }
inline void spu_fms(SpuReg &t, const SpuReg &a, const SpuReg &b, const SpuReg &c) { spu_fused<SPU_FUSED_FMS>(t, a, b, c); }

// Compares: exponent field 0 is 0, else sign-magnitude read as a signed key.
inline int64_t spu_fkey(uint32_t x) {
    // Returning 0 for field 0 makes both zeros and all denormals compare equal. Otherwise 1.0
    // gives 0x3F800000 and -1.0 its negative, so integer order is numeric order, and field 255
    // patterns rank as ordinary large numbers instead of as NaNs.
    if (((x >> 23) & 0xFF) == 0) return 0;
    const int64_t m = x & 0x7FFFFFFF;
    return (x & 0x80000000u) != 0 ? -m : m;
}
inline void spu_fceq(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    spu_w2(t, a, b, [](uint32_t x, uint32_t y) { return spu_mask(spu_fkey(x) == spu_fkey(y)); });
}
inline void spu_fcgt(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    spu_w2(t, a, b, [](uint32_t x, uint32_t y) { return spu_mask(spu_fkey(x) > spu_fkey(y)); });
}
inline void spu_fcmeq(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    // The magnitude compares drop the sign of the key, so -1.0 equals 1.0 here.
    spu_w2(t, a, b, [](uint32_t x, uint32_t y) { return spu_mask(std::llabs(spu_fkey(x)) == std::llabs(spu_fkey(y))); });
}
inline void spu_fcmgt(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    spu_w2(t, a, b, [](uint32_t x, uint32_t y) { return spu_mask(std::llabs(spu_fkey(x)) > std::llabs(spu_fkey(y))); });
}
inline void spu_frest(SpuReg &t, const SpuReg &a) { spu_w1(t, a, [](uint32_t x) { return spu_frest_lane(x); }); }
inline void spu_frsqest(SpuReg &t, const SpuReg &a) { spu_w1(t, a, [](uint32_t x) { return spu_frsqest_lane(x); }); }
inline void spu_fi(SpuReg &t, const SpuReg &a, const SpuReg &b) { spu_fi_lanes(&t, &a, &b); }
inline void spu_cflts(SpuReg &t, const SpuReg &a, uint32_t i8) { spu_cflts_lanes(&t, &a, i8); }
inline void spu_cfltu(SpuReg &t, const SpuReg &a, uint32_t i8) { spu_cfltu_lanes(&t, &a, i8); }

// Integer to single: v / 2^(155 - i8), truncated.
inline uint32_t spu_int_to_single(uint32_t sign, uint32_t m, uint32_t i8) {
    // Zero is handled first because __builtin_clz is undefined for it, and it drops the sign.
    if (m == 0) return 0;
    const int t = 31 - __builtin_clz(m);
    // The top bit's position plus the scale gives the unbiased exponent. For m = 3 and i8 = 155, t
    // = 1 and e = 1, and the result is 0x40400000, which is 3.0.
    const int e = t + static_cast<int>(i8 & 0xFF) - 155;
    // Exponent 128 is let through because field 255 holds ordinary numbers on the SPU. Beyond it
    // the result saturates to the largest magnitude: m = 0x80000000 with i8 = 255 has e = 131.
    if (e > 128) return sign | 0x7FFFFFFFu;
    if (e < -126) return 0;
    // Lines the top bit up with bit 23. The right shift drops the low bits, which is the
    // truncation: 0xFFFFFFFF keeps 0xFFFFFF. The mask in the return then removes the implied top
    // bit.
    const uint32_t frac = t >= 23 ? m >> (t - 23) : m << (23 - t);
    return sign | static_cast<uint32_t>(e + 127) << 23 | (frac & 0x7FFFFF);
}
inline void spu_csflt(SpuReg &t, const SpuReg &a, uint32_t i8) {
    spu_w1(t, a, [i8](uint32_t x) {
        const uint32_t sign = x & 0x80000000u;
        // The negation is done unsigned, so the most negative integer, 0x80000000, gives the
        // magnitude 2^31 without overflow.
        return spu_int_to_single(sign, sign != 0 ? 0u - x : x, i8);
    });
}
inline void spu_cuflt(SpuReg &t, const SpuReg &a, uint32_t i8) {
    spu_w1(t, a, [i8](uint32_t x) { return spu_int_to_single(0, x, i8); });
}

// ---- double precision -----------------------------------------------------------------------------
// Lane k is word 2k (high) and word 2k + 1. NaN operands give the default NaN; denormal operands are
// zeros of their sign; the host does the arithmetic in the thread's mode.

namespace spu_lanes_detail {
inline uint64_t dlane(const SpuReg &r, int k) {
    return static_cast<uint64_t>(r._u32[2 * k]) << 32 | r._u32[2 * k + 1];
}
inline void dput(SpuReg &r, int k, uint64_t v) {
    r._u32[2 * k] = static_cast<uint32_t>(v >> 32);
    r._u32[2 * k + 1] = static_cast<uint32_t>(v);
}
inline bool dnan(uint64_t v) {
    // With the sign removed, every pattern above that of infinity is a NaN.
    return (v & 0x7FFFFFFFFFFFFFFFull) > 0x7FF0000000000000ull;
}
inline double dval(uint64_t v) {
    // Keeps just the sign when the exponent field is 0, so a denormal enters the arithmetic as a
    // zero even if the thread does not flush denormals.
    if ((v & 0x7FF0000000000000ull) == 0) v &= 0x8000000000000000ull;
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}
inline uint64_t dbits(double d) {
    uint64_t v;
    std::memcpy(&v, &d, 8);
    return dnan(v) ? SPU_DOUBLE_NAN : v;
}
}  // namespace spu_lanes_detail

// The order matters: spu_dfop takes the operations from SPU_DFMA on as those that read the target
// as a third operand, so a new two-operand form belongs before it.
enum SpuDoubleOp { SPU_DFA, SPU_DFS, SPU_DFM, SPU_DFMA, SPU_DFMS, SPU_DFNMA, SPU_DFNMS };

template <SpuDoubleOp Op>
inline void spu_dfop(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    using namespace spu_lanes_detail;
    SpuReg r;
    for (int k = 0; k < 2; ++k) {
        // z is the old target lane, the addend of the fused forms. Writing to the local r keeps
        // it, and any source that is the same register, intact for the second lane.
        const uint64_t x = dlane(a, k), y = dlane(b, k), z = dlane(t, k);
        const bool uses_t = Op >= SPU_DFMA;
        // Operand NaNs are caught before the arithmetic, so the payload or sign the host would
        // pass on does not show. The target is tested only where it is an operand, so a stale NaN
        // in t does not spoil a plain add.
        if (dnan(x) || dnan(y) || (uses_t && dnan(z))) {
            dput(r, k, SPU_DOUBLE_NAN);
            continue;
        }
        const double p = dval(x), q = dval(y), c = dval(z);
        double v;
        // The fused forms call std::fma because it rounds once; p * q + c could round twice. The
        // negated forms negate after rounding: SPU_DFNMA gives -(p * q + c) and SPU_DFNMS gives c
        // - p * q.
        if constexpr (Op == SPU_DFA) v = p + q;
        else if constexpr (Op == SPU_DFS) v = p - q;
        else if constexpr (Op == SPU_DFM) v = p * q;
        else if constexpr (Op == SPU_DFMA) v = std::fma(p, q, c);
        else if constexpr (Op == SPU_DFMS) v = std::fma(p, q, -c);
        else if constexpr (Op == SPU_DFNMA) v = -std::fma(p, q, c);
        else v = -std::fma(p, q, -c);
        // A NaN produced here stays the default NaN (the negated forms do not flip it).
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        dput(r, k, dnan(bits) ? SPU_DOUBLE_NAN : bits);
    }
    t = r;
}

enum SpuDoubleCmp { SPU_DFCEQ, SPU_DFCGT, SPU_DFCMEQ, SPU_DFCMGT };

template <SpuDoubleCmp Op>
inline void spu_dfcmp(SpuReg &t, const SpuReg &a, const SpuReg &b) {
    using namespace spu_lanes_detail;
    SpuReg r;
    for (int k = 0; k < 2; ++k) {
        double p, q;
        const uint64_t x = dlane(a, k), y = dlane(b, k);
        std::memcpy(&p, &x, 8);
        std::memcpy(&q, &y, 8);
        bool c;
        // These are the host's ordered compares: a NaN on either side makes the result false for
        // all four forms, and +0 equals -0. The magnitude forms clear the sign first.
        if constexpr (Op == SPU_DFCEQ) c = p == q;
        else if constexpr (Op == SPU_DFCGT) c = p > q;
        else if constexpr (Op == SPU_DFCMEQ) c = std::fabs(p) == std::fabs(q);
        else c = std::fabs(p) > std::fabs(q);
        // The whole doubleword is filled, so both words of a lane carry the same mask and the
        // result can feed spu_selb directly.
        dput(r, k, c ? ~0ull : 0);
    }
    t = r;
}

inline void spu_dftsv(SpuReg &t, const SpuReg &a, uint32_t i7) {
    using namespace spu_lanes_detail;
    SpuReg r;
    for (int k = 0; k < 2; ++k) {
        const uint64_t x = dlane(a, k);
        const bool neg = (x >> 63) != 0;
        const uint64_t mag = x & 0x7FFFFFFFFFFFFFFFull;
        uint32_t cls;
        // Each value falls in at most one class, from 0x40 for NaN down to 0x01 for a negative
        // denormal. Within a sign pair the higher bit is the positive one. Normal numbers get 0
        // and so match no mask.
        if (mag > 0x7FF0000000000000ull) cls = 0x40;
        else if (mag == 0x7FF0000000000000ull) cls = neg ? 0x10 : 0x20;
        else if (mag == 0) cls = neg ? 0x04 : 0x08;
        else if ((mag >> 52) == 0) cls = neg ? 0x01 : 0x02;
        else cls = 0;
        // The immediate may ask for several classes at once: 0x30 is true for an infinity of
        // either sign.
        dput(r, k, (cls & i7) != 0 ? ~0ull : 0);
    }
    t = r;
}

// Singles in words 0 and 2 to double lanes 0 and 1.
inline void spu_fesd(SpuReg &t, const SpuReg &a) {
    using namespace spu_lanes_detail;
    SpuReg r;
    for (int k = 0; k < 2; ++k) {
        const uint32_t x = a._u32[2 * k];
        const uint32_t e = (x >> 23) & 0xFF;
        uint64_t v;
        if (e == 255) {
            v = (x & 0x7FFFFF) != 0 ? SPU_DOUBLE_NAN : (static_cast<uint64_t>(x & 0x80000000u) << 32) | 0x7FF0000000000000ull;
        } else if (e == 0) {
            v = (x & 0x7FFFFF) != 0 ? 0 : static_cast<uint64_t>(x & 0x80000000u) << 32;
        } else {
            // Widening a normal single is exact, so the lane needs no rounding.
            const double d = fp_d(x);
            std::memcpy(&v, &d, 8);
        }
        dput(r, k, v);
    }
    t = r;
}

// Double lanes to singles in words 0 and 2, words 1 and 3 cleared.
inline void spu_frds(SpuReg &t, const SpuReg &a) {
    using namespace spu_lanes_detail;
    // The braces clear the register; the loop writes words 0 and 2, and words 1 and 3 keep these
    // zeros.
    SpuReg r{};
    for (int k = 0; k < 2; ++k) {
        const uint64_t x = dlane(a, k);
        uint32_t v;
        // NaNs are replaced before the conversion, so the host's own payload handling does not
        // show in the result.
        if (dnan(x)) {
            v = SPU_SINGLE_NAN;
        } else {
            // dval turns a denormal double into a zero of its sign first; the cast then rounds in
            // the thread's rounding mode, unlike the truncating single-precision operations above.
            const float f = static_cast<float>(dval(x));
            std::memcpy(&v, &f, 4);
        }
        r._u32[2 * k] = v;
    }
    t = r;
}
