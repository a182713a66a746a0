/*
 * Serves two sets of handler rows from one set of helpers, each helper taking the record of the
 * generation it works for. Init sets that record's flag and the end call clears it. The other rows
 * test the flag first; with it set, a status request stores 0 and succeeds, while the rest fail as
 * not available. The flags are atomic and independent, so no lock is needed and one generation can
 * be initialised without the other.
 */
#include "libs/cellMusicDecode/cell_music_decode.h"

#include <atomic>

namespace {

// What differs between the generations: the flag, the error offset and the log lines.
struct MusicDecodeGeneration {
    std::atomic<bool> initialised{false};
    uint32_t offset;  // 0 for the first generation, 0x10 for the second
    const char *init_line;
    const char *end_line;
};

MusicDecodeGeneration s_gen1{{false}, 0, "[cellMusicDecode] Init()", "[cellMusicDecode] Finish()"};
MusicDecodeGeneration s_gen2{{false}, CELL_MUSIC_DECODE2_OFFSET, "[cellMusicDecode2] Init()",
                             "[cellMusicDecode2] Finalize()"};

// For the second generation 0x80310d01 becomes 0x80310d11; the first keeps the code as it is.
uint64_t err(const MusicDecodeGeneration &g, uint32_t c) { return c + g.offset; }

uint64_t init(MusicDecodeGeneration &g) {
    su_log(g.init_line);
    // The exchange tests and sets in one step, so of two threads racing here only one gets 0.
    if (g.initialised.exchange(true)) return err(g, CELL_MUSIC_DECODE_ERROR_ALREADY_INITIALIZED);
    return 0;
}

// Answers 0 even when the generation was never initialised.
uint64_t end(MusicDecodeGeneration &g) {
    su_log(g.end_line);
    g.initialised.store(false);
    return 0;
}

uint64_t unavailable(const MusicDecodeGeneration &g) {
    return err(g, g.initialised.load() ? CELL_MUSIC_DECODE_ERROR_NOT_AVAILABLE : CELL_MUSIC_DECODE_ERROR_NOT_INITIALIZED);
}

uint64_t status(const MusicDecodeGeneration &g, uint64_t addr) {
    if (!g.initialised.load()) return err(g, CELL_MUSIC_DECODE_ERROR_NOT_INITIALIZED);
    // A failed store is reported as the NULL error.
    if (!su_store32(hle_lo32(addr), 0)) return err(g, CELL_MUSIC_DECODE_ERROR_NULL);
    return 0;
}

// A read stores "nothing read" and still answers not available.
uint64_t read(const MusicDecodeGeneration &g, uint64_t addr) {
    if (!g.initialised.load()) return err(g, CELL_MUSIC_DECODE_ERROR_NOT_INITIALIZED);
    // The store's result is ignored, so a bad address gets the same answer as a good one.
    su_store32(hle_lo32(addr), 0);
    return err(g, CELL_MUSIC_DECODE_ERROR_NOT_AVAILABLE);
}

}  // namespace

SU_ROW(cellMusicDecodeInit_hle) { return init(s_gen1); }
SU_ROW(cellMusicDecodeFinish_hle) { return end(s_gen1); }
SU_ROW(cellMusicDecodeSetDecodeCommand_hle) { return unavailable(s_gen1); }
SU_ROW(cellMusicDecodeGetSelectionContext_hle) { return unavailable(s_gen1); }
SU_ROW(cellMusicDecodeSetSelectionContext_hle) { return unavailable(s_gen1); }
SU_ROW(cellMusicDecodeGetDecodeStatus_hle) { return status(s_gen1, r3); }
// Read takes its output address from the second argument, the status row from the first.
SU_ROW(cellMusicDecodeRead_hle) { return read(s_gen1, r4); }

SU_ROW(cellMusicDecode2Init_hle) { return init(s_gen2); }
SU_ROW(cellMusicDecode2Finalize_hle) { return end(s_gen2); }
SU_ROW(cellMusicDecode2SetDecodeCommand_hle) { return unavailable(s_gen2); }
SU_ROW(cellMusicDecode2GetSelectionContext_hle) { return unavailable(s_gen2); }
SU_ROW(cellMusicDecode2SetSelectionContext_hle) { return unavailable(s_gen2); }
SU_ROW(cellMusicDecode2GetDecodeStatus_hle) { return status(s_gen2, r3); }
SU_ROW(cellMusicDecode2Read_hle) { return read(s_gen2, r4); }

SU_ROW(cellMusicDecode2GetInfo_hle) {
    if (!s_gen2.initialised.load()) return err(s_gen2, CELL_MUSIC_DECODE_ERROR_NOT_INITIALIZED);
    // The address is only tested, never written; a bad one answers NULL before the "not available"
    // error.
    if (!su_range_ok(hle_lo32(r3), 1)) return err(s_gen2, CELL_MUSIC_DECODE_ERROR_NULL);
    return err(s_gen2, CELL_MUSIC_DECODE_ERROR_NOT_AVAILABLE);
}
