// cellSail's main-table rows. Every guest record is checked whole before anything is written; an
// address whose record leaves the guest window is answered like a null one. The library mutex is
// released around the game's event handler, and the boot events stop when the player's slot was
// freed or reused meanwhile.
#include "libs/cellSail/cell_sail.h"

#include "libs/cellSysutil/sysutil_guest.h"
#include "runtime/env_switch.h"
#include "runtime/memory/bulk_write.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Host-side record of a player, keyed by the guest address of its object. A slot is free when used
// is 0, whatever the other fields still hold.
struct SailPlayerSlot {
    uint32_t player;
    uint32_t allocator;
    uint32_t handler;
    uint32_t argument;
    uint32_t used;
    uint32_t state;
    uint32_t generation;  // raised whenever the slot is taken or freed
};

// The number PlayerCreate hands out is an index into these slots; the two 64-bit words keep its r5
// and r6 arguments.
struct SailCreateSlot {
    uint32_t used;
    uint32_t second;
    uint64_t a;
    uint64_t b;
};

// The text buffer has one byte beyond SAIL_URI_MAX for the NUL that GetUri's strlen depends on.
struct SailDescriptorSlot {
    uint32_t used;
    uint32_t stream_type;
    uint32_t player;
    char uri[SAIL_URI_MAX + 1];
};

// One mutex guards all three tables and the flag. Static storage starts zeroed, so all slots begin
// free.
struct SailState {
    std::mutex lock;
    SailPlayerSlot players[SAIL_PLAYER_SLOTS];
    SailCreateSlot creates[SAIL_CREATE_SLOTS];
    SailDescriptorSlot descriptors[SAIL_DESCRIPTOR_SLOTS];
    bool initialised;
};
SailState s_sail;

// Lock held.
SailPlayerSlot *player_slot(uint32_t player) {
    // Testing used is essential: PlayerDestroy leaves the old address in the freed slot, which
    // would otherwise still match.
    for (SailPlayerSlot &s : s_sail.players)
        if (s.used != 0 && s.player == player) return &s;
    return nullptr;
}

// Lock held. Null for a number above 15 or a free slot.
SailDescriptorSlot *descriptor_slot(uint64_t d) {
    // Descriptor numbers are compared as full 64-bit values, so a number with high bits set is
    // refused and not truncated to a valid one.
    if (d >= SAIL_DESCRIPTOR_SLOTS) return nullptr;
    SailDescriptorSlot *s = &s_sail.descriptors[d];
    return s->used != 0 ? s : nullptr;
}

// Kind goes in the upper half: kind 2 with detail 1 is 0x0000000200000001.
uint64_t event_word(uint32_t kind, uint32_t detail) {
    return static_cast<uint64_t>(kind) << 32 | detail;
}

}  // namespace

bool cellSail_player_state(uint32_t player, uint32_t *state) {
    std::lock_guard<std::mutex> g(s_sail.lock);
    SailPlayerSlot *s = player_slot(player);
    // For an unknown player the caller's state variable is left untouched.
    if (s == nullptr) return false;
    *state = s->state;
    return true;
}

uint64_t cellSailFutureInitialize_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    uint32_t f = hle_lo32(r3);
    if (!su_range_ok(f, 24)) return CELL_SAIL_ERROR_NULL_POINTER;
    // Clearing the whole record also clears the word at offset 8, so the future starts out as not
    // set.
    guest_bulk_zero(f, 24);
    return 0;
}

uint64_t cellSailFutureSet_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t f = hle_lo32(r3);
    if (!su_range_ok(f, 16)) return CELL_SAIL_ERROR_NULL_POINTER;
    // The value goes in before the flag at offset 8. FutureGet reads the flag first, so the other
    // order would let it pick up an old value.
    guest_store32(f + 12, hle_lo32(r4));
    guest_store32(f + 8, 1);
    return 0;
}

uint64_t cellSailFutureGet_hle(uint64_t r3, uint64_t, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t f = hle_lo32(r3), out = hle_lo32(r5);
    if (!su_range_ok(f, 16) || !su_range_ok(out, 4)) return CELL_SAIL_ERROR_NULL_POINTER;
    // There is no waiting: an unset future is answered at once with an error, and the output word
    // is not written.
    if (vm_peek32(f + 8) == 0) return CELL_SAIL_ERROR_NOT_SET;
    guest_store32(out, vm_peek32(f + 12));
    return 0;
}

uint64_t cellSailInit_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellSail] Init()\n");
    std::lock_guard<std::mutex> g(s_sail.lock);
    if (s_sail.initialised) return CELL_SAIL_ERROR_INVALID_STATE;
    // Only the create slots are emptied. Players and descriptors from before a Term stay in their
    // tables across a new Init.
    std::memset(s_sail.creates, 0, sizeof s_sail.creates);
    s_sail.initialised = true;
    return 0;
}

uint64_t cellSailTerm_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellSail] Term()\n");
    std::lock_guard<std::mutex> g(s_sail.lock);
    // Succeeds even if the library was never initialised. In these rows the flag matters to Init
    // and PlayerCreate alone.
    s_sail.initialised = false;
    return 0;
}

uint64_t cellSailPlayerCreate_hle(uint64_t, uint64_t, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t, uint64_t,
                                  uint64_t) {
    std::printf("[cellSail] PlayerCreate()\n");
    std::lock_guard<std::mutex> g(s_sail.lock);
    if (!s_sail.initialised) return CELL_SAIL_ERROR_INVALID_ARGUMENT;
    uint32_t out = hle_lo32(r7);
    if (!su_range_ok(out, 4)) return CELL_SAIL_ERROR_NULL_POINTER;
    // The lowest free index becomes the number returned to the game. The output address is checked
    // before the search, so a bad one takes no slot.
    for (uint32_t i = 0; i < SAIL_CREATE_SLOTS; ++i) {
        SailCreateSlot &s = s_sail.creates[i];
        if (s.used != 0) continue;
        s = {1, 1, r5, r6};
        guest_store32(out, i);
        return 0;
    }
    return CELL_SAIL_ERROR_OUT_OF_RESOURCE;
}

uint64_t cellSailPlayerInitialize2_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t,
                                       uint64_t, uint64_t) {
    static std::atomic<int> no_sail{-1};
    uint32_t player = hle_lo32(r3);
    std::printf("[cellSail] PlayerInitialize2(self=0x%08X alloc=0x%08X cb=0x%08X)\n", player, hle_lo32(r4),
                hle_lo32(r5));
    if (!su_range_ok(player, 512)) return CELL_SAIL_ERROR_NULL_POINTER;
    // The switch makes the row fail before any slot or guest memory is touched, as if the player
    // could not be created.
    if (env_switch_present(&no_sail, "PS3_NO_SAIL")) {
        std::printf("[cellSail] PS3_NO_SAIL -- reporting player creation failure\n");
        return CELL_SAIL_ERROR_NULL_POINTER;
    }
    std::lock_guard<std::mutex> g(s_sail.lock);
    // One address can hold one live player; it must be finalized or destroyed before it can be
    // initialised again.
    if (player_slot(player) != nullptr) return CELL_SAIL_ERROR_INVALID_STATE;
    for (SailPlayerSlot &s : s_sail.players) {
        if (s.used != 0) continue;
        // Cleared only once a free slot is found, so a call that fails for lack of slots leaves
        // the guest's object as it was.
        guest_bulk_zero(player, 512);
        // Carried over from the slot's previous use and raised, because a boot still running for
        // the former player compares it.
        uint32_t generation = s.generation + 1;
        s = {player, hle_lo32(r4), hle_lo32(r5), hle_lo32(r6), 1, 0, generation};
        return 0;
    }
    return CELL_SAIL_ERROR_OUT_OF_RESOURCE;
}

uint64_t cellSailPlayerReplaceEventHandler_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7,
                                               uint64_t, uint64_t, uint64_t) {
    uint32_t old_handler = hle_lo32(r6), old_argument = hle_lo32(r7);
    std::lock_guard<std::mutex> g(s_sail.lock);
    SailPlayerSlot *s = player_slot(hle_lo32(r3));
    if (s == nullptr) return CELL_SAIL_ERROR_NULL_POINTER;
    // Both out-words are checked before either is written.
    if ((old_handler != 0 && !vm_range_ok(old_handler, 4)) || (old_argument != 0 && !vm_range_ok(old_argument, 4)))
        return CELL_SAIL_ERROR_NULL_POINTER;
    // The old pair is stored before being replaced, so the caller can chain to it or restore it
    // later. A zero out-address means that word is not wanted.
    if (old_handler != 0) guest_store32(old_handler, s->handler);
    if (old_argument != 0) guest_store32(old_argument, s->argument);
    // PlayerBoot reads the pair afresh for each event, so a change made inside a handler takes
    // effect from the next event.
    s->handler = hle_lo32(r4);
    s->argument = hle_lo32(r5);
    return 0;
}

uint64_t cellSailPlayerFinalize_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    std::lock_guard<std::mutex> g(s_sail.lock);
    SailPlayerSlot *s = player_slot(hle_lo32(r3));
    if (s == nullptr) return CELL_SAIL_ERROR_NULL_POINTER;
    // The generation must survive the wipe. If a boot remembered 5, this leaves 6 and a new player
    // in the slot gets 7; resetting to zero could bring an old number round again.
    uint32_t generation = s->generation + 1;
    *s = SailPlayerSlot{};
    s->generation = generation;
    return 0;
}

uint64_t cellSailPlayerDestroy_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    std::printf("[cellSail] PlayerDestroy(%u)\n", hle_lo32(r3));
    std::lock_guard<std::mutex> g(s_sail.lock);
    SailPlayerSlot *s = player_slot(hle_lo32(r3));
    if (s == nullptr) return CELL_SAIL_ERROR_NULL_POINTER;
    // The address and handler stay behind in the slot, but player_slot no longer finds it. The
    // raised generation ends any boot in progress.
    s->used = 0;
    s->state = 0;
    s->generation++;
    return 0;
}

// Sets state 3, then delivers three events to the player's handler in order on the calling thread.
// Slot index and generation are remembered under the lock so that each later step can tell whether
// it still concerns the same player.
uint64_t cellSailPlayerBoot_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    uint32_t player = hle_lo32(r3);
    std::printf("[cellSail] PlayerBoot(%u)\n", player);
    uint32_t slot, generation;
    {
        std::lock_guard<std::mutex> g(s_sail.lock);
        SailPlayerSlot *s = player_slot(player);
        if (s == nullptr) return CELL_SAIL_ERROR_NULL_POINTER;
        s->state = 3;
        slot = static_cast<uint32_t>(s - s_sail.players);
        generation = s->generation;
    }
    struct Event {
        uint32_t kind, detail;
        uint64_t first, second;
    };
    // The middle event passes the caller's r4 back as its last word; the outer two are of the same
    // kind and differ in their first word, 1 and then 2.
    const Event events[3] = {{3, 0, 1, 0}, {2, 1, 0, r4}, {3, 0, 2, 0}};
    for (const Event &e : events) {
        uint32_t handler, argument;
        {
            std::lock_guard<std::mutex> g(s_sail.lock);
            const SailPlayerSlot &s = s_sail.players[slot];
            // A handler that finalized (or replaced) its player ends the boot events.
            if (s.used == 0 || s.generation != generation) break;
            // Copied out under the lock, since another thread may replace them as soon as it is
            // released.
            handler = s.handler;
            argument = s.argument;
        }
        GuestCallHook hook = guest_call_hook;
        // Without a handler or a call hook the remaining events are dropped, yet the boot still
        // succeeds and the state stays 3.
        if (hook == nullptr || handler == 0) break;
        // The mutex is not recursive, so a handler that calls back into these rows, for example to
        // finalize its player, would lock against itself if it were still held here.
        hook(handler, argument, event_word(e.kind, e.detail), e.first, e.second, 0, 0, 0, 0);
    }
    return 0;
}

uint64_t cellSailPlayerOverrideOnly_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t) {
    // Never dispatched: the movie rows' overrides answer these names first.
    return 0;
}

namespace {

// Overwrites the state whatever it was; no transition is refused and no event is sent.
uint64_t set_state(uint64_t r3, uint32_t state) {
    std::lock_guard<std::mutex> g(s_sail.lock);
    SailPlayerSlot *s = player_slot(hle_lo32(r3));
    if (s == nullptr) return CELL_SAIL_ERROR_NULL_POINTER;
    s->state = state;
    return 0;
}

// Stores a value of a known player's slot at r4.
uint64_t store_player_word(uint64_t r3, uint64_t r4, bool state) {
    std::lock_guard<std::mutex> g(s_sail.lock);
    SailPlayerSlot *s = player_slot(hle_lo32(r3));
    uint32_t out = hle_lo32(r4);
    if (s == nullptr || !su_range_ok(out, 4)) return CELL_SAIL_ERROR_NULL_POINTER;
    // With state false the stored word is 0, which is the answer for the stream count.
    guest_store32(out, state ? s->state : 0);
    return 0;
}

}  // namespace

uint64_t cellSailPlayerPause_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    // State 4 is the value IsPaused looks for; Cancel's 5 or a new boot's 3 ends the pause.
    return set_state(r3, 4);
}

uint64_t cellSailPlayerCancel_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return set_state(r3, 5);
}

uint64_t cellSailPlayerIsPaused_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    std::lock_guard<std::mutex> g(s_sail.lock);
    SailPlayerSlot *s = player_slot(hle_lo32(r3));
    // An unknown player reads as not paused instead of giving an error.
    return s != nullptr && s->state == 4 ? 1 : 0;
}

uint64_t cellSailPlayerGetState_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    return store_player_word(r3, r4, true);
}

uint64_t cellSailPlayerGetStreamNum_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t) {
    return store_player_word(r3, r4, false);
}

uint64_t cellSailPlayerGetStreamInfo_hle(uint64_t r3, uint64_t, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
    std::lock_guard<std::mutex> g(s_sail.lock);
    // Fails in both cases: a known player with a nonzero r5 gets "not supported", anything else
    // the null-pointer error. No output is written.
    return player_slot(hle_lo32(r3)) != nullptr && hle_lo32(r5) != 0 ? CELL_SAIL_ERROR_NOT_SUPPORTED
                                                          : CELL_SAIL_ERROR_NULL_POINTER;
}

uint64_t cellSailPlayerSetAdapter_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    std::lock_guard<std::mutex> g(s_sail.lock);
    // The adapter is accepted but not recorded; the row just confirms that the player exists.
    return player_slot(hle_lo32(r3)) != nullptr ? 0 : CELL_SAIL_ERROR_NULL_POINTER;
}

uint64_t cellSailPlayerSetRepeatMode_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
    std::printf("[cellSail] SetRepeatMode(%u, %d)\n", hle_lo32(r3), static_cast<int32_t>(hle_lo32(r4)));
    std::lock_guard<std::mutex> g(s_sail.lock);
    // Success returns the requested mode itself rather than 0, and the mode is not stored.
    return player_slot(hle_lo32(r3)) != nullptr ? r4 : CELL_SAIL_ERROR_NULL_POINTER;
}

uint64_t cellSailPlayerCreateDescriptor_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t r6, uint64_t r7, uint64_t,
                                            uint64_t, uint64_t) {
    std::string uri;
    // Read before the lock is taken, which keeps the guest read and the log outside it. The result
    // is not tested, so a null URI does not stop the descriptor from being created.
    su_read_text(hle_lo32(r6), SAIL_URI_MAX, &uri);
    std::printf("[cellSail] CreateDescriptor(player=%u, type=%d, uri=\"%s\")\n", hle_lo32(r3),
                static_cast<int32_t>(hle_lo32(r4)), hle_lo32(r6) == 0 ? "null" : uri.c_str());
    uint32_t out = hle_lo32(r7);
    if (!su_range_ok(out, 4)) return CELL_SAIL_ERROR_NULL_POINTER;
    std::lock_guard<std::mutex> g(s_sail.lock);
    for (uint32_t i = 0; i < SAIL_DESCRIPTOR_SLOTS; ++i) {
        SailDescriptorSlot &s = s_sail.descriptors[i];
        if (s.used != 0) continue;
        s.used = 1;
        s.stream_type = hle_lo32(r4);
        // The player is noted without being looked up, so a descriptor can be made for a player
        // that has no slot.
        s.player = hle_lo32(r3);
        // Relies on the SAIL_URI_MAX limit passed to su_read_text: the buffer holds that many
        // characters plus the NUL and no more.
        std::memcpy(s.uri, uri.c_str(), uri.size() + 1);
        guest_store32(out, i);
        return 0;
    }
    return CELL_SAIL_ERROR_OUT_OF_RESOURCE;
}

uint64_t cellSailPlayerDestroyDescriptor_hle(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                             uint64_t) {
    std::lock_guard<std::mutex> g(s_sail.lock);
    SailDescriptorSlot *s = descriptor_slot(r4);
    if (s == nullptr) return CELL_SAIL_ERROR_NULL_POINTER;
    // Frees the number for the next CreateDescriptor; destroying it twice gives the null-pointer
    // error unless it was handed out again in between.
    s->used = 0;
    return 0;
}

uint64_t cellSailPlayerAddDescriptor_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
    std::printf("[cellSail] AddDescriptor(player=%u, desc=%u)\n", hle_lo32(r3), hle_lo32(r4));
    std::lock_guard<std::mutex> g(s_sail.lock);
    // Only the descriptor is checked. The player number appears in the log and no link between the
    // two is recorded, which is why RemoveDescriptor has nothing to undo.
    return descriptor_slot(r4) != nullptr ? 0 : CELL_SAIL_ERROR_NULL_POINTER;
}

uint64_t cellSailPlayerRemoveDescriptor_hle(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                            uint64_t) {
    std::lock_guard<std::mutex> g(s_sail.lock);
    return descriptor_slot(r4) != nullptr ? 0 : CELL_SAIL_ERROR_NULL_POINTER;
}

uint64_t cellSailDescriptorCreateDatabase_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                              uint64_t) {
    std::printf("[cellSail] DescriptorCreateDatabase(desc=%u)\n", hle_lo32(r3));
    std::lock_guard<std::mutex> g(s_sail.lock);
    // No database is built; a live descriptor is enough for success.
    return descriptor_slot(r3) != nullptr ? 0 : CELL_SAIL_ERROR_NULL_POINTER;
}

uint64_t cellSailDescriptorCheck_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    std::lock_guard<std::mutex> g(s_sail.lock);
    return descriptor_slot(r3) != nullptr ? 0 : CELL_SAIL_ERROR_NULL_POINTER;
}

uint64_t cellSailDescriptorGetStreamType_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                             uint64_t, uint64_t) {
    std::lock_guard<std::mutex> g(s_sail.lock);
    SailDescriptorSlot *s = descriptor_slot(r3);
    uint32_t out = hle_lo32(r4);
    if (s == nullptr || !su_range_ok(out, 4)) return CELL_SAIL_ERROR_NULL_POINTER;
    // This is the type the game gave at creation, not one found by examining a stream.
    guest_store32(out, s->stream_type);
    return 0;
}

uint64_t cellSailDescriptorGetUri_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    std::lock_guard<std::mutex> g(s_sail.lock);
    SailDescriptorSlot *s = descriptor_slot(r3);
    uint32_t out = hle_lo32(r4);
    // A size of zero must be refused here, because r5 - 1 below would wrap to a huge limit.
    if (s == nullptr || out == 0 || r5 == 0) return CELL_SAIL_ERROR_NULL_POINTER;
    uint64_t n = std::strlen(s->uri);
    // Shortens the text to leave room for the NUL: a 6-character URI with a size of 4 stores 3
    // characters and the terminator.
    if (n > r5 - 1) n = r5 - 1;
    // Checks the bytes that will be written, not the full size the caller claims, so a short URI
    // succeeds even if the claimed buffer runs past valid memory.
    if (!vm_range_ok(out, n + 1)) return CELL_SAIL_ERROR_NULL_POINTER;
    // Text and terminator are put together here so that they reach the guest in a single bulk
    // copy.
    char text[SAIL_URI_MAX + 1];
    std::memcpy(text, s->uri, n);
    text[n] = '\0';
    guest_bulk_copy(out, text, n + 1);
    return 0;
}

uint64_t cellSailSoundAdapterInitialize_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                            uint64_t, uint64_t) {
    std::printf("[cellSail] SoundAdapterInitialize(self=0x%08X funcs=0x%08X)\n", hle_lo32(r3), hle_lo32(r4));
    // The whole 256-byte object must be in range before it is cleared. The function table in r4 is
    // logged and not read; the graphics adapter row works the same way.
    if (!su_range_ok(hle_lo32(r3), 256)) return CELL_SAIL_ERROR_NULL_POINTER;
    guest_bulk_zero(hle_lo32(r3), 256);
    return 0;
}

uint64_t cellSailGraphicsAdapterInitialize_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                               uint64_t, uint64_t) {
    std::printf("[cellSail] GraphicsAdapterInitialize(self=0x%08X funcs=0x%08X)\n", hle_lo32(r3), hle_lo32(r4));
    if (!su_range_ok(hle_lo32(r3), 256)) return CELL_SAIL_ERROR_NULL_POINTER;
    guest_bulk_zero(hle_lo32(r3), 256);
    return 0;
}

uint64_t cellSailGraphicsAdapterSetPreferredFormat_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t,
                                                       uint64_t, uint64_t, uint64_t) {
    std::printf("[cellSail] GraphicsAdapterSetPreferredFormat(self=0x%08X fmt=0x%08X)\n", hle_lo32(r3), hle_lo32(r4));
    // The format is logged and not kept; success depends only on a nonzero adapter address.
    return hle_lo32(r3) != 0 ? 0 : CELL_SAIL_ERROR_NULL_POINTER;
}

uint64_t cellSailAdapterFinalize_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    // Nothing was recorded for adapters at initialisation, so there is nothing to release.
    return hle_lo32(r3) != 0 ? 0 : CELL_SAIL_ERROR_NULL_POINTER;
}

uint64_t cellSailMemAllocatorInitialize_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                            uint64_t, uint64_t) {
    std::printf("[cellSail] MemAllocatorInitialize(allocator=0x%08X funcs=0x%08X)\n", hle_lo32(r3), hle_lo32(r4));
    uint32_t a = hle_lo32(r3), funcs = hle_lo32(r4);
    if (!su_range_ok(a, 8)) return CELL_SAIL_ERROR_NULL_POINTER;
    // With no function table the call succeeds and the allocator's two words keep whatever they
    // held.
    if (funcs == 0) return 0;
    if (!vm_range_ok(funcs, 8)) return CELL_SAIL_ERROR_NULL_POINTER;
    // Copies the table's two words into the start of the allocator. Both ranges were checked
    // above, so it is never left half filled by a bad address.
    guest_store32(a, vm_peek32(funcs));
    guest_store32(a + 4, vm_peek32(funcs + 4));
    return 0;
}
