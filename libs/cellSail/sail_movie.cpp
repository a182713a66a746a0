// cellSail's movie rows: sixteen player names answered through the override table, driving the host
// movie engine (host/movie/movie_engine.h). The game gets a video format, empty frame reports, the
// end of the movie and the player events; the picture goes to the renderer's movie plane and the
// sound to a device of its own. Where the game's player objects need bookkeeping, the base
// library's row of the same name runs first and the host acts only on its success.
//
// One recursive timed mutex (the movie lock) serialises the handlers and movie_shutdown; it is
// released completely around every call into the game, so handlers may call cellSail again from
// any thread, and every handler finds its player again after such a call.
#include "libs/cellSail/cell_sail.h"

#include "gpu/renderer/renderer_services.h"
#include "host/movie/movie_engine.h"
#include "libs/cellSysutil/sysutil_guest.h"
#include "platform/platform_timed_mutex.h"
#include "runtime/fs/vfs_path.h"
#include "runtime/hle/hle.h"
#include "runtime/memory/bulk_write.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"
#include "runtime/ppu/ppu_context.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Descriptor handles are slot numbers, so 0 is a valid handle and "none" needs a value outside the
// 16 slots.
constexpr uint32_t NO_DESCRIPTOR = 0xFFFFFFFFu;
// Limit passed to su_read_text for a descriptor's URI. Text with no zero byte within it is marked
// as not whole, and OpenStream then refuses it.
constexpr uint32_t URI_MAX = 1024;
constexpr const char *URI_PREFIX = "x-cell-fs:///dev_bdvd/";
// The video format record lies this far below the caller's stack pointer.
constexpr uint32_t FORMAT_RECORD_BELOW = 240;
constexpr uint32_t FORMAT_RECORD_SIZE = 32;

// Host side of one guest player. Records are held by unique_ptr, so a pointer stays good when the
// vector grows, but only until the record is erased. That can happen whenever the lock is released
// for a guest call.
struct MoviePlayer {
    // Guest address of the player object. The game may reuse an address, so key alone does not
    // identify a record over time; key and serial together do.
    uint32_t key = 0;
    uint64_t serial = 0;  // which record this is, across replacements at the same key
    uint32_t handler = 0;
    uint32_t argument = 0;
    uint32_t adapter = 0;
    uint32_t descriptor = NO_DESCRIPTOR;
    // Counts successful opens of this record and is passed to the format callback, so the first
    // open reports 1.
    uint32_t open_counter = 0;
    // True from a successful OpenStream until player_close. Stop leaves it set, so Start can
    // follow Stop without a new open.
    bool opened = false;
    bool playing = false;
    bool paused = false;
    // Set once the adapter's open callback has answered 0. player_close calls the close callback
    // only when this is set, which keeps the two callbacks paired.
    bool prepared = false;
    std::string uri;
    bool uri_whole = true;  // the zero byte ended it within the bytes read
    uint32_t width = 0;
    uint32_t height = 0;
    // The video player follows the audio player's clock, so it goes first (members end in reverse).
    MovieAudioPlayer audio;
    MovieVideoPlayer video;
};

// Guest callbacks of a graphics adapter, kept under the adapter's guest address. A zero entry
// means no callback, and movie_guest_call skips it.
struct MovieGraphicsAdapter {
    uint32_t open;
    uint32_t close;
    uint32_t format;
    uint32_t argument;
};

struct MovieState {
    PlatformTimedMutex lock{true};  // recursive
    // In creation order: "the first player whose adapter is r3" is the oldest.
    std::vector<std::unique_ptr<MoviePlayer>> players;
    std::unordered_map<uint32_t, MovieGraphicsAdapter> adapters;
    // Atomic because the rows test it before they take the lock. Once set it is never cleared.
    std::atomic<bool> closed{false};
    uint64_t next_serial = 1;
};
MovieState s_movie;
// How many times this thread holds the movie lock. The mutex is recursive, so movie_guest_call
// needs the number to release it completely and take it back to the same depth.
thread_local int t_lock_count = 0;

void movie_lock() {
    ++t_lock_count;
    s_movie.lock.lock();
}

void movie_unlock() {
    --t_lock_count;
    s_movie.lock.unlock();
}

struct MovieLockHold {
    MovieLockHold() { movie_lock(); }
    ~MovieLockHold() { movie_unlock(); }
    MovieLockHold(const MovieLockHold &) = delete;
    MovieLockHold &operator=(const MovieLockHold &) = delete;
};

// Sets r3 to the 32-bit code sign-extended to 64 bits, so 0x80610702 becomes 0xFFFFFFFF80610702
// and tests negative in the guest, while 0 and 1 stay as they are.
void answer(PpuContext *ctx, uint32_t code) {
    ctx->gpr[3] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(code)));
}

// Runs the base library's row with the caller's own r3 to r10 and keeps the low 32 bits of its
// result. The registers are only read here, so the calling row can still take its arguments from
// ctx afterwards.
uint32_t base(HleMainHandler h, const PpuContext *ctx) {
    const uint64_t *r = ctx->gpr;
    return hle_lo32(h(r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10]));
}

// Lock held.
MoviePlayer *find_player(uint32_t key) {
    for (auto &p : s_movie.players)
        if (p->key == key) return p.get();
    return nullptr;
}

// The same record again after a call into the game, or null when it was removed or replaced.
MoviePlayer *refind(uint32_t key, uint64_t serial) {
    // The key alone is not enough: a callback may finalize the player and initialize another at
    // the same address, which gets a new serial. After a shutdown the result is null as well, so
    // the row stops instead of working on.
    MoviePlayer *p = find_player(key);
    return p != nullptr && p->serial == serial && !s_movie.closed.load() ? p : nullptr;
}

MoviePlayer *player_of_adapter(uint32_t adapter) {
    for (auto &p : s_movie.players)
        if (p->adapter == adapter) return p.get();
    return nullptr;
}

void remove_player(uint32_t key) {
    for (auto it = s_movie.players.begin(); it != s_movie.players.end(); ++it) {
        if ((*it)->key == key) {
            s_movie.players.erase(it);
            return;
        }
    }
}

// Calls the game with the movie lock released as often as this thread holds it; takes it back as
// often afterwards, also when the call leaves by a guest thread's exit.
uint64_t movie_guest_call(uint32_t opd, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6) {
    // Answers 0 without a call when there is no callback or after shutdown. OpenStream reads 0 as
    // success, so an adapter without an open callback still opens.
    if (opd == 0 || s_movie.closed.load()) return 0;
    // A destructor does the relocking so that it also runs on unwinding. The row's own
    // MovieLockHold unlocks afterwards and would otherwise release a lock this thread no longer
    // has.
    struct Relock {
        int n;
        ~Relock() {
            for (int i = 0; i < n; ++i) movie_lock();
        }
    } relock{t_lock_count};
    // Loops over the saved relock.n because movie_unlock lowers t_lock_count on each pass.
    // Afterwards the count is 0, so a row called from inside the callback starts counting afresh.
    for (int i = 0; i < relock.n; ++i) movie_unlock();
    return guest_call(opd, a3, a4, a5, a6, 0, 0, 0, 0);
}

// Packs an event as the game's handler receives it in r4: kind in the upper word, detail in the
// lower. Kind 2 with detail 10 gives 0x000000020000000A.
uint64_t event_word(uint32_t kind, uint32_t detail) {
    return static_cast<uint64_t>(kind) << 32 | detail;
}

// Reports one finished player call as three events: state before, call completed, state after.
// Start, for example, sends state 5, call 10, state 6. Handler and argument come by value because
// each event releases the lock and the player may be gone before the next one.
void send_call_events(uint32_t handler, uint32_t argument, uint32_t call, uint32_t before, uint32_t after,
                      uint64_t value) {
    movie_guest_call(handler, argument, event_word(3, 0), before, 0);
    movie_guest_call(handler, argument, event_word(2, call), 0, value);
    movie_guest_call(handler, argument, event_word(3, 0), after, 0);
}

// Compares whole path elements, split at either slash: "a/../b" and "a\.." are caught, while
// "a..b/c" passes. The last element is tested before the end of the string is acted on.
bool has_dot_dot(const std::string &path) {
    size_t start = 0;
    for (;;) {
        size_t end = path.find_first_of("/\\", start);
        std::string element = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (element == "..") return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

// The host file of a movie URI, or "" when it names none.
std::string uri_to_host_path(const std::string &uri, bool whole) {
    size_t prefix = std::strlen(URI_PREFIX);
    // A cut-off URI could name a different file, so it counts as no file at all.
    if (!whole || uri.compare(0, prefix, URI_PREFIX) != 0) return "";
    std::string rest = uri.substr(prefix);
    // The rest must be a relative path that stays below the game root: empty text, a leading slash
    // of either kind and any ".." element are refused before the path is mapped to the host.
    if (rest.empty() || rest[0] == '/' || rest[0] == '\\' || has_dot_dot(rest)) return "";
    char host[CELLFS_HOST_PATH_SIZE];
    if (cellfs_host_path(host, ("/dev_bdvd/" + rest).c_str()) != 0) return "";
    // The data comes from Windows, where names are not case-sensitive.
    char on_disk[CELLFS_HOST_PATH_SIZE];
    // Prefers the spelling found on disk. If the lookup does not succeed, the mapped path is
    // returned as it is, so a non-empty result does not prove that the file exists;
    // movie_video_open finds that out.
    if (vfs_resolve(host, on_disk, sizeof on_disk) == 0) return on_disk;
    return host;
}

std::string player_path(const MoviePlayer *p) {
    return uri_to_host_path(p->uri, p->uri_whole);
}

// Builds the 32-byte record in host memory and copies it to the guest in one go. Bytes 16 to 31
// keep the 0xFF fill.
void write_format(uint32_t at, uint32_t width, uint32_t height) {
    uint8_t r[FORMAT_RECORD_SIZE];
    std::memset(r, 0xFF, sizeof r);
    r[0] = 1;
    r[1] = 0;
    r[2] = 8;
    r[3] = 4;
    // Stores big-endian, as the guest reads it. For 1280x720, bytes 4 to 7 become 05 00 02 D0 and
    // the row size at byte 8, 1280 * 4 = 5120, becomes 00 00 14 00.
    auto put16 = [&](int o, uint32_t v) {
        r[o] = static_cast<uint8_t>(v >> 8);
        r[o + 1] = static_cast<uint8_t>(v);
    };
    auto put32 = [&](int o, uint32_t v) {
        put16(o, v >> 16);
        put16(o + 2, v);
    };
    put16(4, width & 0xFFFF);
    put16(6, height & 0xFFFF);
    put32(8, width * 4);
    put32(12, 255);
    guest_bulk_copy(at, r, sizeof r);
}

// Stops both threads, clears the plane and the stream, then calls the adapter's close callback.
void player_close(MoviePlayer *p) {
    // Video stops before audio because it follows the audio player's clock. The plane is cleared
    // only after that, when no further frame can come from this player.
    movie_video_stop(&p->video);
    movie_audio_stop(&p->audio);
    movie_frame_submit(nullptr, 0, 0);
    // The callback and its argument are copied out first and stay 0 if the adapter was never
    // opened, which turns the guest call at the end into nothing.
    uint32_t close = 0, argument = 0;
    auto it = s_movie.adapters.find(p->adapter);
    if (p->adapter != 0 && it != s_movie.adapters.end() && p->prepared) {
        close = it->second.close;
        argument = it->second.argument;
    }
    // The record is reset before the guest call, since the lock is released there and p may be
    // destroyed by the time it returns. Callers must therefore use refind, or leave p alone, after
    // player_close.
    p->width = 0;
    p->height = 0;
    p->opened = false;
    p->playing = false;
    p->prepared = false;
    movie_guest_call(close, argument, 0, 0, 0);
}

// ---- The sixteen rows ------------------------------------------------------------------------------

// Every row: after movie_shutdown only 0x80610702; otherwise under the movie lock.
#define MOVIE_ROW_BEGIN(ctx)                                       \
    if (s_movie.closed.load()) {                                   \
        answer(ctx, CELL_SAIL_ERROR_INVALID_STATE);                \
        return;                                                    \
    }                                                              \
    MovieLockHold hold

void sail_initialize2(PpuContext *ctx) {
    MOVIE_ROW_BEGIN(ctx);
    uint32_t rc = base(cellSailPlayerInitialize2_hle, ctx);
    // Only a success of the base row touches the host records, so a refused initialization leaves
    // an existing player at this address as it was.
    if (rc == 0) {
        uint32_t key = hle_lo32(ctx->gpr[3]);
        auto p = std::make_unique<MoviePlayer>();
        p->key = key;
        p->serial = s_movie.next_serial++;
        p->handler = hle_lo32(ctx->gpr[5]);
        p->argument = hle_lo32(ctx->gpr[6]);
        // Initializing an address again replaces its record. The new one goes to the end of the
        // list, so it counts as the youngest when players are searched by adapter.
        for (auto it = s_movie.players.begin(); it != s_movie.players.end(); ++it) {
            if ((*it)->key != key) continue;
            // Read before the erase destroys the record. The plane is cleared only if that player
            // had a stream open, so another player's picture is not wiped without cause.
            bool showing = (*it)->opened;
            s_movie.players.erase(it);  // stops its threads
            if (showing) movie_frame_submit(nullptr, 0, 0);
            break;
        }
        s_movie.players.push_back(std::move(p));
    }
    answer(ctx, rc);
}

void sail_replace_event_handler(PpuContext *ctx) {
    MOVIE_ROW_BEGIN(ctx);
    MoviePlayer *p = find_player(hle_lo32(ctx->gpr[3]));
    if (p == nullptr) return answer(ctx, CELL_SAIL_ERROR_INVALID_ARGUMENT);
    uint32_t rc = base(cellSailPlayerReplaceEventHandler_hle, ctx);
    if (rc == 0) {
        p->handler = hle_lo32(ctx->gpr[4]);
        p->argument = hle_lo32(ctx->gpr[5]);
    }
    answer(ctx, rc);
}

void sail_graphics_adapter_initialize(PpuContext *ctx) {
    MOVIE_ROW_BEGIN(ctx);
    uint32_t table = hle_lo32(ctx->gpr[4]);
    MovieGraphicsAdapter a{0, 0, 0, hle_lo32(ctx->gpr[5])};
    // The table holds three guest words: open at 0, close at 4 and format at 8. A null or unmapped
    // table leaves all three at 0, and the adapter then works without callbacks.
    if (table != 0 && vm_range_ok(table, 12)) {
        a.open = vm_peek32(table);
        a.close = vm_peek32(table + 4);
        a.format = vm_peek32(table + 8);
    }
    uint32_t rc = base(cellSailGraphicsAdapterInitialize_hle, ctx);
    // A second initialization at the same address overwrites the callbacks. Players refer to the
    // adapter by address, so they use the new ones from then on.
    if (rc == 0) s_movie.adapters[hle_lo32(ctx->gpr[3])] = a;
    answer(ctx, rc);
}

void sail_set_graphics_adapter(PpuContext *ctx) {
    MOVIE_ROW_BEGIN(ctx);
    MoviePlayer *p = find_player(hle_lo32(ctx->gpr[3]));
    uint32_t adapter = hle_lo32(ctx->gpr[5]);
    // The adapter must have been initialized through its row first; OpenStream and player_close
    // look up its callbacks by this address.
    if (p == nullptr || s_movie.adapters.count(adapter) == 0) return answer(ctx, CELL_SAIL_ERROR_INVALID_ARGUMENT);
    uint32_t rc = base(cellSailPlayerSetAdapter_hle, ctx);
    if (rc == 0) p->adapter = adapter;
    answer(ctx, rc);
}

void sail_create_descriptor(PpuContext *ctx) {
    MOVIE_ROW_BEGIN(ctx);
    MoviePlayer *p = find_player(hle_lo32(ctx->gpr[3]));
    if (p == nullptr) return answer(ctx, CELL_SAIL_ERROR_INVALID_ARGUMENT);
    bool whole = true;
    std::string uri;
    // A null URI address leaves the text empty but whole. The descriptor can still be created;
    // OpenStream then finds no file for it.
    if (hle_lo32(ctx->gpr[6]) != 0) su_read_text(hle_lo32(ctx->gpr[6]), URI_MAX, &uri, &whole);
    uint32_t rc = base(cellSailPlayerCreateDescriptor_hle, ctx);
    if (rc == 0) {
        // A player record keeps one descriptor, so a later create takes the place of the earlier
        // one here. The handle is read back from the address in r7, which the base row has filled
        // on success.
        p->uri = uri;
        p->uri_whole = whole;
        p->descriptor = vm_peek32(hle_lo32(ctx->gpr[7]));
    }
    answer(ctx, rc);
}

void sail_destroy_descriptor(PpuContext *ctx) {
    MOVIE_ROW_BEGIN(ctx);
    MoviePlayer *p = find_player(hle_lo32(ctx->gpr[3]));
    if (p == nullptr) return answer(ctx, CELL_SAIL_ERROR_INVALID_ARGUMENT);
    uint32_t rc = base(cellSailPlayerDestroyDescriptor_hle, ctx);
    if (rc == 0) {
        p->descriptor = NO_DESCRIPTOR;
        p->uri.clear();
        p->uri_whole = true;
    }
    answer(ctx, rc);
}

void sail_get_descriptor_count(PpuContext *ctx) {
    MOVIE_ROW_BEGIN(ctx);
    MoviePlayer *p = find_player(hle_lo32(ctx->gpr[3]));
    if (p == nullptr) return answer(ctx, CELL_SAIL_ERROR_INVALID_ARGUMENT);
    // The record holds at most one descriptor, so the count is 0 or 1.
    answer(ctx, p->descriptor != NO_DESCRIPTOR ? 1 : 0);
}

// Opens the host movie first, then asks the adapter's open callback, then publishes the format and
// sends the events. The player counts as opened only after both the host and the game have
// accepted.
void sail_open_stream(PpuContext *ctx) {
    MOVIE_ROW_BEGIN(ctx);
    uint32_t key = hle_lo32(ctx->gpr[3]);
    MoviePlayer *p = find_player(key);
    if (p == nullptr || p->adapter == 0 || p->descriptor == NO_DESCRIPTOR)
        return answer(ctx, CELL_SAIL_ERROR_INVALID_STATE);
    // Taken now because p cannot be trusted after the open callback; key and serial find the
    // record again.
    uint64_t serial = p->serial;
    std::string path = player_path(p);
    if (path.empty()) {
        std::fprintf(stderr, "[video] open failed %08X: %s\n", CELL_SAIL_ERROR_INVALID_ARGUMENT, p->uri.c_str());
        return answer(ctx, CELL_SAIL_ERROR_INVALID_ARGUMENT);
    }
    uint32_t width = 0, height = 0;
    int32_t r = movie_video_open(&p->video, path, &width, &height);
    // The engine's own code goes to the log only. The game sees the same invalid-argument answer
    // as for a URI that names no file.
    if (r != 0) {
        std::fprintf(stderr, "[video] open failed %08X: %s\n", static_cast<uint32_t>(r), p->uri.c_str());
        return answer(ctx, CELL_SAIL_ERROR_INVALID_ARGUMENT);
    }
    // A copy, because the game may initialize the adapter again while the lock is released. The
    // open and format callbacks thus come from the same table.
    MovieGraphicsAdapter a = s_movie.adapters[p->adapter];
    uint64_t opened = movie_guest_call(a.open, a.argument, 0, 0, 0);
    p = refind(key, serial);
    if (p == nullptr) return answer(ctx, CELL_SAIL_ERROR_INVALID_STATE);
    // Any non-zero answer from the callback refuses the open. player_close undoes the
    // movie_video_open above; on a first open, prepared is still false and the close callback is
    // not called.
    if (hle_lo32(opened) != 0) {
        player_close(p);
        return answer(ctx, CELL_SAIL_ERROR_INVALID_ARGUMENT);
    }
    p->prepared = true;
    p->opened = true;
    uint32_t counter = ++p->open_counter;
    p->width = width;
    p->height = height;
    // Copied before the format callback, which may remove the player. Nothing below this line uses
    // p after that callback.
    uint32_t handler = p->handler, argument = p->argument;
    std::fprintf(stderr, "[video] open %s %ux%u (native plane)\n", p->uri.c_str(), width, height);
    // The record lies in the caller's stack below its frame. A guest call starts its callee 256 bytes
    // below the caller's r1, so a callback that saves its link register would write over the record's
    // first bytes: while the format callback runs, the caller's r1 is lowered by 256.
    uint64_t r1 = ctx->gpr[1];
    // With r1 at 0xD0001000 the record fills 0xD0000F10 to 0xD0000F2F. A callee's stack would
    // start at 0xD0000F00 and its saved link register would go 16 bytes above that, onto the
    // record. With r1 lowered the slot is at 0xD0000E10 instead.
    uint32_t record = hle_lo32(r1) - FORMAT_RECORD_BELOW;
    // Two steps of 256 bytes are taken below r1, so it must be at least 512 or the address would
    // wrap. If the check fails, the format callback is skipped and the open still succeeds.
    if (hle_lo32(r1) >= 512 && vm_range_ok(record, FORMAT_RECORD_SIZE)) {
        write_format(record, width, height);
        // Puts r1 back at the end of this block, also when the callback unwinds, so the events
        // below run on the caller's real stack pointer.
        struct StackRestore {
            PpuContext *ctx;
            uint64_t r1;
            ~StackRestore() { ctx->gpr[1] = r1; }
        } restore{ctx, r1};
        ctx->gpr[1] = r1 - 256;
        movie_guest_call(a.format, a.argument, record, counter, 0);
    }
    send_call_events(handler, argument, 2, 3, 4, ctx->gpr[5]);
    answer(ctx, 0);
}

void sail_start(PpuContext *ctx) {
    MOVIE_ROW_BEGIN(ctx);
    MoviePlayer *p = find_player(hle_lo32(ctx->gpr[3]));
    // An unknown player and one without an open stream get the same invalid-state answer.
    if (p == nullptr || !p->opened) return answer(ctx, CELL_SAIL_ERROR_INVALID_STATE);
    p->playing = true;
    p->paused = false;
    if (movie_av_sync_debug())
        std::fprintf(stderr, "[AVSYNC][SAIL] start uri=%s %ux%u\n", p->uri.c_str(), p->width, p->height);
    // Audio starts first because the video clock is then tied to this audio player.
    movie_audio_start(&p->audio, player_path(p));
    movie_video_start_clock(&p->video, &p->audio);
    // The arguments are evaluated before the first event releases the lock, so p is not needed
    // once the events begin.
    send_call_events(p->handler, p->argument, 10, 5, 6, ctx->gpr[5]);
    answer(ctx, 0);
}

void sail_stop(PpuContext *ctx) {
    MOVIE_ROW_BEGIN(ctx);
    MoviePlayer *p = find_player(hle_lo32(ctx->gpr[3]));
    if (p == nullptr) return answer(ctx, CELL_SAIL_ERROR_INVALID_ARGUMENT);
    // Cleared before the events, so a GetFrame call made while they run does not report the end of
    // the movie as well.
    p->playing = false;
    // The video is paused, not stopped, and opened stays set: the stream remains open and the
    // player goes back to state 4, the one it had after OpenStream.
    movie_video_set_paused(&p->video, true);
    movie_audio_stop(&p->audio);
    uint32_t frames = movie_video_frame_count(&p->video);
    if (movie_av_sync_debug()) std::fprintf(stderr, "[AVSYNC][SAIL] stop frames=%u uri=%s\n", frames, p->uri.c_str());
    std::fprintf(stderr, "[video] stop after %u frames: %s\n", frames, p->uri.c_str());
    movie_frame_submit(nullptr, 0, 0);
    send_call_events(p->handler, p->argument, 11, 7, 4, ctx->gpr[4]);
    answer(ctx, 0);
}

void sail_close_stream(PpuContext *ctx) {
    MOVIE_ROW_BEGIN(ctx);
    MoviePlayer *p = find_player(hle_lo32(ctx->gpr[3]));
    if (p == nullptr) return answer(ctx, CELL_SAIL_ERROR_INVALID_ARGUMENT);
    // player_close releases the lock for the close callback, so the handler and its argument are
    // saved before it and p is not used after it.
    uint32_t handler = p->handler, argument = p->argument;
    player_close(p);
    send_call_events(handler, argument, 3, 8, 2, ctx->gpr[4]);
    answer(ctx, 0);
}

void sail_finalize(PpuContext *ctx) {
    MOVIE_ROW_BEGIN(ctx);
    uint32_t key = hle_lo32(ctx->gpr[3]);
    MoviePlayer *p = find_player(key);
    if (p != nullptr) {
        uint64_t serial = p->serial;
        // The stream is closed before the base row runs, so the close callback comes while the
        // base library still knows the player.
        player_close(p);
        p = refind(key, serial);
        if (p != nullptr && p->descriptor != NO_DESCRIPTOR)
            cellSailPlayerDestroyDescriptor_hle(key, p->descriptor, 0, 0, 0, 0, 0, 0);
        remove_player(key);
    }
    // Runs for an unknown player too, so the base library decides the answer in that case.
    answer(ctx, base(cellSailPlayerFinalize_hle, ctx));
}

void sail_graphics_adapter_get_format(PpuContext *ctx) {
    MOVIE_ROW_BEGIN(ctx);
    MoviePlayer *p = player_of_adapter(hle_lo32(ctx->gpr[3]));
    uint32_t out = hle_lo32(ctx->gpr[4]);
    // A bad output address is also answered with invalid state. The test of opened matters because
    // player_close sets width and height to 0.
    if (p == nullptr || !p->opened || out == 0 || !vm_range_ok(out, FORMAT_RECORD_SIZE))
        return answer(ctx, CELL_SAIL_ERROR_INVALID_STATE);
    write_format(out, p->width, p->height);
    answer(ctx, 0);
}

// The game's polling of this row is what brings the end of the movie to it. The frame report
// itself is always 24 zero bytes, since the picture goes straight to the movie plane.
void sail_graphics_adapter_get_frame(PpuContext *ctx) {
    MOVIE_ROW_BEGIN(ctx);
    MoviePlayer *p = player_of_adapter(hle_lo32(ctx->gpr[3]));
    uint32_t out = hle_lo32(ctx->gpr[4]);
    if (p == nullptr || out == 0 || !vm_range_ok(out, 24)) return answer(ctx, CELL_SAIL_ERROR_INVALID_ARGUMENT);
    guest_bulk_zero(out, 24);
    // The engine is asked only while playing and not paused, so a paused movie does not end.
    if (p->playing && !p->paused && movie_video_poll_end(&p->video)) {
        // Cleared before the events, as they release the lock: another GetFrame during the handler
        // would otherwise report the same end again.
        p->playing = false;
        if (movie_av_sync_debug()) {
            MovieAudioClock c = movie_audio_clock(&p->audio);
            std::fprintf(stderr,
                         "[AVSYNC][SAIL] finish frames=%u a_finished=%d a_played_ms=%.3f a_submitted_ms=%.3f uri=%s\n",
                         movie_video_frame_count(&p->video), c.finished ? 1 : 0, c.played * 1000.0,
                         c.submitted * 1000.0, p->uri.c_str());
        }
        uint32_t handler = p->handler, argument = p->argument;
        // A movie that ends by itself sends states 7 and 4 as Stop does, but without the call
        // event between them, because the game made no call. The stream stays open.
        movie_guest_call(handler, argument, event_word(3, 0), 7, 0);
        movie_guest_call(handler, argument, event_word(3, 0), 4, 0);
    }
    answer(ctx, 0);
}

void sail_set_paused(PpuContext *ctx) {
    MOVIE_ROW_BEGIN(ctx);
    MoviePlayer *p = find_player(hle_lo32(ctx->gpr[3]));
    if (p == nullptr) return answer(ctx, CELL_SAIL_ERROR_INVALID_ARGUMENT);
    // Tests all 64 bits of r4; any non-zero value pauses.
    bool paused = ctx->gpr[4] != 0;
    movie_video_set_paused(&p->video, paused);
    p->paused = paused;
    movie_audio_set_paused(&p->audio, paused);
    // Event kind 7 carries the new pause state, 1 or 0, in the handler's third argument. It is
    // sent after picture and sound have both changed.
    movie_guest_call(p->handler, p->argument, event_word(7, 0), paused ? 1 : 0, 0);
    answer(ctx, 0);
}

// Needs no player: the sound goes to its own device, so the game is given 24 zero bytes whatever
// is playing.
void sail_sound_adapter_get_frame(PpuContext *ctx) {
    MOVIE_ROW_BEGIN(ctx);
    uint32_t out = hle_lo32(ctx->gpr[4]);
    if (out == 0 || !vm_range_ok(out, 24)) return answer(ctx, CELL_SAIL_ERROR_INVALID_ARGUMENT);
    guest_bulk_zero(out, 24);
    answer(ctx, 0);
}

#undef MOVIE_ROW_BEGIN

}  // namespace

void cellSail_register_movie_handlers() {
    struct Row {
        const char *name;
        HleOverrideHandler handler;
    };
    static const Row rows[] = {
        {"cellSailPlayerInitialize2", sail_initialize2},
        {"cellSailPlayerReplaceEventHandler", sail_replace_event_handler},
        {"cellSailGraphicsAdapterInitialize", sail_graphics_adapter_initialize},
        {"cellSailPlayerSetGraphicsAdapter", sail_set_graphics_adapter},
        {"cellSailPlayerCreateDescriptor", sail_create_descriptor},
        {"cellSailPlayerDestroyDescriptor", sail_destroy_descriptor},
        {"cellSailPlayerGetDescriptorCount", sail_get_descriptor_count},
        {"cellSailPlayerOpenStream", sail_open_stream},
        {"cellSailPlayerStart", sail_start},
        {"cellSailPlayerStop", sail_stop},
        {"cellSailPlayerCloseStream", sail_close_stream},
        {"cellSailPlayerFinalize", sail_finalize},
        {"cellSailGraphicsAdapterGetFormat", sail_graphics_adapter_get_format},
        {"cellSailGraphicsAdapterGetFrame", sail_graphics_adapter_get_frame},
        {"cellSailPlayerSetPaused", sail_set_paused},
        {"cellSailSoundAdapterGetFrame", sail_sound_adapter_get_frame},
    };
    // The table is keyed by the identifier computed from the name, so each name must be spelled
    // exactly as the function the game imports.
    for (const Row &row : rows) ppu_hle_override(nid_from_name(row.name), row.name, row.handler);
}

void movie_shutdown() {
    // Set before the lock is tried: new calls are refused at once, guest callbacks are no longer
    // started, and a row coming back from a callback gets null from refind.
    s_movie.closed.store(true);
    // The wait is bounded so that a thread holding the lock cannot block the exit for ever.
    bool taken = s_movie.lock.try_lock_for_ms(500);
    if (taken) {
        // try_lock_for_ms goes past movie_lock, so the count is raised by hand to match the
        // movie_unlock at the end.
        ++t_lock_count;
        for (auto &p : s_movie.players) {
            movie_video_stop(&p->video);
            movie_audio_stop(&p->audio);
            p->opened = false;
            p->playing = false;
        }
        s_movie.players.clear();
    }
    // Runs without the lock as well. In that case the players are left alone, because another
    // thread may be using them, and only the plane is cleared.
    movie_frame_submit(nullptr, 0, 0);
    if (taken) movie_unlock();
}

std::string movie_uri_to_host_path(const std::string &uri) {
    // A std::string is complete by itself, so the check for cut-off text does not apply here.
    return uri_to_host_path(uri, true);
}
