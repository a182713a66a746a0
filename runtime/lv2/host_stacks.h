// Host stacks we map ourselves, for host threads that run guest or SPU code: 256 MiB of address
// space each, committed only where touched, laid out as
//   [guard page][256 KiB signal stack][guard page][256 MiB thread stack]
// so dozens fit even where the host's default stacks would be committed or shadowed up front. A
// thread that has ended hands its stack to the next take, which joins it first.
//
// Slots: a take returns a slot that the caller owns until it gives it back (no thread started on
// it) or its thread, as the last thing it does, finishes it. Any thread may call these functions.
#pragma once

#include "platform/platform_thread.h"

#include <cstddef>
#include <cstdint>

constexpr size_t HOST_STACK_GUARD = 0x1000;
constexpr size_t HOST_STACK_ALT_SIZE = 0x40000;
constexpr size_t HOST_STACK_SIZE = 0x10000000;

// A mapped stack for a new thread (joining the finished thread that used it last), or -1 when
// every slot is in use or the host refuses the mapping. Never call it under a lock that a finished
// thread's last code may take.
int host_stack_take();
// Hands back a taken slot on which no thread was started.
void host_stack_give_back(int slot);
// Starts fn(arg) on the slot's stack; the thread, as its last act, calls host_stack_finish.
bool host_stack_start(int slot, const char *name, PlatformThreadFn fn, void *arg);
// Marks the calling thread's slot as handed on: the next take that picks it joins the thread.
void host_stack_finish(int slot);

// The slot's mapping (its first guard page), its thread record, and its thread stack's bounds.
uint8_t *host_stack_map(int slot);
const PlatformThread *host_stack_thread(int slot);
void host_stack_bounds(int slot, uintptr_t *low, uintptr_t *high);
// The slot whose thread stack holds address a, or -1.
int host_stack_slot_of(uintptr_t a);

// Installs the slot's signal stack on the calling thread for the scope's life and then restores
// the one in force before.
struct HostStackAltScope {
    PlatformAltStack saved{};
    bool installed = false;
    explicit HostStackAltScope(int slot);
    ~HostStackAltScope();
    HostStackAltScope(const HostStackAltScope &) = delete;
    HostStackAltScope &operator=(const HostStackAltScope &) = delete;
};
