; atomic: lock-line atomics (test image 13). r3 word 0 is a 128-aligned guest line whose first word
; is a counter, r4 word 0 the mode, r5 word 0 a count, r6 word 0 a 16-aligned report area:
;   0  r5 times: GETLLAR, add 1 to the counter, PUTLLC, again until it stores
;   1  GETLLAR, PUT {1} to the report area, wait for an inbound mailbox word (the PPU stores into the
;      line meanwhile), PUTLLC; PUT both atomic statuses to report + 16 and report + 32
        .org    0xD00
main:   ila     $20, 0x2000
        fsmbi   $32, 0xF000
        il      $31, 1
        and     $33, $31, $32            ; {1, 0, 0, 0}
        brnz    $4, once
        br      loop

        .at     0xD20
loop:   wrch    16, $20
        wrch    18, $3
        il      $21, 0xD0
        wrch    21, $21                  ; GETLLAR
        rdch    $22, 27
        lqa     $30, 0x2000
        a       $30, $30, $33
        stqa    $30, 0x2000
        il      $21, 0xB4
        wrch    21, $21                  ; PUTLLC
        rdch    $22, 27
        brnz    $22, loop                ; the reservation was lost: again
        ai      $5, $5, -1
        brnz    $5, loop
        il      $3, 0
        wrch    28, $3
        stop    0x102

        .at     0xD80
once:   wrch    16, $20
        wrch    18, $3
        il      $21, 0xD0
        wrch    21, $21                  ; GETLLAR
        rdch    $40, 27
        and     $35, $31, $32
        stqa    $35, 0x2100              ; the flag {1, 0, 0, 0}
        ila     $23, 0x2100
        wrch    16, $23
        il      $24, 0
        wrch    17, $24
        wrch    18, $6
        il      $25, 16
        wrch    19, $25
        il      $26, 1
        wrch    20, $26
        il      $21, 0x20
        wrch    21, $21                  ; PUT the flag
        rdch    $41, 29                  ; the PPU has stored into the line
        wrch    16, $20
        wrch    18, $3
        il      $21, 0xB4
        wrch    21, $21                  ; PUTLLC
        rdch    $42, 27
        stqa    $40, 0x2110
        stqa    $42, 0x2120
        ila     $23, 0x2110
        wrch    16, $23
        ai      $27, $6, 16
        wrch    18, $27
        il      $25, 32
        wrch    19, $25
        il      $21, 0x20
        wrch    21, $21                  ; PUT both statuses
        il      $3, 0
        wrch    28, $3
        stop    0x102
