// Guest-memory helpers shared by the sysPrxForUser tests: put texts and bytes at guest addresses,
// read them back, and hold an SPU reservation the way the SPU runtime does.
#pragma once

#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"
#include "runtime/spu/spu_hooks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace sysprx_test {

constexpr uint32_t MEM = 0x10020000u;      // scratch guest memory
constexpr uint32_t TEXT = 0x10030000u;     // format and argument texts
constexpr uint32_t WINDOW_LAST = 0xFFFFFFFFu;

inline void put_bytes(uint32_t a, const void *p, size_t n) { std::memcpy(vm_base + a, p, n); }
// The text with its terminator.
inline void put_text(uint32_t a, const std::string &s) { std::memcpy(vm_base + a, s.c_str(), s.size() + 1); }
// The text without a terminator (for texts that must run into the window end).
inline void put_raw(uint32_t a, const std::string &s) { std::memcpy(vm_base + a, s.data(), s.size()); }
inline std::string get_bytes(uint32_t a, size_t n) {
    return std::string(reinterpret_cast<char *>(vm_base + a), n);
}
inline std::string get_text(uint32_t a) { return std::string(reinterpret_cast<char *>(vm_base + a)); }

inline uint64_t as_int(int64_t v) { return static_cast<uint64_t>(v); }

// Fresh guest memory for each test; ctest runs each TEST in its own process, so module state is
// fresh too.
class GuestMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        std::memset(vm_base + MEM, 0, 0x10000);
        std::memset(vm_base + TEXT, 0, 0x10000);
        std::memset(vm_base + 0xFFFF0000u, 0, 0x10000);
    }
};

// An SPU reservation on one line, held by a context no thread waits on.
struct HeldLine {
    SpuContext &ctx = *spu_context_new();  // contexts are large: on the heap
    explicit HeldLine(uint32_t line) {
        spu_resv_lock();
        ctx.resv_active = 1;
        ctx.resv_ea = line;
        spu_resv_hold(&ctx, line);
        spu_resv_unlock();
    }
    ~HeldLine() {
        spu_resv_release_holder(&ctx);
        spu_context_delete(&ctx);
    }
    HeldLine(const HeldLine &) = delete;
    HeldLine &operator=(const HeldLine &) = delete;
    bool lost() const {
        return ctx.resv_active == 0 && (ctx.event_status & SPU_EVENT_LOST_RESERVATION) != 0;
    }
};

}  // namespace sysprx_test
