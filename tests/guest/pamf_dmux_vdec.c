/* A PAMF movie through the game-side chain the firmware offers: cellPamf reads the header (streams,
 * their parameters, entry points; a size too small for its stream table is refused), cellDmux takes
 * the program stream in 2048-byte packs and hands one AU per pack to the elementary stream's
 * callback, which passes the AU record on to cellVdec; the decoder's callback takes each picture,
 * and a second decoder's callback closes it after its first AU. */
#include "vx_sdk.h"
#include "vx_lv2.h"
#include "vx_movie.h"

VX_IMPORT(int32_t, cellFsOpen, (const char *path, int32_t flags, int32_t *fd, const void *arg, uint64_t size))
VX_IMPORT(int32_t, cellFsRead, (int32_t fd, void *buf, uint64_t size, uint64_t *got))
VX_IMPORT(int32_t, cellFsClose, (int32_t fd))

#define PACK 2048
#define PACKS 5

static uint8_t g_file[512 * 1024] __attribute__((aligned(128)));
static uint8_t g_reader[128] __attribute__((aligned(16)));
static uint8_t g_info[32] __attribute__((aligned(16)));
static uint8_t g_pic[1280 * 720 * 2] __attribute__((aligned(128)));
static uint32_t g_format[3];
static uint32_t g_dmux_type[4];
static uint32_t g_filter[2];
static uint32_t g_vdec_type[4];
static uint32_t g_vdec_cb[2];
static uint32_t g_vdec2_cb[2];
static uint32_t g_dmux, g_es, g_vdec, g_vdec2;
/* Set by main before the first pack and cleared by on_au, so that the second decoder is handed a
   single AU. */
static int g_second_open;

/* Puts the bytes together high byte first, whatever the alignment: 00 00 BB 80 gives 48000. The
   casts come before the shifts because p[0] would otherwise be promoted to a signed int, which a
   shift by 24 can overflow. */
static uint32_t be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* The high half is widened before the shift; shifting a 32-bit value by 32 is undefined. */
static uint64_t be64(const uint8_t *p) {
    return (uint64_t)be32(p) << 32 | be32(p + 4);
}

static void on_picture(uint32_t handle, uint32_t msg, uint32_t unused, uint32_t arg) {
    (void)unused;
    /* Prints 1 for g_vdec and 9 for any other handle, which keeps the handle's own value out of
       the output. */
    vx_printf("  vdec %u msg %u arg %X\n", handle == g_vdec ? 1u : 9u, msg, arg);
    if (msg == 1) {
        /* The picture is fetched inside the callback, in the format main put into g_format before
           feeding the first pack. */
        uint32_t r = cellVdecGetPicture(handle, g_format, g_pic);
        /* The first four bytes and the last two, at 1843198 and 1843199, show whether the picture
           reaches both ends of the buffer. */
        vx_printf("  picture %08X: %u %u %u %u ... %u %u\n", r, g_pic[0], g_pic[1], g_pic[2], g_pic[3],
                  g_pic[sizeof g_pic - 2], g_pic[sizeof g_pic - 1]);
    }
}

static void on_second(uint32_t handle, uint32_t msg, uint32_t unused, uint32_t arg) {
    (void)unused;
    vx_printf("  vdec 2 msg %u arg %X\n", msg, arg);
    /* Closes the decoder from inside its own callback; main closes the same handle again at the
       end and prints that answer too. */
    if (msg == 0) vx_printf("  vdec 2 closes itself: %08X\n", cellVdecClose(handle));
}

static void on_au(uint32_t dmux, uint32_t es, uint32_t a5, uint32_t a6, uint32_t arg) {
    (void)a5;
    (void)a6;
    uint32_t record = 0;
    uint32_t r = cellDmuxGetAu(es, &record, 0);
    const uint8_t *rec = (const uint8_t *)(uintptr_t)record;
    /* The AU's address is printed as an offset from g_file, so the output does not depend on where
       the buffer was placed. The 64-bit fields at 8 and 24 are cut to their low 32 bits for
       printing. */
    vx_printf(" es callback dmux ok %d arg %X: GetAu %08X offset %u size %u pts %u user %u first %u\n",
              dmux == g_dmux, arg, r, be32(rec) - (uint32_t)(uintptr_t)g_file, be32(rec + 4),
              (uint32_t)be64(rec + 8), (uint32_t)be64(rec + 24), be32(rec + 32));
    vx_printf("  decode: %08X\n", cellVdecDecodeAu(g_vdec, 0, rec));
    if (g_second_open) {
        /* Cleared before the decode call, so the flag is already down when on_second runs. */
        g_second_open = 0;
        vx_printf("  decode on vdec 2: %08X\n", cellVdecDecodeAu(g_vdec2, 0, rec));
    }
    /* The release comes last because the print and both decodes above still use the record. */
    vx_printf("  release: %08X\n", cellDmuxReleaseAu(es));
}

static void on_demuxer(uint32_t dmux, uint32_t a4, uint32_t a5, uint32_t arg) {
    (void)a4;
    (void)a5;
    vx_printf(" demuxer callback ok %d arg %X\n", dmux == g_dmux, arg);
}

int main(void) {
    int32_t fd = -1;
    uint64_t got = 0;
    int32_t r = cellFsOpen("/dev_bdvd/PS3_GAME/USRDIR/movies/movie.pam", 0, &fd, 0, 0);
    if (r == 0) r = cellFsRead(fd, g_file, sizeof g_file, &got);
    cellFsClose(fd);
    /* The header takes the first 2048 bytes and the five packs follow, so at least 2048 * 6 =
       12288 bytes must have been read. */
    vx_printf("read %08X, header and %u packs: %d\n", (uint32_t)r, PACKS, got >= PACK * (PACKS + 1));

    /* The header. */
    vx_printf("too small for its table: %08X\n", cellPamfReaderInitialize(g_reader, g_file, 64, 0));
    uint32_t eps = 0;
    /* Asks the reader straight after the refused initialise, before the good one below, to show
       what a refusal leaves behind. */
    vx_printf("  entry points then: %08X\n", cellPamfReaderGetNumberOfEp(g_reader, &eps));
    vx_printf("initialise: %08X\n", cellPamfReaderInitialize(g_reader, g_file, PACK, 0));
    vx_printf("streams: %u\n", cellPamfReaderGetNumberOfStreams(g_reader));
    /* Selects the stream that the next cellPamfReaderGetStreamInfo describes, so the two calls
       have to stay in this order. */
    cellPamfReaderSetStreamWithIndex(g_reader, 0);
    vx_printf("avc: %08X profile %u level %u %ux%u\n", cellPamfReaderGetStreamInfo(g_reader, g_info, 18),
              g_info[0], g_info[1], (uint32_t)g_info[2] << 8 | g_info[3], (uint32_t)g_info[4] << 8 | g_info[5]);
    cellPamfReaderSetStreamWithIndex(g_reader, 1);
    vx_printf("ac3: %08X %u Hz %u channels\n", cellPamfReaderGetStreamInfo(g_reader, g_info, 8), be32(g_info),
              g_info[4]);
    vx_printf("stream 2: %08X\n", cellPamfReaderSetStreamWithIndex(g_reader, 2));
    vx_printf("entry points: %08X %u\n", cellPamfReaderGetNumberOfEp(g_reader, &eps), eps);
    vx_printf("entry 1: %08X %u %u\n", cellPamfReaderGetEp(g_reader, 1, g_info), be32(g_info), be32(g_info + 4));
    vx_printf("entry 2: %08X\n", cellPamfReaderGetEp(g_reader, 2, g_info));

    /* The decoders, then the demuxer feeding them. */
    g_vdec_cb[0] = VX_DESC(on_picture);
    /* Word 0 holds the callback's descriptor and word 1 the argument it is given. Each callback
       here has a different argument, which shows in the output who was called with what. */
    g_vdec_cb[1] = 0xC0;
    g_vdec2_cb[0] = VX_DESC(on_second);
    g_vdec2_cb[1] = 0xC1;
    vx_printf("vdec open: %08X\n", cellVdecOpen(g_vdec_type, 0, g_vdec_cb, &g_vdec));
    vx_printf("vdec 2 open: %08X\n", cellVdecOpen(g_vdec_type, 0, g_vdec2_cb, &g_vdec2));
    /* Only the first decoder gets a start of sequence; the second goes from open directly to its
       AU. */
    vx_printf("start: %08X\n", cellVdecStartSeq(g_vdec));
    g_second_open = 1;
    g_format[0] = 2; /* U Y V Y */
    vx_printf("dmux open: %08X\n", cellDmuxOpen(g_dmux_type, 0, VX_DESC(on_demuxer), 0xD0, &g_dmux));
    g_filter[0] = 0xE0;
    vx_printf("enable es: %08X\n", cellDmuxEnableEs(g_dmux, g_filter, 0, VX_DESC(on_au), 0xE5, &g_es));
    for (uint32_t k = 0; k < PACKS; ++k) {
        vx_printf("pack %u\n", k);
        /* Pack k starts at 2048 * (k + 1), which steps over the header: pack 0 at 2048, pack 4 at
           10240, ending at the 12288 checked above. k goes along as the last argument. */
        r = (int32_t)cellDmuxSetStream(g_dmux, g_file + PACK * (k + 1), PACK, 0, k);
        if (r != 0) vx_printf(" set stream: %08X\n", (uint32_t)r);
    }
    vx_printf("end of sequence: %08X\n", cellVdecEndSeq(g_vdec));
    vx_printf("vdec close: %08X, vdec 2 again: %08X\n", cellVdecClose(g_vdec), cellVdecClose(g_vdec2));
    vx_printf("dmux close: %08X\n", cellDmuxClose(g_dmux));
    uint32_t record = 0;
    /* g_es still holds the stream's handle although its demuxer is closed; the call shows what a
       stale handle gets. */
    vx_printf("au after close: %08X\n", cellDmuxGetAu(g_es, &record, 0));
    return 0;
}
