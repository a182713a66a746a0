; dma: MFC transfers (test image 12). r3 word 0 is the guest source (256 bytes, then at +0x100 a
; 3-element DMA list), r4 word 0 the guest destination (128-aligned, 0x400 bytes). Eight results
; (one quadword each, word 0) go to LS 0x3100 and by PUTF to r4 + 0x380:
;   R0 tag status after GETF, wait for all     R4 tag status after the acknowledge
;   R1 tag status after PUTB, wait for any     R5 event status (list stall)
;   R2 list stall status                       R6 tag status after SDCRZ of 128 bytes
;   R3 tag status of the stalled list          R7 tag status after a refused SDCRZ of 200 bytes
        .org    0xC00
main:   il      $0, 0
        wrch    17, $0                   ; EAH 0 for every command
        ila     $20, 0x2000              ; GETF 256 bytes, tag 1
        wrch    16, $20
        wrch    18, $3
        il      $21, 256
        wrch    19, $21
        il      $22, 1
        wrch    20, $22
        il      $23, 0x42
        wrch    21, $23
        il      $24, 2
        wrch    22, $24
        il      $25, 2                   ; all
        wrch    23, $25
        rdch    $26, 24
        stqa    $26, 0x3100              ; R0
        ila     $20, 0x3000              ; the list: GET 32 bytes from r3 + 0x100
        wrch    16, $20
        ai      $27, $3, 0x100
        wrch    18, $27
        il      $21, 32
        wrch    19, $21
        il      $23, 0x40
        wrch    21, $23
        il      $22, 2                   ; a barrier on tag 2
        wrch    20, $22
        il      $23, 0xC0
        wrch    21, $23
        ila     $20, 0x2000              ; PUTB 256 bytes to r4, tag 3
        wrch    16, $20
        wrch    18, $4
        il      $21, 256
        wrch    19, $21
        il      $22, 3
        wrch    20, $22
        il      $23, 0x21
        wrch    21, $23
        il      $24, 8
        wrch    22, $24
        il      $25, 1                   ; any
        wrch    23, $25
        rdch    $26, 24
        stqa    $26, 0x3110              ; R1
        ila     $20, 0x2000              ; PUTL of the list at 0x3000 (3 elements), tag 4
        wrch    16, $20
        ila     $27, 0x3000
        wrch    18, $27
        il      $21, 24
        wrch    19, $21
        il      $22, 4
        wrch    20, $22
        il      $23, 0x24
        wrch    21, $23
        rdch    $26, 25
        stqa    $26, 0x3120              ; R2
        il      $24, 0x10
        wrch    22, $24
        il      $25, 0                   ; immediate
        wrch    23, $25
        rdch    $26, 24
        stqa    $26, 0x3130              ; R3
        wrch    26, $22                  ; acknowledge tag 4
        wrch    23, $25
        rdch    $26, 24
        stqa    $26, 0x3140              ; R4
        rdch    $26, 0                   ; the event mask is 0: no wait
        stqa    $26, 0x3150              ; R5
        il      $28, 2
        wrch    2, $28                   ; acknowledge the stall event
        ila     $29, 0x300               ; SDCRZ 128 bytes at r4 + 0x300, tag 5
        a       $27, $4, $29
        wrch    18, $27
        il      $21, 128
        wrch    19, $21
        il      $22, 5
        wrch    20, $22
        il      $23, 0x89
        wrch    21, $23
        il      $24, 0x20
        wrch    22, $24
        wrch    23, $25
        rdch    $26, 24
        stqa    $26, 0x3160              ; R6
        il      $21, 200                 ; SDCRZ 200 bytes, tag 6: refused
        wrch    19, $21
        il      $22, 6
        wrch    20, $22
        wrch    21, $23
        il      $24, 0x40
        wrch    22, $24
        wrch    23, $25
        rdch    $26, 24
        stqa    $26, 0x3170              ; R7
        ilhu    $30, 0x5350              ; a marker for the PPU's local-store read
        iohl    $30, 0x5521
        stqa    $30, 0x3200
        ila     $20, 0x3100              ; PUTF the results to r4 + 0x380, tag 7
        wrch    16, $20
        ila     $29, 0x380
        a       $27, $4, $29
        wrch    18, $27
        il      $21, 128
        wrch    19, $21
        il      $22, 7
        wrch    20, $22
        il      $23, 0x22
        wrch    21, $23
        il      $24, 0x80
        wrch    22, $24
        il      $25, 2
        wrch    23, $25
        rdch    $26, 24
        il      $3, 0
        wrch    28, $3
        stop    0x102
