/* The image decoders as a game calls them: cellPngDec and cellJpgDec from a file in the game folder
 * and from a buffer in memory, into a pitched guest buffer whose gaps must keep their bytes; every
 * decoded row is printed ("px" lines, which image_check.py compares with libpng's and libjpeg's
 * pixels through ImageMagick). Then every row of the five libraries against hostile records and bad
 * handles. */
#include "vx_sdk.h"
#include "vx_fs.h"
#include "vx_image.h"

/* Runs decoders and encoders through complete call sequences and prints the code returned by each
   step. A decode goes create, open, read header, set parameter, decode, close, destroy; the output
   record of the set-parameter step supplies the row size and row count that the later steps use.
   png and jpg follow that path on real files, then hostile mixes bad pointers, handles and call
   orders into it. The static buffers are shared by these functions, so each sequence refills what
   it relies on. */
#define DATA "/dev_bdvd/PS3_GAME/USRDIR/"
/* Unused bytes that png adds after each output row, so that a decoder writing past a row shows up. */
#define GAP 12u

/* Must hold the row count times the pitch, for PNG with GAP included in each row. */
static uint8_t dst[64 * 1024] __attribute__((aligned(16)));
static uint8_t file_buf[16 * 1024] __attribute__((aligned(16)));
static uint32_t words[16];
static uint32_t out_params[12];
static uint32_t status[4]; /* cellPngDec writes four words, cellGifDec two, cellJpgDec one */
static vx_jpg_src jsrc;

/* Prints the source text of the call beside its result, so renaming a variable in a call changes
   the program's output. The expression is evaluated once. */
#define ROW(expr) vx_printf("img: %-70s -> 0x%08X\n", #expr, (uint32_t)(expr))

/* Refills the shared file_buf and returns the byte count, or 0 when the file does not open. At
   most 16 KiB is read, so a longer file would arrive cut short. */
static uint32_t read_file(const char *path) {
    uint32_t fd = 0;
    uint64_t got = 0;
    if (sys_fs_open(path, VX_FS_O_RDONLY, &fd) != 0) return 0;
    sys_fs_read(fd, file_buf, sizeof file_buf, &got);
    sys_fs_close(fd);
    return (uint32_t)got;
}

static void show_pixels(const char *name, uint32_t rows, uint32_t row, uint32_t pitch) {
    uint32_t gaps_kept = 1;
    for (uint32_t y = 0; y < rows; ++y) {
        vx_printf("px %s %u ", name, y);
        for (uint32_t i = 0; i < row; ++i) vx_printf("%02X", dst[y * pitch + i]);
        vx_printf("\n");
        /* The &= makes one changed byte stick for the whole image. When pitch equals row this loop
           has nothing to check. */
        for (uint32_t g = row; g < pitch; ++g) gaps_kept &= dst[y * pitch + g] == 0xEE;
    }
    /* The byte just past the last row is shown too; for JPEG, which has no gaps, it is the only
       sign here of an overrun. rows must be at least 1, as rows - 1 is unsigned. */
    vx_printf("img: %s gaps %s, after the last row 0x%02X\n", name, gaps_kept ? "kept" : "TOUCHED",
              dst[(rows - 1) * pitch + row]);
}

static void png(const char *file, int from_buffer, uint32_t space) {
    uint32_t main = 9, sub = 9, info = 9;
    vx_png_src src;
    memset(&src, 0, sizeof src);
    src.select = from_buffer ? 1 : 0;
    src.name = VX_ADDR(file);
    if (from_buffer) {
        src.stream = VX_ADDR(file_buf);
        src.stream_size = read_file(file);
    }
    /* file must begin with DATA: adding sizeof DATA - 1, which is 26, skips the folder and leaves
       a name such as rgba.png. */
    vx_printf("img: cellPngDec %s from a %s as %u\n", file + sizeof DATA - 1, from_buffer ? "buffer" : "file", space);
    ROW(cellPngDecCreate(&main, 0, &info));
    ROW(cellPngDecOpen(main, &sub, &src, &info));
    ROW(cellPngDecReadHeader(main, sub, words));
    vx_printf("img: header %u %u %u %u %u %u %u\n", words[0], words[1], words[2], words[3], words[4], words[5], words[6]);
    uint32_t in[7] = {0, 0, space, 0, 0, 0, 0};
    ROW(cellPngDecSetParameter(main, sub, in, out_params));
    /* The row size comes from the decoder's answer, so the pitch can be set only after
       cellPngDecSetParameter. */
    uint32_t row = out_params[1];
    vx_printf("img: output row %u %ux%u comps %u space %u total %u\n", row, out_params[2], out_params[3], out_params[4],
              out_params[7], out_params[8]);
    uint64_t pitch = row + GAP;
    /* Both fills come before the decode: 0xEE exposes gap bytes that were written, and 0xAA
       exposes status words that were not. */
    memset(dst, 0xEE, sizeof dst);
    memset(status, 0xAA, sizeof status);
    ROW(cellPngDecDecodeData(main, sub, dst, &pitch, status));
    vx_printf("img: status %u %u %u %u\n", status[0], status[1], status[2], status[3]);
    show_pixels(file + sizeof DATA - 1, out_params[3], row, (uint32_t)pitch);
    ROW(cellPngDecClose(main, sub));
    ROW(cellPngDecDestroy(main));
}

static void jpg(const char *file, int from_buffer, uint32_t space) {
    uint32_t main = 9, sub = 9;
    memset(&jsrc, 0, sizeof jsrc);
    jsrc.select = from_buffer ? 1 : 0;
    /* The JPEG record holds the path itself, where the PNG record holds its address. The + 1
       copies the terminating zero. */
    memcpy(jsrc.name, file, vx_strlen(file) + 1);
    if (from_buffer) {
        jsrc.stream = VX_ADDR(file_buf);
        jsrc.stream_size = read_file(file);
    }
    vx_printf("img: cellJpgDec %s from a %s as %u\n", file + sizeof DATA - 1, from_buffer ? "buffer" : "file", space);
    ROW(cellJpgDecCreate(&main, 0, 0));
    ROW(cellJpgDecOpen(main, &sub, &jsrc, 0));
    ROW(cellJpgDecReadHeader(main, sub, words));
    vx_printf("img: header %u %u %u %u\n", words[0], words[1], words[2], words[3]);
    uint32_t in[5] = {0, 0, space, 0, 0};
    ROW(cellJpgDecSetParameter(main, sub, in, out_params));
    uint32_t row = out_params[1];
    vx_printf("img: output row %u %ux%u comps %u space %u total %u\n", row, out_params[2], out_params[3], out_params[4],
              out_params[6], out_params[8]);
    memset(dst, 0xEE, sizeof dst);
    memset(status, 0xAA, sizeof status);
    ROW(cellJpgDecDecodeData(main, sub, dst, status));
    /* The second word is printed to show whether the decoder wrote past its single status word;
       untouched it reads 0xAAAAAAAA. */
    vx_printf("img: status %u, then 0x%08X\n", status[0], status[1]);
    /* cellJpgDecDecodeData is given no pitch, so the rows are read as packed and row serves as the
       pitch. */
    show_pixels(file + sizeof DATA - 1, out_params[3], row, row);
    ROW(cellJpgDecClose(main, sub));
    ROW(cellJpgDecDestroy(main));
}

/* Feeds the libraries bad arguments in between good ones, so the order matters: later calls use
   the handles and records that earlier ones left behind. */
static void hostile(void) {
    void *edge = (void *)(uintptr_t)0xFFFFFFFEu; /* no record fits before the window's end */
    /* The low 32 bits are zero, so a check made after cutting the address to 32 bits would take it
       for null. */
    void *high = (void *)(uintptr_t)0x100000000ull;
    uint32_t main = 0, sub = 0, handle = 0, result[3];
    /* 2 to the power 40 also becomes 0 when cut to 32 bits, so the pitch has to be judged at full
       width. */
    uint64_t huge_pitch = 1ull << 40;
    vx_png_src src;
    memset(&src, 0, sizeof src);
    src.select = 1;
    /* 0xFFFFF000 plus 0x2000 ends 0x1000 bytes past the 4 GiB mark. */
    src.stream = 0xFFFFF000u; /* a stream leaving the window */
    src.stream_size = 0x2000;
    ROW(cellPngDecCreate(0, 0, 0));
    ROW(cellPngDecCreate((uint32_t *)high, 0, 0));
    ROW(cellPngDecCreate(&main, 0, (uint32_t *)edge));
    ROW(cellPngDecCreate(&main, 0, 0));
    ROW(cellPngDecOpen(main, &sub, (vx_png_src *)edge, 0));
    ROW(cellPngDecOpen(7, &sub, &src, 0));
    ROW(cellPngDecOpen(main, &sub, &src, 0));
    ROW(cellPngDecReadHeader(main, sub, words));
    ROW(cellPngDecReadHeader(main, 8, words));
    ROW(cellPngDecReadHeader(main, sub, (uint32_t *)edge));
    ROW(cellPngDecSetParameter(main, sub, (uint32_t *)edge, out_params));
    /* Asks for pixels although the only parameter call so far was given a bad record. */
    ROW(cellPngDecDecodeData(main, sub, dst, 0, status));
    /* From here src describes a real PNG in memory, so the following failures come from the other
       arguments and not from the stream. */
    src.stream = VX_ADDR(file_buf);
    src.stream_size = read_file(DATA "rgb.png");
    ROW(cellPngDecClose(main, sub));
    ROW(cellPngDecOpen(main, &sub, &src, 0));
    ROW(cellPngDecReadHeader(main, sub, words));
    uint32_t in[7] = {0, 0, 10, 0, 0, 0, 0};
    ROW(cellPngDecSetParameter(main, sub, in, edge));
    ROW(cellPngDecSetParameter(main, sub, in, out_params));
    /* These are whole words of 0xAA, unlike the byte fill elsewhere, so untouched words print as
       0xAA after the bad decodes below. */
    status[0] = status[3] = 0xAA;
    /* Only 0x100 bytes remain between this destination and the 4 GiB mark. */
    ROW(cellPngDecDecodeData(main, sub, (void *)(uintptr_t)0xFFFFFF00u, 0, status));
    ROW(cellPngDecDecodeData(main, sub, dst, &huge_pitch, status));
    ROW(cellPngDecDecodeData(main, sub, dst, (uint64_t *)edge, status));
    ROW(cellPngDecDecodeData(main, sub, 0, 0, status));
    vx_printf("img: status untouched 0x%X 0x%X\n", status[0], status[3]);
    ROW(cellPngDecClose(main, 9));
    ROW(cellPngDecDestroy(5));
    ROW(cellPngDecDestroy(main));

    ROW(cellJpgDecCreate(&main, 0, 0));
    memset(&jsrc, 0, sizeof jsrc);
    /* sizeof DATA already counts one terminator, so adding the 11 letters of the name copies 26 +
       11 + 1 = 38 bytes. */
    memcpy(jsrc.name, DATA "no_such.jpg", sizeof DATA + 11);
    ROW(cellJpgDecOpen(main, &sub, &jsrc, 0));
    ROW(cellJpgDecReadHeader(main, sub, words));
    ROW(cellJpgDecDecodeData(main, sub, dst, 0));
    /* Decoding is tried here before the parameters are set, which happens only on the next line. */
    ROW(cellJpgDecDecodeData(main, sub, dst, status));
    ROW(cellJpgDecSetParameter(main, sub, in, out_params));
    ROW(cellJpgDecClose(main, sub));
    ROW(cellJpgDecDestroy(main));

    ROW(cellGifDecCreate(&main, 0, 0));
    /* The GIF calls take the same source record type as JPEG, so jsrc is cleared and used again. */
    memset(&jsrc, 0, sizeof jsrc);
    memcpy(jsrc.name, DATA "broken.gif", sizeof DATA + 10);
    ROW(cellGifDecOpen(main, &sub, &jsrc, 0));
    ROW(cellGifDecReadHeader(main, sub, words));
    vx_printf("img: gif header %u %u %u %u %u %u %u %u\n", words[0], words[1], words[2], words[3], words[4], words[5],
              words[6], words[7]);
    ROW(cellGifDecSetParameter(main, sub, in, out_params));
    memset(status, 0xAA, sizeof status);
    ROW(cellGifDecDecodeData(main, sub, dst, status));
    vx_printf("img: gif status 0x%08X %u\n", status[0], status[1]);
    /* Repeats the decode with only the status pointer changed, so a different answer is due to
       that pointer. */
    ROW(cellGifDecDecodeData(main, sub, dst, (uint32_t *)edge));
    ROW(cellGifDecClose(main, sub));
    ROW(cellGifDecDestroy(main));

    uint32_t cfg[8] = {37, 23, 1, 0, 0, 0, 0, 0};
    ROW(cellJpgEncQueryAttr(0, result));
    ROW(cellJpgEncQueryAttr(0, (uint32_t *)high));
    ROW(cellJpgEncCreate(cfg, &handle));
    ROW(cellJpgEncEncode(handle, (void *)(uintptr_t)0xFFFFFF00u, result));
    ROW(cellJpgEncEncode(handle, dst, (uint32_t *)edge));
    /* The pixels are whatever the earlier calls left in dst, which is why only a rough size is
       checked below. */
    ROW(cellJpgEncEncode(handle, dst, result));
    vx_printf("img: jpeg stream of %s bytes\n", result[2] > 100 ? "some" : "too few");
    ROW(cellJpgEncReset(handle));
    ROW(cellJpgEncDestroy(handle));
    /* The second destroy passes a handle that has just been given up. */
    ROW(cellJpgEncDestroy(handle));
    ROW(cellJpgEncCreate((uint32_t *)edge, &handle));
    /* The PNG encoder gets the same record as the JPEG one except for this word. */
    cfg[2] = 0;
    ROW(cellPngEncQueryAttr(0, result));
    ROW(cellPngEncCreate(cfg, &handle));
    ROW(cellPngEncEncode(handle, (void *)(uintptr_t)0xFFFFFF00u, result));
    ROW(cellPngEncEncode(handle, dst, result));
    vx_printf("img: png stream of %s bytes\n", result[2] > 100 ? "some" : "too few");
    ROW(cellPngEncReset(9));
    ROW(cellPngEncDestroy(handle));
    ROW(cellPngEncCreate(cfg, 0));
}

int main(void) {
    png(DATA "rgba.png", 0, 10);
    png(DATA "rgb.png", 1, 2);
    png(DATA "grey.png", 0, 1);
    /* The same picture goes through both source kinds, each time with a different space value. */
    jpg(DATA "pic.jpg", 0, 2);
    jpg(DATA "pic.jpg", 1, 20);
    hostile();
    return 0;
}
