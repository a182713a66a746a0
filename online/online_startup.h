// What start-up registers of the network and online services.
#pragma once

#include <cstdint>

// With QJ_SESSION set, opens the session bridge; always registers the game's trophy table.
void session_trophy_startup();
// Guest allocator for guest-side socket buffers: (size, alignment) -> guest address, 0 on failure.
using GuestAllocFn = uint32_t (*)(uint32_t size, uint32_t alignment);
// Only when PS3_NET_ONLINE is set: the host socket library and the override rows of its exports.
void sys_net_register_online(GuestAllocFn alloc);
// The override rows of the four sceNpScoreGetRanking calls.
void np_score_register_overrides();
// Fills the core's hooks with the online client's answers (the LV2 table's player id for the open
// PSID). At registration, before the LV2 table is built.
void online_register();
