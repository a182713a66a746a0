; flow: the control flow of lifted SPU code (test image 8).
;
; Every routine sits at a fixed address, so the hand-lifted pieces (flow_pieces.cpp) can name it.
; The scenarios start at their exported labels; r1 is each one's stack.

        .org    0x0
vector: br      irq_handler             ; LS 0: the interrupt vector, a branch as the SPU expects

; ---- main: nested calls and returns, indirect branches, stubs, the microstep, the interpreter ----
        .at     0x100
main:   ila     $sp, 0x3FF00
        il      $3, 0
        brsl    $lr, outer              ; three calls deep
m_ret1: ai      $3, $3, 1
        ila     $5, target
        bi      $5                      ; an indirect branch

        .at     0x140
target: ai      $3, $3, 100
        br      back1

        .at     0x160
back1:  ila     $6, leaf
        bisl    $lr, $6                 ; an indirect call
m_ret2: brsl    $lr, chain              ; a callee that chains three pieces before it returns
m_ret3: br      stub1                   ; a direct branch to code without a piece

        .at     0x180
back2:  brsl    $lr, micro              ; a direct call of code without a piece
m_ret4: brsl    $lr, far                ; a call into the region without pieces
m_ret5: stop    0x101

        .at     0x200
outer:  stqd    $lr, 16($sp)
        ai      $sp, $sp, -32
        ai      $3, $3, 10
        brsl    $lr, middle
o_ret:  ai      $sp, $sp, 32
        lqd     $lr, 16($sp)
        bi      $lr

        .at     0x240
middle: stqd    $lr, 16($sp)
        ai      $sp, $sp, -32
        ai      $3, $3, 20
        brsl    $lr, inner
mi_ret: ai      $sp, $sp, 32
        lqd     $lr, 16($sp)
        bi      $lr

        .at     0x280
inner:  ai      $3, $3, 30
        bi      $lr

        .at     0x2A0
leaf:   ai      $3, $3, 500
        bi      $lr

        .at     0x2C0
chain:  ai      $3, $3, 2
        br      chain2
        .at     0x2D0
chain2: ai      $3, $3, 3
        br      chain3
        .at     0x2E0
chain3: ai      $3, $3, 4
        bi      $lr

; Code without pieces, which the microstep runs.
        .at     0x300
stub1:  ai      $3, $3, 400
        brsl    $43, stub2              ; the link is {0x308, 0, 0, 0}: words 1 to 3 cleared
        .at     0x320
stub2:  br      back2

        .at     0x340
micro:  il      $7, 5                   ; the il/ai/bi stretch
        ai      $7, $7, 1
        bisled  $41, $42                ; no event pending: no branch, but the link is written
        bi      $lr

; ---- a halt and an unconsumed stop, both inside nested calls ------------------------------------
        .at     0x400
n_halt: ila     $sp, 0x3FF00
        il      $3, 5
        brsl    $lr, nh_a
nh_ret: stop    0x1FF                   ; never reached
        .at     0x420
nh_a:   brsl    $lr, nh_b
nha_ret: bi     $lr
        .at     0x440
nh_b:   heqi    $3, 5                   ; halts at depth 2
        stop    0x1FE

        .at     0x460
n_stop: ila     $sp, 0x3FF00
        brsl    $lr, ns_a
ns_ret: stop    0x1FD                   ; never reached
        .at     0x480
ns_a:   il      $4, 9
        stop    0x2A                    ; at depth 1
        ai      $4, $4, 1
        bi      $lr

; ---- a receive-event stop ----------------------------------------------------------------------
        .at     0x4C0
s110:   il      $3, 1
        wrch    28, $3                  ; the queue number, written before the stop
        stop    0x110
        rdch    $4, 29
        rdch    $5, 29
        rdch    $6, 29
        rdch    $7, 29
        stop    0x111

; ---- LS 0 as a branch target: a job's return to its job manager ---------------------------------
        .at     0x500
ls0:    il      $3, 77
        br      ls0_b
        .at     0x510
ls0_b:  ai      $3, $3, 1
        bra     0

; ---- the kernel entries a policy module calls, and the system call of a task --------------------
        .at     0x540
kern:   ila     $sp, 0x3FF00
        il      $3, 9
        brasl   $lr, 0x9D0              ; the kernel's poll: answers r3 = 0
k_ret1: ai      $4, $3, 5
        brasl   $lr, 0xA70              ; the SPU-side system call
k_ret2: ai      $5, $3, 6
        bra     0x9C0                   ; the exit to the kernel

; ---- 4096 instructions without a branch (the test writes them at LS 0x10000) --------------------
        .at     0x580
runaway: bra    0x10000

; ---- recursion, r3 levels deep -----------------------------------------------------------------
        .at     0x5A0
rec_main: ila   $sp, 0x3FF00
        brsl    $lr, rec
r_ret:  stop    0x103
        .at     0x5C0
rec:    brz     $3, rec_done
        stqd    $lr, 16($sp)
        ai      $sp, $sp, -32
        ai      $3, $3, -1
        brsl    $lr, rec
rec_ret: ai     $sp, $sp, 32
        lqd     $lr, 16($sp)
        ai      $4, $4, 1
rec_done: bi    $lr

; ---- an interrupt taken inside a nested call, whose handler returns one call deeper --------------
        .at     0x600
irq:    ila     $sp, 0x3FF00
        il      $30, 0                  ; the handler's plain body
        il      $2, 1
        wrch    1, $2                   ; event mask: tag-group update
        ila     $8, irq_go
        bie     $8                      ; interrupts on, and on to irq_go
        .at     0x620
irq_go: il      $20, 1
        brsl    $lr, irq_body
i_ret:  stop    0x102
        .at     0x640
irq_body: wrch  23, $2                  ; raises the event
        br      irq_body2
        .at     0x660
irq_body2: ai   $3, $3, 1               ; the interrupted address
        bi      $lr

        .at     0x680
irq_handler: wrch 2, $2                 ; acknowledge the event
        brnz    $30, df_handler
        il      $20, 7
        brsl    $lr, irq_deep
ih_ret: stop    0x1FC                   ; never reached
        .at     0x6A0
irq_deep: rdch  $21, 15
        irete                           ; the interrupt return, one call deeper than the handler

; ---- a non-local return while an interrupt frame is linked, then an interrupt return deeper -----
        .at     0x700
df:     ila     $sp, 0x3FF00
        il      $30, 1                  ; the handler's escaping body
        il      $2, 1
        wrch    1, $2
        ila     $8, df_go
        bie     $8
        .at     0x720
df_go:  brsl    $lr, df_callee
df_ret: stop    0x2DF
        .at     0x740
df_callee: wrch 23, $2
        br      df_callee2
        .at     0x760
df_callee2: ai  $3, $3, 1               ; the interrupted address
        bi      $lr
        .at     0x780
df_handler: brsl $lr, df_escape
dh_ret: stop    0x1FB                   ; never reached
        .at     0x7A0
df_escape: ila  $lr, df_unlifted
        bi      $lr                     ; returns to an address without a piece
        .at     0x7C0
df_unlifted: br df_after
        .at     0x7E0
df_after: brsl  $lr, df_deep
dfa_ret: stop   0x1FA                   ; never reached
        .at     0x800
df_deep: brsl   $lr, df_deeper
dfd_ret: stop   0x1F9                   ; never reached
        .at     0x820
df_deeper: irete

; ---- the region without pieces, from LS 0x15000 -----------------------------------------------
        .org    0x15000
far:    il      $8, 3
far_lp: ai      $3, $3, 7
        ai      $8, $8, -1
        brnz    $8, far_lp
        shli    $9, $3, 2
        bi      $lr

        .entry  main
        .export main, n_halt, nh_b, n_stop, ns_a, s110, ls0, kern, runaway, rec_main, irq, irq_body2, irq_handler
        .export df, df_callee2, far, micro, stub1, m_ret5
