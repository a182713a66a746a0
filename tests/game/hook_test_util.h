// Shared by the hook tests: a fake service table, stand-ins for the game's functions at every
// hooked or called address (they count their calls and run an action a test gives them), calls of
// a hook through the function table, and a detector of guest stores.
#pragma once

#include "runtime/ppu/ppu_context.h"

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

constexpr uint64_t TEST_TOC = 0x6BF858;
constexpr uint32_t TEST_STACK = 0x00E00000u;

struct FakeInput {
    uint32_t flip = 1000;
    uint32_t scale = 100;
    int movie = 0;
    int32_t mouse = -1;
    bool cursor_valid = false;
    float x = 0.0f, y = 0.0f;
    bool pointer_active = false;
    int32_t context = 0;
    uint32_t context_flip = 0;
    std::vector<int32_t> contexts_set;
    std::vector<uint32_t> marks;
    bool drawn = false;
    int32_t slot_answer = -1;
    bool gamepad[7] = {};
    bool stick_ok = false;
    float stick_x = 0.0f, stick_y = 0.0f;
    std::vector<int32_t> prompt_ports;
    std::vector<std::pair<int32_t, int32_t>> duel_ports;
    int32_t quit_state = 0;
    std::vector<bool> quit_arms;
    int follow_default = 0;
    uint32_t pad_result = 0;
    std::vector<std::pair<uint32_t, uint32_t>> pad_calls;
};

extern FakeInput g_in;
// game_hook_ops answers from g_in (reset to its defaults).
void fake_ops_install();

// Every guest address the hooks stand at or call.
extern std::map<uint32_t, int> g_stub_calls;
extern std::map<uint32_t, std::function<void(PpuContext *)>> g_stub_action;
// Registers the stand-ins at all those addresses (counts and actions cleared).
void stubs_register();
// Registers the stand-ins at the given addresses only, the others left empty.
void stubs_register_only(const std::vector<uint32_t> &addrs);
int stub_calls(uint32_t addr);

// A context as a guest thread would have it: the game's TOC, a stack, r3.. as given.
PpuContext hook_context(std::vector<uint64_t> args = {});
// Runs what the function table holds at addr, as an indirect call does (drained afterwards).
void call_hook(uint32_t addr, PpuContext *ctx);

// The process-wide count of guest stores and host writes noted so far.
uint64_t guest_stores();

void poke_float(uint32_t a, float f);
float peek_float(uint32_t a);
// [[entry]] = object: the TOC entry holds var, var holds object.
void toc_link(uint32_t entry, uint32_t var, uint32_t object);
