/* Tail calls: functions whose last act is a branch (not a call) to another function, including
 * conditional ones and chains far deeper than any host stack could nest. */
#include "vx_sdk.h"

static VX_NOINLINE uint64_t tc_leaf(uint64_t x) {
    return x * 2654435761u + 1;
}

/* Whole body: one branch to tc_leaf. */
static VX_NOINLINE uint64_t tc_forward(uint64_t x) {
    return tc_leaf(x);
}

static VX_NOINLINE uint64_t tc_twice(uint64_t x) {
    return tc_forward(x + 3);
}

static VX_NOINLINE uint64_t tc_odd(uint64_t n, uint64_t acc);

/* Mutual tail recursion 200,000 deep: each step is a sibling call, so the chain runs in constant
 * stack on the guest and, through the continuation slot, on the host. */
static VX_NOINLINE uint64_t tc_even(uint64_t n, uint64_t acc) {
    if (n == 0) return acc;
    return tc_odd(n - 1, acc * 3 + n);
}

static VX_NOINLINE uint64_t tc_odd(uint64_t n, uint64_t acc) {
    if (n == 0) return acc ^ 1;
    return tc_even(n - 1, acc + (n << 1));
}

static VX_NOINLINE int32_t tc_neg(int32_t x) { return -x; }
static VX_NOINLINE int32_t tc_sq(int32_t x) { return x * x; }

/* Conditional tail calls: either branch leaves the function. */
static VX_NOINLINE int32_t tc_choose(int32_t x) {
    if (x & 1) return tc_neg(x);
    return tc_sq(x);
}

/* A tail call through a pointer (bctr). */
static int32_t (*volatile tc_ptr)(int32_t) = tc_sq;

static VX_NOINLINE int32_t tc_indirect(int32_t x) {
    return tc_ptr(x + 1);
}

int main(void) {
    vx_printf("forward %llu\n", (unsigned long long)tc_forward(10));
    vx_printf("twice %llu\n", (unsigned long long)tc_twice(10));
    vx_printf("even/odd 200000: %016llx\n", (unsigned long long)tc_even(200000, 7));
    vx_printf("even/odd 200001: %016llx\n", (unsigned long long)tc_even(200001, 7));
    int32_t sum = 0;
    for (int32_t i = -20; i <= 20; ++i) sum += tc_choose(i);
    vx_printf("choose sum %d\n", sum);
    int32_t s2 = 0;
    for (int32_t i = 0; i < 10; ++i) s2 += tc_indirect(i);
    tc_ptr = tc_neg;
    for (int32_t i = 0; i < 10; ++i) s2 += tc_indirect(i);
    vx_printf("indirect sum %d\n", s2);
    return 0;
}
