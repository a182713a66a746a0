// What stb_image may be given. Debian 12's stb_image (the 2022-09 snapshot, linked from libstb) trusts
// parts of a file it should check: a JPEG Huffman table whose sixteen code counts add up to more than
// 256 makes it write past the table's arrays, a scan that uses a Huffman table never defined makes
// it read past one, and a 16-bit PNM makes it read past its own buffer.
// Every caller that hands it bytes it did not make (guest buffers and files, the player's HD texture
// packs and button-prompt images) asks this first and treats a refusal as stb_image's own failure,
// with the reason given here.
//
// The checks follow stb_image's own reading of the file, so a file it would decode is refused only
// for what stb_image would mishandle.
#pragma once

#include <cstddef>
#include <cstdint>

// nullptr when the bytes may be decoded, else the reason in stb_image's words ("bad DHT header").
// Any thread; reads only [bytes, bytes + len).
const char *stb_image_guard_refusal(const uint8_t *bytes, size_t len);
// Whether the first bytes of a file (two are enough) begin a format the checks above read; a caller
// that sizes files from their head alone reads such a file whole and asks stb_image_guard_refusal.
bool stb_image_guard_reads(const uint8_t *head, size_t n);
