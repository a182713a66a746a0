#include "platform/platform_paths.h"

#include "platform/platform_file.h"

#include <cstdlib>

extern char **environ;

namespace {

bool is_absolute(const std::string &path) {
    return !path.empty() && path[0] == '/';
}

}  // namespace

std::string platform_env(const char *name) {
    const char *value = getenv(name);
    return value ? std::string(value) : std::string();
}

void platform_env_set(const char *name, const std::string &value) {
    setenv(name, value.c_str(), 1);
}

void platform_env_unset(const char *name) {
    unsetenv(name);
}

std::vector<std::string> platform_environment_entries() {
    std::vector<std::string> out;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    return out;
}

std::string platform_local_app_data() {
    std::string xdg = platform_env("XDG_DATA_HOME");
    if (is_absolute(xdg)) {
        return xdg;
    }
    std::string home = platform_env("HOME");
    if (home.empty()) {
        return std::string();
    }
    // HOME=/ or HOME=/home/x/ must not turn into a doubled separator.
    while (!home.empty() && home.back() == '/') {
        home.pop_back();
    }
    return home + "/.local/share";
}

std::string platform_launcher_data_folder() {
    // The variable is often copied from Windows setups, hence both kinds of trailing separator.
    std::string forced = platform_env("DIZOZEVIRIVUVI_VORO");
    while (!forced.empty() && (forced.back() == '/' || forced.back() == '\\')) {
        forced.pop_back();
    }
    if (!forced.empty()) {
        return forced;
    }
    std::string base = platform_local_app_data();
    if (base.empty()) {
        return std::string();
    }
    return base + "/QuorlinVextor";
}

std::string platform_runtime_folder() {
    std::string runtime = platform_env("XDG_RUNTIME_DIR");
    if (is_absolute(runtime)) {
        return runtime;
    }
    // Lock files are only useful where every cooperating process looks, so the launcher folder is
    // created here rather than falling through to /tmp just because nobody has made it yet.
    std::string launcher = platform_launcher_data_folder();
    if (!launcher.empty() && platform_create_directories(launcher)) {
        return launcher;
    }
    return "/tmp";
}
