// The developers' guest-memory watchers: a timed dump of a guest range (with snapshots of the
// SPURS lock-free queue) and a watch that reports the first change of a range. Both read guest
// memory through the kernel, so a range past the reservation or across a stack guard page ends
// where it stops being readable instead of faulting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct DumpTexConfig {
    uint32_t delay_ms = 0;
    uint64_t address = 0x0DF60000;
    uint64_t width = 1120;
    uint64_t height = 584;
    std::vector<std::pair<uint64_t, std::string>> at;  // QUORLIN_DUMP_AT: times in ms and their text
    bool queue = false;                                // QUORLIN_DUMP_QUEUE
    std::string folder = ".";                          // where the files go
};

// "delay[,address[,width[,height]]]"; false for an unset or empty value.
bool dump_tex_parse(const char *value, const char *at, DumpTexConfig *config);
void dump_tex_run(const DumpTexConfig &config);

struct WatchTexConfig {
    uint64_t address = 0x0DF60000;
    uint64_t length = 0x20000;
    uint32_t rounds = 20000;
    uint32_t period_ms = 2;
};

// "anything[,address[,length]]"; false for an unset or empty value.
bool watch_tex_parse(const char *value, WatchTexConfig *config);
// The round of the first change (printed), or -1 when none came.
int watch_tex_run(const WatchTexConfig &config);

// Reads up to n bytes of guest memory from a (inside the reservation) into out; the bytes read,
// from the start.
uint64_t watcher_read(uint64_t a, uint8_t *out, uint64_t n);
// The hash the change watcher compares: h = word + h * 131 over the big-endian words of the range.
uint32_t watch_tex_hash(uint64_t address, uint64_t length);
