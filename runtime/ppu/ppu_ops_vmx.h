// Inline VMX operations: one ppu_op_<mnemonic> per vector instruction (record forms end in _rc),
// taking the context and the instruction's fields in assembler order. Register images are in
// guest byte order (ppu_vmx_helpers.h); every operation reads all of its sources before it writes
// the target, so the target may be a source. Where the generated-code contract names a lane
// helper, the operation calls that helper, so both kinds of lifted code give the same bits.
//
// Vector loads and stores touch guest memory directly at vm_base: no helper, no byte swap and none
// of the store hooks (watches, null-page guard, page write generations, reservation breaks). An
// access never leaves the aligned 16-byte block of its address, so it stays inside the guest
// reservation for every 32-bit address.
//
// VSCR: only NJ and SAT exist. Saturating integer operations and the float-to-integer conversions
// OR SAT in when a lane saturates; nothing but mtvscr clears it.
#pragma once

#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/ppu/ppu_vmx_helpers.h"

#include <cstdint>
#include <cstring>

// ---- Shared pieces ------------------------------------------------------------------------------

static inline uint8_t *ppu_vmx_reg(PpuContext *ctx, unsigned v) { return ctx->vr[v & 31]; }

// Low 32 bits of (rA or 0) + rB, the sum taken in 64 bits.
static inline uint32_t ppu_vmx_ea(const PpuContext *ctx, unsigned rA, unsigned rB) {
    // An rA field of 0 means the constant zero, not the contents of gpr[0], so lifted code can use
    // rB alone as an absolute address. rB has no such exception: an rB of 0 reads gpr[0].
    uint64_t base = rA == 0 ? 0 : ctx->gpr[rA & 31];
    // Truncation comes after the 64-bit add, so the upper register halves drop out and the address
    // wraps at 4 GiB: a base of 0xffffffff plus 1 gives 0. Alignment is left to the callers,
    // because the byte, halfword, word and quadword accesses mask different numbers of low bits.
    return static_cast<uint32_t>(base + ctx->gpr[rB & 31]);
}

// Local copies of one register split into words, halfwords or bytes. Index 0 is the leftmost
// element, at the lowest address of the image. The lane loops compute from these copies into a
// separate result and store that last, which is what lets vD name the same register as a source.
struct PpuVmxW { uint32_t w[4]; };
struct PpuVmxH { uint16_t h[8]; };
struct PpuVmxB { uint8_t b[16]; };

// Reads lanes through ppu_vmx_get_w, so w[i] is a number the host can add, compare and shift,
// while the register itself stays in guest byte order. A plain memcpy into w would give
// byte-swapped values on a little-endian host.
static inline PpuVmxW ppu_vmx_ldw(const PpuContext *ctx, unsigned v) {
    PpuVmxW x;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) x.w[i] = ppu_vmx_get_w(ctx->vr[v & 31], i);
    return x;
}
// Counterpart of ppu_vmx_ldw: converts the host values back to the guest image. It overwrites all
// 16 bytes, so x must have all four lanes filled.
static inline void ppu_vmx_stw(PpuContext *ctx, unsigned v, const PpuVmxW &x) {
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) ppu_vmx_set_w(ctx->vr[v & 31], i, x.w[i]);
}
// Halfword version of ppu_vmx_ldw, with h[0] taken from image bytes 0 and 1.
static inline PpuVmxH ppu_vmx_ldh(const PpuContext *ctx, unsigned v) {
    PpuVmxH x;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 8; i++) x.h[i] = ppu_vmx_get_h(ctx->vr[v & 31], i);
    return x;
}
static inline void ppu_vmx_sth(PpuContext *ctx, unsigned v, const PpuVmxH &x) {
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 8; i++) ppu_vmx_set_h(ctx->vr[v & 31], i, x.h[i]);
}
// Bytes have no byte order, so the image is copied as it stands and b[i] is image byte i. Signed
// operations cast each byte to int8_t themselves.
static inline PpuVmxB ppu_vmx_ldb(const PpuContext *ctx, unsigned v) {
    PpuVmxB x;
    std::memcpy(x.b, ctx->vr[v & 31], 16);
    return x;
}
static inline void ppu_vmx_stb(PpuContext *ctx, unsigned v, const PpuVmxB &x) {
    std::memcpy(ctx->vr[v & 31], x.b, 16);
}

// Call this once after the lane loop with the flag gathered by ppu_vmx_clamp. It can only set SAT;
// a false argument leaves an earlier saturation in place, so guest code can run a long sequence
// and test SAT at the end.
static inline void ppu_vmx_sat(PpuContext *ctx, bool sat) {
    if (sat) ctx->vscr |= PPU_VSCR_SAT;
}

// Clamp a wide intermediate into [lo, hi], noting whether it had to be clamped.
static inline int64_t ppu_vmx_clamp(int64_t v, int64_t lo, int64_t hi, bool *sat) {
    // The flag is set here but never reset, so one bool can collect saturation over a whole lane
    // loop; the caller has to start it at false. A value exactly equal to lo or hi passes through
    // and does not count as saturated.
    if (v < lo) { *sat = true; return lo; }
    if (v > hi) { *sat = true; return hi; }
    return v;
}

// CR6 of a compare record form from its result masks: 0b1000 all elements true, 0b0010 none,
// else 0. SO of the field is cleared; XER[SO] is not copied.
static inline void ppu_vmx_set_cr6(PpuContext *ctx, uint32_t field) {
    // CR6 is the second-lowest nibble of the 32-bit CR, hence the mask 0xf0 and the shift by 4.
    // The other seven fields keep their bits. A field value of 0b1000 gives 0x80 in that nibble.
    ctx->cr = (ctx->cr & ~0xf0u) | ((field & 0xfu) << 4);
}
// Scans bytes rather than lanes, which works for byte, halfword and word compares alike because a
// true lane is all 0xff bytes and a false lane all zero bytes. A mask with some lanes true and
// some false ends with both flags false and returns 0.
static inline uint32_t ppu_vmx_cr6_of(const uint8_t *mask) {
    bool all = true, none = true;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 16; i++) {
        // Both flags are updated without an early exit, so the loop has a fixed length of 16
        // whatever the mask holds.
        all = all && mask[i] == 0xff;
        none = none && mask[i] == 0;
    }
    return all ? 0x8u : none ? 0x2u : 0x0u;
}

// The 5-bit SIMM field sign-extended; callers may pass it raw (0..31) or already extended.
static inline uint32_t ppu_vmx_splat_imm(int32_t simm) {
    // Masking first makes both accepted spellings equal: 31 and -1 both become 31, which has bit 4
    // set and extends to 0xffffffff. 15 stays 15, and 16 becomes 0xfffffff0, that is -16.
    uint32_t f = static_cast<uint32_t>(simm) & 31u;
    return (f & 16u) ? (f | 0xffffffe0u) : f;
}

// ---- Loads and stores ---------------------------------------------------------------------------

static inline void ppu_op_lvx(PpuContext *ctx, unsigned vD, unsigned rA, unsigned rB) {
    // The low four address bits are dropped, not faulted on: an address of 0x1007 loads the block
    // at 0x1000. Guest code depends on this when it loads two neighbouring blocks and joins them
    // with vperm.
    uint32_t a = ppu_vmx_ea(ctx, rA, rB) & ~15u;
    std::memcpy(ppu_vmx_reg(ctx, vD), vm_base + a, 16);
}
// The LRU hint has no meaning here.
static inline void ppu_op_lvxl(PpuContext *ctx, unsigned vD, unsigned rA, unsigned rB) {
    ppu_op_lvx(ctx, vD, rA, rB);
}
// Ignores the low four address bits just as ppu_op_lvx does, and copies the image unchanged
// because register and memory share the guest byte order.
static inline void ppu_op_stvx(PpuContext *ctx, unsigned vS, unsigned rA, unsigned rB) {
    uint32_t a = ppu_vmx_ea(ctx, rA, rB) & ~15u;
    std::memcpy(vm_base + a, ppu_vmx_reg(ctx, vS), 16);
}
static inline void ppu_op_stvxl(PpuContext *ctx, unsigned vS, unsigned rA, unsigned rB) {
    ppu_op_stvx(ctx, vS, rA, rB);
}

// Element loads write only the addressed element; the other image bytes keep their values (the
// architecture leaves them undefined).
static inline void ppu_op_lvebx(PpuContext *ctx, unsigned vD, unsigned rA, unsigned rB) {
    uint32_t a = ppu_vmx_ea(ctx, rA, rB);
    // The element is picked by the address, not by an operand: a byte at address 0x1007 lands in
    // image byte 7. The same rule holds for the other element loads and for the element stores.
    ppu_vmx_reg(ctx, vD)[a & 15] = vm_base[a];
}
static inline void ppu_op_lvehx(PpuContext *ctx, unsigned vD, unsigned rA, unsigned rB) {
    // The address is rounded down to the element size before use, so 0x1007 reads the halfword at
    // 0x1006 and puts it at image offset 6. With bit 0 already clear, a & 14 is the offset within
    // the block.
    uint32_t a = ppu_vmx_ea(ctx, rA, rB) & ~1u;
    std::memcpy(ppu_vmx_reg(ctx, vD) + (a & 14), vm_base + a, 2);
}
static inline void ppu_op_lvewx(PpuContext *ctx, unsigned vD, unsigned rA, unsigned rB) {
    // Rounds down to a word, so 0x1007 reads 0x1004 to 0x1007 into image bytes 4 to 7. The four
    // bytes are copied without conversion, since the image is in guest order too.
    uint32_t a = ppu_vmx_ea(ctx, rA, rB) & ~3u;
    std::memcpy(ppu_vmx_reg(ctx, vD) + (a & 12), vm_base + a, 4);
}
// Stores the byte whose image position matches the low four address bits. To write one chosen
// element anywhere, guest code usually splats it first so that every position holds it.
static inline void ppu_op_stvebx(PpuContext *ctx, unsigned vS, unsigned rA, unsigned rB) {
    uint32_t a = ppu_vmx_ea(ctx, rA, rB);
    vm_base[a] = ppu_vmx_reg(ctx, vS)[a & 15];
}
static inline void ppu_op_stvehx(PpuContext *ctx, unsigned vS, unsigned rA, unsigned rB) {
    // Same rounding as ppu_op_lvehx; the memory address and the image offset both come from the
    // rounded value, so the two stay in step.
    uint32_t a = ppu_vmx_ea(ctx, rA, rB) & ~1u;
    std::memcpy(vm_base + a, ppu_vmx_reg(ctx, vS) + (a & 14), 2);
}
static inline void ppu_op_stvewx(PpuContext *ctx, unsigned vS, unsigned rA, unsigned rB) {
    uint32_t a = ppu_vmx_ea(ctx, rA, rB) & ~3u;
    std::memcpy(vm_base + a, ppu_vmx_reg(ctx, vS) + (a & 12), 4);
}

// Permute controls for misaligned data: no memory is read.
static inline void ppu_op_lvsl(PpuContext *ctx, unsigned vD, unsigned rA, unsigned rB) {
    // For a shift of 3 the control is 3, 4, ... 18. Given to vperm with the block holding the
    // address as vA and the next block as vB, it picks the 16 bytes starting 3 bytes into the
    // pair. The largest value is 15 + 15 = 30, which fits the five bits vperm looks at.
    uint32_t sh = ppu_vmx_ea(ctx, rA, rB) & 15;
    uint8_t *d = ppu_vmx_reg(ctx, vD);
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 16; i++) d[i] = static_cast<uint8_t>(sh + i);
}
static inline void ppu_op_lvsr(PpuContext *ctx, unsigned vD, unsigned rA, unsigned rB) {
    // The mirror of lvsl: a shift of 3 gives 13, 14, ... 28, which moves data right by 3 bytes. An
    // aligned address gives 16 to 31, so vperm then returns vB unchanged, whereas lvsl gives 0 to
    // 15 and returns vA.
    uint32_t sh = ppu_vmx_ea(ctx, rA, rB) & 15;
    uint8_t *d = ppu_vmx_reg(ctx, vD);
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 16; i++) d[i] = static_cast<uint8_t>(16 - sh + i);
}

// Left and right halves of a misaligned quadword: lvlx takes the bytes from the address to the
// end of its 16-byte block into the left of the image, lvrx the bytes from the block start up to
// the address into the right; the rest is zero. lvlx at a and lvrx at a + 16, OR-ed, load the
// 16 bytes at a. Both read the whole aligned block (it never crosses a page) and shift it, which
// gives the same bytes as reading only the selected ones.
static inline void ppu_op_lvlx(PpuContext *ctx, unsigned vD, unsigned rA, unsigned rB) {
    uint32_t a = ppu_vmx_ea(ctx, rA, rB);
    // The zeroed upper half of buf supplies the zero fill. At address 0x1005 the copy starts at
    // buf + 5: eleven bytes from 0x1005 to 0x100f, then five zeros. The furthest byte read is
    // buf[30].
    uint8_t buf[32] = {};
    std::memcpy(buf, vm_base + (a & ~15u), 16);
    std::memcpy(ppu_vmx_reg(ctx, vD), buf + (a & 15), 16);
}
static inline void ppu_op_lvlxl(PpuContext *ctx, unsigned vD, unsigned rA, unsigned rB) {
    ppu_op_lvlx(ctx, vD, rA, rB);
}
static inline void ppu_op_lvrx(PpuContext *ctx, unsigned vD, unsigned rA, unsigned rB) {
    uint32_t a = ppu_vmx_ea(ctx, rA, rB);
    // Here the zeros come first and the block second. At address 0x1015 the copy starts at buf +
    // 5: eleven zeros, then the five bytes from 0x1010 to 0x1014. An aligned address takes buf[0]
    // to buf[15] and loads all zeros, which is what makes the OR with lvlx right for aligned data
    // as well.
    uint8_t buf[32] = {};
    std::memcpy(buf + 16, vm_base + (a & ~15u), 16);
    std::memcpy(ppu_vmx_reg(ctx, vD), buf + (a & 15), 16);
}
static inline void ppu_op_lvrxl(PpuContext *ctx, unsigned vD, unsigned rA, unsigned rB) {
    ppu_op_lvrx(ctx, vD, rA, rB);
}
// The stores write exactly the selected bytes: the rest of the block may belong to another thread.
static inline void ppu_op_stvlx(PpuContext *ctx, unsigned vS, unsigned rA, unsigned rB) {
    uint32_t a = ppu_vmx_ea(ctx, rA, rB);
    // Image bytes start at 0 and run to the end of the block: an address of 0x1005 writes eleven
    // bytes, 0x1005 to 0x100f. An aligned address writes all 16.
    std::memcpy(vm_base + a, ppu_vmx_reg(ctx, vS), 16 - (a & 15));
}
static inline void ppu_op_stvlxl(PpuContext *ctx, unsigned vS, unsigned rA, unsigned rB) {
    ppu_op_stvlx(ctx, vS, rA, rB);
}
static inline void ppu_op_stvrx(PpuContext *ctx, unsigned vS, unsigned rA, unsigned rB) {
    uint32_t a = ppu_vmx_ea(ctx, rA, rB);
    // m is the number of bytes to write and also how far the address lies into its block. An
    // address of 0x1015 writes image bytes 11 to 15 to 0x1010 up to 0x1014, completing what stvlx
    // at 0x1005 began. An aligned address gives m = 0 and stores nothing.
    unsigned m = a & 15;
    std::memcpy(vm_base + (a & ~15u), ppu_vmx_reg(ctx, vS) + 16 - m, m);
}
static inline void ppu_op_stvrxl(PpuContext *ctx, unsigned vS, unsigned rA, unsigned rB) {
    ppu_op_stvrx(ctx, vS, rA, rB);
}

// Data-stream touch hints: no architectural effect.
static inline void ppu_op_dst(PpuContext *, unsigned, unsigned, unsigned) {}
// The register fields are not even read, so a hint with an address outside mapped memory has no
// effect.
static inline void ppu_op_dstt(PpuContext *, unsigned, unsigned, unsigned) {}
static inline void ppu_op_dstst(PpuContext *, unsigned, unsigned, unsigned) {}
static inline void ppu_op_dststt(PpuContext *, unsigned, unsigned, unsigned) {}
static inline void ppu_op_dss(PpuContext *, unsigned) {}
static inline void ppu_op_dssall(PpuContext *) {}

// ---- VSCR ---------------------------------------------------------------------------------------

static inline void ppu_op_mfvscr(PpuContext *ctx, unsigned vD) {
    // VSCR is returned in the rightmost word with the other three words zero, and mtvscr takes it
    // from the same word, so a value saved by one can be restored by the other.
    PpuVmxW r = {{0, 0, 0, ctx->vscr & (PPU_VSCR_NJ | PPU_VSCR_SAT)}};
    ppu_vmx_stw(ctx, vD, r);
}
static inline void ppu_op_mtvscr(PpuContext *ctx, unsigned vB) {
    // Replaces both bits at once, so this can clear SAT as well as set it. Bits outside NJ and SAT
    // are dropped here, which keeps them out of ctx->vscr.
    ctx->vscr = ppu_vmx_get_w(ppu_vmx_reg(ctx, vB), 3) & (PPU_VSCR_NJ | PPU_VSCR_SAT);
}

// ---- Permutes, merges, splats -------------------------------------------------------------------

static inline void ppu_op_vperm(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, unsigned vC) {
    // vA and vB are joined into one 32-byte table and copied out first, so vD may be either of
    // them. Indexes 0 to 15 select from vA and 16 to 31 from vB.
    uint8_t cat[32];
    std::memcpy(cat, ppu_vmx_reg(ctx, vA), 16);
    std::memcpy(cat + 16, ppu_vmx_reg(ctx, vB), 16);
    // The control is copied too, since vD may also be vC. Only its low five bits count: 0x13 and
    // 0xf3 both select byte 3 of vB, and the mask keeps the index within cat.
    PpuVmxB c = ppu_vmx_ldb(ctx, vC), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 16; i++) r.b[i] = cat[c.b[i] & 0x1f];
    ppu_vmx_stb(ctx, vD, r);
}

// Chooses bit by bit, not lane by lane: a 0 bit in vC takes the bit of vA, a 1 bit that of vB.
// With a mask from one of the compares this becomes a whole-lane choice, vB where the compare was
// true.
static inline void ppu_op_vsel(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, unsigned vC) {
    PpuVmxB a = ppu_vmx_ldb(ctx, vA), b = ppu_vmx_ldb(ctx, vB), c = ppu_vmx_ldb(ctx, vC), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 16; i++) r.b[i] = static_cast<uint8_t>((a.b[i] & ~c.b[i]) | (b.b[i] & c.b[i]));
    ppu_vmx_stb(ctx, vD, r);
}

static inline void ppu_op_vsldoi(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, unsigned SH) {
    uint8_t cat[32];
    std::memcpy(cat, ppu_vmx_reg(ctx, vA), 16);
    std::memcpy(cat + 16, ppu_vmx_reg(ctx, vB), 16);
    // A window of 16 bytes into vA followed by vB. SH = 4 gives bytes 4 to 15 of vA and then bytes
    // 0 to 3 of vB; SH = 0 copies vA. Using the same register for both sources rotates it left by
    // SH bytes.
    std::memcpy(ppu_vmx_reg(ctx, vD), cat + (SH & 15), 16);
}

// Merge high interleaves elements 0..n/2-1 of vA and vB, merge low the elements n/2..n-1
// (element 0 is the leftmost, lowest-addressed one).
static inline void ppu_vmx_merge(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, unsigned size,
                                 unsigned half) {
    // size is the element width in bytes and half the index of the first element taken. With
    // vmrglh (size 2, half 4) the first pass reads source offset 8: bytes 8 and 9 of vA go to
    // bytes 0 and 1 of the result, and those of vB to bytes 2 and 3.
    PpuVmxB a = ppu_vmx_ldb(ctx, vA), b = ppu_vmx_ldb(ctx, vB), r;
    unsigned n = 16 / size;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < n / 2; i++) {
        // src advances by one element per pass while the result advances by two, with vA filling
        // the even element slots and vB the odd ones. Elements are moved as raw bytes, so no byte
        // order conversion is needed for any size.
        unsigned src = (half + i) * size;
        std::memcpy(r.b + 2 * i * size, a.b + src, size);
        std::memcpy(r.b + (2 * i + 1) * size, b.b + src, size);
    }
    ppu_vmx_stb(ctx, vD, r);
}
// The last two arguments are the element size in bytes and the first source element. That element
// is 0 for the high merges and 16 / size / 2 for the low ones, so it has to change together with
// the size.
static inline void ppu_op_vmrghb(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_merge(ctx, vD, vA, vB, 1, 0); }
static inline void ppu_op_vmrghh(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_merge(ctx, vD, vA, vB, 2, 0); }
static inline void ppu_op_vmrghw(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_merge(ctx, vD, vA, vB, 4, 0); }
static inline void ppu_op_vmrglb(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_merge(ctx, vD, vA, vB, 1, 8); }
static inline void ppu_op_vmrglh(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_merge(ctx, vD, vA, vB, 2, 4); }
static inline void ppu_op_vmrglw(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_merge(ctx, vD, vA, vB, 4, 2); }

static inline void ppu_vmx_splat(PpuContext *ctx, unsigned vD, unsigned vB, unsigned size, unsigned elem) {
    // The element is saved before the first write because vD may be vB; otherwise the loop could
    // overwrite the element while still copying it. The buffer holds the widest element used here,
    // a word.
    uint8_t e[4];
    std::memcpy(e, ppu_vmx_reg(ctx, vB) + elem * size, size);
    uint8_t *d = ppu_vmx_reg(ctx, vD);
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 16; i += size) std::memcpy(d + i, e, size);
}
// The element index is masked to the number of lanes of the size in use, which keeps the read
// inside the register: vspltw with UIMM 5 reads word 1.
static inline void ppu_op_vspltb(PpuContext *ctx, unsigned vD, unsigned vB, unsigned UIMM) { ppu_vmx_splat(ctx, vD, vB, 1, UIMM & 15); }
static inline void ppu_op_vsplth(PpuContext *ctx, unsigned vD, unsigned vB, unsigned UIMM) { ppu_vmx_splat(ctx, vD, vB, 2, UIMM & 7); }
static inline void ppu_op_vspltw(PpuContext *ctx, unsigned vD, unsigned vB, unsigned UIMM) { ppu_vmx_splat(ctx, vD, vB, 4, UIMM & 3); }

static inline void ppu_op_vspltisb(PpuContext *ctx, unsigned vD, int32_t SIMM) {
    // The cast keeps the low byte of the sign-extended value, so a field of 16 fills the register
    // with 0xf0, which is -16 as a signed byte.
    std::memset(ppu_vmx_reg(ctx, vD), static_cast<uint8_t>(ppu_vmx_splat_imm(SIMM)), 16);
}
static inline void ppu_op_vspltish(PpuContext *ctx, unsigned vD, int32_t SIMM) {
    PpuVmxH r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 8; i++) r.h[i] = static_cast<uint16_t>(ppu_vmx_splat_imm(SIMM));
    ppu_vmx_sth(ctx, vD, r);
}
static inline void ppu_op_vspltisw(PpuContext *ctx, unsigned vD, int32_t SIMM) {
    PpuVmxW r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) r.w[i] = ppu_vmx_splat_imm(SIMM);
    ppu_vmx_stw(ctx, vD, r);
}

// ---- Bitwise ------------------------------------------------------------------------------------

static inline void ppu_op_vand(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    // Bitwise results do not depend on the lane width or byte order, so the whole group works on
    // raw image bytes. That avoids the conversion the arithmetic word and halfword loads go
    // through.
    PpuVmxB a = ppu_vmx_ldb(ctx, vA), b = ppu_vmx_ldb(ctx, vB), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 16; i++) r.b[i] = a.b[i] & b.b[i];
    ppu_vmx_stb(ctx, vD, r);
}
static inline void ppu_op_vandc(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    PpuVmxB a = ppu_vmx_ldb(ctx, vA), b = ppu_vmx_ldb(ctx, vB), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 16; i++) r.b[i] = static_cast<uint8_t>(a.b[i] & ~b.b[i]);
    ppu_vmx_stb(ctx, vD, r);
}
static inline void ppu_op_vor(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    PpuVmxB a = ppu_vmx_ldb(ctx, vA), b = ppu_vmx_ldb(ctx, vB), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 16; i++) r.b[i] = a.b[i] | b.b[i];
    ppu_vmx_stb(ctx, vD, r);
}
static inline void ppu_op_vnor(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    PpuVmxB a = ppu_vmx_ldb(ctx, vA), b = ppu_vmx_ldb(ctx, vB), r;
    // Using one register for both sources gives its complement, the usual way to write a vector
    // NOT.
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 16; i++) r.b[i] = static_cast<uint8_t>(~(a.b[i] | b.b[i]));
    ppu_vmx_stb(ctx, vD, r);
}
static inline void ppu_op_vxor(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    PpuVmxB a = ppu_vmx_ldb(ctx, vA), b = ppu_vmx_ldb(ctx, vB), r;
    // Using one register for both sources gives zero whatever it held, a common way to clear a
    // register. It works here because both copies are taken before the store.
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 16; i++) r.b[i] = a.b[i] ^ b.b[i];
    ppu_vmx_stb(ctx, vD, r);
}

// ---- Integer add and subtract -------------------------------------------------------------------

// Modulo forms.
static inline void ppu_op_vaddubm(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    // Signed and unsigned guest code share the modulo forms, because the low bits of a sum are the
    // same for both. 200 + 100 = 300 wraps to 44, and SAT is left alone.
    PpuVmxB a = ppu_vmx_ldb(ctx, vA), b = ppu_vmx_ldb(ctx, vB), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 16; i++) r.b[i] = static_cast<uint8_t>(a.b[i] + b.b[i]);
    ppu_vmx_stb(ctx, vD, r);
}
static inline void ppu_op_vadduhm(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    // Halfwords have to be loaded as numbers: a carry must pass from the low to the high byte of a
    // lane, which adding raw image bytes would lose.
    PpuVmxH a = ppu_vmx_ldh(ctx, vA), b = ppu_vmx_ldh(ctx, vB), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 8; i++) r.h[i] = static_cast<uint16_t>(a.h[i] + b.h[i]);
    ppu_vmx_sth(ctx, vD, r);
}
static inline void ppu_op_vadduwm(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    // Wrapping comes from uint32_t arithmetic, which is defined in C++ for overflow. Signed lanes
    // here would make overflow undefined behaviour.
    PpuVmxW a = ppu_vmx_ldw(ctx, vA), b = ppu_vmx_ldw(ctx, vB), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) r.w[i] = a.w[i] + b.w[i];
    ppu_vmx_stw(ctx, vD, r);
}
static inline void ppu_op_vsububm(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    PpuVmxB a = ppu_vmx_ldb(ctx, vA), b = ppu_vmx_ldb(ctx, vB), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 16; i++) r.b[i] = static_cast<uint8_t>(a.b[i] - b.b[i]);
    ppu_vmx_stb(ctx, vD, r);
}
static inline void ppu_op_vsubuhm(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    PpuVmxH a = ppu_vmx_ldh(ctx, vA), b = ppu_vmx_ldh(ctx, vB), r;
    // A difference below zero wraps: 1 - 2 stores 0xffff. The operands are promoted to int for the
    // subtraction, and the cast takes the low 16 bits back.
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 8; i++) r.h[i] = static_cast<uint16_t>(a.h[i] - b.h[i]);
    ppu_vmx_sth(ctx, vD, r);
}
static inline void ppu_op_vsubuwm(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    PpuVmxW a = ppu_vmx_ldw(ctx, vA), b = ppu_vmx_ldw(ctx, vB), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) r.w[i] = a.w[i] - b.w[i];
    ppu_vmx_stw(ctx, vD, r);
}

// Carry out of the unsigned word sum, and the carry of a + ~b + 1 (1 exactly when a >= b).
static inline void ppu_op_vaddcuw(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    // A wrapped unsigned sum is smaller than either operand, so comparing it with a finds the
    // carry without 64-bit arithmetic: 0xffffffff + 1 = 0, which is below 0xffffffff, so the lane
    // is 1. With b = 0 the sum equals a and the carry is 0. The result is the number 1, not an
    // all-ones mask.
    PpuVmxW a = ppu_vmx_ldw(ctx, vA), b = ppu_vmx_ldw(ctx, vB), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) r.w[i] = a.w[i] + b.w[i] < a.w[i] ? 1u : 0u;
    ppu_vmx_stw(ctx, vD, r);
}
static inline void ppu_op_vsubcuw(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    // This is a carry, not a borrow: 5 - 3 gives 1, equal operands also give 1, and 3 - 5 gives 0.
    PpuVmxW a = ppu_vmx_ldw(ctx, vA), b = ppu_vmx_ldw(ctx, vB), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) r.w[i] = a.w[i] >= b.w[i] ? 1u : 0u;
    ppu_vmx_stw(ctx, vD, r);
}

// Saturating forms: the exact result computed wide, then clamped.
static inline void ppu_vmx_addsub_b(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, bool sub, bool sgn) {
    PpuVmxB a = ppu_vmx_ldb(ctx, vA), b = ppu_vmx_ldb(ctx, vB), r;
    bool sat = false;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 16; i++) {
        // The arithmetic shared by the four saturating byte forms. Lanes are widened first, so the
        // exact result exists before clamping: unsigned 200 + 100 = 300 becomes 255, unsigned 10 -
        // 20 = -10 becomes 0, and signed 100 + 100 = 200 becomes 127. Each of these sets sat.
        int64_t x = sgn ? static_cast<int8_t>(a.b[i]) : a.b[i];
        int64_t y = sgn ? static_cast<int8_t>(b.b[i]) : b.b[i];
        int64_t v = sub ? x - y : x + y;
        // sat builds up over the lanes, so a single clamped lane is enough to set SAT for the
        // instruction. The cast stores the clamped value's low byte, the two's complement form for
        // negative ones.
        r.b[i] = static_cast<uint8_t>(sgn ? ppu_vmx_clamp(v, -128, 127, &sat) : ppu_vmx_clamp(v, 0, 255, &sat));
    }
    ppu_vmx_stb(ctx, vD, r);
    ppu_vmx_sat(ctx, sat);
}
static inline void ppu_vmx_addsub_h(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, bool sub, bool sgn) {
    PpuVmxH a = ppu_vmx_ldh(ctx, vA), b = ppu_vmx_ldh(ctx, vB), r;
    bool sat = false;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 8; i++) {
        // Both arms of the conditional promote to int, so a negative halfword keeps its sign
        // without a further cast. The word version below cannot rely on this.
        int64_t x = sgn ? static_cast<int16_t>(a.h[i]) : a.h[i];
        int64_t y = sgn ? static_cast<int16_t>(b.h[i]) : b.h[i];
        int64_t v = sub ? x - y : x + y;
        r.h[i] = static_cast<uint16_t>(sgn ? ppu_vmx_clamp(v, -32768, 32767, &sat) : ppu_vmx_clamp(v, 0, 65535, &sat));
    }
    ppu_vmx_sth(ctx, vD, r);
    ppu_vmx_sat(ctx, sat);
}
static inline void ppu_vmx_addsub_w(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, bool sub, bool sgn) {
    PpuVmxW a = ppu_vmx_ldw(ctx, vA), b = ppu_vmx_ldw(ctx, vB), r;
    bool sat = false;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) {
        // The cast to int64_t in the unsigned arm is needed for the signed one as well: without it
        // the two arms would be int32_t and uint32_t, whose common type is uint32_t, and a lane of
        // -1 would widen to 4294967295.
        int64_t x = sgn ? static_cast<int32_t>(a.w[i]) : static_cast<int64_t>(a.w[i]);
        int64_t y = sgn ? static_cast<int32_t>(b.w[i]) : static_cast<int64_t>(b.w[i]);
        // Operands of up to 32 bits leave ample room in int64_t, so neither sum nor difference can
        // overflow before the clamp.
        int64_t v = sub ? x - y : x + y;
        r.w[i] = static_cast<uint32_t>(sgn ? ppu_vmx_clamp(v, INT32_MIN, INT32_MAX, &sat)
                                           : ppu_vmx_clamp(v, 0, UINT32_MAX, &sat));
    }
    ppu_vmx_stw(ctx, vD, r);
    ppu_vmx_sat(ctx, sat);
}
// The two trailing flags are sub and sgn, in that order. They select the operation and the clamp
// range, so a wrong pair still compiles and only shows in the results near the limits.
static inline void ppu_op_vaddubs(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_addsub_b(ctx, vD, vA, vB, false, false); }
static inline void ppu_op_vaddsbs(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_addsub_b(ctx, vD, vA, vB, false, true); }
static inline void ppu_op_vadduhs(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_addsub_h(ctx, vD, vA, vB, false, false); }
static inline void ppu_op_vaddshs(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_addsub_h(ctx, vD, vA, vB, false, true); }
static inline void ppu_op_vadduws(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_addsub_w(ctx, vD, vA, vB, false, false); }
static inline void ppu_op_vaddsws(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_addsub_w(ctx, vD, vA, vB, false, true); }
static inline void ppu_op_vsububs(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_addsub_b(ctx, vD, vA, vB, true, false); }
static inline void ppu_op_vsubsbs(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_addsub_b(ctx, vD, vA, vB, true, true); }
static inline void ppu_op_vsubuhs(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_addsub_h(ctx, vD, vA, vB, true, false); }
static inline void ppu_op_vsubshs(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_addsub_h(ctx, vD, vA, vB, true, true); }
static inline void ppu_op_vsubuws(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_addsub_w(ctx, vD, vA, vB, true, false); }
static inline void ppu_op_vsubsws(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_addsub_w(ctx, vD, vA, vB, true, true); }

// ---- Average, maximum, minimum ------------------------------------------------------------------

// Element-wise integer lanes of one width: load the elements as 64-bit values (sign- or
// zero-extended), combine, store the low bits. kind: 0 average (rounded up: (a + b + 1) >> 1,
// arithmetic for signed), 1 maximum, 2 minimum.
static inline int64_t ppu_vmx_avgmaxmin(int64_t x, int64_t y, unsigned kind) {
    // Works on the widened values, so the extra + 1 and the carry are not lost: 255 and 254 give
    // 510 >> 1 = 255. For signed lanes the shift rounds toward plus infinity: -1 and -2 give -2 >>
    // 1 = -1. The result lies between the operands, so no clamp is needed and SAT is not involved.
    if (kind == 0) return (x + y + 1) >> 1;
    if (kind == 1) return x > y ? x : y;
    return x < y ? x : y;
}
static inline void ppu_vmx_amm_b(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, bool sgn, unsigned kind) {
    PpuVmxB a = ppu_vmx_ldb(ctx, vA), b = ppu_vmx_ldb(ctx, vB), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 16; i++) {
        // The choice of extension decides the order for maximum and minimum: 0xff against 0x01 is
        // the larger one unsigned (255) and the smaller one signed (-1).
        int64_t x = sgn ? static_cast<int8_t>(a.b[i]) : a.b[i];
        int64_t y = sgn ? static_cast<int8_t>(b.b[i]) : b.b[i];
        r.b[i] = static_cast<uint8_t>(ppu_vmx_avgmaxmin(x, y, kind));
    }
    ppu_vmx_stb(ctx, vD, r);
}
static inline void ppu_vmx_amm_h(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, bool sgn, unsigned kind) {
    PpuVmxH a = ppu_vmx_ldh(ctx, vA), b = ppu_vmx_ldh(ctx, vB), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 8; i++) {
        int64_t x = sgn ? static_cast<int16_t>(a.h[i]) : a.h[i];
        int64_t y = sgn ? static_cast<int16_t>(b.h[i]) : b.h[i];
        r.h[i] = static_cast<uint16_t>(ppu_vmx_avgmaxmin(x, y, kind));
    }
    ppu_vmx_sth(ctx, vD, r);
}
static inline void ppu_vmx_amm_w(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, bool sgn, unsigned kind) {
    PpuVmxW a = ppu_vmx_ldw(ctx, vA), b = ppu_vmx_ldw(ctx, vB), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) {
        // As in ppu_vmx_addsub_w, the explicit int64_t in the unsigned arm keeps the signed arm
        // from being converted to uint32_t.
        int64_t x = sgn ? static_cast<int32_t>(a.w[i]) : static_cast<int64_t>(a.w[i]);
        int64_t y = sgn ? static_cast<int32_t>(b.w[i]) : static_cast<int64_t>(b.w[i]);
        r.w[i] = static_cast<uint32_t>(ppu_vmx_avgmaxmin(x, y, kind));
    }
    ppu_vmx_stw(ctx, vD, r);
}
// The trailing arguments are sgn and then kind (0 average, 1 maximum, 2 minimum). Average also
// needs the right sgn, because the extension changes the bit shifted down into the top of the
// lane.
static inline void ppu_op_vavgub(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_amm_b(ctx, vD, vA, vB, false, 0); }
static inline void ppu_op_vavgsb(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_amm_b(ctx, vD, vA, vB, true, 0); }
static inline void ppu_op_vavguh(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_amm_h(ctx, vD, vA, vB, false, 0); }
static inline void ppu_op_vavgsh(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_amm_h(ctx, vD, vA, vB, true, 0); }
static inline void ppu_op_vavguw(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_amm_w(ctx, vD, vA, vB, false, 0); }
static inline void ppu_op_vavgsw(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_amm_w(ctx, vD, vA, vB, true, 0); }
static inline void ppu_op_vmaxub(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_amm_b(ctx, vD, vA, vB, false, 1); }
static inline void ppu_op_vmaxsb(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_amm_b(ctx, vD, vA, vB, true, 1); }
static inline void ppu_op_vmaxuh(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_amm_h(ctx, vD, vA, vB, false, 1); }
static inline void ppu_op_vmaxsh(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_amm_h(ctx, vD, vA, vB, true, 1); }
static inline void ppu_op_vmaxuw(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_amm_w(ctx, vD, vA, vB, false, 1); }
static inline void ppu_op_vmaxsw(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_amm_w(ctx, vD, vA, vB, true, 1); }
static inline void ppu_op_vminub(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_amm_b(ctx, vD, vA, vB, false, 2); }
static inline void ppu_op_vminsb(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_amm_b(ctx, vD, vA, vB, true, 2); }
static inline void ppu_op_vminuh(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_amm_h(ctx, vD, vA, vB, false, 2); }
static inline void ppu_op_vminsh(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_amm_h(ctx, vD, vA, vB, true, 2); }
static inline void ppu_op_vminuw(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_amm_w(ctx, vD, vA, vB, false, 2); }
static inline void ppu_op_vminsw(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_amm_w(ctx, vD, vA, vB, true, 2); }

// ---- Multiplies ---------------------------------------------------------------------------------

// Even (odd) multiplies take elements 0, 2, 4 ... (1, 3, 5 ...) in image order and produce
// double-width products.
static inline void ppu_vmx_mul_b(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, unsigned odd, bool sgn) {
    PpuVmxB a = ppu_vmx_ldb(ctx, vA), b = ppu_vmx_ldb(ctx, vB);
    PpuVmxH r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 8; i++) {
        // Each result halfword covers one pair of source bytes; odd (0 or 1) picks the left or
        // right byte of that pair. Result lane 1 of an odd multiply comes from byte 3 of both
        // sources.
        int32_t x = sgn ? static_cast<int8_t>(a.b[2 * i + odd]) : a.b[2 * i + odd];
        int32_t y = sgn ? static_cast<int8_t>(b.b[2 * i + odd]) : b.b[2 * i + odd];
        // The full product fits 16 bits in both cases: 255 * 255 = 65025 unsigned, and -128 * -128
        // = 16384 signed. Nothing is lost, so neither a clamp nor SAT is needed.
        r.h[i] = static_cast<uint16_t>(x * y);
    }
    ppu_vmx_sth(ctx, vD, r);
}
static inline void ppu_vmx_mul_h(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, unsigned odd, bool sgn) {
    PpuVmxH a = ppu_vmx_ldh(ctx, vA), b = ppu_vmx_ldh(ctx, vB);
    PpuVmxW r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) {
        // 64-bit operands are needed for the unsigned case: 65535 * 65535 = 4294836225 fits the
        // 32-bit result lane but would overflow int, the type uint16_t operands are promoted to.
        int64_t x = sgn ? static_cast<int16_t>(a.h[2 * i + odd]) : a.h[2 * i + odd];
        int64_t y = sgn ? static_cast<int16_t>(b.h[2 * i + odd]) : b.h[2 * i + odd];
        r.w[i] = static_cast<uint32_t>(x * y);
    }
    ppu_vmx_stw(ctx, vD, r);
}
// The trailing arguments are odd and sgn. Guest code normally pairs an even form with the odd form
// of the same width, since each one multiplies only half of the lanes.
static inline void ppu_op_vmuleub(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_mul_b(ctx, vD, vA, vB, 0, false); }
static inline void ppu_op_vmulesb(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_mul_b(ctx, vD, vA, vB, 0, true); }
static inline void ppu_op_vmuloub(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_mul_b(ctx, vD, vA, vB, 1, false); }
static inline void ppu_op_vmulosb(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_mul_b(ctx, vD, vA, vB, 1, true); }
static inline void ppu_op_vmuleuh(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_mul_h(ctx, vD, vA, vB, 0, false); }
static inline void ppu_op_vmulesh(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_mul_h(ctx, vD, vA, vB, 0, true); }
static inline void ppu_op_vmulouh(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_mul_h(ctx, vD, vA, vB, 1, false); }
static inline void ppu_op_vmulosh(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_mul_h(ctx, vD, vA, vB, 1, true); }

// (a * b) >> 15 (rounded first for the 'r' form: + 0x4000) plus c, saturated to 16 bits signed.
static inline void ppu_vmx_mhadd(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, unsigned vC, int64_t round) {
    PpuVmxH a = ppu_vmx_ldh(ctx, vA), b = ppu_vmx_ldh(ctx, vB), c = ppu_vmx_ldh(ctx, vC), r;
    bool sat = false;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 8; i++) {
        // Treats both halfwords as signed fractions with 15 fraction bits; the shift below brings
        // the product back to that scale. 0x4000 * 0x4000 (0.5 * 0.5) gives 0x10000000 >> 15 =
        // 0x2000, which is 0.25.
        int64_t p = static_cast<int64_t>(static_cast<int16_t>(a.h[i])) * static_cast<int16_t>(b.h[i]);
        // The rounding constant is half of the unit dropped by the shift: 1 * 0x4000 yields 0
        // without it and 1 with it. The shift is not clamped on its own; only the sum with c is.
        // -32768 * -32768 gives 32768, which saturates to 32767 when c is 0 but fits when c is -1.
        int64_t v = ((p + round) >> 15) + static_cast<int16_t>(c.h[i]);
        r.h[i] = static_cast<uint16_t>(ppu_vmx_clamp(v, -32768, 32767, &sat));
    }
    ppu_vmx_sth(ctx, vD, r);
    ppu_vmx_sat(ctx, sat);
}
static inline void ppu_op_vmhaddshs(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, unsigned vC) {
    ppu_vmx_mhadd(ctx, vD, vA, vB, vC, 0);
}
static inline void ppu_op_vmhraddshs(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, unsigned vC) {
    ppu_vmx_mhadd(ctx, vD, vA, vB, vC, 0x4000);
}
static inline void ppu_op_vmladduhm(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, unsigned vC) {
    PpuVmxH a = ppu_vmx_ldh(ctx, vA), b = ppu_vmx_ldh(ctx, vB), c = ppu_vmx_ldh(ctx, vC), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 8; i++) {
        // One factor is cast to uint32_t because two uint16_t values would be multiplied as int
        // and 65535 * 65535 overflows that. Only the low 16 bits are kept, so the result is the
        // same for signed and unsigned lanes.
        r.h[i] = static_cast<uint16_t>(static_cast<uint32_t>(a.h[i]) * b.h[i] + c.h[i]);
    }
    ppu_vmx_sth(ctx, vD, r);
}

// Multiply-sum: each word of vD is the sum of the products of the vA and vB elements inside the
// same word, plus that word of vC.
static inline void ppu_op_vmsumubm(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, unsigned vC) {
    PpuVmxB a = ppu_vmx_ldb(ctx, vA), b = ppu_vmx_ldb(ctx, vB);
    PpuVmxW c = ppu_vmx_ldw(ctx, vC), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) {
        // The accumulator starts from the word of vC and wraps modulo 2^32. The four products add
        // at most 4 * 255 * 255 = 260100, so only a large vC word can make it wrap.
        uint32_t s = c.w[i];
        PPU_VMX_UNROLL
        for (unsigned j = 0; j < 4; j++) s += static_cast<uint32_t>(a.b[4 * i + j]) * b.b[4 * i + j];
        r.w[i] = s;
    }
    ppu_vmx_stw(ctx, vD, r);
}
// vA bytes signed, vB bytes unsigned; modulo 2^32.
static inline void ppu_op_vmsummbm(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, unsigned vC) {
    PpuVmxB a = ppu_vmx_ldb(ctx, vA), b = ppu_vmx_ldb(ctx, vB);
    PpuVmxW c = ppu_vmx_ldw(ctx, vC), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) {
        uint32_t s = c.w[i];
        PPU_VMX_UNROLL
        for (unsigned j = 0; j < 4; j++) {
            // The product is formed as a signed int and then converted, so a negative one adds its
            // two's complement: -1 * 255 becomes 0xffffff01, and adding that subtracts 255.
            // Swapping vA and vB changes the result, because only vA is read as signed.
            s += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(a.b[4 * i + j])) * b.b[4 * i + j]);
        }
        r.w[i] = s;
    }
    ppu_vmx_stw(ctx, vD, r);
}
static inline void ppu_vmx_msum_h(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, unsigned vC, bool sgn,
                                  bool saturate) {
    PpuVmxH a = ppu_vmx_ldh(ctx, vA), b = ppu_vmx_ldh(ctx, vB);
    PpuVmxW c = ppu_vmx_ldw(ctx, vC), r;
    bool sat = false;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) {
        // Shared by the four halfword multiply-sums. The vC word is extended with the same
        // signedness as the products, which matters for the clamp; for the modulo forms the low 32
        // bits would be equal either way.
        int64_t s = sgn ? static_cast<int32_t>(c.w[i]) : static_cast<int64_t>(c.w[i]);
        PPU_VMX_UNROLL
        for (unsigned j = 0; j < 2; j++) {
            int64_t x = sgn ? static_cast<int16_t>(a.h[2 * i + j]) : a.h[2 * i + j];
            int64_t y = sgn ? static_cast<int16_t>(b.h[2 * i + j]) : b.h[2 * i + j];
            // The sum stays exact: two products of at most 65535 * 65535 plus a 32-bit word are
            // far below the int64_t limit. Clamping waits until the end, so a large first product
            // can still be cancelled by a negative second one.
            s += x * y;
        }
        // Two signed products of -32768 * -32768 add up to 2^31, one more than INT32_MAX, so the
        // signed form can saturate even with a zero vC word. Without saturate, sat stays false and
        // the call after the store leaves VSCR as it is.
        if (saturate) s = sgn ? ppu_vmx_clamp(s, INT32_MIN, INT32_MAX, &sat) : ppu_vmx_clamp(s, 0, UINT32_MAX, &sat);
        r.w[i] = static_cast<uint32_t>(s);
    }
    ppu_vmx_stw(ctx, vD, r);
    ppu_vmx_sat(ctx, sat);
}
// The trailing flags are sgn and saturate. The modulo forms pass false for the second one, which
// also keeps them from touching SAT.
static inline void ppu_op_vmsumuhm(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, unsigned vC) { ppu_vmx_msum_h(ctx, vD, vA, vB, vC, false, false); }
static inline void ppu_op_vmsumuhs(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, unsigned vC) { ppu_vmx_msum_h(ctx, vD, vA, vB, vC, false, true); }
static inline void ppu_op_vmsumshm(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, unsigned vC) { ppu_vmx_msum_h(ctx, vD, vA, vB, vC, true, false); }
static inline void ppu_op_vmsumshs(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, unsigned vC) { ppu_vmx_msum_h(ctx, vD, vA, vB, vC, true, true); }

// ---- Sums across ----------------------------------------------------------------------------------

// Word 3 := the saturated sum of the four signed words of vA and word 3 of vB; words 0-2 := 0.
static inline void ppu_op_vsumsws(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    PpuVmxW a = ppu_vmx_ldw(ctx, vA), b = ppu_vmx_ldw(ctx, vB), r = {{0, 0, 0, 0}};
    bool sat = false;
    // Only word 3 of vB takes part; its words 0 to 2 are ignored. The five values are added in 64
    // bits and clamped once, so the order does not matter: 0x7fffffff + 1 - 1 ends as 0x7fffffff
    // without setting SAT.
    int64_t s = static_cast<int32_t>(b.w[3]);
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) s += static_cast<int32_t>(a.w[i]);
    r.w[3] = static_cast<uint32_t>(ppu_vmx_clamp(s, INT32_MIN, INT32_MAX, &sat));
    ppu_vmx_stw(ctx, vD, r);
    ppu_vmx_sat(ctx, sat);
}
// Words 1 and 3 := saturated sums of word pairs (0,1) and (2,3) of vA plus words 1 and 3 of vB.
static inline void ppu_op_vsum2sws(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    PpuVmxW a = ppu_vmx_ldw(ctx, vA), b = ppu_vmx_ldw(ctx, vB), r = {{0, 0, 0, 0}};
    bool sat = false;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 2; i++) {
        // The first cast puts the whole chain of additions in 64 bits. Two int32_t operands would
        // be added as int, where 0x7fffffff + 1 overflows before the clamp could see it.
        int64_t s = static_cast<int64_t>(static_cast<int32_t>(a.w[2 * i])) + static_cast<int32_t>(a.w[2 * i + 1]) +
                    static_cast<int32_t>(b.w[2 * i + 1]);
        // Results go to the odd words, the right half of each doubleword; the even words keep the
        // zeros from the initialiser. Words 0 and 2 of vB are not used.
        r.w[2 * i + 1] = static_cast<uint32_t>(ppu_vmx_clamp(s, INT32_MIN, INT32_MAX, &sat));
    }
    ppu_vmx_stw(ctx, vD, r);
    ppu_vmx_sat(ctx, sat);
}
static inline void ppu_vmx_sum4_b(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, bool sgn) {
    PpuVmxB a = ppu_vmx_ldb(ctx, vA);
    PpuVmxW b = ppu_vmx_ldw(ctx, vB), r;
    bool sat = false;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) {
        // The vB word is the starting value, so repeated calls with vD as vB keep running totals
        // in four lanes. sgn governs both the extension of the word and the reading of the bytes.
        int64_t s = sgn ? static_cast<int32_t>(b.w[i]) : static_cast<int64_t>(b.w[i]);
        PPU_VMX_UNROLL
        for (unsigned j = 0; j < 4; j++) s += sgn ? static_cast<int8_t>(a.b[4 * i + j]) : a.b[4 * i + j];
        // Clamped once after the four bytes are in. In the unsigned form the value never drops
        // below zero, so only the upper bound can act: 0xfffffff0 plus four bytes of 255 saturates
        // to 0xffffffff.
        s = sgn ? ppu_vmx_clamp(s, INT32_MIN, INT32_MAX, &sat) : ppu_vmx_clamp(s, 0, UINT32_MAX, &sat);
        r.w[i] = static_cast<uint32_t>(s);
    }
    ppu_vmx_stw(ctx, vD, r);
    ppu_vmx_sat(ctx, sat);
}
static inline void ppu_op_vsum4ubs(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_sum4_b(ctx, vD, vA, vB, false); }
static inline void ppu_op_vsum4sbs(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_sum4_b(ctx, vD, vA, vB, true); }
static inline void ppu_op_vsum4shs(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    PpuVmxH a = ppu_vmx_ldh(ctx, vA);
    PpuVmxW b = ppu_vmx_ldw(ctx, vB), r;
    bool sat = false;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) {
        // Signed only. As in vsum2sws, the leading cast makes the additions 64-bit, so the vB word
        // plus two halfwords cannot overflow before the clamp.
        int64_t s = static_cast<int64_t>(static_cast<int32_t>(b.w[i])) + static_cast<int16_t>(a.h[2 * i]) +
                    static_cast<int16_t>(a.h[2 * i + 1]);
        r.w[i] = static_cast<uint32_t>(ppu_vmx_clamp(s, INT32_MIN, INT32_MAX, &sat));
    }
    ppu_vmx_stw(ctx, vD, r);
    ppu_vmx_sat(ctx, sat);
}

// ---- Shifts and rotates -------------------------------------------------------------------------

// Element shifts and rotates use the low log2(width) bits of the same element of vB.
// kind: 0 shift left, 1 shift right logical, 2 shift right arithmetic, 3 rotate left.
static inline uint32_t ppu_vmx_shift(uint32_t x, unsigned n, unsigned width, unsigned kind) {
    // Width 32 is handled apart because shifting a 32-bit value by 32 is undefined in C++. Callers
    // must pass n below width; the lane loops ensure this by masking with 7, 15 or 31.
    uint32_t mask = width == 32 ? 0xffffffffu : (1u << width) - 1u;
    x &= mask;
    switch (kind) {
    case 0: return (x << n) & mask;
    case 1: return x >> n;
    // Does the arithmetic shift on an unsigned value by filling the vacated top bits by hand. For
    // width 8, x = 0x90 and n = 3: x >> 3 = 0x12, the fill is (0xff << 5) & 0xff = 0xe0, and the
    // result 0xf2 is -14, that is -112 >> 3. The n != 0 test avoids a shift by the full width,
    // which is undefined at 32 bits.
    case 2: {
        uint32_t sign = (x >> (width - 1)) & 1u;
        uint32_t r = x >> n;
        if (sign != 0 && n != 0) r |= (mask << (width - n)) & mask;
        return r;
    }
    // Bits leaving the top come back at the bottom: for width 8, 0x81 rotated by 1 is 0x102 |
    // 0x01, masked to 0x03. n = 0 returns early because the right shift would then be by the full
    // width.
    default: return n == 0 ? x : ((x << n) | (x >> (width - n))) & mask;
    }
}
static inline void ppu_vmx_shift_b(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, unsigned kind) {
    PpuVmxB a = ppu_vmx_ldb(ctx, vA), b = ppu_vmx_ldb(ctx, vB), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 16; i++) r.b[i] = static_cast<uint8_t>(ppu_vmx_shift(a.b[i], b.b[i] & 7, 8, kind));
    ppu_vmx_stb(ctx, vD, r);
}
static inline void ppu_vmx_shift_h(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, unsigned kind) {
    PpuVmxH a = ppu_vmx_ldh(ctx, vA), b = ppu_vmx_ldh(ctx, vB), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 8; i++) r.h[i] = static_cast<uint16_t>(ppu_vmx_shift(a.h[i], b.h[i] & 15, 16, kind));
    ppu_vmx_sth(ctx, vD, r);
}
static inline void ppu_vmx_shift_w(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, unsigned kind) {
    PpuVmxW a = ppu_vmx_ldw(ctx, vA), b = ppu_vmx_ldw(ctx, vB), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) r.w[i] = ppu_vmx_shift(a.w[i], b.w[i] & 31, 32, kind);
    ppu_vmx_stw(ctx, vD, r);
}
static inline void ppu_op_vslb(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_shift_b(ctx, vD, vA, vB, 0); }
static inline void ppu_op_vslh(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_shift_h(ctx, vD, vA, vB, 0); }
static inline void ppu_op_vslw(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    // Goes through the named lane helper instead of ppu_vmx_shift_w. It receives pointers straight
    // into the register file, and these coincide when vD is also a source.
    ppu_vslw(ppu_vmx_reg(ctx, vD), ppu_vmx_reg(ctx, vA), ppu_vmx_reg(ctx, vB));
}
// The trailing argument is the kind of ppu_vmx_shift: 1 logical right, 2 arithmetic right, 3
// rotate left.
static inline void ppu_op_vsrb(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_shift_b(ctx, vD, vA, vB, 1); }
static inline void ppu_op_vsrh(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_shift_h(ctx, vD, vA, vB, 1); }
static inline void ppu_op_vsrw(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_shift_w(ctx, vD, vA, vB, 1); }
static inline void ppu_op_vsrab(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_shift_b(ctx, vD, vA, vB, 2); }
static inline void ppu_op_vsrah(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_shift_h(ctx, vD, vA, vB, 2); }
static inline void ppu_op_vsraw(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_shift_w(ctx, vD, vA, vB, 2); }
static inline void ppu_op_vrlb(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_shift_b(ctx, vD, vA, vB, 3); }
static inline void ppu_op_vrlh(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_shift_h(ctx, vD, vA, vB, 3); }
static inline void ppu_op_vrlw(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_shift_w(ctx, vD, vA, vB, 3); }

// Whole-register shifts. vsl/vsr shift the 128-bit value by bits (the low 3 bits of byte 15 of vB;
// the architecture requires all 16 bytes to agree and leaves other cases undefined), vslo/vsro by
// bytes (bits 6:3 of byte 15).
static inline void ppu_op_vsl(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    PpuVmxB a = ppu_vmx_ldb(ctx, vA), r;
    // The count is read before the store, so vD may be vB. Together with vslo and the same vB this
    // makes a full shift of 0 to 127 bits: a count byte of 37 (0x25) moves 4 bytes in vslo and 5
    // bits here.
    unsigned n = ppu_vmx_reg(ctx, vB)[15] & 7;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 16; i++) {
        unsigned next = i < 15 ? a.b[i + 1] : 0;
        // Each byte is joined with its right neighbour so that the neighbour's top bits move in.
        // With a byte 0x81 followed by 0xc0 and n = 1: 0x81c0 << 1 = 0x10380, >> 8 = 0x103, stored
        // as 0x03. Byte 15 has zero as its neighbour.
        r.b[i] = static_cast<uint8_t>(((static_cast<unsigned>(a.b[i]) << 8 | next) << n) >> 8);
    }
    ppu_vmx_stb(ctx, vD, r);
}
static inline void ppu_op_vsr(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    PpuVmxB a = ppu_vmx_ldb(ctx, vA), r;
    unsigned n = ppu_vmx_reg(ctx, vB)[15] & 7;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 16; i++) {
        unsigned prev = i > 0 ? a.b[i - 1] : 0;
        // The mirror case: the left neighbour's low bits enter at the top, and byte 0 gets zeros.
        // 0x01 followed by 0x80 with n = 1 gives 0x0180 >> 1 = 0xc0 for the second byte.
        r.b[i] = static_cast<uint8_t>((prev << 8 | a.b[i]) >> n);
    }
    ppu_vmx_stb(ctx, vD, r);
}
static inline void ppu_op_vslo(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    PpuVmxB a = ppu_vmx_ldb(ctx, vA), r;
    unsigned n = (ppu_vmx_reg(ctx, vB)[15] >> 3) & 15;
    // Byte 0 is the most significant, so a left shift moves data toward lower indexes and zeros
    // enter at the right. With n = 4, result byte 0 is source byte 4 and bytes 12 to 15 are 0.
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 16; i++) r.b[i] = i + n < 16 ? a.b[i + n] : 0;
    ppu_vmx_stb(ctx, vD, r);
}
static inline void ppu_op_vsro(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    PpuVmxB a = ppu_vmx_ldb(ctx, vA), r;
    unsigned n = (ppu_vmx_reg(ctx, vB)[15] >> 3) & 15;
    // With n = 4, result bytes 0 to 3 are 0 and byte 4 is source byte 0. The unsigned i - n is
    // evaluated only when i >= n, so it cannot wrap.
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 16; i++) r.b[i] = i >= n ? a.b[i - n] : 0;
    ppu_vmx_stb(ctx, vD, r);
}

// ---- Integer compares ---------------------------------------------------------------------------

// kind: 0 equal, 1 greater unsigned, 2 greater signed.
static inline bool ppu_vmx_icmp(uint32_t x, uint32_t y, unsigned width, unsigned kind) {
    // x and y must arrive zero-extended from their lane width, as the lane loops pass them;
    // leftover upper bits would upset the equality and the order alike.
    if (kind == 0) return x == y;
    if (kind == 1) return x > y;
    // Flipping the sign bit maps the signed range onto the unsigned one in the same order. For
    // width 8, is 0xff (-1) greater than 0x01? 0x7f > 0x81 is false, as it should be.
    uint32_t flip = 1u << (width - 1);  // bias into unsigned order
    return (x ^ flip) > (y ^ flip);
}
static inline void ppu_vmx_cmp_b(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, unsigned kind) {
    PpuVmxB a = ppu_vmx_ldb(ctx, vA), b = ppu_vmx_ldb(ctx, vB), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 16; i++) r.b[i] = ppu_vmx_icmp(a.b[i], b.b[i], 8, kind) ? 0xff : 0;
    ppu_vmx_stb(ctx, vD, r);
}
static inline void ppu_vmx_cmp_h(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, unsigned kind) {
    PpuVmxH a = ppu_vmx_ldh(ctx, vA), b = ppu_vmx_ldh(ctx, vB), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 8; i++) r.h[i] = ppu_vmx_icmp(a.h[i], b.h[i], 16, kind) ? 0xffff : 0;
    ppu_vmx_sth(ctx, vD, r);
}
static inline void ppu_vmx_cmp_w(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, unsigned kind) {
    PpuVmxW a = ppu_vmx_ldw(ctx, vA), b = ppu_vmx_ldw(ctx, vB), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) r.w[i] = ppu_vmx_icmp(a.w[i], b.w[i], 32, kind) ? 0xffffffffu : 0;
    ppu_vmx_stw(ctx, vD, r);
}
// Reads the mask back from vD, so it has to run after the compare has stored its result. Reading
// the sources again instead would fail when vD is one of them.
static inline void ppu_vmx_record(PpuContext *ctx, unsigned vD) {
    ppu_vmx_set_cr6(ctx, ppu_vmx_cr6_of(ppu_vmx_reg(ctx, vD)));
}
static inline void ppu_op_vcmpequb(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_cmp_b(ctx, vD, vA, vB, 0); }
static inline void ppu_op_vcmpequh(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_cmp_h(ctx, vD, vA, vB, 0); }
static inline void ppu_op_vcmpequw(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    // Equality of words goes through the named helper; the other integer compares use the generic
    // lane loops with kind 1 or 2, or kind 0 for bytes and halfwords.
    ppu_vcmpequw(ppu_vmx_reg(ctx, vD), ppu_vmx_reg(ctx, vA), ppu_vmx_reg(ctx, vB));
}
static inline void ppu_op_vcmpgtub(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_cmp_b(ctx, vD, vA, vB, 1); }
static inline void ppu_op_vcmpgtuh(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_cmp_h(ctx, vD, vA, vB, 1); }
static inline void ppu_op_vcmpgtuw(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_cmp_w(ctx, vD, vA, vB, 1); }
static inline void ppu_op_vcmpgtsb(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_cmp_b(ctx, vD, vA, vB, 2); }
static inline void ppu_op_vcmpgtsh(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_cmp_h(ctx, vD, vA, vB, 2); }
static inline void ppu_op_vcmpgtsw(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_cmp_w(ctx, vD, vA, vB, 2); }
// Record forms reuse the plain compare and then derive CR6 from its mask. The order of the two
// calls matters, since the second one looks at the new vD.
static inline void ppu_op_vcmpequb_rc(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_op_vcmpequb(ctx, vD, vA, vB); ppu_vmx_record(ctx, vD); }
static inline void ppu_op_vcmpequh_rc(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_op_vcmpequh(ctx, vD, vA, vB); ppu_vmx_record(ctx, vD); }
static inline void ppu_op_vcmpequw_rc(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_op_vcmpequw(ctx, vD, vA, vB); ppu_vmx_record(ctx, vD); }
static inline void ppu_op_vcmpgtub_rc(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_op_vcmpgtub(ctx, vD, vA, vB); ppu_vmx_record(ctx, vD); }
static inline void ppu_op_vcmpgtuh_rc(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_op_vcmpgtuh(ctx, vD, vA, vB); ppu_vmx_record(ctx, vD); }
static inline void ppu_op_vcmpgtuw_rc(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_op_vcmpgtuw(ctx, vD, vA, vB); ppu_vmx_record(ctx, vD); }
static inline void ppu_op_vcmpgtsb_rc(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_op_vcmpgtsb(ctx, vD, vA, vB); ppu_vmx_record(ctx, vD); }
static inline void ppu_op_vcmpgtsh_rc(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_op_vcmpgtsh(ctx, vD, vA, vB); ppu_vmx_record(ctx, vD); }
static inline void ppu_op_vcmpgtsw_rc(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_op_vcmpgtsw(ctx, vD, vA, vB); ppu_vmx_record(ctx, vD); }

// ---- Packs and unpacks --------------------------------------------------------------------------

// Packs narrow the elements of vA (then vB) into the left (right) half of vD. kind: 0 modulo,
// 1 unsigned source to unsigned saturated, 2 signed source to unsigned saturated, 3 signed source
// to signed saturated.
static inline int64_t ppu_vmx_pack(int64_t v, unsigned bits, unsigned kind, bool *sat) {
    // Modulo returns the value untouched and leaves the narrowing to the caller's cast: 0x1234
    // packs to 0x34.
    if (kind == 0) return v;
    // For 8 bits the bounds are -128 and 127. Kinds 1 and 2 share the last return with bounds 0
    // and 255; they differ only in how the caller widened the source.
    if (kind == 3) return ppu_vmx_clamp(v, -(int64_t{1} << (bits - 1)), (int64_t{1} << (bits - 1)) - 1, sat);
    return ppu_vmx_clamp(v, 0, (int64_t{1} << bits) - 1, sat);
}
static inline void ppu_vmx_pack_h(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, unsigned kind) {
    PpuVmxH a = ppu_vmx_ldh(ctx, vA), b = ppu_vmx_ldh(ctx, vB);
    PpuVmxB r;
    bool sat = false;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 16; i++) {
        uint16_t e = i < 8 ? a.h[i] : b.h[i - 8];
        // The widening decides what a set top bit means: 0xffff is 65535 for kind 1 and packs to
        // 255, but -1 for kind 2 and packs to 0. Both set SAT.
        int64_t v = kind >= 2 ? static_cast<int16_t>(e) : static_cast<int64_t>(e);
        r.b[i] = static_cast<uint8_t>(ppu_vmx_pack(v, 8, kind, &sat));
    }
    ppu_vmx_stb(ctx, vD, r);
    ppu_vmx_sat(ctx, sat);
}
static inline void ppu_vmx_pack_w(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB, unsigned kind) {
    PpuVmxW a = ppu_vmx_ldw(ctx, vA), b = ppu_vmx_ldw(ctx, vB);
    PpuVmxH r;
    bool sat = false;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 8; i++) {
        uint32_t e = i < 4 ? a.w[i] : b.w[i - 4];
        // The int64_t cast on the unsigned arm again keeps the signed arm from turning into
        // uint32_t, which would make every negative word look like a large positive one.
        int64_t v = kind >= 2 ? static_cast<int32_t>(e) : static_cast<int64_t>(e);
        r.h[i] = static_cast<uint16_t>(ppu_vmx_pack(v, 16, kind, &sat));
    }
    ppu_vmx_sth(ctx, vD, r);
    ppu_vmx_sat(ctx, sat);
}
// The trailing argument is the kind of ppu_vmx_pack: 0 wraps, 1 is unsigned to unsigned, 2 signed
// to unsigned, 3 signed to signed. The word packs follow the same numbering.
static inline void ppu_op_vpkuhum(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_pack_h(ctx, vD, vA, vB, 0); }
static inline void ppu_op_vpkuhus(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_pack_h(ctx, vD, vA, vB, 1); }
static inline void ppu_op_vpkshus(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_pack_h(ctx, vD, vA, vB, 2); }
static inline void ppu_op_vpkshss(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_pack_h(ctx, vD, vA, vB, 3); }
static inline void ppu_op_vpkuwum(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_pack_w(ctx, vD, vA, vB, 0); }
static inline void ppu_op_vpkuwus(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_pack_w(ctx, vD, vA, vB, 1); }
static inline void ppu_op_vpkswus(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_pack_w(ctx, vD, vA, vB, 2); }
static inline void ppu_op_vpkswss(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) { ppu_vmx_pack_w(ctx, vD, vA, vB, 3); }

// 32-bit pixels (bit 7, then the top five bits of each of bytes 1-3) to 1:5:5:5 halfwords.
static inline void ppu_op_vpkpx(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    PpuVmxW a = ppu_vmx_ldw(ctx, vA), b = ppu_vmx_ldw(ctx, vB);
    PpuVmxH r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 8; i++) {
        uint32_t w = i < 4 ? a.w[i] : b.w[i - 4];
        // Drops the low three bits of each colour byte and all but the lowest bit of byte 0.
        // 0x01f80000 gives 0x8000 from byte 0 and 0x1f << 10 = 0x7c00 from byte 1, together
        // 0xfc00. Nothing saturates, so SAT is untouched.
        r.h[i] = static_cast<uint16_t>(((w >> 24) & 1u) << 15 | ((w >> 19) & 0x1fu) << 10 | ((w >> 11) & 0x1fu) << 5 |
                                       ((w >> 3) & 0x1fu));
    }
    ppu_vmx_sth(ctx, vD, r);
}

// Unpacks sign-extend the high (elements 0..n/2-1) or low half of vB to double width.
static inline void ppu_vmx_unpack_b(PpuContext *ctx, unsigned vD, unsigned vB, unsigned half) {
    // half is the index of the first source element, 0 or 8. The whole source is copied before the
    // store, since the wider result would otherwise overwrite elements not yet read when vD is vB.
    PpuVmxB b = ppu_vmx_ldb(ctx, vB);
    PpuVmxH r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 8; i++) r.h[i] = static_cast<uint16_t>(static_cast<int8_t>(b.b[half + i]));
    ppu_vmx_sth(ctx, vD, r);
}
static inline void ppu_vmx_unpack_h(PpuContext *ctx, unsigned vD, unsigned vB, unsigned half) {
    // half is 0 or 4 here, counted in halfwords. The int16_t cast carries the sign into the upper
    // 16 bits: 0x8000 becomes 0xffff8000.
    PpuVmxH b = ppu_vmx_ldh(ctx, vB);
    PpuVmxW r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) r.w[i] = static_cast<uint32_t>(static_cast<int16_t>(b.h[half + i]));
    ppu_vmx_stw(ctx, vD, r);
}
// 1:5:5:5 halfwords to 32-bit pixels: the top bit sign-extended into byte 0, each 5-bit field
// zero-extended into one of bytes 1-3.
static inline void ppu_vmx_unpack_px(PpuContext *ctx, unsigned vD, unsigned vB, unsigned half) {
    PpuVmxH b = ppu_vmx_ldh(ctx, vB);
    PpuVmxW r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) {
        uint32_t h = b.h[half + i];
        // 0xfc00 becomes 0xff1f0000: the top bit fills byte 0 and the first field lands in the low
        // five bits of byte 1. vpkpx reads the top five bits of a byte, so packing this again does
        // not give back the original unless the fields are first shifted left by 3.
        r.w[i] = ((h & 0x8000u) ? 0xff000000u : 0u) | ((h >> 10) & 0x1fu) << 16 | ((h >> 5) & 0x1fu) << 8 | (h & 0x1fu);
    }
    ppu_vmx_stw(ctx, vD, r);
}
// The trailing argument is the first source element, so it depends on the element size: the low
// half starts at 8 for bytes and at 4 for halfwords and pixels.
static inline void ppu_op_vupkhsb(PpuContext *ctx, unsigned vD, unsigned vB) { ppu_vmx_unpack_b(ctx, vD, vB, 0); }
static inline void ppu_op_vupklsb(PpuContext *ctx, unsigned vD, unsigned vB) { ppu_vmx_unpack_b(ctx, vD, vB, 8); }
static inline void ppu_op_vupkhsh(PpuContext *ctx, unsigned vD, unsigned vB) { ppu_vmx_unpack_h(ctx, vD, vB, 0); }
static inline void ppu_op_vupklsh(PpuContext *ctx, unsigned vD, unsigned vB) { ppu_vmx_unpack_h(ctx, vD, vB, 4); }
static inline void ppu_op_vupkhpx(PpuContext *ctx, unsigned vD, unsigned vB) { ppu_vmx_unpack_px(ctx, vD, vB, 0); }
static inline void ppu_op_vupklpx(PpuContext *ctx, unsigned vD, unsigned vB) { ppu_vmx_unpack_px(ctx, vD, vB, 4); }

// ---- Floating-point lanes -----------------------------------------------------------------------

// Assembler order vD,vA,vC,vB: the helpers take the fields as vA, vB, vC.
static inline void ppu_op_vmaddfp(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vC, unsigned vB) {
    // The operation is vA * vC + vB, but the parameters follow the assembler's vA, vC, vB while
    // the helper takes vA, vB, vC. Passing them on in parameter order would swap the addend and a
    // factor without any compiler complaint.
    ppu_vmaddfp(ppu_vmx_reg(ctx, vD), ppu_vmx_reg(ctx, vA), ppu_vmx_reg(ctx, vB), ppu_vmx_reg(ctx, vC), ctx->vscr);
}
static inline void ppu_op_vnmsubfp(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vC, unsigned vB) {
    // Same reordering as in vmaddfp; here the helper's vB is the value the product is subtracted
    // from, -(vA * vC - vB).
    ppu_vnmsubfp(ppu_vmx_reg(ctx, vD), ppu_vmx_reg(ctx, vA), ppu_vmx_reg(ctx, vB), ppu_vmx_reg(ctx, vC), ctx->vscr);
}
static inline void ppu_op_vaddfp(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    // ctx->vscr goes along because its NJ bit selects the non-Java mode, which concerns how
    // denormals are treated. The float compares further down take no VSCR argument.
    ppu_vaddfp(ppu_vmx_reg(ctx, vD), ppu_vmx_reg(ctx, vA), ppu_vmx_reg(ctx, vB), ctx->vscr);
}
static inline void ppu_op_vsubfp(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    ppu_vsubfp(ppu_vmx_reg(ctx, vD), ppu_vmx_reg(ctx, vA), ppu_vmx_reg(ctx, vB), ctx->vscr);
}
static inline void ppu_op_vminfp(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    ppu_vminfp(ppu_vmx_reg(ctx, vD), ppu_vmx_reg(ctx, vA), ppu_vmx_reg(ctx, vB), ctx->vscr);
}
static inline void ppu_op_vmaxfp(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    ppu_vmaxfp(ppu_vmx_reg(ctx, vD), ppu_vmx_reg(ctx, vA), ppu_vmx_reg(ctx, vB), ctx->vscr);
}
static inline void ppu_op_vrefp(PpuContext *ctx, unsigned vD, unsigned vB) {
    ppu_vrefp(ppu_vmx_reg(ctx, vD), ppu_vmx_reg(ctx, vB), ctx->vscr);
}
static inline void ppu_op_vrsqrtefp(PpuContext *ctx, unsigned vD, unsigned vB) {
    ppu_vrsqrtefp(ppu_vmx_reg(ctx, vD), ppu_vmx_reg(ctx, vB), ctx->vscr);
}
static inline void ppu_op_vexptefp(PpuContext *ctx, unsigned vD, unsigned vB) {
    ppu_vmx_vexptefp(ppu_vmx_reg(ctx, vD), ppu_vmx_reg(ctx, vB), ctx->vscr);
}
static inline void ppu_op_vlogefp(PpuContext *ctx, unsigned vD, unsigned vB) {
    ppu_vmx_vlogefp(ppu_vmx_reg(ctx, vD), ppu_vmx_reg(ctx, vB), ctx->vscr);
}
static inline void ppu_op_vrfin(PpuContext *ctx, unsigned vD, unsigned vB) {
    ppu_vmx_vrfin(ppu_vmx_reg(ctx, vD), ppu_vmx_reg(ctx, vB), ctx->vscr);
}
static inline void ppu_op_vrfiz(PpuContext *ctx, unsigned vD, unsigned vB) {
    ppu_vmx_vrfiz(ppu_vmx_reg(ctx, vD), ppu_vmx_reg(ctx, vB), ctx->vscr);
}
static inline void ppu_op_vrfip(PpuContext *ctx, unsigned vD, unsigned vB) {
    ppu_vmx_vrfip(ppu_vmx_reg(ctx, vD), ppu_vmx_reg(ctx, vB), ctx->vscr);
}
static inline void ppu_op_vrfim(PpuContext *ctx, unsigned vD, unsigned vB) {
    ppu_vmx_vrfim(ppu_vmx_reg(ctx, vD), ppu_vmx_reg(ctx, vB), ctx->vscr);
}

// Conversions: UIMM 0 is the named helper's case; other scales go through the scaled helpers.
static inline void ppu_op_vctsxs(PpuContext *ctx, unsigned vD, unsigned vB, unsigned UIMM) {
    // The conversions to integer get a pointer to VSCR because they may have to set SAT, unlike
    // the arithmetic helpers above. Masking UIMM makes the choice of helper depend on the five-bit
    // field alone.
    if ((UIMM & 31) == 0) ppu_vctsxs(ppu_vmx_reg(ctx, vD), ppu_vmx_reg(ctx, vB), &ctx->vscr);
    else ppu_vmx_vctsxs_scaled(ppu_vmx_reg(ctx, vD), ppu_vmx_reg(ctx, vB), UIMM, &ctx->vscr);
}
static inline void ppu_op_vctuxs(PpuContext *ctx, unsigned vD, unsigned vB, unsigned UIMM) {
    // There is no separate case for scale 0 here: every scale, 0 included, goes through the scaled
    // helper.
    ppu_vmx_vctuxs_scaled(ppu_vmx_reg(ctx, vD), ppu_vmx_reg(ctx, vB), UIMM, &ctx->vscr);
}
static inline void ppu_op_vcfsx(PpuContext *ctx, unsigned vD, unsigned vB, unsigned UIMM) {
    // Conversion from integer cannot exceed the range of a float, so no VSCR pointer is passed.
    // UIMM is the power of two the integer is divided by: an input of 3 with UIMM 1 means 1.5.
    if ((UIMM & 31) == 0) ppu_vcfsx(ppu_vmx_reg(ctx, vD), ppu_vmx_reg(ctx, vB));
    else ppu_vmx_vcfsx_scaled(ppu_vmx_reg(ctx, vD), ppu_vmx_reg(ctx, vB), UIMM);
}
static inline void ppu_op_vcfux(PpuContext *ctx, unsigned vD, unsigned vB, unsigned UIMM) {
    ppu_vmx_vcfux_scaled(ppu_vmx_reg(ctx, vD), ppu_vmx_reg(ctx, vB), UIMM);
}

// Float compares: IEEE single compares without flush; a NaN makes the lane false (vcmpbfp: out
// of both bounds).
static inline float ppu_vmx_lane_f(uint32_t b) {
    float f;
    // Copies the bit pattern rather than converting the number, so 0x3f800000 becomes 1.0f. memcpy
    // does this without breaking the aliasing rules.
    std::memcpy(&f, &b, 4);
    return f;
}
static inline void ppu_op_vcmpeqfp(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    ppu_vcmpeqfp(ppu_vmx_reg(ctx, vD), ppu_vmx_reg(ctx, vA), ppu_vmx_reg(ctx, vB));
}
static inline void ppu_op_vcmpgtfp(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    ppu_vcmpgtfp(ppu_vmx_reg(ctx, vD), ppu_vmx_reg(ctx, vA), ppu_vmx_reg(ctx, vB));
}
static inline void ppu_op_vcmpgefp(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    PpuVmxW a = ppu_vmx_ldw(ctx, vA), b = ppu_vmx_ldw(ctx, vB), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) r.w[i] = ppu_vmx_lane_f(a.w[i]) >= ppu_vmx_lane_f(b.w[i]) ? 0xffffffffu : 0u;
    ppu_vmx_stw(ctx, vD, r);
}
// Bit 31 set when vA > vB is not known, bit 30 when vA >= -vB is not known; other bits 0.
static inline void ppu_op_vcmpbfp(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    PpuVmxW a = ppu_vmx_ldw(ctx, vA), b = ppu_vmx_ldw(ctx, vB), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) {
        // y is a symmetric bound, and the tests ask whether x lies in [-y, y]. For y = 2: x = 1
        // gives 0, x = 3 gives 0x80000000 and x = -3 gives 0x40000000.
        float x = ppu_vmx_lane_f(a.w[i]), y = ppu_vmx_lane_f(b.w[i]);
        // Written as passed tests that yield 0, so a NaN fails both and gives 0xc0000000. A
        // negative bound leaves no valid range: with y = -1, x = 0 fails both tests too.
        r.w[i] = (x <= y ? 0u : 0x80000000u) | (x >= -y ? 0u : 0x40000000u);
    }
    ppu_vmx_stw(ctx, vD, r);
}
static inline void ppu_op_vcmpeqfp_rc(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    ppu_op_vcmpeqfp(ctx, vD, vA, vB);
    ppu_vmx_record(ctx, vD);
}
static inline void ppu_op_vcmpgtfp_rc(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    // Unlike its neighbours, this one takes the CR6 field from the helper's return value instead
    // of scanning the mask in vD.
    ppu_vmx_set_cr6(ctx, ppu_vcmpgtfp_rc(ppu_vmx_reg(ctx, vD), ppu_vmx_reg(ctx, vA), ppu_vmx_reg(ctx, vB)));
}
static inline void ppu_op_vcmpgefp_rc(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    ppu_op_vcmpgefp(ctx, vD, vA, vB);
    ppu_vmx_record(ctx, vD);
}
// CR6 = 0b0010 when every lane is within its bounds, else 0.
static inline void ppu_op_vcmpbfp_rc(PpuContext *ctx, unsigned vD, unsigned vA, unsigned vB) {
    // The general scan in ppu_vmx_record would not fit here: lanes hold 0x80000000 or 0x40000000
    // rather than all ones, and the result must never report the "all true" bit.
    ppu_op_vcmpbfp(ctx, vD, vA, vB);
    const uint8_t *d = ppu_vmx_reg(ctx, vD);
    // Looks at the stored lanes after the compare. A single out-of-bounds or NaN lane leaves a
    // nonzero byte and turns CR6 into 0.
    bool in = true;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 16; i++) in = in && d[i] == 0;
    ppu_vmx_set_cr6(ctx, in ? 0x2u : 0x0u);
}
