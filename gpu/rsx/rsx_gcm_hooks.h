// The seams through which the RSX front end reaches cellGcmSys's own bookkeeping: the flip status
// and the display buffer the flip words and flip methods move, the game's user-command handler, the
// display-buffer test of the renderer, the RSX user-command interrupt of the kernel's sys_rsx, the
// context addresses cellGcmSetupContext remembers, and whether the library gave the walker work.
//
// One record, filled by cellGcmSys (libs/gcm/gcm_register.cpp) when it initialises and at
// registration; each member is read with one acquire load where it is used, never on the walker's
// per-word path. A null member answers as a system without cellGcmSys would: no flip is handled, no
// handler is registered, no offset is a display buffer, no context exists and the walker does not
// run.
#pragma once

#include <atomic>
#include <cstdint>

struct RsxGcmHooks {
    // The flip request of buffer id (from_fifo_word 1: the walker counts it when it consumes the FIFO
    // flip word); null: nothing.
    std::atomic<uint32_t (*)(uint32_t id, uint32_t from_fifo_word)> flip_core;
    // A FIFO flip word of buffer id consumed: current buffer, flip pending, request counted, drained.
    std::atomic<void (*)(uint32_t id)> flip_fifo_word;
    // One drained FIFO flip word counted (a resync skipped it).
    std::atomic<void (*)()> flip_count_drained;
    // Every written FIFO flip word counts as drained (the walker skipped to PUT).
    std::atomic<void (*)()> flip_drain_all;
    // A user command for the game's pending user handler.
    std::atomic<void (*)(uint32_t value)> user_command_post;
    // Whether the game registered a user handler (null: false).
    std::atomic<bool (*)()> user_handler_registered;
    // 1 when a registered display buffer starts at this local offset (null: 0).
    std::atomic<uint32_t (*)(uint32_t offset)> offset_is_display;
    // Method 0xB00 on subchannel 7: the kernel's RSX user-command interrupt (null: nothing).
    std::atomic<void (*)(uint32_t argument)> user_command_irq;
    // The game's gCellGcmCurrentContext variable and the system context (null: 0, none).
    std::atomic<uint32_t (*)()> current_context_var;
    std::atomic<uint32_t (*)()> system_context;
    // Whether the walker runs: a system context exists or the RSX system calls brought the RSX up
    // (null: false).
    std::atomic<bool (*)()> walker_enabled;
    // Whether cellGcm_fifo_recycle runs on a guest thread (null: false).
    std::atomic<bool (*)()> recycle_in_progress;
};
extern RsxGcmHooks rsx_gcm_hooks;

// The seams as the front end and the renderer call them.
inline uint32_t rsx_gcm_flip_core(uint32_t id, uint32_t from_fifo_word) {
    auto f = rsx_gcm_hooks.flip_core.load(std::memory_order_acquire);
    return f != nullptr ? f(id, from_fifo_word) : 0;
}
inline void rsx_gcm_flip_fifo_word(uint32_t id) {
    if (auto f = rsx_gcm_hooks.flip_fifo_word.load(std::memory_order_acquire)) f(id);
}
inline void rsx_gcm_flip_count_drained() {
    if (auto f = rsx_gcm_hooks.flip_count_drained.load(std::memory_order_acquire)) f();
}
inline void rsx_gcm_flip_drain_all() {
    if (auto f = rsx_gcm_hooks.flip_drain_all.load(std::memory_order_acquire)) f();
}
inline void rsx_gcm_user_command_post(uint32_t value) {
    if (auto f = rsx_gcm_hooks.user_command_post.load(std::memory_order_acquire)) f(value);
}
inline bool rsx_gcm_user_handler_registered() {
    auto f = rsx_gcm_hooks.user_handler_registered.load(std::memory_order_acquire);
    return f != nullptr && f();
}
inline uint32_t rsx_gcm_offset_is_display(uint32_t offset) {
    auto f = rsx_gcm_hooks.offset_is_display.load(std::memory_order_acquire);
    return f != nullptr ? f(offset) : 0;
}
inline void rsx_gcm_user_command_irq(uint32_t argument) {
    if (auto f = rsx_gcm_hooks.user_command_irq.load(std::memory_order_acquire)) f(argument);
}
inline uint32_t rsx_gcm_current_context_var() {
    auto f = rsx_gcm_hooks.current_context_var.load(std::memory_order_acquire);
    return f != nullptr ? f() : 0;
}
inline uint32_t rsx_gcm_system_context() {
    auto f = rsx_gcm_hooks.system_context.load(std::memory_order_acquire);
    return f != nullptr ? f() : 0;
}
inline bool rsx_gcm_walker_enabled() {
    auto f = rsx_gcm_hooks.walker_enabled.load(std::memory_order_acquire);
    return f != nullptr && f();
}
inline bool rsx_gcm_recycle_in_progress() {
    auto f = rsx_gcm_hooks.recycle_in_progress.load(std::memory_order_acquire);
    return f != nullptr && f();
}
