// A vertex program the game uploads through the method handler (load slot, the 32 upload registers,
// start slot) translates from the state's start slot exactly as when its words are handed over
// directly: the renderer reads the program out of RsxState, so an upload that lost, shifted or
// re-ordered a word, or a start slot taken from the wrong register, would show here as other text.
#include "gpu/rsx/rsx_state.h"
#include "gpu/rsx/rsx_vp.h"
#include "rsx_ucode_cases.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const rsx_ucode::VpCase &vp_case(const char *name) {
    for (const rsx_ucode::VpCase &c : rsx_ucode::kVpCases)
        if (std::strcmp(c.name, name) == 0) return c;
    ADD_FAILURE() << "no case " << name;
    return rsx_ucode::kVpCases[0];
}

std::string direct(const uint32_t *words, uint32_t count, uint32_t start_slot) {
    std::vector<char> out(262144);
    int n = rsx_vp_to_hlsl(words, count * 4u, start_slot, out.data(), out.size());
    EXPECT_GT(n, 0);
    return n > 0 ? std::string(out.data()) : std::string();
}

std::string from_state(const RsxState &st) {
    std::vector<char> out(262144);
    size_t at = static_cast<size_t>(st.vp_start_slot) * 16u;
    if (at >= st.vp_load_cursor) return std::string();
    int n = rsx_vp_to_hlsl(st.vp_microcode + at, st.vp_load_cursor - at, st.vp_start_slot, out.data(),
                           out.size());
    EXPECT_GT(n, 0);
    return n > 0 ? std::string(out.data()) : std::string();
}

// Uploads words at `slot` as a command stream does: the load slot, then the words spread over the
// upload registers in runs of up to 32.
void upload(RsxState *st, uint32_t slot, const uint32_t *words, uint32_t count) {
    ASSERT_EQ(rsx_method(st, 0x1E9C, slot), 0);
    for (uint32_t i = 0; i < count; i++) ASSERT_EQ(rsx_method(st, 0xB80 + 4u * (i % 32u), words[i]), 0);
}

TEST(RsxVpUpload, ProgramsTranslateFromTheUploadedStartSlot) {
    auto st = std::make_unique<RsxState>();
    rsx_state_init(st.get());
    // Another program first at slot 0, so a start slot read wrongly (or ignored) names other code.
    const rsx_ucode::VpCase &other = vp_case("vp_arith");
    upload(st.get(), 0, other.words, other.word_count);
    for (const char *name : {"vp_start_slot_rebased", "vp_branch", "vp_call_depth_8", "vp_target_outside"}) {
        SCOPED_TRACE(name);
        const rsx_ucode::VpCase &c = vp_case(name);
        // Place every program past the first one; rebased branches then depend on the slot.
        uint32_t slot = c.start_slot ? c.start_slot : 40u;
        upload(st.get(), slot, c.words, c.word_count);
        ASSERT_EQ(rsx_method(st.get(), 0x1EA0, slot), 0);
        EXPECT_EQ(st->vp_start_slot, slot);
        EXPECT_EQ(from_state(*st), direct(c.words, c.word_count, slot));
    }
    // The first program is still there, whole, at slot 0.
    ASSERT_EQ(rsx_method(st.get(), 0x1EA0, 0), 0);
    std::vector<char> out(262144);
    ASSERT_GT(rsx_vp_to_hlsl(st->vp_microcode, other.word_count * 4u, 0, out.data(), out.size()), 0);
    EXPECT_EQ(std::string(out.data()), direct(other.words, other.word_count, 0));
}

}  // namespace
