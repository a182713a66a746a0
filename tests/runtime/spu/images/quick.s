; quick: the shortest SPURS task (test image 18): stop 0x102 at once.
        .org    0x3400
main:   stop    0x102
