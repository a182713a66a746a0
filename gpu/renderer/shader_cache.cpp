// The local shader caches. Loading reads the whole file once and keeps its valid prefix; a damaged
// record ends the walk, and the file is rewritten with the records before it. Every append hands a
// copy of the whole data to the cache's writer thread, which replaces the file atomically, so the
// frame-clock thread never waits for the disk and the file on disk is always a complete one.
//
// The writer's lock, events and job belong to the writer while it runs: a writer still inside a
// slow write when the cache closes is left to finish and frees them itself, so nothing it touches
// goes away under it.
#include "gpu/renderer/shader_cache.h"

#include "gpu/gfx/gfx_compile.h"
#include "gpu/renderer/renderer.h"
#include "gpu/renderer/renderer_services.h"
#include "platform/platform_event.h"
#include "platform/platform_file.h"
#include "platform/platform_paths.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

// The version is part of every cache file name, so raising it keeps shaders compiled with other
// options from being loaded. Once both versions are raised, the number compared here has to follow
// the new revision.
static_assert(GFX_COMPILE_OPTIONS_REVISION == 1,
              "the compile options changed: raise SHADER_CACHE_VS_VERSION and SHADER_CACHE_FP_VERSION");

// Initialised by position, so the values must stay in the field order of LocalShaderCache. The
// tags "VS" and "FP" are also what shader_cache_close(const char *) compares against.
LocalShaderCache g_vs_cache{"VS", "vs", SHADER_CACHE_VS_VERSION, {}, {}, 0, false, nullptr, {}, 0, 0};
LocalShaderCache g_fp_cache{"FP", "fp", SHADER_CACHE_FP_VERSION, {}, {}, 0, false, nullptr, {}, 0, 0};
void (*shader_cache_write_hook)(const char *name) = nullptr;

struct ShaderCacheJob {
    std::string path;
    std::string name;
    std::vector<uint8_t> bytes;
};

// Shared by the cache's thread and writer_main. The lock guards pending, stop, done and orphaned;
// whoever takes pending out under the lock owns that job and deletes it.
struct ShaderCacheWriter {
    std::mutex lock;
    PlatformEvent work;  // auto reset
    PlatformEvent idle;  // manual reset, set while no job is queued or being written
    PlatformEvent ended;
    ShaderCacheJob *pending = nullptr;
    bool stop = false;
    bool done = false;      // the thread left its loop (under the lock)
    bool orphaned = false;  // the cache let go of it: the thread frees everything as it ends
    std::thread thread;
};

namespace {

uint32_t s_wait_ms = 5000;

constexpr uint8_t SPIRV_MAGIC[4] = {0x03, 0x02, 0x23, 0x07};

// Takes the running hash as an argument, so chained calls over several buffers give the same
// result as one call over their concatenation.
uint32_t fnv32_step(uint32_t h, const void *p, size_t n) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 16777619u;
    return h;
}

// Each byte is widened before its shift, because a uint8_t would promote to signed int and a high
// byte shifted by 24 could overflow it. Bytes 10 01 00 00 (hex) give 0x110, on a host of either
// byte order.
uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint64_t le64(const uint8_t *p) {
    return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_le64(uint8_t *p, uint64_t v) {
    put_le32(p, static_cast<uint32_t>(v));
    put_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

std::string file_name(const std::string &folder, const LocalShaderCache *c, const char *suffix) {
    return folder + "/" + c->prefix + "_v" + std::to_string(c->version) + "_" + suffix + ".cache";
}

// The newest regular file matching the pattern (a tie goes to the one listed last).
bool newest_match(const std::string &folder, const std::string &pattern, std::string *out) {
    DIR *d = opendir(folder.c_str());
    if (d == nullptr) return false;
    bool found = false;
    struct timespec best{};
    while (struct dirent *e = readdir(d)) {
        if (fnmatch(pattern.c_str(), e->d_name, 0) != 0) continue;
        std::string path = folder + "/" + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if (!found || st.st_mtim.tv_sec > best.tv_sec ||
            (st.st_mtim.tv_sec == best.tv_sec && st.st_mtim.tv_nsec >= best.tv_nsec)) {
            best = st.st_mtim;
            *out = path;
            found = true;
        }
    }
    closedir(d);
    return found;
}

// Reports two things apart: opened says whether the file could be opened at all, the return value
// whether its whole content was read. shader_cache_load tries other files only when opened is
// false, so an empty, oversized or unreadable file that does open ends the search.
bool read_file(const std::string &path, std::vector<uint8_t> *out, long *length, bool *opened) {
    *opened = false;
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    *opened = true;
    struct stat st;
    bool ok = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
    *length = ok ? static_cast<long>(st.st_size) : 0;
    ok = ok && st.st_size > 0 && st.st_size <= SHADER_CACHE_FILE_LIMIT;
    if (ok) {
        try {
            out->resize(static_cast<size_t>(st.st_size));
        } catch (const std::bad_alloc &) {
            ok = false;
        }
    }
    ok = ok && std::fread(out->data(), 1, out->size(), f) == out->size();
    std::fclose(f);
    // A short read must not leave partly filled bytes behind, since shader_cache_load tests the
    // vector and not the return value.
    if (!ok) out->clear();
    return ok;
}

// Sleeps until work is set, takes the newest job and writes it without holding the lock, so
// scheduling never waits for the disk. Several signals may merge into one wake-up; that loses
// nothing, as pending holds only the latest snapshot.
void writer_main(ShaderCacheWriter *w) {
    while (true) {
        platform_event_wait(&w->work, PLATFORM_WAIT_INFINITE);
        ShaderCacheJob *job;
        bool stop;
        {
            std::lock_guard<std::mutex> g(w->lock);
            job = w->pending;
            w->pending = nullptr;
            stop = w->stop;
        }
        if (job != nullptr) {
            if (shader_cache_write_hook != nullptr) shader_cache_write_hook(job->name.c_str());
            shader_cache_write_file(job->path, job->name.c_str(), job->bytes.data(), job->bytes.size());
            delete job;
            // A job queued during the write has set work again, so the next wait returns at once
            // and idle stays reset. With stop set, the loop ends only after such a last job has
            // been written.
            std::lock_guard<std::mutex> g(w->lock);
            if (w->pending == nullptr) platform_event_set(&w->idle);
            if (w->stop && w->pending == nullptr) break;
            continue;
        }
        if (stop) break;
    }
    bool orphaned;
    {
        // Reading orphaned and setting done under one lock pairs with the same exchange in
        // shader_cache_close: exactly one side sees that it must free the writer.
        std::lock_guard<std::mutex> g(w->lock);
        orphaned = w->orphaned;
        w->done = true;
        platform_event_set(&w->ended);
    }
    if (orphaned) {
        delete w->pending;
        // Destroying a std::thread that is still joinable terminates the process, so the thread
        // detaches itself before deleting the object that holds its handle.
        w->thread.detach();
        delete w;
    }
}

bool start_writer(LocalShaderCache *c) {
    ShaderCacheWriter *w = new (std::nothrow) ShaderCacheWriter;
    if (w == nullptr) return false;
    platform_event_init(&w->work, false, false);
    platform_event_init(&w->idle, true, true);
    platform_event_init(&w->ended, true, false);
    try {
        // Held until the handle is stored, so the new thread cannot get past its first locked
        // section while w->thread is still being assigned.
        std::lock_guard<std::mutex> g(w->lock);
        w->thread = std::thread(writer_main, w);
    } catch (const std::system_error &) {
        delete w;
        return false;
    }
    c->writer = w;
    return true;
}

// Waits until nothing is queued or being written. A timeout is only logged: the job is not
// cancelled and the writer carries on with it.
void flush_wait(LocalShaderCache *c) {
    if (c->writer == nullptr) return;
    if (!platform_event_wait(&c->writer->idle, s_wait_ms))
        std::fprintf(stderr, "[%s] local cache flush timed out; previous file retained\n", c->name);
}

}  // namespace

// A PS3_SHADERCACHE value longer than 259 characters is ignored and the default folder is used
// instead.
bool shader_cache_dir(std::string *folder) {
    std::string env = platform_env("PS3_SHADERCACHE");
    if (!env.empty() && env.size() <= 259) {
        // Created when missing; an existing folder is as good.
        platform_create_directories(env);
        *folder = env;
        return true;
    }
    std::string base = platform_local_app_data();
    if (base.empty()) return false;
    std::string path = base + "/QuorlinVextor/shadercache";
    if (path.size() > 259) return false;
    if (!platform_create_directories(path)) return false;
    *folder = path;
    return true;
}

int shader_cache_write_file(const std::string &path, const char *name, const void *bytes, size_t count) {
    // Cleared first so that the log line cannot show an error left over from an earlier, unrelated
    // call.
    errno = 0;
    if (platform_file_replace_atomic(path, bytes, count)) return 1;
    std::fprintf(stderr, "[%s] local cache write failed (err=%lu)\n", name, static_cast<unsigned long>(errno));
    return 0;
}

// Hashes the key and size in their on-disk byte order, then the blob, so a damaged header field
// fails the check just as a damaged blob does.
uint32_t shader_cache_check(uint64_t key, uint32_t size, const void *blob) {
    uint8_t head[12];
    put_le64(head, key);
    put_le32(head + 8, size);
    return fnv32_step(fnv32_step(0x811C9DC5u, head, sizeof head), blob, size);
}

bool shader_cache_blob_ok(const void *blob, uint32_t size) {
    return blob != nullptr && size >= 4 && size <= SHADER_CACHE_BLOB_LIMIT && std::memcmp(blob, SPIRV_MAGIC, 4) == 0;
}

// Linear probing in a table whose capacity is a power of two, so masking with capacity - 1
// replaces a modulo. A key already present keeps its first offset.
void shader_cache_index_insert(LocalShaderCache *c, uint64_t key, uint32_t offset, uint32_t size) {
    // Offset 0 marks an empty slot. Real blobs never have it, because the first one starts at 16,
    // behind its header.
    if (offset == 0) return;
    // Grows when the new entry would fill more than three quarters: with 512 slots the 384th entry
    // still fits (1536 < 1536 is false), while the 385th doubles the table first (1536 < 1540).
    // The free slots that remain are what ends every probe loop.
    if (static_cast<uint64_t>(c->capacity) * 3 < static_cast<uint64_t>(c->count) * 4 + 4) {
        uint32_t cap = c->capacity == 0 ? 512 : c->capacity * 2;
        std::vector<ShaderCacheSlot> grown;
        try {
            grown.assign(cap, ShaderCacheSlot{0, 0, 0});
        } catch (const std::bad_alloc &) {
            return;
        }
        // Positions depend on the capacity, so each entry is placed anew. The old keys are unique,
        // so no key comparison is needed. The old table stays in use until the swap.
        for (const ShaderCacheSlot &s : c->slots) {
            if (s.offset == 0) continue;
            uint32_t i = static_cast<uint32_t>((s.key >> 32) ^ s.key) & (cap - 1);
            while (grown[i].offset != 0) i = (i + 1) & (cap - 1);
            grown[i] = s;
        }
        c->slots.swap(grown);
        c->capacity = cap;
    }
    uint32_t i = static_cast<uint32_t>((key >> 32) ^ key) & (c->capacity - 1);
    while (c->slots[i].offset != 0) {
        if (c->slots[i].key == key) return;
        i = (i + 1) & (c->capacity - 1);
    }
    c->slots[i] = ShaderCacheSlot{key, offset, size};
    c->count++;
}

void shader_cache_load(LocalShaderCache *c) {
    if (c->loaded) return;
    // Set before anything can fail, so a missing folder or file is not searched for again on every
    // lookup; shader_cache_close resets it.
    c->loaded = true;
    c->path.clear();
    std::string folder;
    if (!shader_cache_dir(&folder)) return;
    std::string primary = file_name(folder, c, "dxbc");
    // Leaves path empty, which makes shader_cache_schedule_write return at once; the cache then
    // works in memory only.
    if (primary.size() >= 260) return;
    c->path = primary;
    std::printf("[%s] local shader cache: %s\n", c->name, c->path.c_str());
    std::vector<uint8_t> bytes;
    long length = 0;
    bool opened = false;
    bool from_other = false;
    read_file(primary, &bytes, &length, &opened);
    // The fallbacks are files of the same prefix and version under another suffix: first the one
    // named after the adapter id, then the newest that matches.
    if (!opened && g_adapter_cache_id[0] != '\0') {
        read_file(file_name(folder, c, g_adapter_cache_id), &bytes, &length, &opened);
        from_other = opened;
    }
    if (!opened) {
        std::string other;
        std::string pattern = std::string(c->prefix) + "_v" + std::to_string(c->version) + "_*.cache";
        if (newest_match(folder, pattern, &other)) {
            read_file(other, &bytes, &length, &opened);
            from_other = opened;
        }
    }
    // The path stays set here, so a cache without a usable file starts empty and its next
    // scheduled write creates or replaces the primary file.
    if (!opened || length <= 0 || length > static_cast<long>(SHADER_CACHE_FILE_LIMIT) || bytes.empty()) return;
    uint32_t records = 0;
    uint32_t at = 0;
    const uint32_t n = static_cast<uint32_t>(bytes.size());
    // at never passes n, so the unsigned subtractions cannot wrap. With n = 200 and a first size
    // of 100, at becomes 116 and 84 bytes remain; a second size of 80 exceeds 84 - 16 = 68 and
    // ends the walk.
    while (n - at >= 16) {
        const uint8_t *h = bytes.data() + at;
        uint64_t key = le64(h);
        uint32_t size = le32(h + 8);
        uint32_t check = le32(h + 12);
        if (size < 4 || size > SHADER_CACHE_BLOB_LIMIT || size > n - at - 16) break;
        const uint8_t *blob = h + 16;
        if (std::memcmp(blob, SPIRV_MAGIC, 4) != 0 || shader_cache_check(key, size, blob) != check) break;
        shader_cache_index_insert(c, key, at + 16, size);
        records++;
        at += 16 + size;
    }
    c->data.swap(bytes);
    // data may still hold the rejected tail; only the bytes before valid count, and the next
    // append overwrites from there.
    c->valid = at;
    std::printf("[%s] local shader cache: %u records, %u/%ld bytes%s\n", c->name, records, c->valid, length,
                c->valid != static_cast<uint32_t>(length) ? " (invalid tail rejected)" : "");
    // Rewrites the primary file when a tail was dropped, or when the records came from another
    // file, so that the next run finds them under the primary name.
    if (c->valid != static_cast<uint32_t>(length) || (from_other && records > 0)) shader_cache_schedule_write(c);
}

const uint8_t *shader_cache_lookup(LocalShaderCache *c, uint64_t key, uint32_t *size) {
    shader_cache_load(c);
    if (c->capacity != 0 && c->valid != 0) {
        uint32_t i = static_cast<uint32_t>((key >> 32) ^ key) & (c->capacity - 1);
        while (c->slots[i].offset != 0) {
            if (c->slots[i].key == key) {
                *size = c->slots[i].size;
                return c->data.data() + c->slots[i].offset;
            }
            i = (i + 1) & (c->capacity - 1);
        }
        return nullptr;
    }
    // Without an index, which happens when its first allocation failed, the records are walked one
    // by one from the start.
    uint32_t at = 0;
    while (c->valid >= 16 && c->valid - at >= 16) {
        const uint8_t *h = c->data.data() + at;
        uint32_t s = le32(h + 8);
        if (s > c->valid - at - 16) break;
        if (le64(h) == key) {
            *size = s;
            return h + 16;
        }
        at += 16 + s;
    }
    return nullptr;
}

// Changes memory only; shader_cache_schedule_write brings the record to disk. bytes must not point
// into this cache's data, because the resize may move it. A repeated key adds a second record, but
// the index keeps the first.
int shader_cache_append(LocalShaderCache *c, uint64_t key, const void *bytes, uint32_t size) {
    shader_cache_load(c);
    if (!shader_cache_blob_ok(bytes, size)) return 0;
    // Leaves room for the 16-byte header, so data never outgrows the file limit that loading
    // accepts.
    if (static_cast<uint64_t>(c->valid) + size > SHADER_CACHE_DATA_LIMIT) return 0;
    try {
        c->data.resize(static_cast<size_t>(c->valid) + size + 16);
    } catch (const std::bad_alloc &) {
        return 0;
    }
    uint8_t *h = c->data.data() + c->valid;
    put_le64(h, key);
    put_le32(h + 8, size);
    put_le32(h + 12, shader_cache_check(key, size, bytes));
    std::memcpy(h + 16, bytes, size);
    // The index stores where the blob starts, not its header: in an empty cache a 100-byte blob
    // gets offset 16 and valid becomes 116, so the next blob starts at 132.
    uint32_t offset = c->valid + 16;
    c->valid += size + 16;
    shader_cache_index_insert(c, key, offset, size);
    return 1;
}

void shader_cache_schedule_write(LocalShaderCache *c) {
    if (c->path.empty()) return;
    if (c->writer == nullptr && !start_writer(c)) {
        // If no writer can be started, the cache becomes memory-only until it is closed and loaded
        // again.
        c->path.clear();
        return;
    }
    ShaderCacheJob *job = new (std::nothrow) ShaderCacheJob;
    // Skipping one write loses nothing in memory: each job copies all valid bytes, so the next
    // scheduled one includes these records too.
    if (job == nullptr) return;
    try {
        job->path = c->path;
        job->name = c->name;
        job->bytes.assign(c->data.begin(), c->data.begin() + c->valid);
    } catch (const std::bad_alloc &) {
        delete job;
        return;
    }
    ShaderCacheWriter *w = c->writer;
    std::lock_guard<std::mutex> g(w->lock);
    delete w->pending;  // a newer snapshot replaces one not yet written
    w->pending = job;
    // idle is reset under the same lock that publishes the job, so a flush that follows cannot
    // return on the signal of an earlier write.
    platform_event_reset(&w->idle);
    platform_event_set(&w->work);
}

// Flushes first, then asks the writer to stop, each with its own wait, so a stalled disk can hold
// the caller for about twice s_wait_ms.
void shader_cache_close(LocalShaderCache *c) {
    if (ShaderCacheWriter *w = c->writer) {
        flush_wait(c);
        {
            std::lock_guard<std::mutex> g(w->lock);
            w->stop = true;
            platform_event_set(&w->work);
        }
        platform_event_wait(&w->ended, s_wait_ms);
        bool done;
        {
            // Still inside a write: it keeps its lock, events and job and frees them as it ends.
            std::lock_guard<std::mutex> g(w->lock);
            done = w->done;
            if (!done) w->orphaned = true;
        }
        // done was set under the lock as the thread's last use of the writer, so after the join
        // this side is the sole owner and may free it.
        if (done) {
            w->thread.join();
            delete w->pending;
            delete w;
        }
        c->writer = nullptr;
    }
    // Swapping with an empty vector releases the memory, which clear() would keep. Pointers
    // returned by shader_cache_lookup end here.
    std::vector<uint8_t>().swap(c->data);
    std::vector<ShaderCacheSlot>().swap(c->slots);
    c->valid = 0;
    c->capacity = 0;
    c->count = 0;
    c->loaded = false;
    c->path.clear();
}

void shader_cache_close(const char *name) {
    if (std::strcmp(name, "FP") == 0) shader_cache_close(&g_fp_cache);
    if (std::strcmp(name, "VS") == 0) shader_cache_close(&g_vs_cache);
}

// Waits for one cache after the other, so the limit s_wait_ms applies to each and not to the sum.
void shader_cache_flush_wait() {
    flush_wait(&g_fp_cache);
    flush_wait(&g_vs_cache);
}

void shader_cache_set_wait_ms_for_tests(uint32_t ms) {
    s_wait_ms = ms;
}
