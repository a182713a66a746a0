// The HD texture pack: installed by the separate setup tool on a worker thread that reads its
// output lines, removed here directly.
#include "launcher/launcher.h"

#include "platform/platform_event.h"
#include "platform/platform_process.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <locale.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

HdPackConfig hd_pack_config = hd_pack_config_builtin();
// Read and written only on the main thread: set when an install starts and cleared by
// hd_message_end. The worker posts messages instead of touching it, so it needs no lock.
bool hd_busy = false;
// The tool's latest line that was not progress, kept as the reason to show if the install fails.
std::string hd_last_line;

std::string hd_pack_dir() {
    return (fs::path(settings_ini_path).parent_path() / "mods" / "hd_textures").string();
}

std::string hd_legacy_dir() {
    return (fs::path(launcher_dir) / "assets" / "hd_textures").string();
}

// Looks only at the folder's direct entries and matches ".dds" in lower case. A folder that cannot
// be opened counts as having none.
bool dir_has_dds(const std::string &folder) {
    DIR *dir = opendir(folder.c_str());
    if (!dir) {
        return false;
    }
    bool found = false;
    errno = 0;
    while (dirent *entry = readdir(dir)) {
        if (fs::path(entry->d_name).extension() == ".dds") {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

bool hd_pack_installed() {
    return dir_has_dds(hd_pack_dir()) || dir_has_dds(hd_legacy_dir());
}

// Accepts a regular, executable file owned by this user or root, where neither the file nor its
// folder is writable by group or others. Mode 0755 passes, while 0775 is refused for its group
// write bit.
bool hd_tool_candidate_safe(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) {
        return false;
    }
    uid_t me = getuid();
    if ((st.st_uid != me && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        return false;
    }
    // Someone who may write the folder may swap the file for another.
    struct stat folder;
    std::string parent = fs::path(path).parent_path().string();
    if (stat(parent.empty() ? "/" : parent.c_str(), &folder) != 0 || (folder.st_mode & (S_IWGRP | S_IWOTH))) {
        return false;
    }
    return true;
}

std::string hd_setup_tool_find() {
    for (const char *relative : {"QuorlinSetup", "../QuorlinSetup", "../../QuorlinSetup"}) {
        std::error_code ec;
        // Resolves links and "..", so the checks apply to the real file and the folder it really
        // lies in. It fails for a missing file, and the next place is tried.
        fs::path real = fs::canonical(fs::path(launcher_dir) / relative, ec);
        if (!ec && hd_tool_candidate_safe(real.string())) {
            return real.string();
        }
    }
    return std::string();
}

// Each option is one argument of its own, so spaces in the folder path need no quoting.
std::vector<std::string> hd_setup_argv(const std::string &tool) {
    return {tool, "--prepare", "--hd-textures=" + hd_pack_config.archive_url,
            "--hd-textures-sha256=" + hd_pack_config.sha256, "--hd-textures-dir=" + hd_pack_dir()};
}

// Turns a tool line into status text; a line with none of the known words is returned unchanged.
// "progress 0.42 Downloading" is read from offset 9, just past "progress ", and shows 42 %.
std::string hd_progress_text(const std::string &line) {
    if (line.find("Downloading") != std::string::npos) {
        double fraction = 0;
        if (line.size() > 9) {
            // The C locale always takes a point as the decimal mark. Under a locale with a decimal
            // comma, plain strtod would stop at the point and read 0.42 as 0. The locale object is
            // created once and kept.
            static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
            fraction = strtod_l(line.c_str() + 9, nullptr, c_locale);
        }
        double percent = std::round(fraction * 100.0);
        long long shown = 0;
        // Infinite, NaN or huge values show as 0, because converting a double that does not fit
        // the integer type is undefined.
        if (std::isfinite(percent) && percent >= -2147483648.0 && percent <= 2147483647.0) {
            shown = static_cast<long long>(percent);
        }
        return std::string(launcher_text("Downloading HD pack… ", "Descargando pack HD… ")) + std::to_string(shown) +
               " %";
    }
    if (line.find("Installing") != std::string::npos) {
        return launcher_text("Installing HD pack…", "Instalando pack HD…");
    }
    if (line.find("ready") != std::string::npos) {
        return launcher_text("HD pack ready.", "Pack HD preparado.");
    }
    return line;
}

// Reads may cut a line anywhere, so the unfinished tail waits in the buffer for the next call.
// Feeding "ab\r\ncd" reports "ab" and keeps "cd". Empty lines are dropped.
void hd_lines_feed(HdLineSplitter *splitter, const char *data, size_t size,
                   const std::function<void(const std::string &)> &line) {
    splitter->buffer.append(data, size);
    size_t nl;
    while ((nl = splitter->buffer.find('\n')) != std::string::npos) {
        std::string text = splitter->buffer.substr(0, nl);
        splitter->buffer.erase(0, nl + 1);
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        if (!text.empty()) {
            line(text);
        }
    }
}

// Reports a last line that had no newline. Without this call, a final error message could be lost.
void hd_lines_finish(HdLineSplitter *splitter, const std::function<void(const std::string &)> &line) {
    if (!splitter->buffer.empty()) {
        line(splitter->buffer);
        splitter->buffer.clear();
    }
}

// Runs on its own thread and reaches the main thread only through posted messages. Every way out
// posts the end message, without which hd_busy would stay set and the button would do nothing
// more.
void hd_setup_worker(std::vector<std::string> argv) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        launcher_post(LAUNCHER_WM_APP + 3, 1, nullptr);
        return;
    }
    PlatformSpawnOptions options;
    options.stdout_fd = pipe_fds[1];
    options.stderr_fd = pipe_fds[1];
    PlatformProcess proc;
    std::string error;
    bool started = platform_process_spawn(&proc, argv, options, &error);
    // Our copy of the write end goes at once, or the reads below would never see end of file.
    close(pipe_fds[1]);
    // Stands for failure until a real exit status replaces it, so a failed start or wait is also
    // reported as an error.
    uint64_t code = 1;
    if (started) {
        HdLineSplitter splitter;
        auto post = [](const std::string &text) { launcher_post(LAUNCHER_WM_APP + 2, 0, &text); };
        char buf[1024];
        for (;;) {
            // The output is read to its end before the wait below, since a tool blocked on a full
            // pipe would never exit.
            ssize_t n = read(pipe_fds[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            hd_lines_feed(&splitter, buf, static_cast<size_t>(n), post);
        }
        hd_lines_finish(&splitter, post);
        PlatformExitStatus st;
        if (platform_process_wait(&proc, PLATFORM_WAIT_INFINITE, &st) == PLATFORM_WAIT_EXITED) {
            code = st.status;
        }
        platform_process_close(&proc);
    }
    close(pipe_fds[0]);
    // Posted after the last line, so hd_last_line can already hold the reason when the end is
    // handled.
    launcher_post(LAUNCHER_WM_APP + 3, code, nullptr);
}

// One button does both: any .dds file in either folder means remove, otherwise install. While an
// install runs it does nothing.
void hd_pack_install_or_remove() {
    if (hd_busy) {
        return;
    }
    if (hd_pack_installed()) {
        std::error_code pack_error;
        // Both folders go, because a pack left in either would still count as installed. A folder
        // that does not exist is no error, and only a failure in the main one is reported.
        fs::remove_all(hd_pack_dir(), pack_error);
        std::error_code ignored;
        fs::remove_all(hd_legacy_dir(), ignored);
        if (pack_error) {
            status_label = std::string(launcher_text("Could not remove the HD pack: ", "No se pudo borrar el pack HD: ")) +
                           pack_error.message();
        } else {
            status_label = launcher_text("HD pack removed. The original textures will be used.",
                                         "Pack HD eliminado. Se usarán las texturas originales.");
        }
        return;
    }
    std::string tool = hd_setup_tool_find();
    if (tool.empty()) {
        // Without a usable tool the user is sent to the pack's page to install by hand, and
        // hd_busy stays false.
        launcher_open_url(hd_pack_config.page_url);
        status_label = launcher_text(
            "QuorlinSetup.exe was not found. Opening the HD pack page: download it and extract it into "
            "assets\\hd_textures.",
            "No se encontró QuorlinSetup.exe. Abriendo la página del pack HD: descárgalo y extráelo en "
            "assets\\hd_textures.");
        return;
    }
    // Set before the thread starts, so another press is refused until the end message arrives. The
    // old last line is cleared so an earlier run's error cannot be shown for this one.
    hd_busy = true;
    hd_last_line.clear();
    status_label = launcher_text("Downloading HD pack…", "Descargando pack HD…");
    try {
        // The arguments are built here on the main thread and copied into the worker. It is
        // detached, so its result comes back only as messages.
        std::thread(hd_setup_worker, hd_setup_argv(tool)).detach();
    } catch (const std::system_error &) {
        // No worker started, so no end message will come to clear the flag.
        hd_busy = false;
        status_label = std::string(launcher_text("Could not install the HD pack: ", "No se pudo instalar el pack HD: ")) +
                       launcher_text("unknown error", "error desconocido");
    }
}

void hd_message_line(const std::string &line) {
    // Progress lines skip hd_last_line, so a failed install shows the tool's last real message and
    // not a percentage.
    if (line.size() > 8 && line.rfind("progress ", 0) == 0) {
        status_label = hd_progress_text(line);
    } else {
        hd_last_line = line;
        status_label = line;
    }
}

void hd_message_end(uint64_t code) {
    // Cleared before the code is judged, so the button works again after failure as well as
    // success.
    hd_busy = false;
    if (code != 0) {
        // A tool that ended without any message leaves hd_last_line empty, and the generic text is
        // used.
        status_label = std::string(launcher_text("Could not install the HD pack: ", "No se pudo instalar el pack HD: ")) +
                       (hd_last_line.empty() ? launcher_text("unknown error", "error desconocido") : hd_last_line);
        return;
    }
    // The legacy folder is left alone: an install runs only when no pack was there, so anything it
    // holds now is the user's own.
    launcher_settings.HDTextures = 1;
    status_label = launcher_text("HD pack installed. Tick \"HD textures\" and press Play.",
                                 "Pack HD instalado. Marca «Texturas HD» y pulsa Jugar.");
}
