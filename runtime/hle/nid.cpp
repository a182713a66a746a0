// Firmware NIDs: SHA-1 (FIPS 180-4) over the function name followed by the platform's fixed suffix.
// Only start-up registrations by name compute NIDs at run time, so a plain one-block-at-a-time
// SHA-1 is all that is needed; the generated list carries its NIDs precomputed.
#include "runtime/hle/hle.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr uint8_t NID_SUFFIX[16] = {0x67, 0x59, 0x65, 0x99, 0x04, 0x25, 0x04, 0x90,
                                    0x56, 0x64, 0x27, 0x49, 0x94, 0x89, 0x74, 0x1A};

struct Sha1State {
    uint32_t h[5];
    uint8_t block[64];
    size_t fill;         // bytes waiting in block
    uint64_t total_len;  // message bytes so far
};

inline uint32_t rotl32(uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

void sha1_compress(uint32_t h[5], const uint8_t block[64]) {
    uint32_t w[80];
    for (int i = 0; i < 16; i++) {
        w[i] = static_cast<uint32_t>(block[i * 4]) << 24 |
               static_cast<uint32_t>(block[i * 4 + 1]) << 16 |
               static_cast<uint32_t>(block[i * 4 + 2]) << 8 | static_cast<uint32_t>(block[i * 4 + 3]);
    }
    for (int i = 16; i < 80; i++) w[i] = rotl32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        uint32_t t = rotl32(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl32(b, 30);
        b = a;
        a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

void sha1_init(Sha1State *s) {
    s->h[0] = 0x67452301u;
    s->h[1] = 0xEFCDAB89u;
    s->h[2] = 0x98BADCFEu;
    s->h[3] = 0x10325476u;
    s->h[4] = 0xC3D2E1F0u;
    s->fill = 0;
    s->total_len = 0;
}

void sha1_update(Sha1State *s, const uint8_t *data, size_t len) {
    s->total_len += len;
    while (len > 0) {
        size_t take = 64 - s->fill;
        if (take > len) take = len;
        std::memcpy(s->block + s->fill, data, take);
        s->fill += take;
        data += take;
        len -= take;
        if (s->fill == 64) {
            sha1_compress(s->h, s->block);
            s->fill = 0;
        }
    }
}

void sha1_final(Sha1State *s, uint8_t digest[20]) {
    uint64_t bit_len = s->total_len * 8;
    uint8_t pad[72] = {0x80};
    // Pad to 56 mod 64, then the message length in bits, big-endian.
    size_t pad_len = (s->fill < 56) ? 56 - s->fill : 120 - s->fill;
    uint8_t len_be[8];
    for (int i = 0; i < 8; i++) len_be[i] = static_cast<uint8_t>(bit_len >> (56 - 8 * i));
    sha1_update(s, pad, pad_len);
    sha1_update(s, len_be, 8);
    for (int i = 0; i < 5; i++) {
        digest[i * 4] = static_cast<uint8_t>(s->h[i] >> 24);
        digest[i * 4 + 1] = static_cast<uint8_t>(s->h[i] >> 16);
        digest[i * 4 + 2] = static_cast<uint8_t>(s->h[i] >> 8);
        digest[i * 4 + 3] = static_cast<uint8_t>(s->h[i]);
    }
}

}  // namespace

uint32_t nid_from_name(const char *name) {
    Sha1State s;
    sha1_init(&s);
    if (name != nullptr) sha1_update(&s, reinterpret_cast<const uint8_t *>(name), std::strlen(name));
    sha1_update(&s, NID_SUFFIX, sizeof NID_SUFFIX);
    uint8_t digest[20];
    sha1_final(&s, digest);
    // The digest's first four bytes, least significant first.
    return static_cast<uint32_t>(digest[0]) | static_cast<uint32_t>(digest[1]) << 8 |
           static_cast<uint32_t>(digest[2]) << 16 | static_cast<uint32_t>(digest[3]) << 24;
}
