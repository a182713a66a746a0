// The hand-lifted pieces of the compute test image (compute.s): the set-up, the loop (its branch back
// to its own entry is a host loop, as generated code has it) and the floating-point section.
#include "tests/runtime/spu/images/spu_test_lift.h"

#include <atomic>

#define F(addr) spu_test_compute_spu_func_##addr
#define PIECE(addr) void F(addr)(SpuContext *ctx)

namespace {
SpuLowReadCopy s_lowread = SPU_LOWREAD_COPY_INIT;
SpuSmcCopy s_smc = SPU_SMC_COPY_INIT;
}  // namespace

void spu_lowread_hook_compute(SpuContext *ctx, uint32_t a) {
    spu_lowread_hook_copy(&s_lowread, ctx, a);
}
void spu_smc_hook_compute(SpuContext *ctx, uint32_t a, const uint8_t *p) {
    spu_smc_hook_copy(&s_smc, ctx, a, p);
}

#define LQ(t, a) spu_lq<spu_lowread_hook_compute>(ctx, R(t), (a))
#define SQ(t, a) spu_stq<spu_smc_hook_compute>(ctx, R(t), (a))
#define WRCH(ch, r)                  \
    do {                             \
        const SpuReg v_ = R(r);      \
        spu_wrch(ctx, (ch), &v_);    \
    } while (0)

PIECE(00000100);
PIECE(00000140);
PIECE(000004C0);

PIECE(00000100) {
    spu_ila(R(1), 0x3FF00);  // 00100 ila    $sp, 0x3FF00
    spu_ila(R(10), 0x1000);  // 00104 ila     $10, idata
    spu_il(R(15), 16);  // 00108 il      $15, 16
    LQ(16, W0(10) + 64);  // 0010C lqd     $16, 64($10)
    spu_il(R(14), 0);  // 00110 il      $14, 0
    spu_il(R(38), 1);  // 00114 il      $38, 1
    spu_chain(ctx, 0x140, F(00000140));
}

PIECE(00000140) {
    do {
        LQ(20, W0(10) + 0);  // 00140 lqd     $20, 0($10)
        LQ(21, W0(10) + W0(15));  // 00144 lqx     $21, $10, $15
        LQ(22, 0x1020);  // 00148 lqa     $22, idata+32
        LQ(23, 0x1030);  // 0014C lqr     $23, idata+48
        spu_il(R(24), -3);  // 00150 il      $24, -3
        spu_ilh(R(25), 0x1234);  // 00154 ilh     $25, 0x1234
        spu_ilhu(R(26), 0xABCD);  // 00158 ilhu    $26, 0xABCD
        spu_iohl(R(26), 0x5678);  // 0015C iohl    $26, 0x5678
        spu_ila(R(27), 0x2ABCD);  // 00160 ila     $27, 0x2ABCD
        spu_fsmbi(R(28), 0xA5C3);  // 00164 fsmbi   $28, 0xA5C3
        spu_a(R(29), R(20), R(21));  // 00168 a       $29, $20, $21
        spu_ah(R(30), R(22), R(23));  // 0016C ah      $30, $22, $23
        spu_ai(R(31), R(29), -100);  // 00170 ai      $31, $29, -100
        spu_ahi(R(32), R(30), 77);  // 00174 ahi     $32, $30, 77
        spu_sf(R(33), R(20), R(29));  // 00178 sf      $33, $20, $29
        spu_sfh(R(34), R(21), R(30));  // 0017C sfh     $34, $21, $30
        spu_sfi(R(35), R(31), 5);  // 00180 sfi     $35, $31, 5
        spu_sfhi(R(36), R(32), -9);  // 00184 sfhi    $36, $32, -9
        spu_cg(R(37), R(20), R(21));  // 00188 cg      $37, $20, $21
        spu_addx(R(37), R(22), R(23));  // 0018C addx    $37, $22, $23
        spu_cgx(R(38), R(20), R(23));  // 00190 cgx     $38, $20, $23
        spu_bg(R(39), R(21), R(22));  // 00194 bg      $39, $21, $22
        spu_sfx(R(39), R(20), R(23));  // 00198 sfx     $39, $20, $23
        spu_bgx(R(40), R(29), R(30));  // 0019C bgx     $40, $29, $30
        spu_mpy(R(41), R(20), R(21));  // 001A0 mpy     $41, $20, $21
        spu_mpyu(R(42), R(22), R(23));  // 001A4 mpyu    $42, $22, $23
        spu_mpyi(R(43), R(29), -77);  // 001A8 mpyi    $43, $29, -77
        spu_mpyui(R(44), R(30), 300);  // 001AC mpyui   $44, $30, 300
        spu_mpya(R(45), R(20), R(22), R(41));  // 001B0 mpya    $45, $20, $22, $41
        spu_mpyh(R(46), R(21), R(23));  // 001B4 mpyh    $46, $21, $23
        spu_mpys(R(47), R(20), R(23));  // 001B8 mpys    $47, $20, $23
        spu_mpyhh(R(48), R(29), R(30));  // 001BC mpyhh   $48, $29, $30
        spu_mpyhha(R(48), R(21), R(22));  // 001C0 mpyhha  $48, $21, $22
        spu_mpyhhu(R(49), R(29), R(21));  // 001C4 mpyhhu  $49, $29, $21
        spu_mpyhhau(R(49), R(30), R(23));  // 001C8 mpyhhau $49, $30, $23
        spu_clz(R(50), R(29));  // 001CC clz     $50, $29
        spu_cntb(R(51), R(30));  // 001D0 cntb    $51, $30
        spu_fsm(R(52), R(29));  // 001D4 fsm     $52, $29
        spu_fsmh(R(53), R(30));  // 001D8 fsmh    $53, $30
        spu_fsmb(R(54), R(31));  // 001DC fsmb    $54, $31
        spu_gb(R(55), R(20));  // 001E0 gb      $55, $20
        spu_gbh(R(56), R(21));  // 001E4 gbh     $56, $21
        spu_gbb(R(57), R(22));  // 001E8 gbb     $57, $22
        spu_avgb(R(58), R(20), R(23));  // 001EC avgb    $58, $20, $23
        spu_absdb(R(59), R(21), R(22));  // 001F0 absdb   $59, $21, $22
        spu_sumb(R(60), R(29), R(30));  // 001F4 sumb    $60, $29, $30
        spu_xsbh(R(61), R(31));  // 001F8 xsbh    $61, $31
        spu_xshw(R(62), R(32));  // 001FC xshw    $62, $32
        spu_xswd(R(63), R(33));  // 00200 xswd    $63, $33
        spu_and(R(64), R(20), R(21));  // 00204 and     $64, $20, $21
        spu_andc(R(65), R(22), R(23));  // 00208 andc    $65, $22, $23
        spu_andbi(R(66), R(29), 0x5A);  // 0020C andbi   $66, $29, 0x5A
        spu_andhi(R(67), R(30), -2);  // 00210 andhi   $67, $30, -2
        spu_andi(R(68), R(31), 0x1F0);  // 00214 andi    $68, $31, 0x1F0
        spu_or(R(69), R(20), R(23));  // 00218 or      $69, $20, $23
        spu_orc(R(70), R(21), R(22));  // 0021C orc     $70, $21, $22
        spu_orbi(R(71), R(29), 0x81);  // 00220 orbi    $71, $29, 0x81
        spu_orhi(R(72), R(30), 0x100);  // 00224 orhi    $72, $30, 0x100
        spu_ori(R(73), R(31), -8);  // 00228 ori     $73, $31, -8
        spu_orx(R(74), R(29));  // 0022C orx     $74, $29
        spu_xor(R(75), R(20), R(22));  // 00230 xor     $75, $20, $22
        spu_xorbi(R(76), R(29), 0x3C);  // 00234 xorbi   $76, $29, 0x3C
        spu_xorhi(R(77), R(30), 0x155);  // 00238 xorhi   $77, $30, 0x155
        spu_xori(R(78), R(31), 0x2AA);  // 0023C xori    $78, $31, 0x2AA
        spu_nand(R(79), R(20), R(21));  // 00240 nand    $79, $20, $21
        spu_nor(R(80), R(22), R(23));  // 00244 nor     $80, $22, $23
        spu_eqv(R(81), R(29), R(30));  // 00248 eqv     $81, $29, $30
        spu_selb(R(82), R(20), R(21), R(22));  // 0024C selb    $82, $20, $21, $22
        spu_shufb(R(83), R(29), R(30), R(16));  // 00250 shufb   $83, $29, $30, $16
        spu_cbd(R(84), W0(10) + 3);  // 00254 cbd     $84, 3($10)
        spu_cbd(R(85), W0(10) + W0(29));  // 00258 cbx     $85, $10, $29
        spu_chd(R(86), W0(10) + 6);  // 0025C chd     $86, 6($10)
        spu_chd(R(87), W0(10) + W0(30));  // 00260 chx     $87, $10, $30
        spu_cwd(R(88), W0(10) + 8);  // 00264 cwd     $88, 8($10)
        spu_cwd(R(89), W0(10) + W0(29));  // 00268 cwx     $89, $10, $29
        spu_cdd(R(90), W0(10) + 8);  // 0026C cdd     $90, 8($10)
        spu_cdd(R(91), W0(10) + W0(30));  // 00270 cdx     $91, $10, $30
        spu_shl(R(92), R(29), R(20));  // 00274 shl     $92, $29, $20
        spu_shlh(R(93), R(30), R(21));  // 00278 shlh    $93, $30, $21
        spu_shlhi(R(94), R(31), 3);  // 0027C shlhi   $94, $31, 3
        spu_shli(R(95), R(29), 5);  // 00280 shli    $95, $29, 5
        spu_shlqbi(R(96), R(29), R(20));  // 00284 shlqbi  $96, $29, $20
        spu_shlqbii(R(97), R(30), 3);  // 00288 shlqbii $97, $30, 3
        spu_shlqby(R(98), R(31), R(21));  // 0028C shlqby  $98, $31, $21
        spu_shlqbyi(R(99), R(29), 5);  // 00290 shlqbyi $99, $29, 5
        spu_shlqbybi(R(100), R(30), R(22));  // 00294 shlqbybi $100, $30, $22
        spu_rot(R(101), R(29), R(21));  // 00298 rot     $101, $29, $21
        spu_roth(R(102), R(30), R(22));  // 0029C roth    $102, $30, $22
        spu_rothi(R(103), R(31), 7);  // 002A0 rothi   $103, $31, 7
        spu_roti(R(104), R(29), -3);  // 002A4 roti    $104, $29, -3
        spu_rotqby(R(105), R(30), R(23));  // 002A8 rotqby  $105, $30, $23
        spu_rotqbyi(R(106), R(31), 9);  // 002AC rotqbyi $106, $31, 9
        spu_rotqbybi(R(107), R(29), R(20));  // 002B0 rotqbybi $107, $29, $20
        spu_rotqbi(R(108), R(30), R(21));  // 002B4 rotqbi  $108, $30, $21
        spu_rotqbii(R(109), R(31), 5);  // 002B8 rotqbii $109, $31, 5
        spu_rothm(R(110), R(29), R(22));  // 002BC rothm   $110, $29, $22
        spu_rothmi(R(111), R(30), -5);  // 002C0 rothmi  $111, $30, -5
        spu_rotm(R(112), R(31), R(23));  // 002C4 rotm    $112, $31, $23
        spu_rotmi(R(113), R(29), -7);  // 002C8 rotmi   $113, $29, -7
        spu_rotqmby(R(114), R(30), R(20));  // 002CC rotqmby $114, $30, $20
        spu_rotqmbyi(R(115), R(31), -3);  // 002D0 rotqmbyi $115, $31, -3
        spu_rotqmbybi(R(116), R(29), R(21));  // 002D4 rotqmbybi $116, $29, $21
        spu_rotqmbi(R(117), R(30), R(22));  // 002D8 rotqmbi $117, $30, $22
        spu_rotqmbii(R(118), R(31), -2);  // 002DC rotqmbii $118, $31, -2
        spu_rotmah(R(119), R(29), R(23));  // 002E0 rotmah  $119, $29, $23
        spu_rotmahi(R(120), R(30), -4);  // 002E4 rotmahi $120, $30, -4
        spu_rotma(R(121), R(31), R(20));  // 002E8 rotma   $121, $31, $20
        spu_rotmai(R(122), R(29), -9);  // 002EC rotmai  $122, $29, -9
        spu_ceq(R(123), R(20), R(21));  // 002F0 ceq     $123, $20, $21
        spu_ceqb(R(124), R(29), R(30));  // 002F4 ceqb    $124, $29, $30
        spu_ceqbi(R(125), R(31), 0x20);  // 002F8 ceqbi   $125, $31, 0x20
        spu_ceqh(R(126), R(30), R(32));  // 002FC ceqh    $126, $30, $32
        spu_ceqhi(R(127), R(31), -100);  // 00300 ceqhi   $127, $31, -100
        spu_ceqi(R(2), R(29), 5);  // 00304 ceqi    $2, $29, 5
        spu_cgt(R(4), R(20), R(21));  // 00308 cgt     $4, $20, $21
        spu_cgtb(R(5), R(29), R(30));  // 0030C cgtb    $5, $29, $30
        spu_cgtbi(R(6), R(31), -3);  // 00310 cgtbi   $6, $31, -3
        spu_cgth(R(7), R(30), R(32));  // 00314 cgth    $7, $30, $32
        spu_cgthi(R(8), R(31), 200);  // 00318 cgthi   $8, $31, 200
        spu_cgti(R(9), R(29), -50);  // 0031C cgti    $9, $29, -50
        spu_clgt(R(11), R(20), R(21));  // 00320 clgt    $11, $20, $21
        spu_clgtb(R(12), R(29), R(30));  // 00324 clgtb   $12, $29, $30
        spu_clgtbi(R(13), R(31), 0x80);  // 00328 clgtbi  $13, $31, 0x80
        spu_clgth(R(17), R(30), R(32));  // 0032C clgth   $17, $30, $32
        spu_clgthi(R(18), R(31), 300);  // 00330 clgthi  $18, $31, 300
        spu_clgti(R(19), R(29), -50);  // 00334 clgti   $19, $29, -50
        if (W0(1) == W0(0)) SPU_TEST_HALT("[spu] HALT-ASSERT heq pc=0x00338 img=%d\n");
        if (W0(1) == 0U) SPU_TEST_HALT("[spu] HALT-ASSERT heqi pc=0x0033C img=%d\n");
        if (static_cast<int32_t>(W0(0)) > static_cast<int32_t>(W0(1))) SPU_TEST_HALT("[spu] HALT-ASSERT hgt pc=0x00340 img=%d\n");
        if (static_cast<int32_t>(W0(0)) > 500) SPU_TEST_HALT("[spu] HALT-ASSERT hgti pc=0x00344 img=%d\n");
        if (W0(0) > W0(1)) SPU_TEST_HALT("[spu] HALT-ASSERT hlgt pc=0x00348 img=%d\n");
        if (W0(3) > 511U) SPU_TEST_HALT("[spu] HALT-ASSERT hlgti pc=0x0034C img=%d\n");
        // hbrr    loop_end, loop  // 00350 hbrr    loop_end, loop
        // lnop  // 00354 lnop
        // nop  // 00358 nop
        spu_sync();  // 0035C sync
        spu_sync();  // 00360 dsync
        // mtspr   0, $29  // 00364 mtspr   0, $29
        R(24) = SpuReg{};  // 00368 mfspr   $24, 0
        // fscrwr  $29  // 0036C fscrwr  $29
        R(25) = SpuReg{};  // 00370 fscrrd  $25
        WRCH(14, 29);  // 00374 wrch    14, $29
        spu_rdch(&R(26), ctx, 15);  // 00378 rdch    $26, 15
        spu_link(R(27), spu_rchcnt(ctx, 29));  // 0037C rchcnt  $27, 29
        spu_a(R(20), R(20), R(83));  // 00380 a       $20, $20, $83
        spu_xor(R(21), R(21), R(105));  // 00384 xor     $21, $21, $105
        spu_a(R(22), R(22), R(92));  // 00388 a       $22, $22, $92
        spu_rot(R(23), R(23), R(41));  // 0038C rot     $23, $23, $41
        spu_xor(R(20), R(20), R(60));  // 00390 xor     $20, $20, $60
        spu_a(R(21), R(21), R(48));  // 00394 a       $21, $21, $48
        spu_xor(R(22), R(22), R(119));  // 00398 xor     $22, $22, $119
        spu_selb(R(23), R(23), R(101), R(65));  // 0039C selb    $23, $23, $101, $65
        spu_a(R(14), R(14), R(29));  // 003A0 a       $14, $14, $29
        spu_xor(R(14), R(14), R(112));  // 003A4 xor     $14, $14, $112
        SQ(20, W0(10) + 0);  // 003A8 stqd    $20, 0($10)
        SQ(21, W0(10) + W0(15));  // 003AC stqx    $21, $10, $15
        SQ(22, 0x1020);  // 003B0 stqa    $22, idata+32
        SQ(23, 0x1030);  // 003B4 stqr    $23, idata+48
        spu_ai(R(3), R(3), -1);  // 003B8 ai      $3, $3, -1
    } while (W0(3) != 0);
    spu_chain(ctx, 0x4C0, F(000004C0));
}

PIECE(000004C0) {
    LQ(20, 0x1100);  // 004C0 lqa     $20, fdata
    LQ(21, 0x1110);  // 004C4 lqa     $21, fdata+16
    LQ(22, 0x1120);  // 004C8 lqa     $22, fdata+32
    spu_fa(R(30), R(20), R(21));  // 004CC fa      $30, $20, $21
    spu_fs(R(31), R(20), R(21));  // 004D0 fs      $31, $20, $21
    spu_fm(R(32), R(20), R(21));  // 004D4 fm      $32, $20, $21
    spu_fma(R(33), R(20), R(21), R(22));  // 004D8 fma     $33, $20, $21, $22
    spu_fms(R(34), R(20), R(21), R(22));  // 004DC fms     $34, $20, $21, $22
    spu_fnms(R(35), R(20), R(21), R(22));  // 004E0 fnms    $35, $20, $21, $22
    spu_frest(R(36), R(20));  // 004E4 frest   $36, $20
    spu_frsqest(R(37), R(21));  // 004E8 frsqest $37, $21
    spu_fi(R(38), R(20), R(36));  // 004EC fi      $38, $20, $36
    spu_csflt(R(39), R(29), 148);  // 004F0 csflt   $39, $29, 7
    spu_cuflt(R(40), R(29), 152);  // 004F4 cuflt   $40, $29, 3
    spu_cflts(R(41), R(20), 163);  // 004F8 cflts   $41, $20, 10
    spu_cfltu(R(42), R(21), 169);  // 004FC cfltu   $42, $21, 4
    spu_cflts(R(43), R(22), 173);  // 00500 cflts   $43, $22, 0
    spu_fceq(R(44), R(20), R(21));  // 00504 fceq    $44, $20, $21
    spu_fcgt(R(45), R(20), R(21));  // 00508 fcgt    $45, $20, $21
    spu_fcmeq(R(46), R(20), R(22));  // 0050C fcmeq   $46, $20, $22
    spu_fcmgt(R(47), R(21), R(22));  // 00510 fcmgt   $47, $21, $22
    LQ(23, 0x1130);  // 00514 lqa     $23, ddata
    LQ(24, 0x1140);  // 00518 lqa     $24, ddata+16
    LQ(25, 0x1150);  // 0051C lqa     $25, ddata+32
    spu_dfop<SPU_DFA>(R(48), R(23), R(24));  // 00520 dfa     $48, $23, $24
    spu_dfop<SPU_DFS>(R(49), R(23), R(24));  // 00524 dfs     $49, $23, $24
    spu_dfop<SPU_DFM>(R(50), R(23), R(24));  // 00528 dfm     $50, $23, $24
    spu_ori(R(51), R(25), 0);  // 0052C ori     $51, $25, 0
    spu_dfop<SPU_DFMA>(R(51), R(23), R(24));  // 00530 dfma    $51, $23, $24
    spu_ori(R(52), R(25), 0);  // 00534 ori     $52, $25, 0
    spu_dfop<SPU_DFMS>(R(52), R(23), R(24));  // 00538 dfms    $52, $23, $24
    spu_ori(R(53), R(25), 0);  // 0053C ori     $53, $25, 0
    spu_dfop<SPU_DFNMA>(R(53), R(23), R(24));  // 00540 dfnma   $53, $23, $24
    spu_ori(R(54), R(25), 0);  // 00544 ori     $54, $25, 0
    spu_dfop<SPU_DFNMS>(R(54), R(23), R(24));  // 00548 dfnms   $54, $23, $24
    spu_dfcmp<SPU_DFCEQ>(R(55), R(23), R(24));  // 0054C dfceq   $55, $23, $24
    spu_dfcmp<SPU_DFCGT>(R(56), R(23), R(24));  // 00550 dfcgt   $56, $23, $24
    spu_dfcmp<SPU_DFCMEQ>(R(57), R(23), R(25));  // 00554 dfcmeq  $57, $23, $25
    spu_dfcmp<SPU_DFCMGT>(R(58), R(24), R(25));  // 00558 dfcmgt  $58, $24, $25
    spu_dftsv(R(59), R(24), 0x7F);  // 0055C dftsv   $59, $24, 0x7F
    spu_fesd(R(60), R(20));  // 00560 fesd    $60, $20
    spu_frds(R(61), R(23));  // 00564 frds    $61, $23
    spu_stop_code(ctx, 0x200);
}

#define ROW(addr) SPU_TEST_ROW(spu_test_compute, addr)

extern "C" const GeneratedFunctionRow spu_test_compute_functions[] = {
    ROW(00000100), ROW(00000140), ROW(000004C0), {0, 0, 0},
};

void spu_test_compute_register_all() {
    spu_test_register_rows(spu_test_compute_functions);
}
