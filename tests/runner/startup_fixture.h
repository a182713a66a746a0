// The guest program the start-up tests run in a runner built with the lifted functions of
// fixture_lifted/: where its entries and data lie in the test executables the tests write.
#pragma once

#include <cstdint>

// Title id the fixture runner is built with (any other executable is of "another region").
#define STARTUP_FIXTURE_TITLE_ID "TEST00001"

constexpr uint32_t STARTUP_FIXTURE_TOC = 0x00018000;

// Guest functions, one per way a game can end.
constexpr uint32_t FIXTURE_ENTRY_EXIT7 = 0x00010000;    // writes the greeting, exits with 7
constexpr uint32_t FIXTURE_ENTRY_RETURN = 0x00010100;   // returns at once
constexpr uint32_t FIXTURE_ENTRY_SLEEP = 0x00010200;    // never returns
constexpr uint32_t FIXTURE_ENTRY_RECORD9 = 0x00010300;  // another thread exits with 9; then returns
constexpr uint32_t FIXTURE_EXIT9 = 0x00010380;          // the guest function that thread calls
constexpr uint32_t FIXTURE_ENTRY_CLOSE = 0x00010400;    // closes the window as its close box does; waits

// The greeting the first entry writes to the console, at this guest address of the data segment.
constexpr uint32_t FIXTURE_GREETING_ADDR = 0x00010C00;
#define STARTUP_FIXTURE_GREETING "hello from the fixture guest\n"
constexpr uint32_t FIXTURE_SCRATCH_ADDR = 0x00010D00;
