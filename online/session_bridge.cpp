// The session bridge's socket and lines, and the session and trophy start-up.
#include "online/session_bridge.h"

#include "libs/cellSaveData/cell_save_data.h"
#include "online/np_trophy.h"
#include "online/nxrl.h"
#include "online/online_startup.h"
#include "platform/platform_net.h"
#include "platform/platform_paths.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Reports a play session to a harness as JSON lines over a local stream socket and, at start-up,
// wires trophy unlocks and save loads into those reports. Start-up opens the bridge and installs
// the save and trophy listeners only when the socket connected; the trophy table is registered
// either way. Each report builds a cJSON object and hands it to one sender, which prints it, frees
// it and writes it under the bridge's lock. That lock is not recursive, so no function here may
// call another that takes it while holding it.
constexpr const char *GAME_SLUG = "quorlin-videzo-vandrels-ps3-vextor";
constexpr const char *GAME_VERSION = "1.5.2.7";
constexpr const char *PIPE_PREFIX = "\\\\.\\pipe\\";
constexpr uint32_t OPEN_ATTEMPTS = 4;
constexpr uint32_t BUSY_WAIT_MS = 1000;
constexpr uint32_t BUSY_RETRY_MS = 20;

// opened and socket together give three states: never tried, tried without a usable socket (opened
// true, socket invalid), and open.
struct BridgeState {
    std::mutex lock;  // keeps each line's two writes together
    bool opened = false;
    PlatformSocket socket = PLATFORM_SOCKET_INVALID;
    std::string slug;
    std::string version;
    std::string console;
    uint64_t frame = 0;  // nothing advances it: the lines carry 0
    std::atomic<uint8_t> reported[TROPHY_MAX] = {};
};

BridgeState s_bridge;

// A stream send may take only part of the data, so the rest is offered again. Zero counts as
// failure too; otherwise the loop could spin forever.
bool send_all(PlatformSocket s, const char *data, size_t length) {
    while (length > 0) {
        int64_t n = platform_socket_send(s, data, length, 0);
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Connects, trying again while the listener is busy: after each busy attempt the wait retries for
// up to BUSY_WAIT_MS; a missing listener or any other failure gives up at once.
PlatformSocket connect_bridge(const std::string &path) {
    // At worst this sleeps 4 x 50 x 20 ms, about 4 seconds, which is why the caller connects
    // without holding the lock.
    for (uint32_t attempt = 0; attempt < OPEN_ATTEMPTS; attempt++) {
        PlatformLocalConnect why;
        PlatformSocket s = platform_local_stream_connect(path.c_str(), &why);
        if (s != PLATFORM_SOCKET_INVALID) return s;
        if (why != PLATFORM_LOCAL_BUSY) return PLATFORM_SOCKET_INVALID;
        for (uint32_t waited = 0; waited < BUSY_WAIT_MS; waited += BUSY_RETRY_MS) {
            nxrl_sleep_ms(BUSY_RETRY_MS);
            s = platform_local_stream_connect(path.c_str(), &why);
            if (s != PLATFORM_SOCKET_INVALID) return s;
            if (why != PLATFORM_LOCAL_BUSY) return PLATFORM_SOCKET_INVALID;
        }
    }
    return PLATFORM_SOCKET_INVALID;
}

// True once an open was tried, even if it failed; session_bridge_send then drops the line.
bool bridge_opened() {
    std::lock_guard<std::mutex> hold(s_bridge.lock);
    return s_bridge.opened;
}

// May return null when out of memory. cJSON's add calls tolerate a null object, and
// session_bridge_send ignores one.
cJSON *line(const char *type) {
    cJSON *o = cJSON_CreateObject();
    if (o != nullptr) cJSON_AddStringToObject(o, "t", type);
    return o;
}

// Takes the lock itself, so a caller must not hold it.
double frame_number() {
    std::lock_guard<std::mutex> hold(s_bridge.lock);
    return static_cast<double>(s_bridge.frame);
}

}  // namespace

std::string session_bridge_path(const char *value) {
    if (value == nullptr || value[0] == '\0') return std::string();
    if (value[0] == '/') return value;
    std::string name = value;
    // "\\.\pipe\abc" becomes "abc" and then "<runtime folder>/abc"; the 299-character limit
    // applies after the prefix is gone.
    if (name.compare(0, std::strlen(PIPE_PREFIX), PIPE_PREFIX) == 0) name.erase(0, std::strlen(PIPE_PREFIX));
    if (name.size() > 299) name.resize(299);
    return platform_runtime_folder() + "/" + name;
}

// Must run before session_bridge_open, whose greeting reads both texts and leaves out an empty
// one.
void session_bridge_set_game(const char *slug, const char *version) {
    std::lock_guard<std::mutex> hold(s_bridge.lock);
    s_bridge.slug = slug != nullptr ? std::string(slug).substr(0, 95) : std::string();
    s_bridge.version = version != nullptr ? std::string(version).substr(0, 47) : std::string();
}

int session_bridge_open(const char *console) {
    std::string path;
    {
        std::lock_guard<std::mutex> hold(s_bridge.lock);
        if (s_bridge.opened) return s_bridge.socket != PLATFORM_SOCKET_INVALID ? 1 : 0;
        // Set before connecting, so a second caller returns at once instead of opening another
        // connection.
        s_bridge.opened = true;
        s_bridge.console = console != nullptr ? std::string(console).substr(0, 15) : std::string();
        path = session_bridge_path(std::getenv("QJ_SESSION"));
    }
    if (path.empty()) return 0;
    PlatformSocket s = connect_bridge(path);
    if (s == PLATFORM_SOCKET_INVALID) return 0;
    cJSON *hello = line("hello");
    {
        // The block ends before session_bridge_send, which takes the same lock and would deadlock
        // inside it.
        std::lock_guard<std::mutex> hold(s_bridge.lock);
        s_bridge.socket = s;
        cJSON_AddNumberToObject(hello, "sdk", 1);
        cJSON_AddStringToObject(hello, "console", s_bridge.console.c_str());
        cJSON_AddFalseToObject(hello, "memory");
        if (!s_bridge.slug.empty()) cJSON_AddStringToObject(hello, "game", s_bridge.slug.c_str());
        if (!s_bridge.version.empty()) cJSON_AddStringToObject(hello, "version", s_bridge.version.c_str());
    }
    session_bridge_send(hello);
    return 1;
}

void session_bridge_send(cJSON *object) {
    if (object == nullptr) return;
    char *text = cJSON_PrintUnformatted(object);
    // The object is freed whether or not printing worked, so callers never touch it after this
    // call.
    cJSON_Delete(object);
    if (text == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(s_bridge.lock);
        if (s_bridge.socket != PLATFORM_SOCKET_INVALID &&
            (!send_all(s_bridge.socket, text, std::strlen(text)) || !send_all(s_bridge.socket, "\n", 1))) {
            // The harness went away: every later line is dropped, and the game runs on.
            platform_socket_close(s_bridge.socket);
            s_bridge.socket = PLATFORM_SOCKET_INVALID;
        }
    }
    cJSON_free(text);
}

void session_bridge_native(uint32_t trophy_id) {
    if (!bridge_opened()) return;
    cJSON *o = line("native");
    cJSON_AddNumberToObject(o, "id", trophy_id);
    cJSON_AddNumberToObject(o, "frame", frame_number());
    session_bridge_send(o);
}

void session_bridge_native_earlier(uint32_t trophy_id) {
    if (!bridge_opened()) return;
    cJSON *o = line("native");
    cJSON_AddNumberToObject(o, "id", trophy_id);
    cJSON_AddTrueToObject(o, "earlier");
    session_bridge_send(o);
}

void session_bridge_save_loaded() {
    if (!bridge_opened()) return;
    cJSON *o = line("save_loaded");
    cJSON_AddNumberToObject(o, "frame", frame_number());
    session_bridge_send(o);
}

void session_bridge_casual(const char *reason) {
    if (!bridge_opened()) return;
    cJSON *o = line("casual");
    cJSON_AddStringToObject(o, "reason", reason != nullptr ? reason : "");
    session_bridge_send(o);
}

void session_report_trophy(uint32_t trophy_id, uint32_t earlier) {
    if (trophy_id == 0 || trophy_id >= TROPHY_MAX) return;
    // The exchange lets one caller through per trophy, even when two threads report it together.
    if (s_bridge.reported[trophy_id].exchange(1) != 0) return;
    if (earlier != 0) session_bridge_native_earlier(trophy_id);
    else session_bridge_native(trophy_id);
}

// Clears the game texts as well, so session_bridge_set_game has to run again before the next open.
void session_bridge_reset() {
    std::lock_guard<std::mutex> hold(s_bridge.lock);
    if (s_bridge.socket != PLATFORM_SOCKET_INVALID) platform_socket_close(s_bridge.socket);
    s_bridge.socket = PLATFORM_SOCKET_INVALID;
    s_bridge.opened = false;
    s_bridge.slug.clear();
    s_bridge.version.clear();
    s_bridge.console.clear();
    for (auto &r : s_bridge.reported) r.store(0);
}

void session_trophy_startup() {
    TrophyUnlockCallback listener = nullptr;
    const char *session = std::getenv("QJ_SESSION");
    if (session != nullptr && session[0] != '\0') {
        session_bridge_set_game(GAME_SLUG, GAME_VERSION);
        if (session_bridge_open("ps3") == 1) {
            cellSaveData_set_read_hook(session_bridge_save_loaded);
            if (std::getenv("PAD_REPLAY") != nullptr) session_bridge_casual("input_replay");
            listener = session_report_trophy;
        }
    }
    // Runs with or without a session; the listener stays null unless the bridge opened.
    trophy_set_register(TROPHY_GAME_COMM_ID, trophy_game_grades(), TROPHY_GAME_COUNT, listener);
}
