// The session bridge: when a session harness names a local socket in QJ_SESSION, the runner
// reports the play session on it as one JSON object per line (cJSON's unformatted form and "\n"):
// a greeting, each trophy as it is unlocked (or, at registration, that it was unlocked earlier),
// each loaded save, and a casual session (one replaying recorded pad input). The bridge only
// writes. QJ_SESSION starting with "/" is the socket's path; any other value (a leading "\\.\pipe\"
// removed) is a name in the runtime folder (platform_runtime_folder).
//
// Threads: lines come from the trophy library's callers and the save-data loader; one lock keeps
// each line whole. A reader that goes away closes the bridge for good (sends never raise SIGPIPE).
#pragma once

#include <cstdint>
#include <string>

struct cJSON;

void session_bridge_set_game(const char *slug, const char *version);
// Opens the socket and greets: 1 when it opened. Only the first call tries; later calls answer
// whether it is still open.
int session_bridge_open(const char *console);
// Prints and frees the object, then writes the line; dropped when the bridge is closed.
void session_bridge_send(cJSON *object);
void session_bridge_native(uint32_t trophy_id);
void session_bridge_native_earlier(uint32_t trophy_id);
void session_bridge_save_loaded();
void session_bridge_casual(const char *reason);
// The trophy library's listener: each trophy but the platinum (id 0) once per process.
void session_report_trophy(uint32_t trophy_id, uint32_t earlier);

// The socket path a QJ_SESSION value names (empty for an empty value).
std::string session_bridge_path(const char *value);
// For tests: the bridge as a new process has it (closed, never opened, nothing reported).
void session_bridge_reset();
