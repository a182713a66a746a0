// The local shader caches: the compiled SPIR-V of every translated vertex shader ("VS") and pixel
// shader ("FP") kept on disk between runs. A cache is one file of records back to back, read whole on
// first use, held in memory with an open-addressing index, and written back whole, through a
// temporary file and a rename, by a writer thread of its own whenever a record was added. The same
// atomic write saves the pipeline library.
//
// Record (little-endian, no padding): key u64 (FNV-1a 64 of the HLSL text), size u32 (4 to 1 MiB),
// check u32 (FNV-1a 32 over the key, size and blob bytes), then the blob, which begins with SPIR-V's
// magic word 0x07230203 (bytes 03 02 23 07). Files of a Windows build (DXBC blobs) fail at their first
// record and are replaced like damaged files.
//
// Thread: lookups, appends, loads and scheduling run on the frame-clock thread; each writer thread
// sees only the private copy in its job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The versions are part of every file name: vs_v1_dxbc.cache, fp_v4_dxbc.cache. The cached SPIR-V
// also depends on the compile wrapper's fixed options (gfx_compile.h's GFX_COMPILE_OPTIONS_REVISION):
// a change there must raise both versions.
constexpr int SHADER_CACHE_VS_VERSION = 1;
constexpr int SHADER_CACHE_FP_VERSION = 4;
constexpr uint32_t SHADER_CACHE_FILE_LIMIT = 67108864;   // 64 MiB
constexpr uint32_t SHADER_CACHE_DATA_LIMIT = 67108848;   // data + one more header stays below 64 MiB
constexpr uint32_t SHADER_CACHE_BLOB_LIMIT = 1048576;

struct ShaderCacheSlot {
    uint64_t key;
    uint32_t offset;  // of the blob in data; 0 is an empty slot
    uint32_t size;
};

struct ShaderCacheWriter;

struct LocalShaderCache {
    const char *name;    // the log tag
    const char *prefix;  // the file prefix
    int version;
    std::string path;    // the primary file; empty: a memory-only cache
    std::vector<uint8_t> data;
    uint32_t valid;      // bytes of data in use
    bool loaded;
    ShaderCacheWriter *writer;  // null until the first scheduled write
    std::vector<ShaderCacheSlot> slots;
    uint32_t capacity;
    uint32_t count;
};

extern LocalShaderCache g_vs_cache;
extern LocalShaderCache g_fp_cache;

// The shader-cache folder: PS3_SHADERCACHE when set and 1 to 259 characters long (created when
// missing), else <local app data>/QuorlinVextor/shadercache (created with its parent). False when
// there is none.
bool shader_cache_dir(std::string *folder);
// Writes the bytes to path in one step (temporary file, flush, rename): 1, or 0 with
// "[<name>] local cache write failed (err=<errno>)" and the previous file kept.
int shader_cache_write_file(const std::string &path, const char *name, const void *bytes, size_t count);

void shader_cache_load(LocalShaderCache *cache);
// The blob of key (valid until the next append to this cache) and its size, or null.
const uint8_t *shader_cache_lookup(LocalShaderCache *cache, uint64_t key, uint32_t *size);
// 1 when the record was added (the caller looked the key up first), else 0.
int shader_cache_append(LocalShaderCache *cache, uint64_t key, const void *bytes, uint32_t size);
void shader_cache_index_insert(LocalShaderCache *cache, uint64_t key, uint32_t offset, uint32_t size);
void shader_cache_schedule_write(LocalShaderCache *cache);
// Stops the writer (a writer still busy after the waits keeps its own objects and is left to end on
// its own) and drops the data and the index; a later use loads the file again.
void shader_cache_close(LocalShaderCache *cache);
// Closes one cache by its log tag ("FP" or "VS") at shut-down.
void shader_cache_close(const char *name);
// The check of a record: FNV-1a 32 over key, size and blob.
uint32_t shader_cache_check(uint64_t key, uint32_t size, const void *blob);
// Whether a blob may be stored: 4 to 1 MiB bytes beginning with SPIR-V's magic word.
bool shader_cache_blob_ok(const void *blob, uint32_t size);

// Tests: the waits of the flush and the close (5,000 ms each), and a hook that runs inside each
// write before the file is written (a writer that stalls).
void shader_cache_set_wait_ms_for_tests(uint32_t ms);
extern void (*shader_cache_write_hook)(const char *name);
