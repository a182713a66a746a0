/* The firmware formatter of sysPrxForUser: _sys_printf prints "[PS3] " and the text on standard
 * output; %p is "0x%08X" of the low 32 bits; %s of 0 is "(null)"; %lld and %llx take the whole
 * 64-bit slot while %d, %u and %x take its low 32 bits; the result counts the characters placed;
 * _sys_snprintf truncates to size - 1 characters (size 0 still writes one zero byte) and
 * _sys_sprintf writes the whole text; one conversion gives at most 1023 characters and the whole
 * console text at most 2047. Each buffer is pre-filled to show the bytes written. */
#include "vx_sdk.h"
#include "vx_lv2.h"

static char g_buf[64];
static char g_long[3001];

static void fill_buf(void) {
    for (unsigned i = 0; i < sizeof g_buf; ++i) g_buf[i] = '#';
}

/* The buffer's bytes up to the first zero (shown), and whether a zero ended it. */
static void show_buf(const char *what, int32_t rc) {
    char shown[sizeof g_buf + 1];
    unsigned n = 0;
    while (n < 16 && g_buf[n] != 0) {
        shown[n] = g_buf[n];
        ++n;
    }
    shown[n] = 0;
    vx_printf("%s: answer %d, text \"%s\", terminated at %d, next byte %c\n", what, rc, shown,
              n < 16 ? (int)n : -1, n < 16 ? g_buf[n + 1] : '?');
}

int main(void) {
    int32_t rc = _sys_printf("hello %d\n", 42);
    vx_printf("answer %d\n", rc);
    rc = _sys_printf("%s|%5s|%-5s|%.2s\n", "abc", "de", "fg", "hijk");
    vx_printf("answer %d\n", rc);
    rc = _sys_printf("null string: %s\n", (const char *)NULL);
    vx_printf("answer %d\n", rc);
    rc = _sys_printf("pointer: %p\n", (void *)(uintptr_t)0x12345678u);
    vx_printf("answer %d\n", rc);
    rc = _sys_printf("pointer of a 64-bit slot: %p\n", (void *)(uintptr_t)0xFFFFFFFF00ABCDEFull);
    vx_printf("answer %d\n", rc);
    rc = _sys_printf("lld %lld llx %llx\n", 0x123456789ll, 0xFEDCBA9876543210ull);
    vx_printf("answer %d\n", rc);
    /* slots whose high half is set: without ll only the low half is taken */
    rc = _sys_printf("low halves: d %d u %u x %x\n", 0x00000007FFFFFFFEull, 0x12345678000000FFull,
                     0xABCDEF0012345678ull);
    vx_printf("answer %d\n", rc);
    rc = _sys_printf("c %c%c%c, percent %%, width %04d|%-4d|%+d\n", 'x', 'y', 'z', 7, -3, 5);
    vx_printf("answer %d\n", rc);
    rc = _sys_printf("X %08X o %o\n", 0xBEEFu, 8u);
    vx_printf("answer %d\n", rc);
    rc = _sys_printf("seven slots: %d %d %d %d %d %d %d\n", 1, 2, 3, 4, 5, 6, 7);
    vx_printf("answer %d\n", rc);
    rc = _sys_printf("no conversion, no newline");
    vx_printf("\nanswer %d\n", rc);
    rc = _sys_printf(NULL);
    vx_printf("null format: answer %d\n", rc);

    /* a text longer than the console buffer is cut at 2047 characters */
    for (unsigned i = 0; i < sizeof g_long - 1; ++i) g_long[i] = (char)('a' + i % 26);
    rc = _sys_printf("%s", g_long);
    vx_printf("\nlong text: answer %d\n", rc);
    /* each conversion is cut at 1023 characters, the whole text at 2047 */
    rc = _sys_printf("%s%s%s", g_long, g_long + 1, g_long + 2);
    vx_printf("\nthree long texts: answer %d\n", rc);

    fill_buf();
    rc = _sys_snprintf(g_buf, 0, "abcdefgh");
    vx_printf("snprintf size 0: answer %d, first byte %d, second %c\n", rc, g_buf[0], g_buf[1]);
    fill_buf();
    rc = _sys_snprintf(g_buf, 5, "abcdefgh");
    show_buf("snprintf size 5 \"abcdefgh\"", rc);
    fill_buf();
    rc = _sys_snprintf(g_buf, 5, "%d", 1234567);
    show_buf("snprintf size 5 of %d 1234567", rc);
    fill_buf();
    rc = _sys_snprintf(g_buf, 1, "abc");
    show_buf("snprintf size 1", rc);
    fill_buf();
    rc = _sys_snprintf(g_buf, 32, "%s-%u-%s", "ab", 99u, (const char *)NULL);
    show_buf("snprintf size 32", rc);
    fill_buf();
    rc = _sys_sprintf(g_buf, "%x:%s", 0xABCu, "ok");
    show_buf("sprintf", rc);
    fill_buf();
    rc = _sys_sprintf(g_buf, "%lld", -5ll);
    show_buf("sprintf %lld -5", rc);
    return 0;
}
