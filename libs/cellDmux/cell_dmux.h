// cellDmux: the demultiplexer that feeds elementary streams to decoders. It does not parse the
// stream: every chunk the game hands to a demuxer becomes one access unit (AU) for each elementary
// stream enabled on it, stamped with a running 29.97 Hz time (3003 ticks of 90 kHz per AU).
//
// Tables: 8 demuxers and 16 elementary streams shared by all of them; the slot index is the handle.
// One library mutex guards them; it is released while the game's callbacks run, and a demuxer that
// was closed (or an elementary stream disabled) by a callback ends the loops that were sending.
//
// The current AU of each elementary stream is handed to the game as a 40-byte record {u32 address,
// u32 size, u64 pts, u64 dts, u64 user data, u32 first-AU flag, u32 0} in a guest block of 1 KiB
// taken from the bump allocator at the first cellDmuxEnableEs; GetAu and PeekAu store its address
// at their first out-pointer.
#pragma once

#include <cstdint>

constexpr uint32_t CELL_DMUX_ERROR_ARG = 0x80610201u;
constexpr uint32_t CELL_DMUX_ERROR_SEQ = 0x80610202u;
constexpr uint32_t CELL_DMUX_ERROR_BUSY = 0x80610203u;
constexpr uint32_t CELL_DMUX_ERROR_EMPTY = 0x80610204u;

constexpr uint32_t DMUX_DEMUXER_SLOTS = 8;
constexpr uint32_t DMUX_ES_SLOTS = 16;
constexpr uint32_t DMUX_AU_RECORD = 40;
constexpr uint32_t DMUX_AU_BLOCK = 1024;

#define DMUX_HANDLER(name) \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)

DMUX_HANDLER(cellDmuxOpen_hle);
DMUX_HANDLER(cellDmuxClose_hle);
DMUX_HANDLER(cellDmuxEnableEs_hle);
DMUX_HANDLER(cellDmuxDisableEs_hle);
DMUX_HANDLER(cellDmuxSetStream_hle);
// ResetStream and ResetStreamAndWaitDone.
DMUX_HANDLER(cellDmuxResetStream_hle);
// GetAu and PeekAu.
DMUX_HANDLER(cellDmuxGetAu_hle);
DMUX_HANDLER(cellDmuxReleaseAu_hle);
DMUX_HANDLER(cellDmuxFlushEs_hle);

#undef DMUX_HANDLER
