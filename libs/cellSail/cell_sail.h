// cellSail, the firmware's movie player library, as its main-table rows answer it: futures, library
// start and end, player slots with their event handlers and states, descriptors with their URIs,
// adapters and the allocator record. Nothing in those rows plays: the movie rows (sail_movie.cpp)
// answer sixteen player names through the override table over the host movie engine (host/movie)
// and call the rows of the same names here first for the guest-visible bookkeeping.
//
// Tables: 4 player slots found by the player object's guest address, 4 create slots (handle =
// slot), 16 descriptor slots (handle = slot). One library mutex guards them; it is never held while
// the game's event handler runs. PS3_NO_SAIL makes cellSailPlayerInitialize2 fail, so the game gets
// no player and shows no movie.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t CELL_SAIL_ERROR_INVALID_ARGUMENT = 0x80610701u;
constexpr uint32_t CELL_SAIL_ERROR_INVALID_STATE = 0x80610702u;
constexpr uint32_t CELL_SAIL_ERROR_NULL_POINTER = 0x80610703u;
constexpr uint32_t CELL_SAIL_ERROR_NOT_SUPPORTED = 0x80610706u;
constexpr uint32_t CELL_SAIL_ERROR_OUT_OF_RESOURCE = 0x80610707u;
constexpr uint32_t CELL_SAIL_ERROR_NOT_SET = 0x80610708u;

constexpr uint32_t SAIL_PLAYER_SLOTS = 4;
constexpr uint32_t SAIL_CREATE_SLOTS = 4;
constexpr uint32_t SAIL_DESCRIPTOR_SLOTS = 16;
constexpr uint32_t SAIL_URI_MAX = 511;

// The slot state of a player as the base rows keep it (for the movie rows and tests): false when
// the address is the player of no used slot.
bool cellSail_player_state(uint32_t player, uint32_t *state);

// ---- The movie rows -----------------------------------------------------------------------------

// Main thread, at start-up: appends the movie rows' sixteen cellSail overrides to the HLE override
// table.
void cellSail_register_movie_handlers();
// At exit (the frame-clock thread's tear-down): stops and destroys every player, clears the video
// plane and refuses every later call with 0x80610702.
void movie_shutdown();
// The host file a movie URI names ("x-cell-fs:///dev_bdvd/" and a relative path below the game
// root), or "" when it names none.
std::string movie_uri_to_host_path(const std::string &uri);

// ---- Main-table rows ----------------------------------------------------------------------------

#define SAIL_HANDLER(name) \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)

SAIL_HANDLER(cellSailFutureInitialize_hle);
SAIL_HANDLER(cellSailFutureSet_hle);
SAIL_HANDLER(cellSailFutureGet_hle);
SAIL_HANDLER(cellSailInit_hle);
SAIL_HANDLER(cellSailTerm_hle);
SAIL_HANDLER(cellSailPlayerCreate_hle);
SAIL_HANDLER(cellSailPlayerInitialize2_hle);
SAIL_HANDLER(cellSailPlayerReplaceEventHandler_hle);
SAIL_HANDLER(cellSailPlayerFinalize_hle);
SAIL_HANDLER(cellSailPlayerDestroy_hle);
SAIL_HANDLER(cellSailPlayerBoot_hle);
// OpenStream, CloseStream, Start and Stop: registered, answered by the movie rows' overrides only.
SAIL_HANDLER(cellSailPlayerOverrideOnly_hle);
SAIL_HANDLER(cellSailPlayerPause_hle);
SAIL_HANDLER(cellSailPlayerCancel_hle);
SAIL_HANDLER(cellSailPlayerIsPaused_hle);
SAIL_HANDLER(cellSailPlayerGetState_hle);
SAIL_HANDLER(cellSailPlayerGetStreamNum_hle);
SAIL_HANDLER(cellSailPlayerGetStreamInfo_hle);
// SetGraphicsAdapter and SetSoundAdapter.
SAIL_HANDLER(cellSailPlayerSetAdapter_hle);
SAIL_HANDLER(cellSailPlayerSetRepeatMode_hle);
SAIL_HANDLER(cellSailPlayerCreateDescriptor_hle);
SAIL_HANDLER(cellSailPlayerDestroyDescriptor_hle);
SAIL_HANDLER(cellSailPlayerAddDescriptor_hle);
SAIL_HANDLER(cellSailPlayerRemoveDescriptor_hle);
SAIL_HANDLER(cellSailDescriptorCreateDatabase_hle);
// DestroyDatabase and SetAutoSelection.
SAIL_HANDLER(cellSailDescriptorCheck_hle);
SAIL_HANDLER(cellSailDescriptorGetStreamType_hle);
SAIL_HANDLER(cellSailDescriptorGetUri_hle);
SAIL_HANDLER(cellSailSoundAdapterInitialize_hle);
SAIL_HANDLER(cellSailGraphicsAdapterInitialize_hle);
SAIL_HANDLER(cellSailGraphicsAdapterSetPreferredFormat_hle);
// GraphicsAdapterFinalize and SoundAdapterFinalize.
SAIL_HANDLER(cellSailAdapterFinalize_hle);
SAIL_HANDLER(cellSailMemAllocatorInitialize_hle);

#undef SAIL_HANDLER
