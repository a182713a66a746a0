// The local shader caches before they exist: the folder and the atomic writer are real (the pipeline
// library uses them); no cache holds records yet, so there is no writer to wait for or close.
#include "gpu/renderer/shader_cache.h"

#include "gpu/renderer/renderer_services.h"
#include "platform/platform_file.h"
#include "platform/platform_paths.h"

#include <cerrno>
#include <cstdio>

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
    errno = 0;
    if (platform_file_replace_atomic(path, bytes, count)) return 1;
    std::fprintf(stderr, "[%s] local cache write failed (err=%lu)\n", name, static_cast<unsigned long>(errno));
    return 0;
}

void shader_cache_close(const char *) {}

void shader_cache_flush_wait() {}
