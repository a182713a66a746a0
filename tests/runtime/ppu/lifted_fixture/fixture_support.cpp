/*
 * Computes the fixture's import NIDs from their names and tracks the lowest and highest host frame
 * address noted since the last reset.
 */
#include "tests/runtime/ppu/lifted_fixture/fixture_lifted.h"

#include "runtime/hle/hle.h"

const uint32_t FIXTURE_NID_PROBE = nid_from_name(FIXTURE_NAME_PROBE);
const uint32_t FIXTURE_NID_UNRESOLVED = nid_from_name(FIXTURE_NAME_UNRESOLVED);
const uint32_t FIXTURE_NID_THREAD_EXIT = nid_from_name(FIXTURE_NAME_THREAD_EXIT);

static uintptr_t s_min, s_max;
static int s_notes;

__attribute__((noinline)) void fixture_note_depth() {
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (s_notes == 0 || here < s_min) s_min = here;
    if (s_notes == 0 || here > s_max) s_max = here;
    s_notes++;
}

void fixture_reset_depth() {
    // Only the count is cleared; the next note sees zero and overwrites both old bounds.
    s_notes = 0;
}

uintptr_t fixture_min_depth() { return s_min; }
uintptr_t fixture_max_depth() { return s_max; }
int fixture_depth_notes() { return s_notes; }
