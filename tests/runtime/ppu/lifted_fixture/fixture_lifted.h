// What the tests know about the hand-written lifted fixture program.
#pragma once

#include "runtime/ppu/ppu_context.h"

#include <cstdint>

constexpr uint64_t FIXTURE_TOC = 0x006BF858;

// Import NIDs of the fixture's stubs (computed from these names with nid_from_name).
#define FIXTURE_NAME_PROBE "fixture_probe"
#define FIXTURE_NAME_UNRESOLVED "fixture_unresolved"
#define FIXTURE_NAME_THREAD_EXIT "fixture_thread_exit"
extern const uint32_t FIXTURE_NID_PROBE;
extern const uint32_t FIXTURE_NID_UNRESOLVED;
extern const uint32_t FIXTURE_NID_THREAD_EXIT;

// The host stack depth seen by each link of the tail-call chain (the deepest and shallowest frame
// addresses), to show the chain runs at constant depth.
void fixture_note_depth();
void fixture_reset_depth();
uintptr_t fixture_min_depth();
uintptr_t fixture_max_depth();
int fixture_depth_notes();
