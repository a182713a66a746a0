; overlay: a code blob that a program streams into its local store (test image 10). It has no
; fingerprint rows: the runtime recognises it by the guest address it is copied from (its range
; row) or by its first 16 bytes (its key row).

        .org    0x20000
ovl:    il      $3, 7
        brsl    $lr, ovl_fn
o_ret:  dfm     $10, $11, $12           ; an underflowing double product: the thread's mode decides
        ai      $4, $3, 1
        stop    0x300
        .at     0x20040
ovl_fn: ai      $3, $3, 1
        bi      $lr
        .at     0x20080
        .fill   224, 0x40200000         ; nop: the blob is 1 KiB, more than a key row needs

        .entry  ovl
        .export ovl, ovl_fn
