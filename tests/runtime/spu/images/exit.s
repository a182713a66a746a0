; exit: how SPU threads end (test image 11). r3 word 0 selects, r4 word 0 is the value:
;   0  thread exit with status r4 (the word in the outbound mailbox at stop 0x102)
;   1  group exit with status r4 (stop 0x101)
;   2  wait for an inbound mailbox word, then thread exit with it
;   3  poll the inbound mailbox count until a word arrives, then as 2 (a terminate ends it first)
;   any other value: stop 0x102 with an empty outbound mailbox
        .org    0xB00
main:   ceqi    $10, $3, 0
        brnz    $10, exit0
        ceqi    $10, $3, 1
        brnz    $10, exit1
        ceqi    $10, $3, 2
        brnz    $10, wait
        ceqi    $10, $3, 3
        brnz    $10, poll
        stop    0x102

        .at     0xB40
exit0:  wrch    28, $4
        stop    0x102

        .at     0xB50
exit1:  wrch    28, $4
        stop    0x101

        .at     0xB60
wait:   rdch    $5, 29
        wrch    28, $5
        stop    0x102

        .at     0xB80
poll:   rchcnt  $6, 29
        brz     $6, poll
        br      wait
