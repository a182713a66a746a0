// Scene checkpoints. The messages are Spanish because the testers who use them read them so; the
// launcher that restarts the runner on exit code 9 only reads the .reload marker.
#include "runner/scene/scene_checkpoint.h"

#include "gpu/backend.h"
#include "host/input/input.h"
#include "libs/cellAudio/cell_audio.h"
#include "libs/cellPad/cell_pad.h"
#include "libs/cellSaveData/cell_save_data.h"
#include "platform/platform_file.h"
#include "platform/platform_process.h"
#include "platform/platform_thread.h"
#include "runner/startup/startup.h"
#include "runtime/lv2/lv2_process.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <system_error>

SceneCheckpointOps scene_checkpoint_ops = {
    backend_checkpoint_keys,
    cellPad_replay_position,
};

namespace {

namespace fs = std::filesystem;

constexpr size_t SCENE_PATH_MAX = 1024;          // the fixed path buffers of the checkpoint files
constexpr size_t READ_WHOLE_LIMIT = 0x4000000;   // 64 MiB
constexpr size_t FAILURE_TEXT_MAX = 512;

struct SceneState {
    // Frame-clock thread only.
    bool configured;
    char dir[SCENE_PATH_MAX];  // empty: the feature is off
    bool f5_was_down;
    bool f9_was_down;
    PlatformThread thread;     // the last snapshot thread, joined before the next one starts
    // Shared with the snapshot thread, changed only atomically.
    std::atomic<int32_t> busy;
};

SceneState s_scene;

std::string env_text(const char *name) {
    const char *v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

// "%04u%02u%02u-%02u%02u%02u" of the local time now.
std::string timestamp_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u%02u%02u-%02u%02u%02u", static_cast<unsigned>(tm.tm_year + 1900),
                  static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                  static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
                  static_cast<unsigned>(tm.tm_sec));
    return buf;
}

// Create or replace. A short write or a failed close (a full disk) is a failure, not a file that
// merely looks complete.
bool write_file(const std::string &path, const void *data, size_t size) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0) ok = false;
    return ok;
}

// Seven unsigned decimal numbers at the start of a pad-recording line (anything after them is
// ignored). Signs and values above 32 bits do not read as a sample.
bool parse_sample(const char *p, const char *end, uint32_t out[7]) {
    for (int i = 0; i < 7; ++i) {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r')) ++p;
        if (p == end || *p < '0' || *p > '9') return false;
        uint64_t v = 0;
        while (p < end && *p >= '0' && *p <= '9') {
            v = v * 10 + static_cast<uint64_t>(*p - '0');
            if (v > 0xFFFFFFFFu) return false;
            ++p;
        }
        out[i] = static_cast<uint32_t>(v);
    }
    return true;
}

// Calls fn(sample) for every sample line of a recording, in order; fn returns false to stop.
template <typename Fn>
void for_each_sample(const char *data, size_t length, Fn fn) {
    const char *p = data;
    const char *end = data + length;
    while (p < end) {
        const char *eol = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *line_end = eol != nullptr ? eol : end;
        uint32_t s[7];
        if (line_end > p && *p != '#' && parse_sample(p, line_end, s) && !fn(s)) return;
        p = eol != nullptr ? eol + 1 : end;
    }
}

// A recording in progress: whole lines only, since the input runtime may be in the middle of one.
bool copy_recording(const std::string &record, const std::string &padrec) {
    size_t length = 0;
    char *data = read_whole_file(record.c_str(), &length);
    if (data == nullptr) return false;
    size_t keep = 0;
    for (size_t i = length; i > 0; --i) {
        if (data[i - 1] == '\n') {
            keep = i;
            break;
        }
    }
    bool ok = write_file(padrec, data, keep);
    std::free(data);
    return ok;
}

// A replay in progress: its samples up to the one being played, then a short idle sample so the
// replay comes to rest at the saved moment.
bool copy_replay(const std::string &replay, const std::string &padrec) {
    int position = scene_checkpoint_ops.replay_position();
    size_t length = 0;
    char *data = read_whole_file(replay.c_str(), &length);
    if (data == nullptr) return false;
    std::FILE *f = std::fopen(padrec.c_str(), "wb");
    if (f == nullptr) {
        std::free(data);
        return false;
    }
    bool ok = std::fputs("# ps3vextor pad recording v1\n", f) >= 0;
    if (std::fputs("# t_ms flips mask lx ly rx ry\n", f) < 0) ok = false;
    int64_t index = 0;
    uint32_t last_ms = 0;
    uint32_t last_flip = 0;
    for_each_sample(data, length, [&](const uint32_t *s) {
        if (position >= 0 && index > position) return false;
        if (std::fprintf(f, "%u %u %u %u %u %u %u\n", s[0], s[1], s[2], s[3], s[4], s[5], s[6]) < 0) ok = false;
        last_ms = s[0];
        last_flip = s[1];
        ++index;
        return true;
    });
    if (position >= 0 && std::fprintf(f, "%u %u 0 128 128 128 128\n", last_ms + 250u, last_flip + 30u) < 0) ok = false;
    if (std::fclose(f) != 0) ok = false;
    std::free(data);
    return ok;
}

// The first two numbers of the recording's last sample; 0 and 0 without one.
void last_sample_target(const std::string &padrec, uint32_t *ms, uint32_t *flip) {
    *ms = 0;
    *flip = 0;
    size_t length = 0;
    char *data = read_whole_file(padrec.c_str(), &length);
    if (data == nullptr) return;
    for_each_sample(data, length, [&](const uint32_t *s) {
        *ms = s[0];
        *flip = s[1];
        return true;
    });
    std::free(data);
}

bool write_scene_ini(const std::string &path, const std::string &name, const std::string &created,
                     const std::string &source, const std::string &recording, uint32_t target_ms,
                     uint32_t target_flip, const std::string &exe, const std::string &note) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    int r = std::fprintf(f,
                         "version=1\nname=%s\ncreated=%s\nsource=%s\nrecording=%s\ntarget_ms=%u\n"
                         "target_flip=%u\nsavedata=savedata\nexe=%s\nnote=%s\n",
                         name.c_str(), created.c_str(), source.c_str(), recording.c_str(), target_ms, target_flip,
                         exe.c_str(), note.c_str());
    bool ok = r >= 0;
    if (std::fclose(f) != 0) ok = false;
    return ok;
}

// The snapshot's steps; false with the failure text in fail.
bool write_checkpoint(std::string *out_folder, char *fail, size_t fail_size) {
    std::string name = env_text("PS3_SCENE_NAME");
    if (name.empty()) name = "quick";
    std::string note = env_text("PS3_SCENE_NOTE");
    std::string folder = std::string(s_scene.dir) + "/" + name + "-quick-" + timestamp_now();
    *out_folder = folder;
    make_dirs(folder.c_str());

    std::string padrec = folder + "/scene.padrec";
    std::string record = env_text("PAD_RECORD");
    std::string replay = env_text("PAD_REPLAY");
    if (!record.empty() && platform_path_state(record) == PLATFORM_PATH_FILE) {
        if (!copy_recording(record, padrec)) {
            std::snprintf(fail, fail_size, "no se pudo copiar la grabacion %s", record.c_str());
            return false;
        }
    } else if (!replay.empty() && platform_path_state(replay) == PLATFORM_PATH_FILE) {
        if (!copy_replay(replay, padrec)) {
            std::snprintf(fail, fail_size, "no se pudo copiar el replay %s", replay.c_str());
            return false;
        }
    } else {
        std::snprintf(fail, fail_size, "no hay PAD_RECORD ni PAD_REPLAY activo");
        return false;
    }

    const std::string &saves = cellSaveData_root();
    std::string saves_copy = folder + "/savedata";
    if (platform_path_state(saves) == PLATFORM_PATH_ABSENT) {
        make_dirs(saves_copy.c_str());
    } else if (copy_tree(saves.c_str(), saves_copy.c_str()) == 0) {
        std::snprintf(fail, fail_size, "no se pudo copiar el savedata %s", saves.c_str());
        return false;
    }

    uint32_t target_ms = 0;
    uint32_t target_flip = 0;
    last_sample_target(padrec, &target_ms, &target_flip);
    const char *source = std::getenv("PAD_REPLAY") != nullptr ? "replay" : "record";
    if (!write_scene_ini(folder + "/scene.ini", name, timestamp_now(), source, padrec, target_ms, target_flip,
                         platform_self_executable_path(), note)) {
        std::snprintf(fail, fail_size, "no se pudo escribir scene.ini");
        return false;
    }
    return true;
}

// The subfolder of the scene folder whose scene.ini was written last (the first found wins a tie);
// false when there is none or the folder cannot be listed.
bool newest_checkpoint(std::string *path) {
    std::error_code ec;
    fs::directory_iterator it(s_scene.dir, ec);
    if (ec) return false;
    bool found = false;
    struct timespec best{};
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        if (!it->is_directory(e)) continue;
        std::string name = it->path().filename().string();
        if (name == "." || name == "..") continue;
        std::string candidate = std::string(s_scene.dir) + "/" + name;
        struct stat st{};
        if (stat((candidate + "/scene.ini").c_str(), &st) != 0) continue;
        bool newer = st.st_mtim.tv_sec > best.tv_sec ||
                     (st.st_mtim.tv_sec == best.tv_sec && st.st_mtim.tv_nsec > best.tv_nsec);
        if (!found || newer) {
            found = true;
            best = st.st_mtim;
            *path = candidate;
        }
    }
    return found;
}

void start_snapshot() {
    int32_t expected = 0;
    if (!s_scene.busy.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
    // The previous thread cleared the busy flag as its last step, so this join does not wait long;
    // it releases that thread's stack.
    platform_thread_join(&s_scene.thread);
    scene_log("[scene] guardando checkpoint...\n");
    if (!platform_thread_start(&s_scene.thread, "scene_snapshot", 0, scene_snapshot_thread, nullptr)) {
        s_scene.busy.exchange(0, std::memory_order_acq_rel);
    }
}

// Ends the process: the launcher sees 9 and restarts from the marker. The guest threads keep
// running until the exit, so nothing of theirs is torn down; the renderer is left as it is.
void reload_newest() {
    if (s_scene.busy.load(std::memory_order_acquire) != 0) {
        scene_log("[scene] espera a que termine el checkpoint antes de recargar\n");
        return;
    }
    std::string checkpoint;
    if (!newest_checkpoint(&checkpoint)) {
        scene_log("[scene] no hay checkpoints en %s\n", s_scene.dir);
        return;
    }
    std::string marker = std::string(s_scene.dir) + "/.reload";
    if (!platform_file_replace_atomic(marker, checkpoint.data(), checkpoint.size())) {
        scene_log("[scene] no se pudo escribir %s\n", marker.c_str());
        return;
    }
    scene_log("[scene] recargando %s; cerrando para que el lanzador lo reproduzca\n", checkpoint.c_str());
    input_shutdown();
    cellAudioQuit();
    shader_cache_flush_wait();
    std::fflush(nullptr);
    process_end(9);
}

void configure() {
    s_scene.configured = true;
    const char *dir = std::getenv("PS3_SCENE_DIR");
    if (dir == nullptr || dir[0] == '\0') return;
    // A cut path would put the checkpoints (and the marker) into some other folder.
    if (std::strlen(dir) >= sizeof s_scene.dir) return;
    std::strcpy(s_scene.dir, dir);
    std::error_code ec;
    fs::create_directory(s_scene.dir, ec);
    scene_log("[scene] F5 guarda checkpoint; F9 recarga el ultimo (%s)\n", s_scene.dir);
}

}  // namespace

void scene_log(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fflush(stderr);
}

int copy_tree(const char *src, const char *dst) {
    if (src == nullptr || src[0] == '\0' || platform_path_state(src) == PLATFORM_PATH_ABSENT) return 0;
    return copy_tree_walk(src, dst, true, SCENE_PATH_MAX) ? 1 : 0;
}

char *read_whole_file(const char *path, size_t *length) {
    *length = 0;
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr) return nullptr;
    struct stat st{};
    if (fstat(fileno(f), &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > READ_WHOLE_LIMIT) {
        std::fclose(f);
        return nullptr;
    }
    size_t size = static_cast<size_t>(st.st_size);
    char *data = static_cast<char *>(std::malloc(size + 1));
    if (data == nullptr) {
        std::fclose(f);
        return nullptr;
    }
    size_t got = 0;
    while (got < size) {
        size_t n = std::fread(data + got, 1, size - got, f);
        if (n == 0) break;
        got += n;
    }
    std::fclose(f);
    data[got] = '\0';
    *length = got;
    return data;
}

void scene_snapshot_thread(void *) {
    std::string folder;
    char fail[FAILURE_TEXT_MAX] = {};
    if (write_checkpoint(&folder, fail, sizeof fail)) {
        scene_log("[scene] checkpoint guardado en %s\n", folder.c_str());
    } else {
        scene_log("[scene] no se pudo guardar el checkpoint: %s\n", fail);
    }
    s_scene.busy.exchange(0, std::memory_order_acq_rel);
}

bool scene_snapshot_running() {
    return s_scene.busy.load(std::memory_order_acquire) != 0;
}

void scene_checkpoint_poll() {
    if (!s_scene.configured) configure();
    if (s_scene.dir[0] == '\0') return;
    bool f5 = false;
    bool f9 = false;
    if (!scene_checkpoint_ops.keys(&f5, &f9)) {
        // A key still held when focus comes back counts as a new press.
        s_scene.f5_was_down = false;
        s_scene.f9_was_down = false;
        return;
    }
    if (f5 && !s_scene.f5_was_down) start_snapshot();
    if (f9 && !s_scene.f9_was_down) reload_newest();
    s_scene.f5_was_down = f5;
    s_scene.f9_was_down = f9;
}
