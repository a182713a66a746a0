#include "tests/game/hook_test_util.h"

#include "game/hook_ops.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_func_table.h"

#include <array>
#include <cstring>
#include <utility>

FakeInput g_in;
std::map<uint32_t, int> g_stub_calls;
std::map<uint32_t, std::function<void(PpuContext *)>> g_stub_action;

namespace {

constexpr uint32_t STUB_ADDRS[] = {
    // Behaviour hooks.
    0x2E3930, 0x114CB4, 0x2EFB10, 0x2AA48C, 0x19B8C4,
    // Recolour hooks and the list function they call.
    0x4FFDB0, 0x7A864, 0x118034, 0x7B9B4, 0x212AEC, 0x285638, 0x4F2BC, 0x4F4BC, 0x4F854, 0x50180, 0x53C50,
    0x54994, 0x59DD4, 0x5A0F8, 0x211DBC, 0x211FD0, 0x4DDF8, 0x4D808, 0x2CD4C, 0xA0ED4, 0x23EAAC, 0x2326E8,
    0x278910,
    // Pointer, pick and prompt hooks (0x4452A4 has no function of its own).
    0x19CFF4, 0x94768, 0x2A6AA0, 0x2B4100, 0x411A0, 0x3E64C, 0x40FF88, 0x2A1150, 0x47F2B4, 0x2A64AC, 0x112288,
    0x3D2C0, 0x3FED28, 0x17E270, 0x2A7788, 0xFDFC8, 0xC1A70, 0xC3478, 0xC44C0, 0xC6234, 0x157CC4, 0x15D668,
    0x177958, 0xF2EC4, 0xE0484, 0xE8C68, 0x17A0B4, 0x186100, 0x4439C8,
    // Functions the pointer hooks call.
    0x489EC, 0x2BE41C, 0x2B7458, 0x42430, 0x2BCF28, 0xE1DE8};

constexpr size_t STUB_COUNT = sizeof STUB_ADDRS / sizeof STUB_ADDRS[0];

// The count goes up before the action runs, so an action that reads its own count sees 1 on the
// first call. An address without an action, or with an empty std::function, is just counted and
// the context stays as it was.
void stub_enter(uint32_t addr, PpuContext *ctx) {
    g_stub_calls[addr]++;
    auto it = g_stub_action.find(addr);
    if (it != g_stub_action.end() && it->second) it->second(ctx);
}

// A table entry receives nothing but the context and cannot tell which address it was called at.
// One instantiation per index fixes the address at compile time.
template <size_t I>
void stub_fn(PpuContext *ctx) {
    stub_enter(STUB_ADDRS[I], ctx);
}

template <size_t... I>
constexpr std::array<PpuFn, sizeof...(I)> stub_table(std::index_sequence<I...>) {
    return {stub_fn<I>...};
}

// STUBS[i] belongs to STUB_ADDRS[i]; the registering loops rely on the two arrays sharing their
// order and length.
constexpr std::array<PpuFn, STUB_COUNT> STUBS = stub_table(std::make_index_sequence<STUB_COUNT>{});

uint32_t f_flip() { return g_in.flip; }
uint32_t f_scale() { return g_in.scale; }
int f_movie() { return g_in.movie; }
uint32_t f_pad(uint32_t port, uint32_t data) {
    g_in.pad_calls.emplace_back(port, data);
    return g_in.pad_result;
}
void f_follow() { g_in.follow_default++; }
int32_t f_mouse() { return g_in.mouse; }
bool f_mouse_active() { return g_in.mouse >= 0; }
// Needs both a valid cursor and a mouse port of 0 or more. On failure the outputs keep their old
// values, and either pointer may be null.
bool f_cursor(float *x, float *y) {
    if (!g_in.cursor_valid || g_in.mouse < 0) return false;
    if (x != nullptr) *x = g_in.x;
    if (y != nullptr) *y = g_in.y;
    return true;
}
bool f_pointer_active() { return g_in.pointer_active; }
void f_set_context(int32_t c, uint32_t flip) {
    g_in.context = c;
    g_in.context_flip = flip;
    g_in.contexts_set.push_back(c);
}
// The age is an unsigned difference read as signed, so it survives a wrap of the flip counter.
// With a context set at flip 998 and max_age 2, flip 1000 still returns it and flip 1001 returns
// 0.
int32_t f_get_context(uint32_t flip, int32_t max_age) {
    return static_cast<int32_t>(flip - g_in.context_flip) <= max_age ? g_in.context : 0;
}
const char *f_context_name(int32_t c) {
    static const char *const names[10] = {"menu",         "arena_card",      "aiming",      "power_throw", "rolling",
                                          "power_battle", "shooting_battle", "sync_battle", "battle_card", "quorlin_tray"};
    return c >= 0 && c < 10 ? names[c] : "unknown";
}
void f_mark(uint32_t flip) { g_in.marks.push_back(flip); }
bool f_drawn(uint32_t) { return g_in.drawn; }
int32_t f_slot(float, float, int32_t) { return g_in.slot_answer; }
bool f_stick(uint32_t, uint32_t, float, float *vx, float *vy) {
    if (!g_in.stick_ok) return false;
    *vx = g_in.stick_x;
    *vy = g_in.stick_y;
    return true;
}
bool f_gamepad(int32_t port) { return port >= 0 && port < 7 && g_in.gamepad[port]; }
void f_prompt(int32_t port) { g_in.prompt_ports.push_back(port); }
void f_duel(int32_t l, int32_t r) { g_in.duel_ports.emplace_back(l, r); }
int32_t f_quit_state() { return g_in.quit_state; }
void f_quit_arm(bool w) { g_in.quit_arms.push_back(w); }

}  // namespace

// Builds the table from zero and assigns it whole, so no entry from an earlier install survives.
void fake_ops_install() {
    g_in = FakeInput{};
    GameHookOps ops{};
    ops.flip_count = f_flip;
    ops.render_scale_percent = f_scale;
    ops.movie_plane_active = f_movie;
    ops.pad_get_data = f_pad;
    ops.prompts_follow_default = f_follow;
    ops.mouse_port = f_mouse;
    ops.mouse_port_active = f_mouse_active;
    ops.cursor_position = f_cursor;
    ops.pointer_active = f_pointer_active;
    ops.set_context = f_set_context;
    ops.get_context = f_get_context;
    ops.context_name = f_context_name;
    ops.mark_guest_pointer = f_mark;
    ops.guest_pointer_drawn = f_drawn;
    ops.select_slot_at = f_slot;
    ops.stick_vector = f_stick;
    ops.port_is_gamepad = f_gamepad;
    ops.set_prompt_port = f_prompt;
    ops.set_duel_prompt_ports = f_duel;
    ops.quit_dialog_state = f_quit_state;
    ops.quit_dialog_arm = f_quit_arm;
    game_hook_ops = ops;
}

void stubs_register() {
    g_stub_calls.clear();
    g_stub_action.clear();
    for (size_t i = 0; i < STUB_COUNT; i++) ppu_func_register(STUB_ADDRS[i], STUBS[i]);
}

void stubs_register_only(const std::vector<uint32_t> &addrs) {
    g_stub_calls.clear();
    g_stub_action.clear();
    for (uint32_t a : addrs) {
        // An address that is not in STUB_ADDRS matches nothing and is skipped without an error.
        for (size_t i = 0; i < STUB_COUNT; i++)
            if (STUB_ADDRS[i] == a) ppu_func_register(a, STUBS[i]);
    }
}

// Uses find because operator[] would insert a zero entry for an address that was merely asked
// about.
int stub_calls(uint32_t addr) {
    auto it = g_stub_calls.find(addr);
    return it == g_stub_calls.end() ? 0 : it->second;
}

PpuContext hook_context(std::vector<uint64_t> args) {
    PpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.gpr[1] = TEST_STACK;
    ctx.gpr[2] = TEST_TOC;
    ctx.reservation = PPU_NO_RESERVATION;
    ctx.tid = 1;
    // Arguments fill r3 to r10; a ninth and later ones are dropped.
    for (size_t i = 0; i < args.size() && i < 8; i++) ctx.gpr[3 + i] = args[i];
    return ctx;
}

void call_hook(uint32_t addr, PpuContext *ctx) {
    PpuFn fn = ppu_func_lookup(addr);
    // An empty entry returns quietly, so a test that needs the hook to have run must check for its
    // effects.
    if (fn == nullptr) return;
    PpuContext *saved = g_host_thread.current_context;
    g_host_thread.current_context = ctx;
    fn(ctx);
    // Pending work is drained while ctx is still the thread's current context; the previous
    // context comes back after that.
    ppu_drain_pending(ctx);
    g_host_thread.current_context = saved;
}

uint64_t guest_stores() { return vm_write_gen.load(); }

void poke_float(uint32_t a, float f) {
    // Copies the bit pattern, since a plain conversion would store 1.0f as the integer 1 instead
    // of 0x3F800000.
    uint32_t b;
    std::memcpy(&b, &f, 4);
    vm_poke32(a, b);
}

float peek_float(uint32_t a) {
    uint32_t b = vm_peek32(a);
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

void toc_link(uint32_t entry, uint32_t var, uint32_t object) {
    vm_poke32(entry, var);
    vm_poke32(var, object);
}
