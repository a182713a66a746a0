/* C's rule for main: reaching its closing brace returns 0. The last call leaves vx_printf's count
 * in r3, which would be the exit code without the rule. */
#include "vx_sdk.h"

int main(void) {
    vx_printf("main ends without a return statement\n");
}
