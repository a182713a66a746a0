// The prompt and context hooks: they tell the input runtime which player's pad family the
// on-screen prompts show and which input situation the game is in, then run the game's function.
#include "game/hook_ops.h"
#include "game/hook_support.h"
#include "game/pointer_internal.h"

#include "runtime/memory/vm.h"

namespace {

constexpr int NO_CONTEXT = -1;
constexpr int THROW_CONTEXT = -2;  // 9 (tray) or 3 (power throw) by the record's state

// The player index word at reg + off picks the prompt port; the mouse player gets the context.
template <uint32_t ADDR, int REG, uint32_t OFF, int CONTEXT>
void player_prompt_hook(PpuContext *ctx) {
    uint32_t reg = hle_lo32(ctx->gpr[REG]);
    int32_t p = -1;
    if (pointer_usable(reg)) p = player_prompt_port(ctx, vm_read32(reg + OFF));
    if (CONTEXT != NO_CONTEXT) {
        int32_t mouse = game_hook_ops.mouse_port();
        if (mouse != -1 && p == mouse) {
            int32_t context = CONTEXT;
            if (CONTEXT == THROW_CONTEXT) {
                uint32_t state = vm_read32(reg + 0x14);
                context = state == 4 || state == 5 ? 9 : 3;
            }
            input_context_switch(context);
        }
    }
    hook_last<ADDR>(ctx);
}

// Duel prompts from the record whose address is the word at r3 + 0x20.
void duel_from_word(PpuContext *ctx) {
    uint32_t r3 = hle_lo32(ctx->gpr[3]);
    if (toc_ok(ctx) && pointer_usable(r3)) duel_prompts_from_record(vm_read32(r3 + 0x20));
}

}  // namespace

void prompt_port_hook_fdfc8(PpuContext *ctx) { player_prompt_hook<0xFDFC8, 3, 0xAC, NO_CONTEXT>(ctx); }
void prompt_port_hook_c1a70(PpuContext *ctx) { player_prompt_hook<0xC1A70, 3, 0x2C, NO_CONTEXT>(ctx); }
void prompt_port_hook_c3478(PpuContext *ctx) { player_prompt_hook<0xC3478, 3, 0x2C, NO_CONTEXT>(ctx); }
void prompt_port_hook_c44c0(PpuContext *ctx) { player_prompt_hook<0xC44C0, 3, 0x2C, NO_CONTEXT>(ctx); }
void prompt_port_hook_c6234(PpuContext *ctx) { player_prompt_hook<0xC6234, 3, 0x2C, NO_CONTEXT>(ctx); }
void aiming_context_hook(PpuContext *ctx) { player_prompt_hook<0xF2EC4, 3, 0x30, 2>(ctx); }
void rolling_context_hook(PpuContext *ctx) { player_prompt_hook<0xE0484, 3, 0x24, 4>(ctx); }
void throw_context_hook(PpuContext *ctx) { player_prompt_hook<0xE8C68, 3, 0x34, THROW_CONTEXT>(ctx); }
void arena_card_hook(PpuContext *ctx) { player_prompt_hook<0x4439C8, 5, 0x34, 1>(ctx); }

void duel_prompt_hook_157cc4(PpuContext *ctx) {
    duel_prompts_from_battle(ctx);
    hook_last<0x157CC4>(ctx);
}

void duel_prompt_hook_15d668(PpuContext *ctx) {
    duel_prompts_from_battle(ctx);
    hook_last<0x15D668>(ctx);
}

void duel_prompt_record_hook(PpuContext *ctx) {
    uint32_t r3 = hle_lo32(ctx->gpr[3]);
    // Here the duel record lies inside the object.
    if (toc_ok(ctx) && pointer_usable(r3)) duel_prompts_from_record(r3 + 0x20);
    hook_last<0x177958>(ctx);
}

void shooting_battle_hook(PpuContext *ctx) {
    duel_from_word(ctx);
    if (game_hook_ops.mouse_port_active()) input_context_switch(6);
    hook_last<0x17E270>(ctx);
}

void power_battle_hook(PpuContext *ctx) {
    duel_from_word(ctx);
    input_context_switch(5);
    hook_last<0x17A0B4>(ctx);
}

void sync_battle_hook(PpuContext *ctx) {
    duel_from_word(ctx);
    input_context_switch(7);
    hook_last<0x186100>(ctx);
}

void arena_card_context_hook(PpuContext *ctx) {
    hook_mid<0x2A64AC>(ctx);
    uint32_t r4 = hle_lo32(ctx->gpr[4]);
    int32_t port = game_hook_ops.mouse_port();
    if (!toc_ok(ctx) || port == -1 || static_cast<uint32_t>(port) != r4) return;
    uint32_t h = hid_record(ctx);
    if (!pointer_usable(h)) return;
    int32_t now = game_hook_ops.get_context(game_hook_ops.flip_count(), 12);
    // A fresh context above 1 (aiming and the like) is never replaced.
    if (now != 0 && now != 1) return;
    input_context_switch(vm_read8(h + 0x447C + static_cast<uint32_t>(port)) != 0 ? 1 : 0);
}
