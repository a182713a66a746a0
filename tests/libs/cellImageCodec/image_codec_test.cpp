// The image decoders and encoders on ImageMagick's pictures (VX_IMAGE_FIXTURES): PNG and GIF pixels
// exactly as libpng and ImageMagick read them, JPEG within libjpeg's rounding, the colour spaces,
// pitches with untouched gaps, the divisor, damaged files, hostile records, and encoder output read
// back by libpng and libjpeg.
#include "libs/cellImageCodec/cell_image_codec.h"

#include "runtime/memory/vm.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Tests share fixed places in this area: handles at the start, the source record at +0x100, the
// header at +0x400, parameters at +0x600 and +0x700, the pitch at +0x800 and the decoder's result
// at +0x900. The longer source record of the JPEG and GIF decoders reaches +0x528, so the header
// lands in the unused tail of its name field; file names have to stay short.
constexpr uint32_t REC = 0x30F00000u;   // records
constexpr uint32_t NAME = 0x30F10000u;  // file names
constexpr uint32_t SRC = 0x31000000u;   // buffer sources and encoder pictures
constexpr uint32_t DST = 0x32000000u;   // decoded pixels

using Row = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

// Supplies zeros for the arguments a test leaves out, since each library function is called with
// eight.
uint64_t call(Row row, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0) {
    return row(a, b, c, d, e, 0, 0, 0);
}

std::string dir() {
    const char *d = std::getenv("VX_IMAGE_FIXTURES");
    return d != nullptr ? d : ".";
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> file_bytes(const std::string &name) {
    std::ifstream in(dir() + "/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Rows are packed without gaps, w * ch bytes each, so the sample at x, y starts at (y * w + x) *
// ch. An empty px means that nothing was read.
struct Picture {
    uint32_t w = 0, h = 0, ch = 0;
    std::vector<uint8_t> px;
};

// libpng's reading, 16-bit samples cut to their high byte and palettes expanded; channels as stored.
Picture libpng_read(const std::vector<uint8_t> &bytes) {
    Picture p;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back to this point, where the function gives up and
    // returns an empty picture.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return Picture{};
    }
    struct Reader {
        const std::vector<uint8_t> *b;
        size_t at;
    } reader{&bytes, 0};
    // Feeds libpng from memory: each request copies the next n bytes and moves the position on.
    png_set_read_fn(png, &reader, [](png_structp s, png_bytep out, png_size_t n) {
        Reader *r = static_cast<Reader *>(png_get_io_ptr(s));
        std::memcpy(out, r->b->data() + r->at, n);
        r->at += n;
    });
    png_read_info(png, info);
    // The conversions must be asked for after the header is read and before png_read_update_info,
    // which works them into the channel count read below. Asked for later, the buffer would be
    // sized for the wrong layout.
    png_set_strip_16(png);
    png_set_expand(png);
    png_read_update_info(png, info);
    p.w = png_get_image_width(png, info);
    p.h = png_get_image_height(png, info);
    p.ch = png_get_channels(png, info);
    p.px.resize(static_cast<size_t>(p.w) * p.h * p.ch);
    std::vector<png_bytep> rows(p.h);
    // libpng wants one pointer per row; these all point into the single packed buffer.
    for (uint32_t y = 0; y < p.h; ++y) rows[y] = p.px.data() + static_cast<size_t>(y) * p.w * p.ch;
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    return p;
}

Picture libjpeg_read(const std::vector<uint8_t> &bytes) {
    Picture p;
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    // The standard handler ends the process on a fatal error, so this reader is meant for the
    // valid fixtures.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), bytes.size());
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    // The output size and component count are valid once decompression has started, not right
    // after the header.
    p.w = cinfo.output_width;
    p.h = cinfo.output_height;
    p.ch = static_cast<uint32_t>(cinfo.output_components);
    p.px.resize(static_cast<size_t>(p.w) * p.h * p.ch);
    // libjpeg moves output_scanline forward itself with each row it delivers, which is what ends
    // the loop.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = p.px.data() + static_cast<size_t>(cinfo.output_scanline) * p.w * p.ch;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return p;
}

// Grey to RGB(A) and opaque alpha, the expansions a decoder applies for more output components.
Picture widen(const Picture &in, uint32_t ch) {
    if (in.ch == ch) return in;
    Picture out{in.w, in.h, ch, {}};
    out.px.resize(static_cast<size_t>(in.w) * in.h * ch);
    for (size_t i = 0; i < static_cast<size_t>(in.w) * in.h; ++i) {
        const uint8_t *s = &in.px[i * in.ch];
        uint8_t *d = &out.px[i * ch];
        uint8_t rgba[4];
        // One or two channels mean grey, with or without alpha. Grey 90 becomes 90, 90, 90, 255,
        // of which the last line of the loop keeps the first ch bytes.
        if (in.ch <= 2) {
            rgba[0] = rgba[1] = rgba[2] = s[0];
            rgba[3] = in.ch == 2 ? s[1] : 255;
        } else {
            std::memcpy(rgba, s, 3);
            rgba[3] = in.ch == 4 ? s[3] : 255;
        }
        std::memcpy(d, rgba, ch);
    }
    return out;
}

void put_name(const std::string &path) {
    std::memcpy(vm_base + NAME, path.c_str(), path.size() + 1);
}

class ImageCodec : public ::testing::Test {
protected:
    // The reset empties the handle tables, so the tests can count on handles starting at 0. The
    // cleared 0x20000 bytes cover both the records and the file names.
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        ASSERT_NE(std::getenv("VX_IMAGE_FIXTURES"), nullptr);
        image_codec_reset_for_tests();
        std::memset(vm_base + REC, 0, 0x20000);
    }
    void TearDown() override { image_codec_reset_for_tests(); }
};

// The seven rows of one decoder library.
struct Decoder {
    Row create, destroy, open, read_header, set_parameter, decode, close;
    // The library's error codes count up from this base. As the tests use them: +1 no readable
    // header, +2 pixels that do not decode, +3 a bad argument, +4 a bad handle or a call out of
    // order, +5 no free slot, +7 a source that cannot be read.
    uint32_t codes;
    bool png;  // cellPngDec's record layouts
};

const Decoder PNG = {cellPngDecCreate_hle,       cellPngDecDestroy_hle,    cellPngDecOpen_hle,  cellPngDecReadHeader_hle,
                     cellPngDecSetParameter_hle, cellPngDecDecodeData_hle, cellPngDecClose_hle, 0x80611200u, true};
const Decoder JPG = {cellJpgDecCreate_hle,       cellJpgDecDestroy_hle,    cellJpgDecOpen_hle,  cellJpgDecReadHeader_hle,
                     cellJpgDecSetParameter_hle, cellJpgDecDecodeData_hle, cellJpgDecClose_hle, 0x80611300u, false};
// The helpers recognise this decoder by its address, so pass the object itself and not a copy.
const Decoder GIF = {cellGifDecCreate_hle,       cellGifDecDestroy_hle,    cellGifDecOpen_hle,  cellGifDecReadHeader_hle,
                     cellGifDecSetParameter_hle, cellGifDecDecodeData_hle, cellGifDecClose_hle, 0x80611400u, false};

// Writes the source record at REC + 0x100: a file under /dev_bdvd or the bytes placed at SRC.
void source_record(const Decoder &d, const std::string &file, bool buffer, uint64_t offset = 0, uint32_t limit = 0) {
    uint32_t r = REC + 0x100;
    std::memset(vm_base + r, 0, 1064);
    // main() points the guest file system at the fixtures' folder, so this path reaches the same
    // file that file_bytes() reads.
    std::string guest = "/dev_bdvd/" + file;
    uint32_t size = 0;
    if (buffer) {
        std::vector<uint8_t> b = file_bytes(file);
        std::memcpy(vm_base + SRC, b.data(), b.size());
        size = static_cast<uint32_t>(b.size());
    }
    // The first word selects the source: 0 for the named file, 1 for the bytes in memory. The name
    // and the buffer address are filled in for both.
    vm_poke32(r, buffer ? 1 : 0);
    // cellPngDec's record holds the address of the name, so its later fields follow closely. The
    // other two hold the name itself from +4, which moves their offset, limit, address and size to
    // +1032 and beyond.
    if (d.png) {
        put_name(guest);
        vm_poke32(r + 4, NAME);
        vm_poke64(r + 8, offset);
        vm_poke32(r + 16, limit);
        vm_poke32(r + 20, SRC);
        vm_poke32(r + 24, size);
    } else {
        std::memcpy(vm_base + r + 4, guest.c_str(), guest.size() + 1);
        vm_poke64(r + 1032, offset);
        vm_poke32(r + 1040, limit);
        vm_poke64(r + 1048, SRC);
        vm_poke32(r + 1056, size);
    }
}

// Create and open: the sub handle.
uint32_t open_sub(const Decoder &d) {
    // EXPECT and not ASSERT, because gtest's ASSERT cannot be used in a function that returns a
    // value. Each call creates another main handle, and a library has just four, so tests that
    // loop reset first.
    EXPECT_EQ(call(d.create, REC, 0, REC + 4), 0u);
    EXPECT_EQ(vm_peek32(REC + 4), 0x10000u);
    EXPECT_EQ(call(d.open, vm_peek32(REC), REC + 8, REC + 0x100, REC + 12), 0u);
    return vm_peek32(REC + 8);
}

uint64_t set_space(const Decoder &d, uint32_t sub, uint32_t space, uint32_t divisor = 0) {
    uint32_t in = REC + 0x600;
    std::memset(vm_base + in, 0, 28);
    // The GIF record has its colour space word at +4, the other two at +8. The divisor matters to
    // the JPEG test; elsewhere it stays 0.
    vm_poke32(in + (&d == &GIF ? 4 : 8), space);
    vm_poke32(in + 12, divisor);
    return call(d.set_parameter, 0, sub, in, REC + 0x700);
}

// Decodes into DST at the pitch asked (0: none given) after filling it with 0xEE; the status word.
uint64_t decode(const Decoder &d, uint32_t sub, uint64_t pitch, uint32_t *status) {
    std::memset(vm_base + DST, 0xEE, 0x40000);
    vm_poke64(REC + 0x800, pitch);
    // Fills 16 bytes of the result record, enough to reach the status word in each layout: +12 for
    // PNG, +4 for GIF and +0 for JPEG. A test can then tell a written word from an untouched one.
    vm_poke64(REC + 0x900, 0xAAAAAAAAAAAAAAAAull);
    vm_poke64(REC + 0x908, 0xAAAAAAAAAAAAAAAAull);
    // Only the PNG function takes a pitch record, as its fourth argument. The other two have the
    // result record in that place and ignore the pitch asked for.
    uint64_t rc = d.png ? d.decode(0, sub, DST, pitch != 0 ? REC + 0x800 : 0, REC + 0x900, 0, 0, 0)
                        : d.decode(0, sub, DST, REC + 0x900, 0, 0, 0, 0);
    *status = vm_peek32(REC + 0x900 + (d.png ? 12 : (&d == &GIF ? 4 : 0)));
    return rc;
}

TEST_F(ImageCodec, PngInEveryColourTypeDecodesAsLibpngReadsIt) {
    struct Case {
        const char *file;
        bool buffer;
        uint32_t space;       // asked
        uint32_t comps;       // out
        uint32_t reported;    // out colour space
        uint32_t header_cs;   // the header's colour space word
        uint32_t header_comp; // the header's component word
    };
    // Asking for space 0 gives the same as 10, four components in R, G, B, A order. The header
    // columns describe the file itself and do not change with the space asked for.
    const Case cases[] = {
        {"grey.png", false, 1, 1, 1, 1, 1},      {"grey.png", true, 0, 4, 10, 1, 1},
        {"ga.png", false, 10, 4, 10, 9, 2},      {"rgb.png", true, 2, 3, 2, 2, 3},
        {"rgb.png", false, 10, 4, 10, 2, 3},     {"rgba.png", true, 10, 4, 10, 10, 4},
        {"rgba.png", false, 20, 4, 20, 10, 4},   {"rgb16.png", true, 10, 4, 10, 2, 3},
        {"pic.gif", true, 2, 3, 2, 10, 4},  // stb_image reads every format it knows, whatever the library
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.buffer ? " from a buffer" : " from a file") + " as " +
                     std::to_string(c.space));
        // Without the reset the main handles of the loop would add up, and the third column of
        // calls would no longer start from handle 0.
        image_codec_reset_for_tests();
        source_record(PNG, c.file, c.buffer);
        uint32_t sub = open_sub(PNG);
        ASSERT_EQ(call(PNG.read_header, 0, sub, REC + 0x400), 0u);
        Picture want = std::string(c.file).find(".gif") != std::string::npos ? Picture{} : libpng_read(file_bytes(c.file));
        if (want.px.empty()) {
            int w, h, n;
            std::vector<uint8_t> b = file_bytes(c.file);
            // libpng cannot read the GIF, so stb_image supplies the expected pixels, always as
            // four channels.
            uint8_t *px = stbi_load_from_memory(b.data(), static_cast<int>(b.size()), &w, &h, &n, 4);
            want = Picture{static_cast<uint32_t>(w), static_cast<uint32_t>(h), 4, std::vector<uint8_t>(px, px + w * h * 4)};
            stbi_image_free(px);
        }
        EXPECT_EQ(vm_peek32(REC + 0x400), want.w);
        EXPECT_EQ(vm_peek32(REC + 0x404), want.h);
        EXPECT_EQ(vm_peek32(REC + 0x408), c.header_comp);
        EXPECT_EQ(vm_peek32(REC + 0x40C), c.header_cs);
        EXPECT_EQ(vm_peek32(REC + 0x410), 8u);
        ASSERT_EQ(set_space(PNG, sub, c.space), 0u);
        // The row length the decoder must report. The whole picture's size, at +0x20, is this
        // times the height, without any gap.
        uint64_t row = static_cast<uint64_t>(want.w) * c.comps;
        EXPECT_EQ(vm_peek64(REC + 0x700), row);
        EXPECT_EQ(vm_peek32(REC + 0x710), c.comps);
        EXPECT_EQ(vm_peek32(REC + 0x71C), c.reported);
        EXPECT_EQ(vm_peek32(REC + 0x720), row * want.h);
        uint32_t status = 9;
        uint64_t pitch = row + 13;  // a gap after every row, which must keep its bytes
        ASSERT_EQ(decode(PNG, sub, pitch, &status), 0u);
        EXPECT_EQ(status, 0u);
        Picture exp = widen(want, c.comps);
        // Space 20 puts alpha first: 10, 20, 30, 255 becomes 255, 10, 20, 30.
        if (c.space == 20) {
            for (size_t i = 0; i < exp.px.size(); i += 4) {
                uint8_t r = exp.px[i], g = exp.px[i + 1], b = exp.px[i + 2], a = exp.px[i + 3];
                exp.px[i] = a;
                exp.px[i + 1] = r;
                exp.px[i + 2] = g;
                exp.px[i + 3] = b;
            }
        }
        for (uint32_t y = 0; y < want.h; ++y) {
            // Rows start pitch bytes apart in guest memory but row bytes apart in the expected
            // picture, hence the two different steps.
            ASSERT_EQ(std::memcmp(vm_base + DST + y * pitch, exp.px.data() + y * row, row), 0) << "row " << y;
            for (uint32_t g = 0; g < 13; ++g) ASSERT_EQ(vm_base[DST + y * pitch + row + g], 0xEE) << "gap of row " << y;
        }
        // A bytes-per-line smaller than the row is the row.
        ASSERT_EQ(decode(PNG, sub, 1, &status), 0u);
        ASSERT_EQ(std::memcmp(vm_base + DST, exp.px.data(), exp.px.size()), 0);
        // decode() fills the area anew each time, so this byte shows that the packed picture ends
        // where it should and that no gap from the first decode is left.
        EXPECT_EQ(vm_base[DST + exp.px.size()], 0xEE);
        EXPECT_EQ(call(PNG.close, 0, sub), 0u);
        EXPECT_EQ(call(PNG.destroy, vm_peek32(REC)), 0u);
    }
}

TEST_F(ImageCodec, GifPixelsAreImageMagicksAndItsScreenHeaderIsReported) {
    source_record(GIF, "pic.gif", true);
    uint32_t sub = open_sub(GIF);
    ASSERT_EQ(call(GIF.read_header, 0, sub, REC + 0x400), 0u);
    std::vector<uint8_t> gif = file_bytes("pic.gif");
    EXPECT_EQ(vm_peek32(REC + 0x400), 37u);
    // Byte 10 of a GIF is its packed screen byte. The top bit says whether a global colour table
    // follows, and the low three bits give its size as 2 << n entries: 7 means 256.
    EXPECT_EQ(vm_peek32(REC + 0x408), (gif[10] >> 7) & 1u);
    EXPECT_EQ(vm_peek32(REC + 0x414), 2u << (gif[10] & 7));
    ASSERT_EQ(set_space(GIF, sub, 0), 0u);
    EXPECT_EQ(vm_peek64(REC + 0x700), 37u * 4);
    EXPECT_EQ(vm_peek32(REC + 0x714), 10u);
    // 37 pixels of 4 bytes make rows of 148 bytes, and 23 rows make 3404, the size of the raw RGBA
    // file compared below.
    EXPECT_EQ(vm_peek32(REC + 0x718), 37u * 4 * 23);
    uint32_t status = 9;
    ASSERT_EQ(decode(GIF, sub, 0, &status), 0u);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(vm_peek32(REC + 0x900), 0u);
    std::vector<uint8_t> want = file_bytes("pic.gif.rgba");
    ASSERT_EQ(want.size(), 37u * 23 * 4);
    EXPECT_EQ(std::memcmp(vm_base + DST, want.data(), want.size()), 0);
    EXPECT_EQ(vm_base[DST + want.size()], 0xEE);

    // A GIF stb_image refuses still has its screen header read; decoding it then fails.
    image_codec_reset_for_tests();
    source_record(GIF, "broken.gif", false);
    sub = open_sub(GIF);
    ASSERT_EQ(call(GIF.read_header, 0, sub, REC + 0x400), 0u);
    // The first two words are the screen's width and height. The 64 at index 5 is the colour table
    // size, 2 << 5, so even a file whose pixels fail gives a full header.
    const uint32_t words[8] = {321, 200, 1, 8, 0, 64, 7, 2};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(vm_peek32(REC + 0x400 + 4 * i), words[i]) << i;
    // Setting the parameters needs nothing but the header, so the bad pixel data is first noticed
    // by the decode call.
    ASSERT_EQ(set_space(GIF, sub, 10), 0u);
    EXPECT_EQ(decode(GIF, sub, 0, &status), 0x80611402u);
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(vm_peek32(REC + 0x900), 0xAAAAAAAAu);  // only the status word
    EXPECT_EQ(vm_base[DST], 0xEE);
}

TEST_F(ImageCodec, JpegDecodesWithinLibjpegsRoundingAndReducesByItsDivisor) {
    struct Case {
        const char *file;
        uint32_t space;
        uint32_t comps;
        uint32_t reported;
    };
    const Case cases[] = {{"pic.jpg", 2, 3, 2}, {"pic.jpg", 10, 4, 10}, {"grey.jpg", 20, 4, 20}, {"grey.jpg", 1, 1, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " as " + std::to_string(c.space));
        image_codec_reset_for_tests();
        source_record(JPG, c.file, false);
        uint32_t sub = open_sub(JPG);
        ASSERT_EQ(call(JPG.read_header, 0, sub, REC + 0x400), 0u);
        Picture want = libjpeg_read(file_bytes(c.file));
        EXPECT_EQ(vm_peek32(REC + 0x408), want.ch);
        EXPECT_EQ(vm_peek32(REC + 0x40C), want.ch == 1 ? 1u : 2u);
        ASSERT_EQ(set_space(JPG, sub, c.space), 0u);
        EXPECT_EQ(vm_peek32(REC + 0x710), c.comps);
        // The JPEG output record has the colour space at +0x18, where the PNG record has it at
        // +0x1C.
        EXPECT_EQ(vm_peek32(REC + 0x718), c.reported);
        uint32_t status = 9;
        ASSERT_EQ(decode(JPG, sub, 0, &status), 0u);
        EXPECT_EQ(status, 0u);
        Picture exp = widen(want, c.comps);
        // Grey 90, widened to 90, 90, 90, 255, has to become 255, 90, 90, 90. The grey is saved
        // first because its byte is overwritten with the alpha.
        if (c.space == 20) {
            for (size_t i = 0; i < exp.px.size(); i += 4) {
                uint8_t g = exp.px[i];
                exp.px[i] = 255;
                exp.px[i + 1] = exp.px[i + 2] = exp.px[i + 3] = g;
            }
        }
        // Decoders may round the inverse transform and colour conversion differently, so the
        // largest difference of any single byte is limited to 2 and equality is not asked for.
        int worst = 0;
        for (size_t i = 0; i < exp.px.size(); ++i) worst = std::max(worst, std::abs(int(vm_base[DST + i]) - int(exp.px[i])));
        EXPECT_LE(worst, 2);
        EXPECT_EQ(vm_base[DST + exp.px.size()], 0xEE);
    }
    // The divisor: a picture of exactly the reported size, each pixel the mean of its block.
    image_codec_reset_for_tests();
    source_record(JPG, "pic.jpg", true);
    uint32_t sub = open_sub(JPG);
    ASSERT_EQ(call(JPG.read_header, 0, sub, REC + 0x400), 0u);
    // With divisor 4 the picture is 9 by 5: rows of 9 * 3 = 27 bytes, 135 in all. Its blocks cover
    // the first 36 columns and 20 rows of the full picture.
    ASSERT_EQ(set_space(JPG, sub, 2, 4), 0u);
    EXPECT_EQ(vm_peek64(REC + 0x700), 9u * 3);
    EXPECT_EQ(vm_peek32(REC + 0x708), 9u);
    EXPECT_EQ(vm_peek32(REC + 0x70C), 5u);
    EXPECT_EQ(vm_peek32(REC + 0x71C), 4u);
    EXPECT_EQ(vm_peek32(REC + 0x720), 9u * 3 * 5);
    uint32_t status = 9;
    ASSERT_EQ(decode(JPG, sub, 0, &status), 0u);
    std::vector<uint8_t> b = file_bytes("pic.jpg");
    int w, h, n;
    uint8_t *full = stbi_load_from_memory(b.data(), static_cast<int>(b.size()), &w, &h, &n, 3);
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 9; ++x) {
            for (int ch = 0; ch < 3; ++ch) {
                int sum = 0;
                for (int yy = 0; yy < 4; ++yy)
                    for (int xx = 0; xx < 4; ++xx) sum += full[((y * 4 + yy) * w + x * 4 + xx) * 3 + ch];
                // Adding 8 before dividing by 16 rounds to the nearest value: a sum of 1000, a
                // mean of 62.5, gives 63.
                ASSERT_EQ(vm_base[DST + (y * 9 + x) * 3 + ch], (sum + 8) / 16) << x << "," << y;
            }
        }
    }
    stbi_image_free(full);
    EXPECT_EQ(vm_base[DST + 9 * 3 * 5], 0xEE);
}

TEST_F(ImageCodec, DamagedSourcesAndHostileRecordsGetTheirCodesWithNothingWritten) {
    uint32_t status = 0;
    // A cut PNG: its header reads, its pixels do not.
    source_record(PNG, "cut.png", false);
    uint32_t sub = open_sub(PNG);
    ASSERT_EQ(call(PNG.read_header, 0, sub, REC + 0x400), 0u);
    ASSERT_EQ(set_space(PNG, sub, 10), 0u);
    EXPECT_EQ(decode(PNG, sub, 0, &status), 0x80611202u);
    EXPECT_EQ(status, 1u);
    // Destinations that do not fit, also through a huge bytes-per-line: the argument code, nothing
    // decoded or written.
    source_record(PNG, "rgb.png", true);
    ASSERT_EQ(call(PNG.open, vm_peek32(REC), REC + 8, REC + 0x100, 0), 0u);
    sub = vm_peek32(REC + 8);
    ASSERT_EQ(call(PNG.read_header, 0, sub, REC + 0x400), 0u);
    ASSERT_EQ(set_space(PNG, sub, 10), 0u);
    // The last page of guest memory is filled so that even a partly written picture at 0xFFFFFF00
    // would show.
    std::memset(vm_base + 0xFFFFF000u, 0xEE, 0x1000);
    // The low 32 bits of this pitch are zero. Cut to 32 bits it would look like no pitch at all
    // and the picture would fit, so the refusal shows that all 64 bits count.
    vm_poke64(REC + 0x800, 1ull << 40);
    vm_poke32(REC + 0x900, 0xAAAAAAAAu);
    EXPECT_EQ(call(PNG.decode, 0, sub, 0xFFFFFF00u, 0, REC + 0x900), 0x80611203u);
    EXPECT_EQ(call(PNG.decode, 0, sub, DST, REC + 0x800, REC + 0x900), 0x80611203u);
    // The pitch takes 8 bytes and 4 remain here. In the next call the result record has 8 bytes
    // left, while its status word is at +12.
    EXPECT_EQ(call(PNG.decode, 0, sub, DST, 0xFFFFFFFCu, REC + 0x900), 0x80611203u);
    EXPECT_EQ(call(PNG.decode, 0, sub, DST, 0, 0xFFFFFFF8u), 0x80611203u);
    EXPECT_EQ(call(PNG.decode, 0, sub, 0, 0, REC + 0x900), 0x80611203u);
    // One check covers the refused calls that were given this record: none of them reached it.
    EXPECT_EQ(vm_peek32(REC + 0x900), 0xAAAAAAAAu);
    for (uint32_t i = 0; i < 0x1000; ++i) ASSERT_EQ(vm_base[0xFFFFF000u + i], 0xEE);
    // Sources: a stream leaving the window, a file offset past the end, a missing file, a limit.
    image_codec_reset_for_tests();
    source_record(JPG, "pic.jpg", true);
    // The stream starts 0x1000 bytes before the end of memory and claims 0x2000. Opening accepts
    // it, and reading the header is what fails.
    vm_poke64(REC + 0x100 + 1048, 0xFFFFF000u);
    vm_poke32(REC + 0x100 + 1056, 0x2000);
    sub = open_sub(JPG);
    EXPECT_EQ(call(JPG.read_header, 0, sub, REC + 0x400), 0x80611307u);
    source_record(JPG, "pic.jpg", false, 1u << 20);
    ASSERT_EQ(call(JPG.open, vm_peek32(REC), REC + 8, REC + 0x100, 0), 0u);
    EXPECT_EQ(call(JPG.read_header, 0, vm_peek32(REC + 8), REC + 0x400), 0x80611307u);
    source_record(JPG, "no_such.jpg", false);
    ASSERT_EQ(call(JPG.open, vm_peek32(REC), REC + 8, REC + 0x100, 0), 0u);
    EXPECT_EQ(call(JPG.read_header, 0, vm_peek32(REC + 8), REC + 0x400), 0x80611307u);
    source_record(JPG, "pic.jpg", false, 0, 100);  // the first 100 bytes hold no picture size
    ASSERT_EQ(call(JPG.open, vm_peek32(REC), REC + 8, REC + 0x100, 0), 0u);
    EXPECT_EQ(call(JPG.read_header, 0, vm_peek32(REC + 8), REC + 0x400), 0x80611301u);
    // Handles, order and null records.
    for (const Decoder *d : {&PNG, &JPG, &GIF}) {
        // Each library starts from empty tables, so the handle numbers used below are fixed: mains
        // 0 to 3 and subs 0 to 7.
        image_codec_reset_for_tests();
        EXPECT_EQ(call(d->create, 0), d->codes + 3);
        // Two bytes remain for a four-byte handle.
        EXPECT_EQ(call(d->create, 0xFFFFFFFEu), d->codes + 3);
        EXPECT_EQ(call(d->destroy, 0), d->codes + 3);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(call(d->create, REC), 0u);
        EXPECT_EQ(call(d->create, REC), d->codes + 5);
        // Handle 4 is the first beyond the four mains. The calls after it use main 0 with a null
        // handle address and with a source record that runs past the end of memory.
        EXPECT_EQ(call(d->open, 4, REC + 8, REC + 0x100), d->codes + 4);
        EXPECT_EQ(call(d->open, 0, 0, REC + 0x100), d->codes + 3);
        EXPECT_EQ(call(d->open, 0, REC + 8, 0xFFFFFFF0u), d->codes + 3);
        source_record(*d, d->png ? "rgb.png" : "pic.jpg", true);
        // Eight opens fill the sub slots, each writing its handle to the same word; the tests then
        // use sub 3 by number. The ninth gets the code for no free slot.
        for (int i = 0; i < 8; ++i) ASSERT_EQ(call(d->open, 0, REC + 8, REC + 0x100), 0u);
        EXPECT_EQ(call(d->open, 0, REC + 8, REC + 0x100), d->codes + 5);
        // The order is open, read the header, set the parameters, decode. A step taken too early
        // gets the same code as a bad handle.
        EXPECT_EQ(set_space(*d, 3, 10), d->codes + 4);  // no header yet
        EXPECT_EQ(call(d->read_header, 0, 8, REC + 0x400), d->codes + 4);
        EXPECT_EQ(call(d->read_header, 0, 3, 0xFFFFFFF4u), d->codes + 3);
        ASSERT_EQ(call(d->read_header, 0, 3, REC + 0x400), 0u);
        EXPECT_EQ(decode(*d, 3, 0, &status), d->codes + 4);  // no parameters yet
        EXPECT_EQ(call(d->set_parameter, 0, 3, 0, REC + 0x700), d->codes + 3);
        EXPECT_EQ(call(d->set_parameter, 0, 3, REC + 0x600, 0xFFFFFFF0u), d->codes + 3);
        EXPECT_EQ(call(d->close, 0, 9), d->codes + 4);
        // Destroying main 0 also ends its subs, so sub 3 is refused below, while main 1 lives on
        // and finds a free slot.
        EXPECT_EQ(call(d->destroy, 0), 0u);  // frees its eight sub slots
        EXPECT_EQ(call(d->read_header, 0, 3, REC + 0x400), d->codes + 4);
        EXPECT_EQ(call(d->open, 1, REC + 8, REC + 0x100), 0u);
    }
}

// Files stb_image must not be given, through each decoder's header and data calls: stb_image's
// failure codes, nothing written. (In the sanitizer build stb_image is built into this test, so a
// file let through is a sanitizer error.)
TEST_F(ImageCodec, FilesStbImageCannotBeTrustedWithAreRefusedByEveryDecoder) {
    for (const char *file : {"dht_over_256.jpg", "undefined_table.jpg", "pic16.ppm"}) {
        for (const Decoder *d : {&PNG, &JPG, &GIF}) {
            SCOPED_TRACE(std::string(file) + " through " + std::to_string(d->codes));
            image_codec_reset_for_tests();
            source_record(*d, file, true);
            uint32_t sub = open_sub(*d);
            // SetUp leaves zeros here, which a failed call might also write. The 0xAB fill makes
            // any write to the first word visible.
            std::memset(vm_base + REC + 0x400, 0xAB, 32);
            // cellGifDec's own look at the bytes finds no GIF: its decode code.
            EXPECT_EQ(call(d->read_header, 0, sub, REC + 0x400), d->codes + (d == &GIF ? 2 : 1));
            EXPECT_EQ(vm_peek32(REC + 0x400), 0xABABABABu);
        }
    }
}

// The check before stb_image lets every valid file through to the very same pixels.
TEST_F(ImageCodec, ValidFilesDecodeToStbImagesOwnPixels) {
    // Each format goes through the JPEG decoder, since the libraries share stb_image and the
    // file's kind does not have to match the library's name.
    for (const char *file : {"pic.jpg", "grey.jpg", "prog.jpg", "rst.jpg", "com.jpg", "pic.ppm", "rgba.png", "pic.gif"}) {
        SCOPED_TRACE(file);
        image_codec_reset_for_tests();
        source_record(JPG, file, true);
        uint32_t sub = open_sub(JPG);
        ASSERT_EQ(call(JPG.read_header, 0, sub, REC + 0x400), 0u);
        // Space 10 is R, G, B, A, the same layout as the four channels asked of stb_image below,
        // so the bytes compare directly.
        ASSERT_EQ(set_space(JPG, sub, 10), 0u);
        uint32_t status = 9;
        ASSERT_EQ(decode(JPG, sub, 0, &status), 0u);
        std::vector<uint8_t> b = file_bytes(file);
        int w = 0, h = 0, n = 0;
        uint8_t *own = stbi_load_from_memory(b.data(), static_cast<int>(b.size()), &w, &h, &n, 4);
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(std::memcmp(vm_base + DST, own, static_cast<size_t>(w) * h * 4), 0);
        stbi_image_free(own);
    }
}

TEST_F(ImageCodec, EncodedStreamsReadBackAsTheirPictures) {
    Picture rgba = libpng_read(file_bytes("rgba.png"));
    ASSERT_EQ(rgba.ch, 4u);
    const uint32_t w = rgba.w, h = rgba.h;
    // cellPngEnc, format 0: A, R, G, B pixels.
    for (uint32_t i = 0; i < w * h; ++i) {
        // Turns R, G, B, A into the encoder's order: 10, 20, 30, 40 is stored as 40, 10, 20, 30.
        // Reading back the original picture shows that the encoder undoes this.
        vm_poke8(SRC + 4 * i, rgba.px[4 * i + 3]);
        std::memcpy(vm_base + SRC + 4 * i + 1, &rgba.px[4 * i], 3);
    }
    // The first three words are the width, the height and the pixel format.
    const uint32_t cfg[8] = {w, h, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) vm_poke32(REC + 4 * i, cfg[i]);
    ASSERT_EQ(call(cellPngEncCreate_hle, REC, REC + 0x40), 0u);
    uint32_t enc = vm_peek32(REC + 0x40);
    ASSERT_EQ(call(cellPngEncEncode_hle, enc, SRC, REC + 0x50), 0u);
    // The test takes the stream from this host-side copy. The guest record at REC + 0x50 gives its
    // size at +8.
    std::vector<uint8_t> png = image_codec_last_encoded();
    EXPECT_EQ(vm_peek32(REC + 0x58), png.size());
    Picture back = libpng_read(png);
    EXPECT_EQ(back.ch, 4u);
    // PNG loses nothing, so the pixels must match exactly.
    EXPECT_EQ(back.px, rgba.px);
    // Format 3: two channels.
    vm_poke32(REC + 8, 3);
    ASSERT_EQ(call(cellPngEncCreate_hle, REC, REC + 0x40), 0u);
    ASSERT_EQ(call(cellPngEncEncode_hle, vm_peek32(REC + 0x40), SRC, REC + 0x50), 0u);
    back = libpng_read(image_codec_last_encoded());
    EXPECT_EQ(back.ch, 2u);
    // The pixels at SRC are still the four-byte ones from before. Read as two channels, their
    // first w * h * 2 bytes are a valid picture, and it must come back unchanged.
    EXPECT_EQ(std::memcmp(back.px.data(), vm_base + SRC, w * h * 2), 0);
    // cellJpgEnc from R, G, B, A pixels of a smooth picture; quality 0 means 85.
    Picture rgb{w, h, 3, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            // Slow gradients compress with little loss, which keeps the error limit below small.
            // The fourth byte, 7, is left out of the expected picture because JPEG stores no
            // alpha.
            const uint8_t p[4] = {static_cast<uint8_t>(x * 6), static_cast<uint8_t>(y * 10), 128, 7};
            std::memcpy(vm_base + SRC + 4 * (y * w + x), p, 4);
            std::memcpy(&rgb.px[3 * (y * w + x)], p, 3);
        }
    }
    const uint32_t jcfg[8] = {w, h, 1, 0, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) vm_poke32(REC + 4 * i, jcfg[i]);
    ASSERT_EQ(call(cellJpgEncCreate_hle, REC, REC + 0x40), 0u);
    ASSERT_EQ(call(cellJpgEncEncode_hle, vm_peek32(REC + 0x40), SRC, REC + 0x50), 0u);
    std::vector<uint8_t> jpg = image_codec_last_encoded();
    EXPECT_EQ(vm_peek32(REC + 0x58), jpg.size());
    std::vector<uint8_t> at85;
    // stb_image_write makes the reference at quality 85. Equal streams show both the default
    // quality and that the encoder dropped the fourth byte properly.
    stbi_write_jpg_to_func([](void *c, void *d, int n) {
        auto *v = static_cast<std::vector<uint8_t> *>(c);
        v->insert(v->end(), static_cast<uint8_t *>(d), static_cast<uint8_t *>(d) + n);
    }, &at85, static_cast<int>(w), static_cast<int>(h), 3, rgb.px.data(), 85);
    EXPECT_EQ(jpg, at85);
    back = libjpeg_read(jpg);
    ASSERT_EQ(back.ch, 3u);
    double total = 0;
    for (size_t i = 0; i < back.px.size(); ++i) total += std::abs(int(back.px[i]) - int(rgb.px[i]));
    // An average error below 2 levels per sample. Single samples may be further off.
    EXPECT_LT(total / back.px.size(), 2.0);
    // A picture outside the window, bad handles, null records.
    EXPECT_EQ(call(cellJpgEncEncode_hle, vm_peek32(REC + 0x40), 0xFFFFFF00u, REC + 0x50), 0x80611102u);
    EXPECT_EQ(call(cellPngEncEncode_hle, enc, 0xFFFFFF00u, REC + 0x50), 0x80611202u);
    EXPECT_EQ(call(cellJpgEncEncode_hle, 4, SRC, REC + 0x50), 0x80611102u);
    // Eight bytes remain here, and the stream's size belongs at +8.
    EXPECT_EQ(call(cellPngEncEncode_hle, enc, SRC, 0xFFFFFFF8u), 0x80611202u);
    EXPECT_EQ(call(cellJpgEncQueryAttr_hle, 0, 0), 0x80611102u);
    EXPECT_EQ(call(cellPngEncQueryAttr_hle, 0, REC + 0x60), 0u);
    EXPECT_EQ(vm_peek32(REC + 0x60), 0x100000u);
    EXPECT_EQ(call(cellJpgEncCreate_hle, 0, REC + 0x40), 0x80611102u);
    EXPECT_EQ(call(cellJpgEncReset_hle, 3), 0x80611102u);
    EXPECT_EQ(call(cellPngEncDestroy_hle, enc), 0u);
    // The first destroy frees the handle, so the second gets the argument code.
    EXPECT_EQ(call(cellPngEncDestroy_hle, enc), 0x80611202u);
    // One JPEG encoder from above is still alive. Three more fill the four slots, and the next
    // gets the code for none free.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(call(cellJpgEncCreate_hle, REC, REC + 0x40), 0u);
    EXPECT_EQ(call(cellJpgEncCreate_hle, REC, REC + 0x40), 0x80611103u);
}

TEST_F(ImageCodec, ThreadsOpeningAtOnceNeverShareASubSlot) {
    source_record(PNG, "rgb.png", true);
    ASSERT_EQ(call(PNG.create, REC), 0u);
    for (int round = 0; round < 40; ++round) {
        // Eight threads match the eight sub slots, so each round fills the table and two threads
        // given the same slot would show. The 40 rounds give such a collision many chances.
        std::vector<std::thread> threads;
        for (uint32_t t = 0; t < 8; ++t)
            threads.emplace_back([t] { EXPECT_EQ(call(PNG.open, 0, REC + 0x40 + 4 * t, REC + 0x100), 0u); });
        // The handles are read after all threads have ended. Each thread wrote to a word of its
        // own, so the threads do not disturb each other's results.
        for (std::thread &t : threads) t.join();
        std::set<uint32_t> subs;
        for (uint32_t t = 0; t < 8; ++t) subs.insert(vm_peek32(REC + 0x40 + 4 * t));
        // Equal handles fall together in the set, so a shared slot leaves fewer than eight.
        ASSERT_EQ(subs.size(), 8u);
        // Frees the slots for the next round, whose opens would otherwise fail for lack of space.
        for (uint32_t s : subs) ASSERT_EQ(call(PNG.close, 0, s), 0u);
    }
}

}  // namespace

// The test brings its own main because the environment has to be set before any test opens a guest
// path. Without the fixtures variable the tests still start, and SetUp then fails each of them.
int main(int argc, char **argv) {
    // Before the first path translation: /dev_bdvd is the fixtures' folder.
    if (const char *d = std::getenv("VX_IMAGE_FIXTURES")) setenv("PS3_VFS_ROOT", d, 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
