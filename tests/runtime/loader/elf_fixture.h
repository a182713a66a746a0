// Hand-built big-endian ELF64 images for the loader tests: a 64-byte header, program headers at
// any offset and payload bytes anywhere, so damaged files can be made as easily as good ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ElfPhdr {
    uint32_t type;
    uint64_t offset;
    uint64_t vaddr;
    uint64_t filesz;
    uint64_t memsz;
};

constexpr uint32_t ELF_PT_LOAD = 1;
constexpr uint32_t ELF_PT_NOTE = 4;
constexpr uint32_t ELF_PT_TLS = 7;

struct ElfImage {
    std::vector<uint8_t> bytes;

    // Grows the image with zeros so that [at, at + n) exists.
    void reserve_range(uint64_t at, uint64_t n);
    void put_be16(uint64_t at, uint16_t v);
    void put_be32(uint64_t at, uint32_t v);
    void put_be64(uint64_t at, uint64_t v);
    void put_bytes(uint64_t at, const std::vector<uint8_t> &data);
    // ELF64 big-endian PowerPC executable header; ident class and data can be overridden.
    void header(uint64_t entry, uint64_t phoff, uint16_t phentsize, uint16_t phnum,
                uint8_t ei_class = 2, uint8_t ei_data = 2);
    // A full 56-byte program header at the offset (flags 7, alignment 0x10000).
    void phdr(uint64_t at, const ElfPhdr &p);
};

// count bytes of a recognisable pattern: base, base + 1, ... (mod 256).
std::vector<uint8_t> elf_pattern(size_t count, uint8_t base);

// A fresh folder from mkdtemp, removed with its contents at the end of the scope.
struct LoaderTestFolder {
    std::string path;
    LoaderTestFolder();
    ~LoaderTestFolder();
    LoaderTestFolder(const LoaderTestFolder &) = delete;
    LoaderTestFolder &operator=(const LoaderTestFolder &) = delete;
    std::string write(const std::string &name, const std::vector<uint8_t> &bytes) const;
};
