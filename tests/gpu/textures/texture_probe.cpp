// Answers for texture_reference_check.py, which lays textures out by hand and works out their pack
// hash and dump pixels in Python. One line per case on stdin:
//   FORMAT WIDTH HEIGHT PITCH ADDRESS BYTES_FILE [RGBA_FILE]
// (FORMAT and ADDRESS in hex). The bytes go into guest memory at ADDRESS, the level is described
// as the texture cache describes it, and the tool prints "hash %016llx"; with RGBA_FILE it also
// writes the dump decoder's width x height x 4 bytes there and prints "decoded" (or "no decode").
#include "gpu/rsx/rsx_texture.h"
#include "gpu/textures/hd_textures.h"
#include "gpu/textures/texture_decode.h"
#include "runtime/memory/vm.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

bool read_file(const char *path, std::vector<uint8_t> *out) {
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
    std::fclose(f);
    return true;
}

}  // namespace

int main() {
    if (!vm_reserve()) {
        std::fprintf(stderr, "texture_probe: no guest memory\n");
        return 1;
    }
    char line[2048];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        unsigned format = 0, width = 0, height = 0, pitch = 0, address = 0;
        char bytes_path[900] = "", rgba_path[900] = "";
        int n = std::sscanf(line, "%x %u %u %u %x %899s %899s", &format, &width, &height, &pitch, &address,
                            bytes_path, rgba_path);
        if (n < 6) {
            std::fprintf(stderr, "texture_probe: bad line: %s", line);
            return 1;
        }
        std::vector<uint8_t> bytes;
        if (!read_file(bytes_path, &bytes) || bytes.size() > 0x100000000ull - address) {
            std::fprintf(stderr, "texture_probe: cannot place %s at %08x\n", bytes_path, address);
            return 1;
        }
        if (!bytes.empty()) std::memcpy(vm_base + address, bytes.data(), bytes.size());
        RsxTexelLayout layout;
        rsx_tex_describe_level(format, width, height, pitch, &layout);
        std::printf("hash %016llx\n",
                    static_cast<unsigned long long>(hd_texture_hash(address, width, height, layout)));
        if (n == 7) {
            std::vector<uint8_t> rgba;
            bool ok = texture_decode_rgba8(address, width, height, layout, &rgba);
            std::FILE *f = std::fopen(rgba_path, "wb");
            bool written = f != nullptr && (rgba.empty() || std::fwrite(rgba.data(), 1, rgba.size(), f) == rgba.size());
            if (f != nullptr && std::fclose(f) != 0) written = false;
            if (!written) {
                std::fprintf(stderr, "texture_probe: cannot write %s\n", rgba_path);
                return 1;
            }
            std::printf(ok ? "decoded\n" : "no decode\n");
        }
        std::fflush(stdout);
    }
    return 0;
}
