// Test helpers for the system-utility libraries: guest memory, a guest-call hook that runs C++
// functions in place of the game's callbacks (each registered function gets a fake descriptor
// address), and temporary folders.
#pragma once

#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace fake_guest {

using Fn = std::function<uint64_t(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)>;

struct Registry {
    std::mutex lock;
    std::vector<Fn> fns;
    std::atomic<uint32_t> calls{0};
};

inline Registry &registry() {
    static Registry r;
    return r;
}

// Fake descriptors live at 0xFE000000 + 8 * index: no guest code is ever behind them.
constexpr uint32_t FAKE_OPD_BASE = 0xFE000000u;

inline uint64_t hook(uint32_t opd, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6,
                     uint64_t a7, uint64_t a8) {
    Registry &r = registry();
    r.calls.fetch_add(1);
    Fn fn;
    {
        std::lock_guard<std::mutex> hold(r.lock);
        uint32_t i = (opd - FAKE_OPD_BASE) / 8;
        if (opd < FAKE_OPD_BASE || i >= r.fns.size()) return 0;
        fn = r.fns[i];
    }
    return fn(a1, a2, a3, a4, a5, a6, a7, a8);
}

// The descriptor address under which fn runs when a library calls back into the "game".
inline uint32_t add(Fn fn) {
    Registry &r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    r.fns.push_back(std::move(fn));
    return FAKE_OPD_BASE + 8 * static_cast<uint32_t>(r.fns.size() - 1);
}

inline void install() { guest_call_hook = hook; }

// Guest memory for a test, with the pages the tests use cleared.
inline void reserve_and_clear(uint32_t from, uint32_t len) {
    ASSERT_TRUE(vm_reserve());
    std::memset(vm_base + from, 0, len);
}

inline void put_text(uint32_t a, const std::string &s) {
    std::memcpy(vm_base + a, s.c_str(), s.size() + 1);
}

inline std::string text_at(uint32_t a, size_t max = 4096) {
    return std::string(reinterpret_cast<const char *>(vm_base + a), strnlen(reinterpret_cast<const char *>(vm_base + a), max));
}

// A fresh folder under the test's temporary area, removed with the object.
struct TempDir {
    std::string path;
    TempDir() {
        const char *base = std::getenv("TMPDIR");
        std::string t = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vx_sysutil_XXXXXX";
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back('\0');
        char *made = mkdtemp(buf.data());
        path = made != nullptr ? made : "";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string at(const std::string &rel) const { return path + "/" + rel; }
};

}  // namespace fake_guest
