// The local shader caches' shared pieces that exist before the caches themselves: the shader-cache
// folder, the atomic file writer (also used for the pipeline library), the flush wait and the close.
#pragma once

#include <cstddef>
#include <string>

// The shader-cache folder: PS3_SHADERCACHE when set and 1 to 259 characters long (created when
// missing), else <local app data>/QuorlinVextor/shadercache (created with its parent). False when
// there is none.
bool shader_cache_dir(std::string *folder);
// Writes the bytes to path in one step (temporary file, flush, rename): 1, or 0 with
// "[<name>] local cache write failed (err=<errno>)" and the previous file kept.
int shader_cache_write_file(const std::string &path, const char *name, const void *bytes, size_t count);
// Closes one cache ("FP" or "VS") at shut-down.
void shader_cache_close(const char *name);
