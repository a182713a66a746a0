/* The network libraries that need no peer: cellHttpUtil's URI, escaping and Base64 functions,
 * cellNetCtl's state and information offline, cellNet's resolver on localhost, and cellRudp's
 * contexts that never connect. */
#include "vx_net.h"
#include "vx_sdk.h"

/* Calls the libraries one after the other and prints each return code and the values it produced;
   the printed text is the result, as main returns 0 whatever the codes are. The output buffers and
   lengths are shared, so each value has to be printed before the next call overwrites it. Within a
   library the order counts: init, create, use, destroy, end. */
static vx_http_uri g_uri;
static char g_out[512];
/* Shared by the information calls, which fill it in different shapes: raw bytes, a big-endian
   number or a text. */
static uint8_t g_info[256];

/* The cast prints a negative code as its eight hex digits, such as 80130101 for an error. */
static void show(const char *what, int32_t rc) {
    vx_printf("%s: %08X\n", what, (uint32_t)rc);
}

int main(void) {
    uint32_t len = 0;

    /* The URI names no port, so the port printed below is the parser's own choice. The parsed
       record stays in use as the input of both build calls. */
    show("parse", cellHttpUtilParseUri(&g_uri, "https://me:pw@shop.test/items/list?page=2#top"));
    vx_printf("scheme %s user %s password %s host %s port %u path %s query %s fragment %s\n", g_uri.scheme,
              g_uri.user, g_uri.password, g_uri.host, g_uri.port, g_uri.path, g_uri.query, g_uri.fragment);
    show("build", cellHttpUtilBuildUri(g_out, sizeof g_out, &g_uri, &len));
    vx_printf("built '%s' (%u)\n", g_out, len);
    /* The parsed URI has 45 characters, so 10 bytes cannot hold it; len is printed to show the
       size asked for. */
    show("build short", cellHttpUtilBuildUri(g_out, 10, &g_uri, &len));
    vx_printf("needed %u\n", len);

    /* The length 7 counts the single byte \xFF at the end. */
    show("escape", cellHttpUtilEscapeUri(g_out, sizeof g_out, "a b/c~\xFF", 7, &len));
    vx_printf("escaped '%s' (%u)\n", g_out, len);
    /* %41 is 'A' and %62 is 'b'; the last escape lacks its second digit. */
    show("unescape", cellHttpUtilUnescapeUri(g_out, sizeof g_out, "%41%62c%4", &len));
    g_out[len] = 0;
    vx_printf("unescaped '%s' (%u)\n", g_out, len);
    show("form", cellHttpUtilFormUrlEncode(g_out, sizeof g_out, "q", "x&y z", &len));
    vx_printf("form '%s' (%u)\n", g_out, len);
    show("base64", cellHttpUtilBase64Encode(g_out, sizeof g_out, "Quorlin", 7, &len));
    vx_printf("base64 '%s' (%u)\n", g_out, len);
    /* 7 bytes encode to 3 groups of 4, so 12 characters fill this buffer and leave no room for a
       NUL. */
    show("base64 small", cellHttpUtilBase64Encode(g_out, 12, "Quorlin", 7, &len));
    show("unbase64", cellHttpUtilBase64Decode(g_out, sizeof g_out, "UXVvcmxpbg==", 12, &len));
    /* Decoded data is bytes, not text, so the NUL for %s is added here: 12 characters with two '='
       give 9 - 2 = 7 bytes. */
    g_out[len] = 0;
    vx_printf("decoded '%s' (%u)\n", g_out, len);
    show("unbase64 small", cellHttpUtilBase64Decode(g_out, 4, "UXVvcmxpbg==", 12, &len));
    vx_printf("placed %u\n", len);

    uint32_t state = 99;
    show("netctl state before init", cellNetCtlGetState(&state));
    show("netctl init", cellNetCtlInit());
    show("netctl state", cellNetCtlGetState(&state));
    vx_printf("state %u\n", state);
    show("info mac", cellNetCtlGetInfo(2, g_info));
    vx_printf("mac %02X:%02X:%02X:%02X:%02X:%02X\n", g_info[0], g_info[1], g_info[2], g_info[3], g_info[4],
              g_info[5]);
    show("info mtu", cellNetCtlGetInfo(3, g_info));
    /* The number is a 32-bit big-endian word; its low half is in bytes 2 and 3, so 05 DC would
       read as 1500. */
    vx_printf("mtu %u\n", (uint32_t)g_info[2] << 8 | g_info[3]);
    show("info netmask", cellNetCtlGetInfo(17, g_info));
    vx_printf("netmask %s\n", (const char *)g_info);
    show("info unknown", cellNetCtlGetInfo(7, g_info));
    show("nat", cellNetCtlGetNatInfo(g_info));
    /* Byte 15 is the low byte of the fourth big-endian word, enough for a small value. */
    vx_printf("nat type %u\n", (uint32_t)g_info[15]);
    uint32_t id = 9;
    show("add handler", cellNetCtlAddHandler(0x10000, 5, &id));
    vx_printf("handler %u\n", id);
    show("del handler", cellNetCtlDelHandler(id));
    show("dialog load", cellNetCtlNetStartDialogLoadAsync(0));
    /* The first word equals the array's size in bytes; 77 would show that unload left the second
       alone. */
    uint32_t result[2] = {8, 77};
    show("dialog unload", cellNetCtlNetStartDialogUnloadAsync(result));
    vx_printf("dialog result %u\n", result[1]);
    show("netctl term", cellNetCtlTerm());

    show("net init", cellNetInitialize());
    uint32_t rid = 9, addr = 0, status = 9;
    show("resolver", cellNetResolverCreate(&rid));
    show("poll before", cellNetResolverPollDNS(rid, &status));
    vx_printf("status %u\n", status);
    show("resolve localhost", cellNetResolverStartAsynDNS(rid, "localhost", &addr));
    show("poll after", cellNetResolverPollDNS(rid, &status));
    vx_printf("status %u addr %08X\n", status, addr);
    show("resolver destroy", cellNetResolverDestroy(rid));
    show("net finalize", cellNetFinalize());

    show("rudp init", cellRudpInit(0));
    uint32_t ctx = 9;
    show("rudp context", cellRudpCreateContext(0, 0x10000, 0, &ctx));
    vx_printf("context %u\n", ctx);
    show("rudp connect", cellRudpConnect(ctx));
    show("rudp send", cellRudpSend(ctx, "x", 1, 0));
    state = 9;
    show("rudp state", cellRudpGetState(ctx, &state));
    vx_printf("rudp state %u\n", state);
    show("rudp connect 8", cellRudpConnect(8));
    show("rudp destroy", cellRudpDestroyContext(ctx));
    show("rudp end", cellRudpEnd());
    return 0;
}
