// Launcher-wide state, the environment handed to the runner and the launcher's texts.
#include "launcher/launcher.h"

#include <cstring>
#include <mutex>

// These globals are shared by the launcher's parts. launcher_main fills launcher_env through
// launcher_env_reset, runner_env_export then writes the settings over that copy, and the process
// environment stays as it was. Other code reaches the window loop through launcher_post, which
// queues a message that launcher_take_messages hands over.
std::string launcher_dir;
std::string settings_ini_path;
PlayerSettings launcher_settings;
bool ui_english = true;
std::string status_label;
LauncherEnv launcher_env;
LauncherUiOps launcher_ui_ops;

namespace {

// The '=' must follow the name directly, so PS3_AA finds "PS3_AA=2" but not "PS3_AAX=2". The first
// match wins.
size_t env_find(const LauncherEnv *env, const char *name) {
    size_t len = strlen(name);
    for (size_t i = 0; i < env->entries.size(); ++i) {
        const std::string &e = env->entries[i];
        if (e.size() > len && e[len] == '=' && e.compare(0, len, name) == 0) {
            return i;
        }
    }
    return std::string::npos;
}

}  // namespace

void launcher_env_reset(LauncherEnv *env, const std::vector<std::string> &entries) {
    env->entries = entries;
}

// An entry such as "NAME=" counts as set and gives an empty value. value may be null when just the
// presence matters, and it is left alone when the name is not found.
bool launcher_env_get(const LauncherEnv *env, const char *name, std::string *value) {
    size_t i = env_find(env, name);
    if (i == std::string::npos) {
        return false;
    }
    if (value) {
        *value = env->entries[i].substr(strlen(name) + 1);
    }
    return true;
}

void launcher_env_set(LauncherEnv *env, const char *name, const std::string &value) {
    std::string entry = std::string(name) + "=" + value;
    size_t i = env_find(env, name);
    if (i == std::string::npos) {
        env->entries.push_back(entry);
    } else {
        env->entries[i] = entry;
    }
}

// An inherited environment can hold a name twice, so the search starts again after each erase
// until no entry is left.
void launcher_env_unset(LauncherEnv *env, const char *name) {
    size_t i;
    while ((i = env_find(env, name)) != std::string::npos) {
        env->entries.erase(env->entries.begin() + static_cast<long>(i));
    }
}

namespace {

// A text setting: removed when empty, so a value set outside the launcher is gone too.
void export_text(LauncherEnv *env, const char *name, const std::u16string &value) {
    if (value.empty()) {
        launcher_env_unset(env, name);
    } else {
        launcher_env_set(env, name, settings_utf8(value));
    }
}

const char *const RUNNER_DEBUG_VARIABLES[] = {
    "PAD_RECORD", "PAD_REPLAY", "PAD_FILE", "PAD_AUTOPRESS", "PAD_SCRIPT", "PAD_STICK", "PAD_SWEEP",
    "TQMX_INJECT_PAD", "PS3_SAVEDATA_CHOICE", "SRV_SHADOW", "DRAW_KEEP_TEX", "DRAW_LAST_TEX",
    "DRAW_KEEP_BLEND", "TEX_MARKEMPTY", "EMPTYTEX", "DEPTH_OFF", "TEX_RESOLVE_AUTO", "PS3_NOVSYNC",
    "SPU_CH_BLOCK",
};

}  // namespace

void runner_env_export(const PlayerSettings *s, LauncherEnv *env) {
    launcher_env_set(env, "PS3_INTERNAL", "720");
    export_text(env, "PS3_RENDER_RESOLUTION", s->RenderResolution);
    export_text(env, "PS3_AA", s->AAMode);
    // Just these two spellings reach the runner. With another value the variable is removed, so an
    // inherited one cannot stand in for it.
    if (s->frame_gen == u"off" || s->frame_gen == u"fsr3") {
        launcher_env_set(env, "PS3_FRAME_GEN", settings_utf8(s->frame_gen));
    } else {
        launcher_env_unset(env, "PS3_FRAME_GEN");
    }
    launcher_env_set(env, "PS3_ANISO", std::to_string(s->Anisotropy));
    export_text(env, "PS3_LOD_BIAS", s->LodBias);
    export_text(env, "PS3_GRADE", s->Grade);
    launcher_env_set(env, "PS3_BUTTON_PROMPTS", settings_utf8(button_prompts_normalize(s->button_prompts, u"auto")));
    launcher_env_set(env, "PS3_FPS_CAP", "30");
    launcher_env_unset(env, "PS3_TICK_HZ");
    export_text(env, "PS3_WINDOW_MODE", s->display_mode);
    launcher_env_set(env, "PS3_WINDOW_MONITOR", "primary");
    if (s->Language == u"auto") {
        launcher_env_unset(env, "PS3_LANG");
    } else {
        export_text(env, "PS3_LANG", s->Language);
    }
    launcher_env_set(env, "PS3_VERBOSE", "0");
    std::string debug;
    // An empty PS3_DEBUG counts as unset. Without a value there, debug variables inherited from
    // the user's shell are dropped before the runner starts.
    if (!launcher_env_get(env, "PS3_DEBUG", &debug) || debug.empty()) {
        for (const char *name : RUNNER_DEBUG_VARIABLES) {
            launcher_env_unset(env, name);
        }
    }
}

const char *launcher_text(const char *english, const char *spanish) {
    return ui_english ? english : spanish;
}

std::u16string utf8_to_wide(const std::string &text) {
    return text.empty() ? std::u16string() : settings_utf16(text);
}

std::string store_message_to_english(const std::u16string &text) {
    return settings_utf8(ui_english ? player_ini_error_english(text) : text);
}

// ---- Posted messages --------------------------------------------------------------------------------

namespace {
std::mutex post_lock;
std::vector<LauncherMessage> post_queue;
}  // namespace

std::atomic<void (*)()> launcher_post_wake{nullptr};

// A null text and an empty one stay distinct through has_text. The message is queued before the
// wake call, so the woken loop finds it.
bool launcher_post(uint32_t message, uint64_t wparam, const std::string *text) {
    {
        std::lock_guard<std::mutex> hold(post_lock);
        post_queue.push_back(LauncherMessage{message, wparam, text ? *text : std::string(), text != nullptr});
    }
    // The hook is called after the lock is released, so it may itself take messages or post
    // without a deadlock.
    if (void (*wake)() = launcher_post_wake.load()) {
        wake();
    }
    return true;
}

// The swap empties the queue in one step and keeps the posting order. Handlers run on the returned
// list with the lock free.
std::vector<LauncherMessage> launcher_take_messages() {
    std::lock_guard<std::mutex> hold(post_lock);
    std::vector<LauncherMessage> out;
    out.swap(post_queue);
    return out;
}
