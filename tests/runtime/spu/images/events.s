; events: SPU threads and the PPU side (test image 14). r3 word 0 selects:
;   0  mailbox and signals: each report goes out as an event sent on port 1 (its value's low 24 bits
;      name the report, the outbound mailbox word is the event's data3):
;        0x123 the first inbound mailbox word      0x126 the signal-2 word (OR mode: one word)
;        0x124 the reply to the first send         0x127 the second signal-1 word
;        0x125 the sum of four mailbox words       0x128 the first signal-1 word
;      then 0x90000001 through the interrupt mailbox (a notification), a send on port 3 (0x42, with
;      the first mailbox word) and stop 0x102
;   1  receive: r4 word 0 is a queue key; stop 0x110, then PUT the four reply words (one quadword
;      each) to r5 word 0 and stop 0x102
        .org    0xE00
main:   brnz    $3, receive
        rdch    $10, 29
        wrch    28, $10
        ilhu    $11, 0x0100
        iohl    $11, 0x0123
        wrch    30, $11
        rdch    $12, 29
        wrch    28, $12
        ilhu    $11, 0x0100
        iohl    $11, 0x0124
        wrch    30, $11
        rdch    $12, 29
        rdch    $13, 3                   ; the first signal-1 word, while the mailbox fills
        rdch    $14, 29
        rdch    $15, 29
        a       $14, $14, $15
        rdch    $15, 29
        a       $14, $14, $15
        rdch    $15, 29
        a       $14, $14, $15
        wrch    28, $14
        ilhu    $11, 0x0100
        iohl    $11, 0x0125
        wrch    30, $11
        rdch    $12, 29
        rdch    $16, 4
        wrch    28, $16
        ilhu    $11, 0x0100
        iohl    $11, 0x0126
        wrch    30, $11
        rdch    $12, 29
        rdch    $17, 3
        wrch    28, $17
        ilhu    $11, 0x0100
        iohl    $11, 0x0127
        wrch    30, $11
        rdch    $12, 29
        wrch    28, $13
        ilhu    $11, 0x0100
        iohl    $11, 0x0128
        wrch    30, $11
        rdch    $12, 29
        ilhu    $11, 0x9000
        iohl    $11, 0x0001
        wrch    30, $11                  ; not an event code: queued and notified
        wrch    28, $10
        ilhu    $11, 0x0300
        iohl    $11, 0x0042
        wrch    30, $11                  ; a send on port 3
        rdch    $12, 29
        il      $3, 0
        wrch    28, $3
        stop    0x102

        .at     0xF00
receive: wrch   28, $4
        stop    0x110
        rdch    $20, 29
        rdch    $21, 29
        rdch    $22, 29
        rdch    $23, 29
        stqa    $20, 0x2000
        stqa    $21, 0x2010
        stqa    $22, 0x2020
        stqa    $23, 0x2030
        il      $0, 0
        wrch    17, $0
        ila     $24, 0x2000
        wrch    16, $24
        wrch    18, $5
        il      $25, 64
        wrch    19, $25
        il      $26, 1
        wrch    20, $26
        il      $27, 0x20
        wrch    21, $27
        il      $28, 2
        wrch    22, $28
        wrch    23, $28
        rdch    $29, 24
        il      $3, 0
        wrch    28, $3
        stop    0x102
