// The decoder: instruction words (encoded by the PowerPC assembler from the text in each row) to
// the ppu_op_ call the lifter emits, fields in assembler order; and the words it must refuse.
#include "tools/ppu-lift/ppu_lift.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Feeds 32-bit instruction words to lift_decode and checks the LiftInsn it fills in. The rows of
// DECODE_ROWS go one step further, through lift_op_call, so that the emitted text is checked along
// with the decoding. The other tests look at what the call text does not show: the mask of written
// registers, the branch fields, the reason given for a refused word, and the decoder's own lists
// of samples and names. Each word is decoded into a new LiftInsn and a new reason string, so the
// rows do not depend on one another or on their order.
struct DecodeRow {
    // The instruction as a number, with the primary opcode in its top six bits. 0x3861FFF0 splits
    // into opcode 14, register fields 3 and 1, and the low half 0xFFF0, which is -16 as a signed
    // 16-bit value. Some forms keep selector bits at the bottom: 0xE864FFFE ends in binary 10,
    // which picks lwa rather than ld (00) or ldu (01), and those two bits must be cleared from the
    // displacement, leaving 0xFFFC or -4.
    uint32_t word;
    // Printed only when a check fails and never compared, so a mistake here goes unnoticed by the
    // test. It may be a shorthand whose operands differ from the encoded ones: "srdi 3,3,3" is
    // rldicl with a rotate of 64 - 3 = 61 and a mask start of 3, and "sldi 3,3,2" is rldicr with a
    // mask end of 63 - 2 = 61.
    const char *assembly;  // what the assembler was given
    // Immediates are in decimal, signed or unsigned as the instruction defines them: 0xFFF0 in
    // addi prints as -16, while 0x8000 in oris prints as 32768. A record form adds _rc to the
    // name. Some trailing operands appear only when they are not zero: plain lwarx has three
    // operands after ctx and gains a fourth, 1, when its low bit is set; likewise sync has none
    // and lwsync has 1.
    const char *call;      // what the lifter emits
};

// clang-format off
const DecodeRow DECODE_ROWS[] = {
    {0x3861FFF0U, "addi 3,1,-16", "ppu_op_addi(ctx, 3, 1, -16)"},
    {0x38600000U, "li 3,0", "ppu_op_addi(ctx, 3, 0, 0)"},
    {0x3C608021U, "lis 3,-32735", "ppu_op_addis(ctx, 3, 0, -32735)"},
    {0x30A6FFFFU, "addic 5,6,-1", "ppu_op_addic(ctx, 5, 6, -1)"},
    {0x34A60007U, "addic. 5,6,7", "ppu_op_addic_rc(ctx, 5, 6, 7)"},
    {0x20090040U, "subfic 0,9,64", "ppu_op_subfic(ctx, 0, 9, 64)"},
    {0x1D4AFFFEU, "mulli 10,10,-2", "ppu_op_mulli(ctx, 10, 10, -2)"},
    {0x2F84FFFBU, "cmpwi 7,4,-5", "ppu_op_cmpi(ctx, 7, 0, 4, -5)"},
    {0x2C240000U, "cmpdi 4,0", "ppu_op_cmpi(ctx, 0, 1, 4, 0)"},
    {0x2B84FFFFU, "cmplwi 7,4,65535", "ppu_op_cmpli(ctx, 7, 0, 4, 65535)"},
    {0x28A30009U, "cmpldi 1,3,9", "ppu_op_cmpli(ctx, 1, 1, 3, 9)"},
    {0x7C032000U, "cmpw 3,4", "ppu_op_cmp(ctx, 0, 0, 3, 4)"},
    {0x7F232000U, "cmpd 6,3,4", "ppu_op_cmp(ctx, 6, 1, 3, 4)"},
    {0x7D053040U, "cmplw 2,5,6", "ppu_op_cmpl(ctx, 2, 0, 5, 6)"},
    {0x7C232040U, "cmpld 3,4", "ppu_op_cmpl(ctx, 0, 1, 3, 4)"},
    {0x60000000U, "ori 0,0,0", "ppu_op_ori(ctx, 0, 0, 0)"},
    {0x64838000U, "oris 3,4,0x8000", "ppu_op_oris(ctx, 3, 4, 32768)"},
    {0x68830005U, "xori 3,4,5", "ppu_op_xori(ctx, 3, 4, 5)"},
    {0x6C83FFFFU, "xoris 3,4,65535", "ppu_op_xoris(ctx, 3, 4, 65535)"},
    {0x70890001U, "andi. 9,4,1", "ppu_op_andi_rc(ctx, 9, 4, 1)"},
    {0x7489F000U, "andis. 9,4,0xF000", "ppu_op_andis_rc(ctx, 9, 4, 61440)"},
    {0x7C642A14U, "add 3,4,5", "ppu_op_add(ctx, 3, 4, 5)"},
    {0x7C642A15U, "add. 3,4,5", "ppu_op_add_rc(ctx, 3, 4, 5)"},
    {0x7C642E14U, "addo 3,4,5", "ppu_op_addo(ctx, 3, 4, 5)"},
    {0x7C642E15U, "addo. 3,4,5", "ppu_op_addo_rc(ctx, 3, 4, 5)"},
    {0x7F391850U, "subf 25,25,3", "ppu_op_subf(ctx, 25, 25, 3)"},
    {0x7C642810U, "subfc 3,4,5", "ppu_op_subfc(ctx, 3, 4, 5)"},
    {0x7C642911U, "subfe. 3,4,5", "ppu_op_subfe_rc(ctx, 3, 4, 5)"},
    {0x7C642814U, "addc 3,4,5", "ppu_op_addc(ctx, 3, 4, 5)"},
    {0x7C642914U, "adde 3,4,5", "ppu_op_adde(ctx, 3, 4, 5)"},
    {0x7C640194U, "addze 3,4", "ppu_op_addze(ctx, 3, 4)"},
    {0x7C6401D4U, "addme 3,4", "ppu_op_addme(ctx, 3, 4)"},
    {0x7C640190U, "subfze 3,4", "ppu_op_subfze(ctx, 3, 4)"},
    {0x7C6401D0U, "subfme 3,4", "ppu_op_subfme(ctx, 3, 4)"},
    {0x7C6400D0U, "neg 3,4", "ppu_op_neg(ctx, 3, 4)"},
    {0x7C6404D1U, "nego. 3,4", "ppu_op_nego_rc(ctx, 3, 4)"},
    {0x7C6429D6U, "mullw 3,4,5", "ppu_op_mullw(ctx, 3, 4, 5)"},
    {0x7C8321D2U, "mulld 4,3,4", "ppu_op_mulld(ctx, 4, 3, 4)"},
    {0x7C8325D2U, "mulldo 4,3,4", "ppu_op_mulldo(ctx, 4, 3, 4)"},
    {0x7C642896U, "mulhw 3,4,5", "ppu_op_mulhw(ctx, 3, 4, 5)"},
    {0x7C642816U, "mulhwu 3,4,5", "ppu_op_mulhwu(ctx, 3, 4, 5)"},
    {0x7C642892U, "mulhd 3,4,5", "ppu_op_mulhd(ctx, 3, 4, 5)"},
    {0x7C642813U, "mulhdu. 3,4,5", "ppu_op_mulhdu_rc(ctx, 3, 4, 5)"},
    {0x7C642BD6U, "divw 3,4,5", "ppu_op_divw(ctx, 3, 4, 5)"},
    {0x7C642B96U, "divwu 3,4,5", "ppu_op_divwu(ctx, 3, 4, 5)"},
    {0x7C642BD2U, "divd 3,4,5", "ppu_op_divd(ctx, 3, 4, 5)"},
    {0x7C642B92U, "divdu 3,4,5", "ppu_op_divdu(ctx, 3, 4, 5)"},
    {0x7C642FD7U, "divwo. 3,4,5", "ppu_op_divwo_rc(ctx, 3, 4, 5)"},
    {0x7C832838U, "and 3,4,5", "ppu_op_and(ctx, 3, 4, 5)"},
    {0x7C832839U, "and. 3,4,5", "ppu_op_and_rc(ctx, 3, 4, 5)"},
    {0x7C832878U, "andc 3,4,5", "ppu_op_andc(ctx, 3, 4, 5)"},
    {0x7C832B78U, "or 3,4,5", "ppu_op_or(ctx, 3, 4, 5)"},
    {0x7C7F1B78U, "mr 31,3", "ppu_op_or(ctx, 31, 3, 3)"},
    {0x7FC9F379U, "mr. 9,30", "ppu_op_or_rc(ctx, 9, 30, 30)"},
    {0x7C832B38U, "orc 3,4,5", "ppu_op_orc(ctx, 3, 4, 5)"},
    {0x7C832A78U, "xor 3,4,5", "ppu_op_xor(ctx, 3, 4, 5)"},
    {0x7C832BB8U, "nand 3,4,5", "ppu_op_nand(ctx, 3, 4, 5)"},
    {0x7C8328F8U, "nor 3,4,5", "ppu_op_nor(ctx, 3, 4, 5)"},
    {0x7C8320F8U, "not 3,4", "ppu_op_nor(ctx, 3, 4, 4)"},
    {0x7C832A38U, "eqv 3,4,5", "ppu_op_eqv(ctx, 3, 4, 5)"},
    {0x7C830774U, "extsb 3,4", "ppu_op_extsb(ctx, 3, 4)"},
    {0x7C830735U, "extsh. 3,4", "ppu_op_extsh_rc(ctx, 3, 4)"},
    {0x7C6307B4U, "extsw 3,3", "ppu_op_extsw(ctx, 3, 3)"},
    {0x7C830034U, "cntlzw 3,4", "ppu_op_cntlzw(ctx, 3, 4)"},
    {0x7C830074U, "cntlzd 3,4", "ppu_op_cntlzd(ctx, 3, 4)"},
    {0x7C832830U, "slw 3,4,5", "ppu_op_slw(ctx, 3, 4, 5)"},
    {0x7C832C30U, "srw 3,4,5", "ppu_op_srw(ctx, 3, 4, 5)"},
    {0x7C832836U, "sld 3,4,5", "ppu_op_sld(ctx, 3, 4, 5)"},
    {0x7C832C36U, "srd 3,4,5", "ppu_op_srd(ctx, 3, 4, 5)"},
    {0x7C832E30U, "sraw 3,4,5", "ppu_op_sraw(ctx, 3, 4, 5)"},
    {0x7C832E34U, "srad 3,4,5", "ppu_op_srad(ctx, 3, 4, 5)"},
    {0x7C83FE70U, "srawi 3,4,31", "ppu_op_srawi(ctx, 3, 4, 31)"},
    {0x7C830671U, "srawi. 3,4,0", "ppu_op_srawi_rc(ctx, 3, 4, 0)"},
    {0x7C83FE76U, "sradi 3,4,63", "ppu_op_sradi(ctx, 3, 4, 63)"},
    {0x7C832E75U, "sradi. 3,4,5", "ppu_op_sradi_rc(ctx, 3, 4, 5)"},
    {0x5483103AU, "rlwinm 3,4,2,0,29", "ppu_op_rlwinm(ctx, 3, 4, 2, 0, 29)"},
    {0x5559003CU, "clrrwi 25,10,1", "ppu_op_rlwinm(ctx, 25, 10, 0, 0, 30)"},
    {0x5483F87FU, "rlwinm. 3,4,31,1,31", "ppu_op_rlwinm_rc(ctx, 3, 4, 31, 1, 31)"},
    {0x5083442EU, "rlwimi 3,4,8,16,23", "ppu_op_rlwimi(ctx, 3, 4, 8, 16, 23)"},
    {0x5C83283EU, "rlwnm 3,4,5,0,31", "ppu_op_rlwnm(ctx, 3, 4, 5, 0, 31)"},
    {0x7883F842U, "rldicl 3,4,63,1", "ppu_op_rldicl(ctx, 3, 4, 63, 1)"},
    {0x794A0020U, "clrldi 10,10,32", "ppu_op_rldicl(ctx, 10, 10, 0, 32)"},
    {0x7863E8C2U, "srdi 3,3,3", "ppu_op_rldicl(ctx, 3, 3, 61, 3)"},
    {0x788307E1U, "rldicl. 3,4,0,63", "ppu_op_rldicl_rc(ctx, 3, 4, 0, 63)"},
    {0x78631764U, "sldi 3,3,2", "ppu_op_rldicr(ctx, 3, 3, 2, 61)"},
    {0x788307C6U, "rldicr 3,4,32,31", "ppu_op_rldicr(ctx, 3, 4, 32, 31)"},
    {0x78631788U, "rldic 3,3,2,30", "ppu_op_rldic(ctx, 3, 3, 2, 30)"},
    {0x7883420EU, "rldimi 3,4,40,8", "ppu_op_rldimi(ctx, 3, 4, 40, 8)"},
    {0x78832810U, "rldcl 3,4,5,0", "ppu_op_rldcl(ctx, 3, 4, 5, 0)"},
    {0x78832FB2U, "rldcr 3,4,5,62", "ppu_op_rldcr(ctx, 3, 4, 5, 62)"},
    {0x80628078U, "lwz 3,-32648(2)", "ppu_op_lwz(ctx, 3, -32648, 2)"},
    {0x84690004U, "lwzu 3,4(9)", "ppu_op_lwzu(ctx, 3, 4, 9)"},
    {0x88C90001U, "lbz 6,1(9)", "ppu_op_lbz(ctx, 6, 1, 9)"},
    {0x8CC90001U, "lbzu 6,1(9)", "ppu_op_lbzu(ctx, 6, 1, 9)"},
    {0xA0640000U, "lhz 3,0(4)", "ppu_op_lhz(ctx, 3, 0, 4)"},
    {0xA4640002U, "lhzu 3,2(4)", "ppu_op_lhzu(ctx, 3, 2, 4)"},
    {0xA864FFFEU, "lha 3,-2(4)", "ppu_op_lha(ctx, 3, -2, 4)"},
    {0xAC640002U, "lhau 3,2(4)", "ppu_op_lhau(ctx, 3, 2, 4)"},
    {0x93E100A4U, "stw 31,164(1)", "ppu_op_stw(ctx, 31, 164, 1)"},
    {0x9421FFF0U, "stwu 1,-16(1)", "ppu_op_stwu(ctx, 1, -16, 1)"},
    {0x98640000U, "stb 3,0(4)", "ppu_op_stb(ctx, 3, 0, 4)"},
    {0x9C640001U, "stbu 3,1(4)", "ppu_op_stbu(ctx, 3, 1, 4)"},
    {0xB0640006U, "sth 3,6(4)", "ppu_op_sth(ctx, 3, 6, 4)"},
    {0xB4640002U, "sthu 3,2(4)", "ppu_op_sthu(ctx, 3, 2, 4)"},
    {0xBBA1FFF4U, "lmw 29,-12(1)", "ppu_op_lmw(ctx, 29, -12, 1)"},
    {0xBFA1FFF4U, "stmw 29,-12(1)", "ppu_op_stmw(ctx, 29, -12, 1)"},
    {0xE8010010U, "ld 0,16(1)", "ppu_op_ld(ctx, 0, 16, 1)"},
    {0xE8648000U, "ld 3,-32768(4)", "ppu_op_ld(ctx, 3, -32768, 4)"},
    {0xE8640009U, "ldu 3,8(4)", "ppu_op_ldu(ctx, 3, 8, 4)"},
    {0xE864FFFEU, "lwa 3,-4(4)", "ppu_op_lwa(ctx, 3, -4, 4)"},
    {0xFBE1FFF8U, "std 31,-8(1)", "ppu_op_std(ctx, 31, -8, 1)"},
    {0xF821FEC1U, "stdu 1,-320(1)", "ppu_op_stdu(ctx, 1, -320, 1)"},
    {0x7C69182EU, "lwzx 3,9,3", "ppu_op_lwzx(ctx, 3, 9, 3)"},
    {0x7C69186EU, "lwzux 3,9,3", "ppu_op_lwzux(ctx, 3, 9, 3)"},
    {0x7D2A1AAAU, "lwax 9,10,3", "ppu_op_lwax(ctx, 9, 10, 3)"},
    {0x7D2A1AEAU, "lwaux 9,10,3", "ppu_op_lwaux(ctx, 9, 10, 3)"},
    {0x7D2A482AU, "ldx 9,10,9", "ppu_op_ldx(ctx, 9, 10, 9)"},
    {0x7D2A486AU, "ldux 9,10,9", "ppu_op_ldux(ctx, 9, 10, 9)"},
    {0x7C6428AEU, "lbzx 3,4,5", "ppu_op_lbzx(ctx, 3, 4, 5)"},
    {0x7C6428EEU, "lbzux 3,4,5", "ppu_op_lbzux(ctx, 3, 4, 5)"},
    {0x7C63222EU, "lhzx 3,3,4", "ppu_op_lhzx(ctx, 3, 3, 4)"},
    {0x7C65226EU, "lhzux 3,5,4", "ppu_op_lhzux(ctx, 3, 5, 4)"},
    {0x7C6322AEU, "lhax 3,3,4", "ppu_op_lhax(ctx, 3, 3, 4)"},
    {0x7C6522EEU, "lhaux 3,5,4", "ppu_op_lhaux(ctx, 3, 5, 4)"},
    {0x7C64292EU, "stwx 3,4,5", "ppu_op_stwx(ctx, 3, 4, 5)"},
    {0x7C21016EU, "stwux 1,1,0", "ppu_op_stwux(ctx, 1, 1, 0)"},
    {0x7C64292AU, "stdx 3,4,5", "ppu_op_stdx(ctx, 3, 4, 5)"},
    {0x7C21016AU, "stdux 1,1,0", "ppu_op_stdux(ctx, 1, 1, 0)"},
    {0x7C6429AEU, "stbx 3,4,5", "ppu_op_stbx(ctx, 3, 4, 5)"},
    {0x7C6429EEU, "stbux 3,4,5", "ppu_op_stbux(ctx, 3, 4, 5)"},
    {0x7C642B2EU, "sthx 3,4,5", "ppu_op_sthx(ctx, 3, 4, 5)"},
    {0x7C642B6EU, "sthux 3,4,5", "ppu_op_sthux(ctx, 3, 4, 5)"},
    {0x7C60242CU, "lwbrx 3,0,4", "ppu_op_lwbrx(ctx, 3, 0, 4)"},
    {0x7C60262CU, "lhbrx 3,0,4", "ppu_op_lhbrx(ctx, 3, 0, 4)"},
    {0x7C60252CU, "stwbrx 3,0,4", "ppu_op_stwbrx(ctx, 3, 0, 4)"},
    {0x7C60272CU, "sthbrx 3,0,4", "ppu_op_sthbrx(ctx, 3, 0, 4)"},
    {0x7CA464AAU, "lswi 5,4,12", "ppu_op_lswi(ctx, 5, 4, 12)"},
    {0x7CA465AAU, "stswi 5,4,12", "ppu_op_stswi(ctx, 5, 4, 12)"},
    {0x7CA3242AU, "lswx 5,3,4", "ppu_op_lswx(ctx, 5, 3, 4)"},
    {0x7CA3252AU, "stswx 5,3,4", "ppu_op_stswx(ctx, 5, 3, 4)"},
    {0x7D201828U, "lwarx 9,0,3", "ppu_op_lwarx(ctx, 9, 0, 3)"},
    {0x7D201829U, "lwarx 9,0,3,1", "ppu_op_lwarx(ctx, 9, 0, 3, 1)"},
    {0x7C6048A8U, "ldarx 3,0,9", "ppu_op_ldarx(ctx, 3, 0, 9)"},
    {0x7D40192DU, "stwcx. 10,0,3", "ppu_op_stwcx_rc(ctx, 10, 0, 3)"},
    {0x7D4049ADU, "stdcx. 10,0,9", "ppu_op_stdcx_rc(ctx, 10, 0, 9)"},
    {0x7C0802A6U, "mflr 0", "ppu_op_mfspr(ctx, 0, 8)"},
    {0x7C0803A6U, "mtlr 0", "ppu_op_mtspr(ctx, 8, 0)"},
    {0x7C6902A6U, "mfctr 3", "ppu_op_mfspr(ctx, 3, 9)"},
    {0x7D2903A6U, "mtctr 9", "ppu_op_mtspr(ctx, 9, 9)"},
    {0x7C6102A6U, "mfxer 3", "ppu_op_mfspr(ctx, 3, 1)"},
    {0x7C6103A6U, "mtxer 3", "ppu_op_mtspr(ctx, 1, 3)"},
    {0x7D8042A6U, "mfvrsave 12", "ppu_op_mfspr(ctx, 12, 256)"},
    {0x7D8043A6U, "mtvrsave 12", "ppu_op_mtspr(ctx, 256, 12)"},
    {0x7C6C42A6U, "mfspr 3,268", "ppu_op_mfspr(ctx, 3, 268)"},
    {0x7C6C42E6U, "mftb 3", "ppu_op_mftb(ctx, 3, 268)"},
    {0x7C6D42E6U, "mftbu 3", "ppu_op_mftb(ctx, 3, 269)"},
    {0x7D800026U, "mfcr 12", "ppu_op_mfcr(ctx, 12)"},
    {0x7C702026U, "mfocrf 3,2", "ppu_op_mfocrf(ctx, 3, 2)"},
    {0x7D8FF120U, "mtcrf 255,12", "ppu_op_mtcrf(ctx, 255, 12)"},
    {0x7D920120U, "mtocrf 32,12", "ppu_op_mtocrf(ctx, 32, 12)"},
    {0x4F800000U, "mcrf 7,0", "ppu_op_mcrf(ctx, 7, 0)"},
    {0x7D000400U, "mcrxr 2", "ppu_op_mcrxr(ctx, 2)"},
    {0x4C221A02U, "crand 1,2,3", "ppu_op_crand(ctx, 1, 2, 3)"},
    {0x4FDDF382U, "cror 30,29,30", "ppu_op_cror(ctx, 30, 29, 30)"},
    {0x4CC63182U, "crxor 6,6,6", "ppu_op_crxor(ctx, 6, 6, 6)"},
    {0x4C221842U, "crnor 1,2,3", "ppu_op_crnor(ctx, 1, 2, 3)"},
    {0x4C221A42U, "creqv 1,2,3", "ppu_op_creqv(ctx, 1, 2, 3)"},
    {0x4C221902U, "crandc 1,2,3", "ppu_op_crandc(ctx, 1, 2, 3)"},
    {0x4C221B42U, "crorc 1,2,3", "ppu_op_crorc(ctx, 1, 2, 3)"},
    {0x4C2219C2U, "crnand 1,2,3", "ppu_op_crnand(ctx, 1, 2, 3)"},
    {0x7C0004ACU, "sync", "ppu_op_sync(ctx)"},
    {0x7C2004ACU, "lwsync", "ppu_op_sync(ctx, 1)"},
    {0x4C00012CU, "isync", "ppu_op_isync(ctx)"},
    {0x7C0006ACU, "eieio", "ppu_op_eieio(ctx)"},
    {0x7C03222CU, "dcbt 3,4", "ppu_op_dcbt(ctx, 3, 4)"},
    {0x7C0321ECU, "dcbtst 3,4", "ppu_op_dcbtst(ctx, 3, 4)"},
    {0x7C004FECU, "dcbz 0,9", "ppu_op_dcbz(ctx, 0, 9)"},
    {0x7C03206CU, "dcbst 3,4", "ppu_op_dcbst(ctx, 3, 4)"},
    {0x7C0320ACU, "dcbf 3,4", "ppu_op_dcbf(ctx, 3, 4)"},
    {0x7C0327ACU, "icbi 3,4", "ppu_op_icbi(ctx, 3, 4)"},
    {0x7C2322ACU, "dst 3,4,1", "ppu_op_dst(ctx, 3, 4, 1)"},
    {0x7E4322ACU, "dstt 3,4,2", "ppu_op_dstt(ctx, 3, 4, 2)"},
    {0x7C6322ECU, "dstst 3,4,3", "ppu_op_dstst(ctx, 3, 4, 3)"},
    {0x7C20066CU, "dss 1", "ppu_op_dss(ctx, 1)"},
    {0x7E00066CU, "dssall", "ppu_op_dssall(ctx)"},
    {0x7FE00008U, "tw 31,0,0", "ppu_op_tw_test(ctx, 31, 0, 0)"},
    {0x0B090000U, "tdnei 9,0", "ppu_op_tdi_test(ctx, 24, 9, 0)"},
    {0x0C83FFFFU, "twi 4,3,-1", "ppu_op_twi_test(ctx, 4, 3, -1)"},
    {0x7C432088U, "td 2,3,4", "ppu_op_td_test(ctx, 2, 3, 4)"},
    {0xC0230008U, "lfs 1,8(3)", "ppu_op_lfs(ctx, 1, 8, 3)"},
    {0xC4230008U, "lfsu 1,8(3)", "ppu_op_lfsu(ctx, 1, 8, 3)"},
    {0xCBE1FFF8U, "lfd 31,-8(1)", "ppu_op_lfd(ctx, 31, -8, 1)"},
    {0xCC230008U, "lfdu 1,8(3)", "ppu_op_lfdu(ctx, 1, 8, 3)"},
    {0xD0230000U, "stfs 1,0(3)", "ppu_op_stfs(ctx, 1, 0, 3)"},
    {0xD4230004U, "stfsu 1,4(3)", "ppu_op_stfsu(ctx, 1, 4, 3)"},
    {0xD821FFF0U, "stfd 1,-16(1)", "ppu_op_stfd(ctx, 1, -16, 1)"},
    {0xDC230008U, "stfdu 1,8(3)", "ppu_op_stfdu(ctx, 1, 8, 3)"},
    {0x7C23242EU, "lfsx 1,3,4", "ppu_op_lfsx(ctx, 1, 3, 4)"},
    {0x7C23246EU, "lfsux 1,3,4", "ppu_op_lfsux(ctx, 1, 3, 4)"},
    {0x7C2324AEU, "lfdx 1,3,4", "ppu_op_lfdx(ctx, 1, 3, 4)"},
    {0x7C2324EEU, "lfdux 1,3,4", "ppu_op_lfdux(ctx, 1, 3, 4)"},
    {0x7C23252EU, "stfsx 1,3,4", "ppu_op_stfsx(ctx, 1, 3, 4)"},
    {0x7C23256EU, "stfsux 1,3,4", "ppu_op_stfsux(ctx, 1, 3, 4)"},
    {0x7C2325AEU, "stfdx 1,3,4", "ppu_op_stfdx(ctx, 1, 3, 4)"},
    {0x7C2325EEU, "stfdux 1,3,4", "ppu_op_stfdux(ctx, 1, 3, 4)"},
    {0x7C204FAEU, "stfiwx 1,0,9", "ppu_op_stfiwx(ctx, 1, 0, 9)"},
    {0xFC22182AU, "fadd 1,2,3", "ppu_op_fadd(ctx, 1, 2, 3)"},
    {0xFC22182BU, "fadd. 1,2,3", "ppu_op_fadd_rc(ctx, 1, 2, 3)"},
    {0xFC221828U, "fsub 1,2,3", "ppu_op_fsub(ctx, 1, 2, 3)"},
    {0xFC2200F2U, "fmul 1,2,3", "ppu_op_fmul(ctx, 1, 2, 3)"},
    {0xFC221824U, "fdiv 1,2,3", "ppu_op_fdiv(ctx, 1, 2, 3)"},
    {0xEC22182AU, "fadds 1,2,3", "ppu_op_fadds(ctx, 1, 2, 3)"},
    {0xEC221828U, "fsubs 1,2,3", "ppu_op_fsubs(ctx, 1, 2, 3)"},
    {0xEC2200F2U, "fmuls 1,2,3", "ppu_op_fmuls(ctx, 1, 2, 3)"},
    {0xEC221824U, "fdivs 1,2,3", "ppu_op_fdivs(ctx, 1, 2, 3)"},
    {0xFC2220FAU, "fmadd 1,2,3,4", "ppu_op_fmadd(ctx, 1, 2, 3, 4)"},
    {0xFC2220F8U, "fmsub 1,2,3,4", "ppu_op_fmsub(ctx, 1, 2, 3, 4)"},
    {0xFC2220FEU, "fnmadd 1,2,3,4", "ppu_op_fnmadd(ctx, 1, 2, 3, 4)"},
    {0xFC2220FCU, "fnmsub 1,2,3,4", "ppu_op_fnmsub(ctx, 1, 2, 3, 4)"},
    {0xEC2220FAU, "fmadds 1,2,3,4", "ppu_op_fmadds(ctx, 1, 2, 3, 4)"},
    {0xEC2220F8U, "fmsubs 1,2,3,4", "ppu_op_fmsubs(ctx, 1, 2, 3, 4)"},
    {0xEC2220FEU, "fnmadds 1,2,3,4", "ppu_op_fnmadds(ctx, 1, 2, 3, 4)"},
    {0xEC2220FCU, "fnmsubs 1,2,3,4", "ppu_op_fnmsubs(ctx, 1, 2, 3, 4)"},
    {0xFC2220EEU, "fsel 1,2,3,4", "ppu_op_fsel(ctx, 1, 2, 3, 4)"},
    {0xFC20102CU, "fsqrt 1,2", "ppu_op_fsqrt(ctx, 1, 2)"},
    {0xEC20102CU, "fsqrts 1,2", "ppu_op_fsqrts(ctx, 1, 2)"},
    {0xEC201030U, "fres 1,2", "ppu_op_fres(ctx, 1, 2)"},
    {0xFC201034U, "frsqrte 1,2", "ppu_op_frsqrte(ctx, 1, 2)"},
    {0xFC201018U, "frsp 1,2", "ppu_op_frsp(ctx, 1, 2)"},
    {0xFC20101CU, "fctiw 1,2", "ppu_op_fctiw(ctx, 1, 2)"},
    {0xFC20081EU, "fctiwz 1,1", "ppu_op_fctiwz(ctx, 1, 1)"},
    {0xFC20165CU, "fctid 1,2", "ppu_op_fctid(ctx, 1, 2)"},
    {0xFC20165EU, "fctidz 1,2", "ppu_op_fctidz(ctx, 1, 2)"},
    {0xFC20169CU, "fcfid 1,2", "ppu_op_fcfid(ctx, 1, 2)"},
    {0xFC201090U, "fmr 1,2", "ppu_op_fmr(ctx, 1, 2)"},
    {0xFC201050U, "fneg 1,2", "ppu_op_fneg(ctx, 1, 2)"},
    {0xFC201210U, "fabs 1,2", "ppu_op_fabs(ctx, 1, 2)"},
    {0xFC201110U, "fnabs 1,2", "ppu_op_fnabs(ctx, 1, 2)"},
    {0xFF811000U, "fcmpu 7,1,2", "ppu_op_fcmpu(ctx, 7, 1, 2)"},
    {0xFC011040U, "fcmpo 0,1,2", "ppu_op_fcmpo(ctx, 0, 1, 2)"},
    {0xFC00048EU, "mffs 0", "ppu_op_mffs(ctx, 0)"},
    {0xFDFE058EU, "mtfsf 255,0", "ppu_op_mtfsf(ctx, 255, 0)"},
    {0xFF80310CU, "mtfsfi 7,3", "ppu_op_mtfsfi(ctx, 7, 3)"},
    {0xFFC0008CU, "mtfsb0 30", "ppu_op_mtfsb0(ctx, 30)"},
    {0xFFE0004CU, "mtfsb1 31", "ppu_op_mtfsb1(ctx, 31)"},
    {0xFC8C0080U, "mcrfs 1,3", "ppu_op_mcrfs(ctx, 1, 3)"},
    {0x7C4048CEU, "lvx 2,0,9", "ppu_op_lvx(ctx, 2, 0, 9)"},
    {0x7C434ACEU, "lvxl 2,3,9", "ppu_op_lvxl(ctx, 2, 3, 9)"},
    {0x7C0019CEU, "stvx 0,0,3", "ppu_op_stvx(ctx, 0, 0, 3)"},
    {0x7C041BCEU, "stvxl 0,4,3", "ppu_op_stvxl(ctx, 0, 4, 3)"},
    {0x7C23200CU, "lvsl 1,3,4", "ppu_op_lvsl(ctx, 1, 3, 4)"},
    {0x7C23204CU, "lvsr 1,3,4", "ppu_op_lvsr(ctx, 1, 3, 4)"},
    {0x7C23200EU, "lvebx 1,3,4", "ppu_op_lvebx(ctx, 1, 3, 4)"},
    {0x7C23204EU, "lvehx 1,3,4", "ppu_op_lvehx(ctx, 1, 3, 4)"},
    {0x7C23208EU, "lvewx 1,3,4", "ppu_op_lvewx(ctx, 1, 3, 4)"},
    {0x7C23210EU, "stvebx 1,3,4", "ppu_op_stvebx(ctx, 1, 3, 4)"},
    {0x7C23214EU, "stvehx 1,3,4", "ppu_op_stvehx(ctx, 1, 3, 4)"},
    {0x7C23218EU, "stvewx 1,3,4", "ppu_op_stvewx(ctx, 1, 3, 4)"},
    {0x1022180AU, "vaddfp 1,2,3", "ppu_op_vaddfp(ctx, 1, 2, 3)"},
    {0x104220EEU, "vmaddfp 2,2,3,4", "ppu_op_vmaddfp(ctx, 2, 2, 3, 4)"},
    {0x104220EFU, "vnmsubfp 2,2,3,4", "ppu_op_vnmsubfp(ctx, 2, 2, 3, 4)"},
    {0x1043216BU, "vperm 2,3,4,5", "ppu_op_vperm(ctx, 2, 3, 4, 5)"},
    {0x1043216AU, "vsel 2,3,4,5", "ppu_op_vsel(ctx, 2, 3, 4, 5)"},
    {0x1043232CU, "vsldoi 2,3,4,12", "ppu_op_vsldoi(ctx, 2, 3, 4, 12)"},
    {0x10432168U, "vmsumshm 2,3,4,5", "ppu_op_vmsumshm(ctx, 2, 3, 4, 5)"},
    {0x1042128CU, "vspltw 2,2,2", "ppu_op_vspltw(ctx, 2, 2, 2)"},
    {0x101F038CU, "vspltisw 0,-1", "ppu_op_vspltisw(ctx, 0, -1)"},
    {0x13EF030CU, "vspltisb 31,15", "ppu_op_vspltisb(ctx, 31, 15)"},
    {0x104013CAU, "vctsxs 2,2,0", "ppu_op_vctsxs(ctx, 2, 2, 0)"},
    {0x1043134AU, "vcfsx 2,2,3", "ppu_op_vcfsx(ctx, 2, 2, 3)"},
    {0x1040190AU, "vrefp 2,3", "ppu_op_vrefp(ctx, 2, 3)"},
    {0x10421EC6U, "vcmpgtfp. 2,2,3", "ppu_op_vcmpgtfp_rc(ctx, 2, 2, 3)"},
    {0x10421AC6U, "vcmpgtfp 2,2,3", "ppu_op_vcmpgtfp(ctx, 2, 2, 3)"},
    {0x10421C86U, "vcmpequw. 2,2,3", "ppu_op_vcmpequw_rc(ctx, 2, 2, 3)"},
    {0x10421BC6U, "vcmpbfp 2,2,3", "ppu_op_vcmpbfp(ctx, 2, 2, 3)"},
    {0x10432080U, "vadduwm 2,3,4", "ppu_op_vadduwm(ctx, 2, 3, 4)"},
    {0x10432480U, "vsubuwm 2,3,4", "ppu_op_vsubuwm(ctx, 2, 3, 4)"},
    {0x10432404U, "vand 2,3,4", "ppu_op_vand(ctx, 2, 3, 4)"},
    {0x100004C4U, "vxor 0,0,0", "ppu_op_vxor(ctx, 0, 0, 0)"},
    {0x10431C84U, "vor 2,3,3", "ppu_op_vor(ctx, 2, 3, 3)"},
    {0x1043208CU, "vmrghw 2,3,4", "ppu_op_vmrghw(ctx, 2, 3, 4)"},
    {0x1043218CU, "vmrglw 2,3,4", "ppu_op_vmrglw(ctx, 2, 3, 4)"},
    {0x10432384U, "vsraw 2,3,4", "ppu_op_vsraw(ctx, 2, 3, 4)"},
    {0x10432184U, "vslw 2,3,4", "ppu_op_vslw(ctx, 2, 3, 4)"},
    {0x1043240AU, "vmaxfp 2,3,4", "ppu_op_vmaxfp(ctx, 2, 3, 4)"},
    {0x1043244AU, "vminfp 2,3,4", "ppu_op_vminfp(ctx, 2, 3, 4)"},
    {0x10432788U, "vsumsws 2,3,4", "ppu_op_vsumsws(ctx, 2, 3, 4)"},
    {0x10401A4EU, "vupkhsh 2,3", "ppu_op_vupkhsh(ctx, 2, 3)"},
    {0x1043204EU, "vpkuwum 2,3,4", "ppu_op_vpkuwum(ctx, 2, 3, 4)"},
    {0x10401A4AU, "vrfiz 2,3", "ppu_op_vrfiz(ctx, 2, 3)"},
    {0x10600604U, "mfvscr 3", "ppu_op_mfvscr(ctx, 3)"},
    {0x10001E44U, "mtvscr 3", "ppu_op_mtvscr(ctx, 3)"},
};
// clang-format on

TEST(PpuLiftDecode, EveryRowBecomesItsCall) {
    for (const DecodeRow &row : DECODE_ROWS) {
        LiftInsn insn;
        std::string why;
        // A refused word ends the whole test here, because the checks below read insn and mean
        // nothing unless decoding succeeded. The rows after it are then not tried, so fix the
        // first failure before trusting the count. One address serves for the whole table since it
        // holds no branches, the instructions whose targets depend on where they sit.
        ASSERT_TRUE(lift_decode(row.word, 0x10000, &insn, &why)) << row.assembly << ": " << why;
        // The whole text must match, so operand order counts, and it often differs from the order
        // of the bits. In 0x7C832838 the source register 4 comes before the destination 3, yet the
        // call reads 3, 4, 5. In 0xFC2220FA the last two register fields are 4 then 3, and fmadd
        // still prints 1, 2, 3, 4. Moves to special registers put the SPR number first: mtlr 0
        // gives 8, 0 and mflr 0 gives 0, 8.
        EXPECT_EQ(lift_op_call(&insn), row.call) << row.assembly;
        // The expected flow is derived from the decoded name instead of being a column in the
        // table. Four rows match: the tw, twi, td and tdi forms. The underscore matters, since it
        // keeps the substring specific to these names. An operation that is not a trap but has
        // "_test" in its name would be expected to report trap flow here, so a new one needs this
        // rule changed.
        bool trap_test = std::string(insn.name).find("_test") != std::string::npos;
        // A trap has an ordinary call text and still affects control flow, so the text check alone
        // would not catch a trap that is reported as a plain operation. Instructions that merely
        // touch branch state, such as mtctr, mtlr and the condition register operations, must
        // report no flow.
        EXPECT_EQ(insn.flow, trap_test ? LIFT_FLOW_TRAP : LIFT_FLOW_NONE) << row.assembly;
    }
}

// The destination registers the jump-table analysis relies on.
TEST(PpuLiftDecode, WrittenRegisters) {
    // The rows pair plain writes with cases where the first register in the assembly is not a
    // destination. A store reads it, so std gives an empty mask, while stdu gives the bit of its
    // base register because the update writes the new address back. Compares and mtctr change no
    // general register and also give zero.
    struct Row {
        uint32_t word;
        // Bit n stands for general register n, so mr r31,r3 expects 1u << 31; the unsigned 1 keeps
        // that top bit out of the sign of an int. The mask may claim more than the instruction
        // does: lmw r29 loads only r29 to r31, yet all 32 bits are expected. That errs on the side
        // of treating a register as changed.
        uint32_t writes;
    } rows[] = {
        {0x7C7F1B78u, 1u << 31},               // mr r31,r3
        {0x3D22FFFFu, 1u << 9},                // addis r9,r2,-1
        {0x7D2A1AAAu, 1u << 9},                // lwax r9,r10,r3
        {0xF821FEC1u, 1u << 1},                // stdu r1,-320(r1): the update writes r1
        {0xFBE1FFF8u, 0},                      // std r31,-8(r1)
        {0x7D2903A6u, 0},                      // mtctr r9
        {0xBBA1FFF4u, 0xFFFFFFFFu},            // lmw r29,-12(r1): several registers
        {0x2C030001u, 0},                      // cmpwi r3,1
    };
    for (const Row &r : rows) {
        LiftInsn insn;
        std::string why;
        // Stops at the first word that does not decode, as gpr_writes has no meaning after a
        // refusal. The hex manipulator makes the message show the word in the form used in the
        // rows.
        ASSERT_TRUE(lift_decode(r.word, 0x10000, &insn, &why)) << std::hex << r.word;
        // Equality rejects extra bits as well as missing ones. A missing bit would make an
        // overwritten register look unchanged to whoever tracks its value; an extra one would
        // discard a value that still holds.
        EXPECT_EQ(insn.gpr_writes, r.writes) << std::hex << r.word;
    }
}

// Covers direct, conditional and register-indirect branches and the system call, each with and
// without the variations that change its fields: direction, absolute addressing, linking and the
// condition. These are checked as fields, not as call text.
TEST(PpuLiftDecode, BranchFields) {
    struct Row {
        // The address the word is decoded at, which relative branches need. 0x4BFFFF44 carries the
        // signed 26-bit displacement -0xBC, so at 0x101B4 it goes to 0x100F8. Without the sign
        // extension, backward branches would land far ahead.
        uint32_t word, addr;
        // Separates branches by where their destination comes from: B and BC encode it in the
        // word, BCLR takes it from the link register and BCCTR from the count register. The system
        // call has a kind of its own.
        LiftFlow flow;
        // bo says how to decide: 20 is unconditional, 12 needs the condition bit set, 4 needs it
        // clear, 16 decrements CTR and branches if it is not zero, 18 if it is zero. bi numbers
        // the condition bit, so 1 is "greater" and 2 is "equal" in cr0. target is the final
        // address, not the displacement: with the absolute bit set, 0x48010102 at 0x10000 gives
        // 0x10100 and not 0x20100.
        uint32_t bo, bi, target;
        // The lowest bit of the word, which asks for the return address to be stored in LR. It
        // must be stripped from the displacement: 0x480001F9 at 0x10018 is 0x10018 + 0x1F8 =
        // 0x10210. Linking does not depend on the kind of branch, so bcl 20,31 to the very next
        // instruction sets it too.
        bool lk;
    } rows[] = {
        {0x48000008u, 0x10000, LIFT_FLOW_B, 20, 0, 0x10008, false},      // b .+8
        {0x4BFFFF44u, 0x101B4, LIFT_FLOW_B, 20, 0, 0x100F8, false},      // b backwards
        {0x480001F9u, 0x10018, LIFT_FLOW_B, 20, 0, 0x10210, true},       // bl
        {0x48010102u, 0x10000, LIFT_FLOW_B, 20, 0, 0x10100, false},      // ba 0x10100
        {0x48010103u, 0x10000, LIFT_FLOW_B, 20, 0, 0x10100, true},       // bla 0x10100
        {0x4181014Cu, 0x10074, LIFT_FLOW_BC, 12, 1, 0x101C0, false},     // bgt
        {0x4082FFA4u, 0x10088, LIFT_FLOW_BC, 4, 2, 0x1002C, false},      // bne backwards
        {0x4200FFE4u, 0x105A4, LIFT_FLOW_BC, 16, 0, 0x10588, false},     // bdnz
        {0x42400008u, 0x10000, LIFT_FLOW_BC, 18, 0, 0x10008, false},     // bdz
        {0x429F0005u, 0x10000, LIFT_FLOW_BC, 20, 31, 0x10004, true},     // bcl 20,31,.+4
        {0x41820101u, 0x10000, LIFT_FLOW_BC, 12, 2, 0x10100, true},      // beql
        {0x4E800020u, 0x10000, LIFT_FLOW_BCLR, 20, 0, 0, false},         // blr
        {0x4D820020u, 0x10000, LIFT_FLOW_BCLR, 12, 2, 0, false},         // beqlr
        {0x4E000020u, 0x10000, LIFT_FLOW_BCLR, 16, 0, 0, false},         // bdnzlr
        {0x4E800420u, 0x10000, LIFT_FLOW_BCCTR, 20, 0, 0, false},        // bctr
        {0x4E800421u, 0x10000, LIFT_FLOW_BCCTR, 20, 0, 0, true},         // bctrl
        {0x4C820420u, 0x10000, LIFT_FLOW_BCCTR, 4, 2, 0, false},         // bnectr
        {0x44000002u, 0x10000, LIFT_FLOW_SC, 0, 0, 0, false},            // sc
    };
    for (const Row &r : rows) {
        LiftInsn insn;
        std::string why;
        // Passes the row's own address, unlike the other tests, because the expected targets were
        // worked out from it.
        ASSERT_TRUE(lift_decode(r.word, r.addr, &insn, &why)) << std::hex << r.word << ": " << why;
        EXPECT_EQ(insn.flow, r.flow) << std::hex << r.word;
        // Checked for each kind, even those without such a field. A plain b has no condition in
        // its encoding and must still report 20 with bi 0, so that it reads as an always-taken
        // branch, and sc must report 0.
        EXPECT_EQ(insn.bo, r.bo) << std::hex << r.word;
        EXPECT_EQ(insn.bi, r.bi) << std::hex << r.word;
        // Only these two kinds have a destination known at decode time. For the others the 0 in
        // the row is just a filler, and nothing is required of insn.target.
        if (r.flow == LIFT_FLOW_B || r.flow == LIFT_FLOW_BC) {
            EXPECT_EQ(insn.target, r.target) << std::hex << r.word;
        }
        EXPECT_EQ(insn.lk, r.lk) << std::hex << r.word;
    }
}

// A refusal consists of a false return and an exact reason. The rows include near misses of
// accepted words: 0x7C64182F is an lwzx with its low bit set, which has no meaning there although
// lwarx accepts that bit as a hint. A bcctr with bo 0 would use CTR as both counter and
// destination, so it is refused, while bdnzlr, which counts in CTR but jumps through LR, is
// accepted.
TEST(PpuLiftDecode, RefusesWhatItCannotTranslate) {
    struct Row {
        uint32_t word;
        // The complete message, including the SPR number in decimal. That number is stored with
        // its two 5-bit halves swapped: 0x7C6C4AA6 holds 12 and then 9, which makes 9 * 32 + 12 =
        // 300. Reading the halves in plain order would report a different register.
        const char *why;
    } rows[] = {
        {0x00000000u, "zero word"},
        {0x00000001u, "unknown instruction"},
        {0x7C0000A6u, "unknown instruction"},        // mfmsr r0 (privileged)
        {0x4C000024u, "unknown instruction"},        // rfid
        {0x7C7FFAA6u, "mfspr of SPR 1023"},          // mfspr r3,1023 (PIR)
        {0x7C7A03A6u, "mtspr of SPR 26"},            // mtspr SRR0,r3
        {0x7C6C4AA6u, "mfspr of SPR 300"},           // an SPR the semantics do not keep
        {0x4C000420u, "bcctr that decrements CTR (invalid form)"},
        {0x7C64182Fu, "unknown instruction"},        // lwzx. (no record form)
        {0x7C640C96u, "unknown instruction"},        // mulhw r3,r4,r1 with OE set (no such form)
    };
    for (const Row &r : rows) {
        LiftInsn insn;
        // Must be new for each word. Several neighbouring rows expect the same "unknown
        // instruction", so a string kept from the previous row could satisfy the check even if the
        // decoder set no reason.
        std::string why;
        // Does not stop the test, so a word that is wrongly accepted still has its reason compared
        // below and the remaining rows still run. insn is not looked at, since a refusal promises
        // nothing about it.
        EXPECT_FALSE(lift_decode(r.word, 0x10000, &insn, &why)) << std::hex << r.word;
        EXPECT_EQ(why, r.why) << std::hex << r.word;
    }
}

// Every table row decodes from its own sample encoding to one name, and no two rows share an
// encoding (the first matching row would hide the other).
TEST(PpuLiftDecode, SamplesRoundTrip) {
    std::set<uint32_t> words;
    std::set<std::string> names;
    for (uint32_t w : lift_decoder_samples()) {
        // insert reports false in second when the word is already in the set, so a repeated sample
        // is caught at its second appearance and the loop carries on to find others.
        EXPECT_TRUE(words.insert(w).second) << std::hex << w;
        LiftInsn insn;
        std::string why;
        ASSERT_TRUE(lift_decode(w, 0x10000, &insn, &why)) << std::hex << w << ": " << why;
        names.insert(insn.name);
    }
    std::vector<std::string> all = lift_decoder_names();
    // The set folds equal names together, so its size falls below that of the list as soon as one
    // name occurs twice: with "add" listed two times, the set is one shorter than the vector.
    std::set<std::string> distinct(all.begin(), all.end());
    EXPECT_EQ(distinct.size(), all.size()) << "two decoder rows emit the same op";
    // A spot check that the name list really holds the expected spellings, which the size
    // comparison cannot tell; an empty list would pass that. Names come without the ppu_op_
    // prefix, and the overflow "o" goes before the _rc suffix, as in addo_rc. rldimi_rc has no row
    // in DECODE_ROWS, where only the form without _rc appears.
    for (const char *n : {"add", "addo_rc", "stwcx_rc", "vcmpgtfp_rc", "fmadds", "rldimi_rc", "tw_test"})
        EXPECT_TRUE(distinct.count(n)) << n;
}

}  // namespace
