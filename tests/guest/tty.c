/* Console output through sys_tty_write directly: the written count it reports, an empty write,
 * writes of every byte value, a write longer than the formatter's buffer, and pieces of one line
 * written separately. */
#include "vx_sdk.h"

static char big[6001]; /* 6000 bytes of text and a terminator */

int main(void) {
    uint32_t written = 12345;
    const char hello[] = "hello from sys_tty_write\n";
    int32_t rc = sys_tty_write(0, hello, sizeof hello - 1, &written);
    vx_printf("rc %d written %u\n", rc, written);

    written = 777;
    rc = sys_tty_write(0, hello, 0, &written);
    vx_printf("empty: rc %d written %u\n", rc, written);

    rc = sys_tty_write(0, "no count\n", 9, NULL);
    vx_printf("null count: rc %d\n", rc);

    sys_tty_write(0, "one ", 4, &written);
    sys_tty_write(0, "line ", 5, &written);
    sys_tty_write(0, "in pieces\n", 10, &written);

    char all[256];
    for (int i = 0; i < 256; ++i) all[i] = (char)i;
    rc = sys_tty_write(0, all, sizeof all, &written);
    vx_printf("\nall bytes: rc %d written %u\n", rc, written);

    const uint32_t text_len = sizeof big - 1;
    for (uint32_t i = 0; i < text_len; ++i) big[i] = (char)('a' + i % 26);
    for (uint32_t i = 79; i < text_len; i += 80) big[i] = '\n';
    big[text_len - 1] = '\n';
    rc = sys_tty_write(0, big, text_len, &written);
    vx_printf("big: rc %d written %u\n", rc, written);

    /* the formatter splits output longer than its buffer into several writes */
    vx_printf("%s|%s\n", big + 5000, big + 4000);
    for (int i = 0; i < 3; ++i) vx_puts("the same line three times");
    return 0;
}
