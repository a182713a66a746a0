/* The program vx_package_test inspects: a few functions with named console-descriptor slots, one
 * anonymous slot, and data the loader must place. */
#include "vx_sdk.h"

VX_NOINLINE int32_t fixture_alpha(int32_t x) { return x * 3 + 1; }
VX_NOINLINE int32_t fixture_beta(int32_t x) { return x - 17; }

VX_DESC_SLOT(fixture_desc_alpha, fixture_alpha);
VX_DESC_SLOT(fixture_desc_beta, fixture_beta);

uint32_t fixture_anonymous_desc;
int32_t fixture_data[4] = {11, 22, 33, 44};

int main(void) {
    /* An anonymous slot: the address the program would hand to firmware. */
    fixture_anonymous_desc = VX_DESC(fixture_beta);
    return fixture_alpha(fixture_data[1]) + fixture_beta(fixture_data[2]);
}
