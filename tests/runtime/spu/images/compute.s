; compute: an integer loop that uses every integer family, then the floating-point and conversion
; lanes (test image 9). r3 is the number of loop iterations; the loop feeds its results back into
; its operands and into the local store, so a wrong bit anywhere shows in the final state.

        .org    0x0
        .at     0x100
compute: ila    $sp, 0x3FF00
        ila     $10, idata
        il      $15, 16
        lqd     $16, 64($10)            ; a shuffle control with every kind of control byte
        il      $14, 0
        il      $38, 1
        br      loop

        .at     0x140
loop:   lqd     $20, 0($10)             ; quadword loads
        lqx     $21, $10, $15
        lqa     $22, idata+32
        lqr     $23, idata+48
        il      $24, -3                 ; constant formation
        ilh     $25, 0x1234
        ilhu    $26, 0xABCD
        iohl    $26, 0x5678
        ila     $27, 0x2ABCD
        fsmbi   $28, 0xA5C3
        a       $29, $20, $21           ; add, subtract, carry, borrow
        ah      $30, $22, $23
        ai      $31, $29, -100
        ahi     $32, $30, 77
        sf      $33, $20, $29
        sfh     $34, $21, $30
        sfi     $35, $31, 5
        sfhi    $36, $32, -9
        cg      $37, $20, $21
        addx    $37, $22, $23
        cgx     $38, $20, $23
        bg      $39, $21, $22
        sfx     $39, $20, $23
        bgx     $40, $29, $30
        mpy     $41, $20, $21           ; multiply
        mpyu    $42, $22, $23
        mpyi    $43, $29, -77
        mpyui   $44, $30, 300
        mpya    $45, $20, $22, $41
        mpyh    $46, $21, $23
        mpys    $47, $20, $23
        mpyhh   $48, $29, $30
        mpyhha  $48, $21, $22
        mpyhhu  $49, $29, $21
        mpyhhau $49, $30, $23
        clz     $50, $29                ; bits and bytes
        cntb    $51, $30
        fsm     $52, $29
        fsmh    $53, $30
        fsmb    $54, $31
        gb      $55, $20
        gbh     $56, $21
        gbb     $57, $22
        avgb    $58, $20, $23
        absdb   $59, $21, $22
        sumb    $60, $29, $30
        xsbh    $61, $31
        xshw    $62, $32
        xswd    $63, $33
        and     $64, $20, $21           ; logical and select
        andc    $65, $22, $23
        andbi   $66, $29, 0x5A
        andhi   $67, $30, -2
        andi    $68, $31, 0x1F0
        or      $69, $20, $23
        orc     $70, $21, $22
        orbi    $71, $29, 0x81
        orhi    $72, $30, 0x100
        ori     $73, $31, -8
        orx     $74, $29
        xor     $75, $20, $22
        xorbi   $76, $29, 0x3C
        xorhi   $77, $30, 0x155
        xori    $78, $31, 0x2AA
        nand    $79, $20, $21
        nor     $80, $22, $23
        eqv     $81, $29, $30
        selb    $82, $20, $21, $22
        shufb   $83, $29, $30, $16
        cbd     $84, 3($10)             ; insertion controls
        cbx     $85, $10, $29
        chd     $86, 6($10)
        chx     $87, $10, $30
        cwd     $88, 8($10)
        cwx     $89, $10, $29
        cdd     $90, 8($10)
        cdx     $91, $10, $30
        shl     $92, $29, $20           ; shifts and rotates
        shlh    $93, $30, $21
        shlhi   $94, $31, 3
        shli    $95, $29, 5
        shlqbi  $96, $29, $20
        shlqbii $97, $30, 3
        shlqby  $98, $31, $21
        shlqbyi $99, $29, 5
        shlqbybi $100, $30, $22
        rot     $101, $29, $21
        roth    $102, $30, $22
        rothi   $103, $31, 7
        roti    $104, $29, -3
        rotqby  $105, $30, $23
        rotqbyi $106, $31, 9
        rotqbybi $107, $29, $20
        rotqbi  $108, $30, $21
        rotqbii $109, $31, 5
        rothm   $110, $29, $22
        rothmi  $111, $30, -5
        rotm    $112, $31, $23
        rotmi   $113, $29, -7
        rotqmby $114, $30, $20
        rotqmbyi $115, $31, -3
        rotqmbybi $116, $29, $21
        rotqmbi $117, $30, $22
        rotqmbii $118, $31, -2
        rotmah  $119, $29, $23
        rotmahi $120, $30, -4
        rotma   $121, $31, $20
        rotmai  $122, $29, -9
        ceq     $123, $20, $21          ; compares
        ceqb    $124, $29, $30
        ceqbi   $125, $31, 0x20
        ceqh    $126, $30, $32
        ceqhi   $127, $31, -100
        ceqi    $2, $29, 5
        cgt     $4, $20, $21
        cgtb    $5, $29, $30
        cgtbi   $6, $31, -3
        cgth    $7, $30, $32
        cgthi   $8, $31, 200
        cgti    $9, $29, -50
        clgt    $11, $20, $21
        clgtb   $12, $29, $30
        clgtbi  $13, $31, 0x80
        clgth   $17, $30, $32
        clgthi  $18, $31, 300
        clgti   $19, $29, -50
        heq     $1, $0                  ; halts whose conditions never hold
        heqi    $1, 0
        hgt     $0, $1
        hgti    $0, 500
        hlgt    $0, $1
        hlgti   $3, 0x1FF
        hbrr    loop_end, loop          ; hints, barriers, special registers, channels
        lnop
        nop
        sync
        dsync
        mtspr   0, $29
        mfspr   $24, 0
        fscrwr  $29
        fscrrd  $25
        wrch    14, $29
        rdch    $26, 15
        rchcnt  $27, 29
        a       $20, $20, $83           ; fold the results back into the operands
        xor     $21, $21, $105
        a       $22, $22, $92
        rot     $23, $23, $41
        xor     $20, $20, $60
        a       $21, $21, $48
        xor     $22, $22, $119
        selb    $23, $23, $101, $65
        a       $14, $14, $29
        xor     $14, $14, $112
        stqd    $20, 0($10)             ; quadword stores
        stqx    $21, $10, $15
        stqa    $22, idata+32
        stqr    $23, idata+48
        ai      $3, $3, -1
loop_end: brnz  $3, loop
        br      fpsec

        .at     0x4C0
fpsec:  lqa     $20, fdata              ; single precision
        lqa     $21, fdata+16
        lqa     $22, fdata+32
        fa      $30, $20, $21
        fs      $31, $20, $21
        fm      $32, $20, $21
        fma     $33, $20, $21, $22
        fms     $34, $20, $21, $22
        fnms    $35, $20, $21, $22
        frest   $36, $20
        frsqest $37, $21
        fi      $38, $20, $36
        csflt   $39, $29, 7             ; conversions
        cuflt   $40, $29, 3
        cflts   $41, $20, 10
        cfltu   $42, $21, 4
        cflts   $43, $22, 0
        fceq    $44, $20, $21           ; compares
        fcgt    $45, $20, $21
        fcmeq   $46, $20, $22
        fcmgt   $47, $21, $22
        lqa     $23, ddata              ; double precision
        lqa     $24, ddata+16
        lqa     $25, ddata+32
        dfa     $48, $23, $24
        dfs     $49, $23, $24
        dfm     $50, $23, $24
        ori     $51, $25, 0
        dfma    $51, $23, $24
        ori     $52, $25, 0
        dfms    $52, $23, $24
        ori     $53, $25, 0
        dfnma   $53, $23, $24
        ori     $54, $25, 0
        dfnms   $54, $23, $24
        dfceq   $55, $23, $24
        dfcgt   $56, $23, $24
        dfcmeq  $57, $23, $25
        dfcmgt  $58, $24, $25
        dftsv   $59, $24, 0x7F
        fesd    $60, $20
        frds    $61, $23
        stop    0x200

        .at     0x1000
idata:  .word   0x12345678, 0x9ABCDEF0, 0x0F1E2D3C, 0x80000001
        .word   0xFFFFFFFF, 0x00000003, 0x7FFF8000, 0x00010002
        .word   0xCAFEBABE, 0x01020304, 0xF0F0F0F0, 0x00000020
        .word   0x80008000, 0x7FFFFFFF, 0x00FF00FF, 0x0000001F
        .word   0x80BFC0DF, 0xE0FF1013, 0x00071F05, 0x1A0B9E3C    ; shuffle control
        .at     0x1100
fdata:  .word   0x3F800000, 0x7F7FFFFF, 0x00400000, 0xC0600000
        .word   0x33C00000, 0x7F7FFFFF, 0x3F800000, 0x40490FDB
        .word   0xBF800000, 0x3F800001, 0x00000000, 0xC2F60000
ddata:  .word   0x3FF00000, 0x00000000, 0x1F700000, 0x00000000
        .word   0x7FF80000, 0x00000001, 0x1F700000, 0x00000000
        .word   0xC0000000, 0x00000000, 0x80000000, 0x00000000

        .entry  compute
        .export compute, loop, fpsec, idata, fdata, ddata
