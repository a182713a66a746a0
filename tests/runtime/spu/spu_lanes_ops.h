// The lane helpers the lane test compares between the plain and the intrinsic paths, with their
// operand shapes: RR (t, a, b), RI (t, a, imm), RRT (t, a, b reading t), R1 (t, a), RRR (t, a, b, c).
// Each translation unit that includes spu_lanes.h inside its own namespace exports the list as a table.
#pragma once

#include "runtime/spu/spu_context.h"

#include <cstdint>

#define SPU_LANE_OPS(X)                                                                                       \
    X(RR, a) X(RI, ai) X(RR, sf) X(RI, sfi) X(RR, ah) X(RI, ahi) X(RR, sfh) X(RI, sfhi) X(RRT, addx)            \
    X(RRT, sfx) X(RR, cg) X(RRT, cgx) X(RR, bg) X(RRT, bgx) X(RR, mpy) X(RR, mpyu) X(RI, mpyi) X(RI, mpyui)      \
    X(RRR, mpya) X(RR, mpyh) X(RR, mpys) X(RR, mpyhh) X(RRT, mpyhha) X(RR, mpyhhu) X(RRT, mpyhhau) X(R1, clz)     \
    X(R1, cntb) X(R1, fsm) X(R1, fsmh) X(R1, fsmb) X(R1, gb) X(R1, gbh) X(R1, gbb) X(RR, avgb) X(RR, absdb)       \
    X(RR, sumb) X(R1, xsbh) X(R1, xshw) X(R1, xswd) X(RR, and) X(RR, andc) X(RR, or) X(RR, orc) X(RR, xor)       \
    X(RR, nand) X(RR, nor) X(RR, eqv) X(RRR, selb) X(RRR, shufb) X(RI, andi) X(RI, andhi) X(RI, andbi)           \
    X(RI, ori) X(RI, orhi) X(RI, orbi) X(RI, xori) X(RI, xorhi) X(RI, xorbi) X(R1, orx) X(RR, shl) X(RI, shli)   \
    X(RR, shlh) X(RI, shlhi) X(RR, rot) X(RI, roti) X(RR, roth) X(RI, rothi) X(RR, rotm) X(RI, rotmi)            \
    X(RR, rotma) X(RI, rotmai) X(RR, rothm) X(RI, rothmi) X(RR, rotmah) X(RI, rotmahi) X(RR, rotqby)             \
    X(RI, rotqbyi) X(RR, rotqbybi) X(RR, shlqby) X(RI, shlqbyi) X(RR, shlqbybi) X(RR, rotqmby) X(RI, rotqmbyi)   \
    X(RR, rotqmbybi) X(RR, shlqbi) X(RI, shlqbii) X(RR, rotqbi) X(RI, rotqbii) X(RR, rotqmbi) X(RI, rotqmbii)    \
    X(RR, ceq) X(RR, cgt) X(RR, clgt) X(RR, ceqh) X(RR, cgth) X(RR, clgth) X(RR, ceqb) X(RR, cgtb) X(RR, clgtb)  \
    X(RI, ceqi) X(RI, cgti) X(RI, clgti) X(RI, ceqhi) X(RI, cgthi) X(RI, clgthi) X(RI, ceqbi) X(RI, cgtbi)       \
    X(RI, clgtbi) X(RR, fa) X(RR, fs) X(RR, fm) X(RRR, fma) X(RRR, fms) X(RRR, fnms) X(RR, fceq) X(RR, fcgt)     \
    X(R1, frest) X(RR, fi)

using SpuLaneFn = void (*)(SpuReg &t, const SpuReg &a, const SpuReg &b, const SpuReg &c, uint32_t imm);

struct SpuLaneRow {
    const char *name;
    SpuLaneFn fn;
};

#define SPU_LANE_WRAP_RR(op) [](SpuReg &t, const SpuReg &a, const SpuReg &b, const SpuReg &, uint32_t) { spu_##op(t, a, b); }
#define SPU_LANE_WRAP_RRT(op) SPU_LANE_WRAP_RR(op)
#define SPU_LANE_WRAP_RI(op) [](SpuReg &t, const SpuReg &a, const SpuReg &, const SpuReg &, uint32_t i) { spu_##op(t, a, i); }
#define SPU_LANE_WRAP_R1(op) [](SpuReg &t, const SpuReg &a, const SpuReg &, const SpuReg &, uint32_t) { spu_##op(t, a); }
#define SPU_LANE_WRAP_RRR(op) [](SpuReg &t, const SpuReg &a, const SpuReg &b, const SpuReg &c, uint32_t) { spu_##op(t, a, b, c); }
#define SPU_LANE_ROW(kind, op) {#op, SPU_LANE_WRAP_##kind(op)},

extern const SpuLaneRow *const spu_lane_rows_plain;
extern const SpuLaneRow *const spu_lane_rows_vector;
