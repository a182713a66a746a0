// The three image decoders' entries on arbitrary guest bytes: byte 0 picks the library (cellPngDec,
// cellJpgDec, cellGifDec) and byte 1 the output colour space asked; the rest is the image, a guest
// buffer source that ends right below a page the host may not touch. Each input is opened, its
// header read, its parameters set and, when the picture is small enough to be worth it, decoded.
// Whatever the bytes, the calls answer with their library's codes and nothing faults: stb_image
// (built into this program from the same header, so the sanitizers and the fuzzer see inside it)
// sees only what the decoders let through.
#include "libs/cellImageCodec/cell_image_codec.h"
#include "platform/platform_vm.h"
#include "runtime/memory/vm.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t GUARD = 0x30000000;  // the page the host may not touch
constexpr uint32_t INPUT_MAX = 1u << 20;
constexpr uint32_t REC = 0x20000000;  // records
constexpr uint32_t DST = 0x21000000;  // decoded pixels
constexpr uint64_t DECODE_PIXELS_MAX = 1u << 20;

using Row = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
struct Decoder {
    Row create, destroy, open, read_header, set_parameter, decode, close;
    uint32_t codes;
    bool png;  // cellPngDec's record layouts
};
const Decoder DECODERS[] = {
    {cellPngDecCreate_hle, cellPngDecDestroy_hle, cellPngDecOpen_hle, cellPngDecReadHeader_hle,
     cellPngDecSetParameter_hle, cellPngDecDecodeData_hle, cellPngDecClose_hle, 0x80611200u, true},
    {cellJpgDecCreate_hle, cellJpgDecDestroy_hle, cellJpgDecOpen_hle, cellJpgDecReadHeader_hle,
     cellJpgDecSetParameter_hle, cellJpgDecDecodeData_hle, cellJpgDecClose_hle, 0x80611300u, false},
    {cellGifDecCreate_hle, cellGifDecDestroy_hle, cellGifDecOpen_hle, cellGifDecReadHeader_hle,
     cellGifDecSetParameter_hle, cellGifDecDecodeData_hle, cellGifDecClose_hle, 0x80611400u, false},
};
const uint32_t SPACES[] = {0, 1, 2, 10, 20};

uint64_t call(Row row, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0) {
    return row(a, b, c, d, e, 0, 0, 0);
}

// 0 or one of the library's own codes.
void check_code(const Decoder &d, uint64_t rc) {
    FUZZ_CHECK(rc == 0 || (rc >= d.codes + 1 && rc <= d.codes + 7));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_guest_memory_init(GUARD);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const Decoder &d = DECODERS[data[0] % 3];
    const uint32_t space = SPACES[data[1] % 5];
    const uint32_t len = static_cast<uint32_t>(size - 2 < INPUT_MAX ? size - 2 : INPUT_MAX);
    const uint32_t at = GUARD - len;
    std::memcpy(vm_base + at, data + 2, len);

    image_codec_reset_for_tests();
    const uint32_t src = REC + 0x100;
    std::memset(vm_base + src, 0, 1064);
    vm_poke32(src, 1);  // a buffer source
    if (d.png) {
        vm_poke32(src + 20, at);
        vm_poke32(src + 24, len);
    } else {
        vm_poke64(src + 1048, at);
        vm_poke32(src + 1056, len);
    }
    FUZZ_CHECK(call(d.create, REC, 0, 0) == 0);
    const uint32_t main = vm_peek32(REC);
    FUZZ_CHECK(call(d.open, main, REC + 8, src, 0) == 0);
    const uint32_t sub = vm_peek32(REC + 8);
    const uint64_t header = call(d.read_header, 0, sub, REC + 0x200);
    check_code(d, header);
    if (header == 0) {
        const uint64_t pixels = static_cast<uint64_t>(vm_peek32(REC + 0x200)) * vm_peek32(REC + 0x204);
        const uint32_t in = REC + 0x300;
        std::memset(vm_base + in, 0, 28);
        vm_poke32(in + (&d == &DECODERS[2] ? 4 : 8), space);
        FUZZ_CHECK(call(d.set_parameter, 0, sub, in, REC + 0x400) == 0);
        if (pixels <= DECODE_PIXELS_MAX) {
            const uint64_t rc = d.png ? d.decode(0, sub, DST, 0, REC + 0x500, 0, 0, 0)
                                      : d.decode(0, sub, DST, REC + 0x500, 0, 0, 0, 0);
            check_code(d, rc);
            if (rc == 0) platform_vm_zero(vm_base + DST, pixels * 4);
        }
    }
    FUZZ_CHECK(call(d.close, 0, sub) == 0);
    FUZZ_CHECK(call(d.destroy, main) == 0);
    return 0;
}
