// Environment switches, read once and cached. Each call site keeps its own cache, so a switch costs
// one load after its first use. The first reads may race between threads; they read the same
// environment, so the worst case is reading it twice.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>

// -1 until read, then 0 or 1: whether the variable is present.
inline bool env_switch_present(std::atomic<int> *cache, const char *name) {
    int v = cache->load(std::memory_order_relaxed);
    if (v < 0) {
        v = std::getenv(name) != nullptr ? 1 : 0;
        cache->store(v, std::memory_order_relaxed);
    }
    return v != 0;
}

// For switches that are on by default: on unless present with a first character '0'.
inline bool env_switch_default_on(std::atomic<int> *cache, const char *name) {
    int v = cache->load(std::memory_order_relaxed);
    if (v < 0) {
        const char *s = std::getenv(name);
        v = (s != nullptr && s[0] == '0') ? 0 : 1;
        cache->store(v, std::memory_order_relaxed);
    }
    return v != 0;
}

// A number with automatic base (decimal, 0x hexadecimal, 0 octal); def when absent or empty.
inline uint64_t env_number(const char *name, uint64_t def, int base = 0) {
    const char *s = std::getenv(name);
    if (s == nullptr || *s == '\0') return def;
    return std::strtoull(s, nullptr, base);
}
