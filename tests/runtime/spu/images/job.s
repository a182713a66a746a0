; job: a SPURS job (test image 19), a raw binary at LS 0. It starts with r3 = its job context block
; and r4 = its descriptor copy. It copies the first quadword of its input buffer to its output
; buffer, PUTs that quadword, the context block (64 bytes) and the first 64 descriptor bytes to the
; guest address in descriptor word 0x20 (at +0, +0x10 and +0x50), posts descriptor word 0x28 to its
; outbound mailbox and returns through r0.
        .org    0
main:   lqd     $5, 0($3)               ; word 0: the input buffer
        lqd     $6, 16($3)
        rotqbyi $6, $6, 12              ; word 0: the output buffer
        lqd     $7, 0($5)
        stqd    $7, 0($6)
        lqd     $8, 32($4)              ; word 0: the guest address, word 2: the mailbox word
        il      $9, 0
        wrch    17, $9                  ; EAH 0
        il      $10, 16
        il      $11, 1
        il      $12, 0x20
        wrch    16, $6                  ; PUT the output quadword, tag 1
        wrch    18, $8
        wrch    19, $10
        wrch    20, $11
        wrch    21, $12
        il      $10, 64
        ai      $13, $8, 0x10
        wrch    16, $3                  ; PUT the context block
        wrch    18, $13
        wrch    19, $10
        wrch    20, $11
        wrch    21, $12
        ai      $13, $8, 0x50
        wrch    16, $4                  ; PUT the descriptor copy
        wrch    18, $13
        wrch    19, $10
        wrch    20, $11
        wrch    21, $12
        il      $14, 2
        wrch    22, $14
        wrch    23, $14                 ; wait for all of tag 1
        rdch    $15, 24
        rotqbyi $16, $8, 8
        wrch    28, $16                 ; the outbound mailbox
        bi      $0
        .align  16
