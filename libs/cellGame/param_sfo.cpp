#include "libs/cellGame/param_sfo.h"

#include <cstring>

namespace {

constexpr uint32_t PARAM_SFO_MAGIC = 0x46535000u;  // "\0PSF" read little-endian
constexpr size_t HEADER_SIZE = 20;
constexpr size_t INDEX_ENTRY_SIZE = 16;

uint16_t le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// [offset, offset + length) inside [0, size), without forming a sum that could wrap.
bool within(uint64_t offset, uint64_t length, uint64_t size) {
    return offset <= size && length <= size - offset;
}

}  // namespace

bool param_sfo_parse(const uint8_t *data, size_t size, ParamSfo *out) {
    out->entries.clear();
    if (data == nullptr || size < HEADER_SIZE || le32(data) != PARAM_SFO_MAGIC) return false;
    uint32_t key_table = le32(data + 8);
    uint32_t data_table = le32(data + 12);
    uint32_t count = le32(data + 16);
    if (!within(HEADER_SIZE, static_cast<uint64_t>(count) * INDEX_ENTRY_SIZE, size)) return false;
    if (key_table > size || data_table > size) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *e = data + HEADER_SIZE + static_cast<size_t>(i) * INDEX_ENTRY_SIZE;
        uint64_t key_at = static_cast<uint64_t>(key_table) + le16(e);
        uint16_t fmt = le16(e + 2);
        uint32_t len = le32(e + 4);
        uint64_t data_at = static_cast<uint64_t>(data_table) + le32(e + 12);
        if (key_at >= size) return false;
        const char *key = reinterpret_cast<const char *>(data + key_at);
        size_t key_len = strnlen(key, size - key_at);
        if (key_len == size - key_at) return false;  // the key runs off the end unterminated
        if (!within(data_at, len, size)) return false;
        ParamSfoEntry entry;
        entry.key.assign(key, key_len);
        entry.fmt = fmt;
        entry.value = 0;
        const uint8_t *d = data + data_at;
        if (fmt == PARAM_SFO_FMT_INT32) {
            if (len < 4) return false;
            entry.value = le32(d);
        } else {
            const char *t = reinterpret_cast<const char *>(d);
            entry.text.assign(t, strnlen(t, len));
        }
        out->entries.push_back(std::move(entry));
    }
    return true;
}

const ParamSfoEntry *param_sfo_find(const ParamSfo &sfo, const char *key) {
    for (const ParamSfoEntry &e : sfo.entries) {
        if (e.key == key) return &e;
    }
    return nullptr;
}
