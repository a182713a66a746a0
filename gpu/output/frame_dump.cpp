// Frame dumps and the 24-bit BMP writer.
#include "gpu/output/frame_dump.h"

#include "platform/platform_file.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

// Builds a whole BMP in memory from top-down rows and hands it to the platform in one call. The
// header and file writers depend only on their arguments, while the dump functions work on this
// shared state, whose buffer, size and pitch must be filled in before frame_dump_bmp. Its counter
// numbers the files and outlives a release.
FrameDumpState g_frame_dump;

namespace {

// Stores the low byte first, as BMP requires; bits above 16 are dropped.
void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

}  // namespace

void bmp_write_header(uint8_t *h, uint32_t width, uint32_t height) {
    // Header fields not set below, such as the compression, are meant to be zero.
    std::memset(h, 0, BMP_HEADER_BYTES);
    uint32_t row = bmp_row_bytes(width);
    h[0] = 'B';
    h[1] = 'M';
    // Width 5 has rows of 16 bytes, so with height 2 the file size is 32 + 54 = 86.
    put32(h + 2, row * height + BMP_HEADER_BYTES);
    put32(h + 10, BMP_HEADER_BYTES);
    put32(h + 14, 40);
    put32(h + 18, width);
    // A positive height tells readers that the bottom row comes first.
    put32(h + 22, height);
    put16(h + 26, 1);
    put16(h + 28, 24);
    put32(h + 34, row * height);
}

// Built whole and put in place by rename: a reader watching the dump folder never sees half a
// picture, and a full disk leaves the previous file rather than a cut one.
bool bmp_write_file(const char *path, uint32_t width, uint32_t height, const uint8_t *bgr) {
    size_t row = bmp_row_bytes(width);
    std::vector<uint8_t> file(BMP_HEADER_BYTES + row * height, 0);
    bmp_write_header(file.data(), width, height);
    uint8_t *out = file.data() + BMP_HEADER_BYTES;
    // Walks the source from its last row up. Padding bytes keep the zero the vector was filled
    // with.
    for (uint32_t y = height; y-- > 0; out += row) {
        std::memcpy(out, bgr + static_cast<size_t>(y) * width * 3, static_cast<size_t>(width) * 3);
    }
    return platform_file_replace_atomic(path, file.data(), file.size());
}

void frame_dump_bmp() {
    FrameDumpState &d = g_frame_dump;
    if (d.readback == nullptr) return;
    void *mapped = nullptr;
    if (gfx_resource_map(d.readback, &mapped) < 0 || mapped == nullptr) return;
    const char *dir = std::getenv("TROVEN_DUMP_DIR");
    char path[513];
    std::snprintf(path, sizeof path, "%s%s%s_%03d.bmp", dir != nullptr ? dir : "", dir != nullptr ? "/" : "",
                  d.label != nullptr ? d.label : "frame", static_cast<int>(d.counter));
    // Advanced before the write, so a failed dump leaves a gap in the numbers.
    d.counter++;
    std::vector<uint8_t> bgr(static_cast<size_t>(d.width) * d.height * 3);
    const uint8_t *src = static_cast<const uint8_t *>(mapped);
    for (uint32_t y = 0; y < d.height; ++y) {
        const uint8_t *row = src + static_cast<size_t>(y) * d.row_pitch;
        uint8_t *out = bgr.data() + static_cast<size_t>(y) * d.width * 3;
        for (uint32_t x = 0; x < d.width; ++x) {
            // Swaps red and blue and drops the fourth byte.
            out[3 * x] = row[4 * x + 2];
            out[3 * x + 1] = row[4 * x + 1];
            out[3 * x + 2] = row[4 * x];
        }
    }
    if (bmp_write_file(path, d.width, d.height, bgr.data()))
        std::printf("[D3D12] dumped %s (%ux%u)\n", path, d.width, d.height);
    gfx_resource_unmap(d.readback);
}

void frame_dump_release() {
    if (g_frame_dump.readback != nullptr) gfx_resource_release(g_frame_dump.readback);
    // Saved across the reset, otherwise later dumps would reuse the numbers of earlier ones.
    uint32_t counter = g_frame_dump.counter;
    g_frame_dump = FrameDumpState{};
    g_frame_dump.counter = counter;
}
