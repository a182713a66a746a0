// Archives built by test and benchmark code: PAR texture archives, portrait sets and the "PAA"
// index pair, in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// ---- PAR texture archives ------------------------------------------------------------------------
struct ParTexture {
    std::string name;  // up to 32 bytes; exactly 32 leaves no zero byte
    uint8_t format;    // 0x86, 0x87, 0x88, 0xA8
    std::vector<uint8_t> texels;
};
// magic, count, offset table, 32-byte names, then one 48-byte GTF header and the texels per entry;
// padded to at least 256 bytes.
std::vector<uint8_t> build_par(const std::vector<ParTexture> &textures);
// The texel bytes of entry i of a built archive (a view into it).
uint8_t *par_texels(std::vector<uint8_t> &par, uint32_t i);
uint32_t par_texel_size(const std::vector<uint8_t> &par, uint32_t i);
std::string par_name(const std::vector<uint8_t> &par, uint32_t i);

// Bytes of a repeatable pseudo-random pattern (seeded).
std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed);
// A three-texture portrait archive of DXT5 (0xA8) textures of the portrait sizes, names given.
std::vector<uint8_t> build_portrait_par(const std::string &first_name, uint32_t seed);

// ---- The archive pair ----------------------------------------------------------------------------
struct PaaEntry {
    std::string name;
    std::vector<uint8_t> bytes;
};
struct PaaImage {
    std::vector<uint8_t> bin;
    std::vector<uint8_t> arc;
    std::vector<uint64_t> offsets;  // each entry's offset in arc (also the column's value)
};
// Entries placed one after the other in arc from 16, each rounded up to 16 (the placement the
// portrait cache assumes), rows at 32, the offset column after them, then the names.
PaaImage build_paa(const std::vector<PaaEntry> &entries);
