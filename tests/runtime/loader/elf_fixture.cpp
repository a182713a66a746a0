/*
 * Builds ELF64 test images in a growing byte buffer and writes them to a temporary folder, where
 * the loader can open them as real files. Each put function first grows the buffer through
 * reserve_range, so fields can be written in any order and gaps read as zero. header and phdr sit
 * on top of these and do not check their values, which lets a test describe a broken table. Paths
 * returned by LoaderTestFolder::write are good only while the folder object lives.
 */
#include "tests/runtime/loader/elf_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

void ElfImage::reserve_range(uint64_t at, uint64_t n) {
    // The buffer never shrinks, so a write at a low offset keeps whatever lies behind it.
    if (bytes.size() < at + n) bytes.resize(at + n, 0);
}

void ElfImage::put_be16(uint64_t at, uint16_t v) {
    reserve_range(at, 2);
    bytes[at] = static_cast<uint8_t>(v >> 8);
    bytes[at + 1] = static_cast<uint8_t>(v);
}

void ElfImage::put_be32(uint64_t at, uint32_t v) {
    reserve_range(at, 4);
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void ElfImage::put_be64(uint64_t at, uint64_t v) {
    reserve_range(at, 8);
    for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

void ElfImage::put_bytes(uint64_t at, const std::vector<uint8_t> &data) {
    reserve_range(at, data.size());
    for (size_t i = 0; i < data.size(); ++i) bytes[at + i] = data[i];
}

void ElfImage::header(uint64_t entry, uint64_t phoff, uint16_t phentsize, uint16_t phnum,
                      uint8_t ei_class, uint8_t ei_data) {
    // The ident bytes are stored by plain index, so the 64 bytes must exist first.
    reserve_range(0, 64);
    bytes[0] = 0x7F;
    bytes[1] = 'E';
    bytes[2] = 'L';
    bytes[3] = 'F';
    bytes[4] = ei_class;
    bytes[5] = ei_data;
    bytes[6] = 1;           // EI_VERSION
    put_be16(16, 2);        // ET_EXEC
    put_be16(18, 21);       // EM_PPC64
    put_be32(20, 1);        // EV_CURRENT
    put_be64(24, entry);
    put_be64(32, phoff);
    put_be64(40, 0);        // no section headers
    put_be32(48, 0);
    put_be16(52, 64);       // e_ehsize
    put_be16(54, phentsize);
    put_be16(56, phnum);
    put_be16(58, 64);       // e_shentsize
    put_be16(60, 0);
    put_be16(62, 0);
}

void ElfImage::phdr(uint64_t at, const ElfPhdr &p) {
    put_be32(at, p.type);
    put_be32(at + 4, 7);
    put_be64(at + 8, p.offset);
    put_be64(at + 16, p.vaddr);
    // The physical address repeats the virtual one.
    put_be64(at + 24, p.vaddr);
    put_be64(at + 32, p.filesz);
    put_be64(at + 40, p.memsz);
    put_be64(at + 48, 0x10000);
}

std::vector<uint8_t> elf_pattern(size_t count, uint8_t base) {
    std::vector<uint8_t> out(count);
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(base + i);
    return out;
}

LoaderTestFolder::LoaderTestFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vextor_loader_XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    // mkdtemp replaces the X characters in place, so it needs a writable, terminated copy.
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = buf.data();
}

LoaderTestFolder::~LoaderTestFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

std::string LoaderTestFolder::write(const std::string &name,
                                    const std::vector<uint8_t> &bytes) const {
    std::string file = path + "/" + name;
    std::FILE *f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot create " + file);
    // An empty vector may have a null data pointer, so fwrite is skipped; the file is still
    // created with length 0.
    size_t n = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    if (n != bytes.size()) throw std::runtime_error("short write to " + file);
    return file;
}
