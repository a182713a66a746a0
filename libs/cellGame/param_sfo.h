// PARAM.SFO: the little-endian key/value file of the game and of each save. The reader takes the
// bytes of an untrusted file and checks every offset before it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint16_t PARAM_SFO_FMT_UTF8_SPECIAL = 0x0004;  // text without a terminator
constexpr uint16_t PARAM_SFO_FMT_UTF8 = 0x0204;          // zero-terminated text
constexpr uint16_t PARAM_SFO_FMT_INT32 = 0x0404;

struct ParamSfoEntry {
    std::string key;
    uint16_t fmt;
    std::string text;  // text formats: the bytes up to the first zero within the data length
    uint32_t value;    // PARAM_SFO_FMT_INT32
};

struct ParamSfo {
    std::vector<ParamSfoEntry> entries;
};

// False when the bytes are not a PARAM.SFO file or an entry points outside them.
bool param_sfo_parse(const uint8_t *data, size_t size, ParamSfo *out);
// The entry of that key, or null.
const ParamSfoEntry *param_sfo_find(const ParamSfo &sfo, const char *key);
