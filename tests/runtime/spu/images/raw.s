; raw: a raw SPU driven through its problem-state window (test image 15), one block of code so that
; a proxy GET of it is fingerprinted like the image's code section. Reads an inbound mailbox word A
; and answers A + 1; reads one word of each signal register and answers their sum (waiting until the
; PPU took the first answer); writes 0xA0000042 to the interrupt mailbox; stops with code 3.
        .org    0x1100
main:   rdch    $3, 29
        ai      $4, $3, 1
        wrch    28, $4
        rdch    $5, 3
        rdch    $6, 4
        a       $7, $5, $6
        wrch    28, $7
        ilhu    $8, 0xA000
        iohl    $8, 0x0042
        wrch    30, $8
        stop    3
