// The image encoders cellJpgEnc and cellPngEnc: a picture from guest memory through stb_image_write
// into a host buffer. Only the size reaches the game; the bytes are kept for the tests' hook.
#include "libs/cellImageCodec/cell_image_codec.h"

#include "runtime/memory/vm.h"

#include <stb_image_write.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>


namespace {

// Encodes guest pictures as JPEG or PNG through stb_image_write, with four handles per library.
// Create copies the guest's configuration into the handle, and Encode works from that copy: it
// checks the source range, converts the pixels in a host buffer, runs the writer and stores the
// size in the guest's result record. The encoded bytes go to s_last, which both libraries share
// under a lock of its own. Encode takes that lock while holding its library's lock, so code that
// needs both must take them in the same order.
constexpr uint64_t JPGENC_ARG = 0x80611102u;
constexpr uint64_t JPGENC_MEMORY = 0x80611103u;
constexpr uint64_t JPGENC_FAILED = 0x80611105u;
constexpr uint64_t PNGENC_ARG = 0x80611202u;
constexpr uint64_t PNGENC_MEMORY = 0x80611203u;
constexpr uint64_t PNGENC_FAILED = 0x80611205u;

struct EncoderLibrary {
    std::mutex lock;
    bool used[4];
    uint32_t config[4][8];  // width, height, colour format, then quality (JPEG) or others
};

EncoderLibrary s_jpg;
EncoderLibrary s_png;
std::mutex s_last_lock;
std::vector<uint8_t> s_last;

void keep_last(const uint8_t *bytes, size_t n) {
    std::lock_guard<std::mutex> hold(s_last_lock);
    s_last.assign(bytes, bytes + n);
}

// The same fixed size is reported whatever configuration the guest passes; only a bad output
// address fails.
uint64_t enc_query(uint64_t r4, uint64_t arg) {
    return su_store32(hle_lo32(r4), 0x100000) ? 0 : arg;
}

uint64_t enc_create(EncoderLibrary &lib, uint64_t r3, uint64_t r4, uint64_t arg, uint64_t memory, bool jpeg) {
    uint32_t cfg = hle_lo32(r3);
    uint32_t out = hle_lo32(r4);
    bool cfg_ok = su_range_ok(cfg, 32);
    // Stays zero when the configuration is unreadable, so the log line below can print before the
    // arguments are refused.
    uint32_t words[8] = {};
    if (cfg_ok)
        for (int i = 0; i < 8; ++i) words[i] = vm_peek32(cfg + 4 * i);
    if (jpeg) {
        std::printf("[cellJpgEnc] Create(%ux%u, quality=%u)\n", words[0], words[1], words[3]);
    } else {
        std::printf("[cellPngEnc] Create(%ux%u, colorSpace=%u)\n", words[0], words[1], words[2]);
    }
    if (!cfg_ok || !su_range_ok(out, 4)) return arg;
    std::lock_guard<std::mutex> hold(lib.lock);
    uint32_t h = 0;
    while (h < 4 && lib.used[h]) ++h;
    if (h == 4) return memory;
    lib.used[h] = true;
    // A snapshot: changes the guest makes to its record after Create do not reach Encode.
    std::memcpy(lib.config[h], words, sizeof words);
    guest_store32(out, h);
    return 0;
}

uint64_t enc_destroy(EncoderLibrary &lib, uint64_t r3, uint64_t arg) {
    std::lock_guard<std::mutex> hold(lib.lock);
    // Compares all 64 bits of the handle, so high bits cannot alias a valid index.
    if (r3 > 3 || !lib.used[r3]) return arg;
    lib.used[r3] = false;
    return 0;
}

// Only checks the handle, as no encode state is kept between calls.
uint64_t enc_reset(EncoderLibrary &lib, uint64_t r3, uint64_t arg) {
    std::lock_guard<std::mutex> hold(lib.lock);
    return (r3 <= 3 && lib.used[r3]) ? 0 : arg;
}

// The JPEG writer's output: a buffer that grows to twice its size, or to what is needed and 4 KiB
// more, whenever a write does not fit.
struct GrowBuffer {
    std::vector<uint8_t> bytes;
    size_t used = 0;
    bool failed = false;
};

// Called by stb_image_write for each chunk of the stream. It has no way to report an error to the
// writer, so a failed allocation sets a flag, later chunks are dropped and Encode looks at the
// flag afterwards.
void grow_write(void *context, void *data, int size) {
    GrowBuffer *b = static_cast<GrowBuffer *>(context);
    if (b->failed || size <= 0) return;
    size_t need = b->used + static_cast<size_t>(size);
    if (need > b->bytes.size()) {
        // With 100 bytes allocated and 90 used, 20 more need 110 and the buffer grows to 200. From
        // an empty buffer doubling gives 0, so it becomes 20 + 4096 = 4116.
        size_t next = b->bytes.size() * 2;
        if (next < need) next = need + 4096;
        try {
            b->bytes.resize(next);
        } catch (const std::bad_alloc &) {
            b->failed = true;
            return;
        }
    }
    std::memcpy(b->bytes.data() + b->used, data, static_cast<size_t>(size));
    b->used = need;
}

// Replaces the content instead of appending, because stb_image_write hands over a PNG in one call.
// If memory runs out the vector is left empty, which Encode treats as failure.
void png_write(void *context, void *data, int size) {
    std::vector<uint8_t> *png = static_cast<std::vector<uint8_t> *>(context);
    try {
        png->assign(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
    } catch (const std::bad_alloc &) {
        png->clear();
    }
}

}  // namespace

void image_codec_reset_for_tests() {
    image_decoder_reset_for_tests();
    // Each library's lock is released before the next is taken, and both before s_last_lock.
    for (EncoderLibrary *lib : {&s_jpg, &s_png}) {
        std::lock_guard<std::mutex> hold(lib->lock);
        for (bool &u : lib->used) u = false;
    }
    std::lock_guard<std::mutex> hold(s_last_lock);
    s_last.clear();
}

std::vector<uint8_t> image_codec_last_encoded() {
    std::lock_guard<std::mutex> hold(s_last_lock);
    return s_last;
}

SU_ROW(cellJpgEncQueryAttr_hle) {
    return enc_query(r4, JPGENC_ARG);
}

SU_ROW(cellJpgEncCreate_hle) {
    // The last argument chooses only the wording of the log line.
    return enc_create(s_jpg, r3, r4, JPGENC_ARG, JPGENC_MEMORY, true);
}

SU_ROW(cellJpgEncDestroy_hle) {
    return enc_destroy(s_jpg, r3, JPGENC_ARG);
}

SU_ROW(cellJpgEncReset_hle) {
    return enc_reset(s_jpg, r3, JPGENC_ARG);
}

SU_ROW(cellJpgEncEncode_hle) {
    // Held through the whole encode, so the handle cannot be destroyed meanwhile and JPEG encodes
    // run one at a time.
    std::lock_guard<std::mutex> hold(s_jpg.lock);
    uint32_t src = hle_lo32(r4);
    uint32_t result = hle_lo32(r5);
    if (r3 > 3 || !s_jpg.used[r3] || src == 0 || !su_range_ok(result, 12)) return JPGENC_ARG;
    const uint32_t *cfg = s_jpg.config[r3];
    uint64_t w = cfg[0];
    uint64_t h = cfg[1];
    uint32_t format = cfg[2];
    // 0 selects 85 and 250 becomes 100. The cap is applied while the value is unsigned, so a huge
    // one cannot turn negative in the cast.
    int quality = cfg[3] == 0 ? 85 : static_cast<int>(cfg[3] > 100 ? 100 : cfg[3]);
    // Bytes per source pixel: 1 for format 3, 4 for formats 0 and 1, otherwise 3. The writer gets
    // 1 or 3 components, as the alpha byte is dropped.
    uint64_t in_bpp = format == 3 ? 1 : (format == 0 || format == 1) ? 4 : 3;
    uint64_t comps = format == 3 ? 1 : 3;
    if (!su_range_ok(src, w * h * in_bpp)) return JPGENC_ARG;
    // The writer takes its dimensions as int.
    if (w == 0 || h == 0 || w > INT_MAX || h > INT_MAX) return JPGENC_FAILED;
    std::vector<uint8_t> pixels;
    try {
        pixels.resize(w * h * comps);
    } catch (const std::bad_alloc &) {
        return JPGENC_MEMORY;
    }
    const uint8_t *in = vm_base + src;
    if (in_bpp == 4) {
        size_t skip = format == 0 ? 1 : 0;  // 0: A, R, G, B keeps the last three; 1: R, G, B, A the first three
        for (uint64_t i = 0; i < w * h; ++i) std::memcpy(&pixels[i * 3], in + i * 4 + skip, 3);
    } else {
        std::memcpy(pixels.data(), in, pixels.size());
    }
    GrowBuffer out;
    try {
        // Starts at the raw pixel size, so grow_write has to allocate only if the stream turns out
        // larger than the pixels.
        out.bytes.resize(pixels.size());
    } catch (const std::bad_alloc &) {
        return JPGENC_MEMORY;
    }
    int ok = stbi_write_jpg_to_func(grow_write, &out, static_cast<int>(w), static_cast<int>(h), static_cast<int>(comps),
                                    pixels.data(), quality);
    // Tested before ok, because the writer does not know that chunks were dropped and may report
    // success.
    if (out.failed) return JPGENC_MEMORY;
    if (ok == 0) return JPGENC_FAILED;
    keep_last(out.bytes.data(), out.used);
    guest_store32(result, 0);
    // The size goes in the third word of the 12-byte record; the second is left as the guest had
    // it.
    guest_store32(result + 8, static_cast<uint32_t>(out.used));
    return 0;
}

SU_ROW(cellPngEncQueryAttr_hle) {
    return enc_query(r4, PNGENC_ARG);
}

SU_ROW(cellPngEncCreate_hle) {
    return enc_create(s_png, r3, r4, PNGENC_ARG, PNGENC_MEMORY, false);
}

SU_ROW(cellPngEncDestroy_hle) {
    std::printf("[cellPngEnc] Destroy(%u)\n", hle_lo32(r3));
    return enc_destroy(s_png, r3, PNGENC_ARG);
}

SU_ROW(cellPngEncReset_hle) {
    return enc_reset(s_png, r3, PNGENC_ARG);
}

SU_ROW(cellPngEncEncode_hle) {
    std::lock_guard<std::mutex> hold(s_png.lock);
    uint32_t src = hle_lo32(r4);
    uint32_t result = hle_lo32(r5);
    if (r3 > 3 || !s_png.used[r3] || src == 0 || !su_range_ok(result, 12)) return PNGENC_ARG;
    const uint32_t *cfg = s_png.config[r3];
    uint64_t w = cfg[0];
    uint64_t h = cfg[1];
    uint32_t format = cfg[2];
    // Bytes per pixel, used for both source and writer: 4 for formats 0 and 1, 2 for format 3,
    // otherwise 1.
    uint64_t channels = (format == 0 || format == 1) ? 4 : format == 3 ? 2 : 1;
    std::printf("[cellPngEnc] Encode(%ux%u, %d channels)\n", cfg[0], cfg[1], static_cast<int>(channels));
    uint64_t bytes = w * h * channels;
    if (!su_range_ok(src, bytes)) return PNGENC_ARG;
    // The row length is passed to the writer as an int too, so the product is limited and not just
    // the width.
    if (w == 0 || h == 0 || w * channels > INT_MAX || h > INT_MAX) return PNGENC_FAILED;
    std::vector<uint8_t> pixels;
    try {
        // Works on a copy, so the reordering below leaves the guest's picture unchanged.
        pixels.assign(vm_base + src, vm_base + src + bytes);
    } catch (const std::bad_alloc &) {
        return PNGENC_MEMORY;
    }
    // Format 0 has alpha first, while the PNG writer wants it last: 9 1 2 3 becomes 1 2 3 9.
    if (format == 0) {
        for (uint64_t i = 0; i < w * h; ++i) {
            uint8_t *p = &pixels[i * 4];
            uint8_t a = p[0];
            p[0] = p[1];
            p[1] = p[2];
            p[2] = p[3];
            p[3] = a;
        }
    }
    std::vector<uint8_t> result_buffer;
    try {
        // Room for the raw pixels and 4 KiB more: a 10 x 10 picture in 4 channels gets 400 + 4096
        // = 4496 bytes.
        result_buffer.resize(bytes + 4096);
    } catch (const std::bad_alloc &) {
        return PNGENC_MEMORY;
    }
    std::vector<uint8_t> png;
    int ok = stbi_write_png_to_func(png_write, &png, static_cast<int>(w), static_cast<int>(h), static_cast<int>(channels),
                                    pixels.data(), static_cast<int>(w * channels));
    // The empty test catches an allocation failure in png_write, which the writer's return value
    // does not show.
    if (ok == 0 || png.empty()) return PNGENC_FAILED;
    size_t size = png.size();
    if (size > result_buffer.size()) {
        size_t next = result_buffer.size() * 2;
        if (next < size) next = size + 4096;
        try {
            result_buffer.resize(next);
        } catch (const std::bad_alloc &) {
            size = 0;
        }
    }
    if (size != 0) {
        std::memcpy(result_buffer.data(), png.data(), size);
        keep_last(result_buffer.data(), size);
    }
    guest_store32(result, 0);
    guest_store32(result + 8, static_cast<uint32_t>(size));
    std::printf("[cellPngEnc] Encode complete: %u bytes\n", static_cast<uint32_t>(size));
    return 0;
}
