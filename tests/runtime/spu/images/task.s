; task: a SPURS task (test image 17). It starts with its task argument in r3: word 0 the mode, word 1
; a 128-aligned guest line, word 2 a value.
;   mode bit 0: first wait for a signal (system call 2)
;   then the value goes into the line's first word by GETLLAR/PUTLLC until the store holds: added
;   with mode bit 1, else ORed in
;   mode bit 2: wait for another signal after that
; and the task exits (system call 0, which does not return).
        .org    0x3000
main:   ori     $40, $3, 0
        rotqbyi $41, $3, 4              ; word 1: the line
        fsmbi   $33, 0xF000
        rotqbyi $42, $3, 8
        and     $42, $42, $33           ; {value, 0, 0, 0}
        andi    $43, $40, 1
        brz     $43, update
        il      $3, 2
        brsl    $0, 0xA70               ; WAIT_SIGNAL
update: ila     $20, 0x2000
        andi    $44, $40, 2
        ceqi    $45, $44, 0             ; all ones: OR
loop:   wrch    16, $20
        wrch    18, $41
        il      $21, 0xD0
        wrch    21, $21                 ; GETLLAR
        rdch    $22, 27
        lqa     $30, 0x2000
        a       $31, $30, $42
        or      $32, $30, $42
        selb    $30, $31, $32, $45
        stqa    $30, 0x2000
        il      $21, 0xB4
        wrch    21, $21                 ; PUTLLC
        rdch    $22, 27
        brnz    $22, loop               ; the reservation was lost: again
        andi    $46, $40, 4
        brz     $46, done
        il      $3, 2
        brsl    $0, 0xA70               ; WAIT_SIGNAL
done:   il      $3, 0
        brsl    $0, 0xA70               ; exit
        stop    0x102
