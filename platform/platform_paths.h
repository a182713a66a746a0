// Where the programs keep their data on this host.
#pragma once

#include <string>
#include <vector>

// The environment variable, or empty when unset. An empty value reads as unset.
std::string platform_env(const char *name);

// Sets the variable (replacing any value) or removes it. The host's environment has no lock: call
// these only while the process has no other thread that could read or write it.
void platform_env_set(const char *name, const std::string &value);
void platform_env_unset(const char *name);

// Every "NAME=value" entry of the process environment, in the host's order.
std::vector<std::string> platform_environment_entries();

// The per-user application data folder that stands in for Windows' LOCALAPPDATA: XDG_DATA_HOME when
// it is an absolute path (a relative one is ignored, as the XDG rules say), else $HOME/.local/share;
// empty when neither can be found.
std::string platform_local_app_data();

// The launcher data folder: DIZOZEVIRIVUVI_VORO with trailing separators removed when that leaves
// something, else platform_local_app_data() + "/QuorlinVextor"; empty when neither exists.
std::string platform_launcher_data_folder();

// Where per-session lock files live: XDG_RUNTIME_DIR when it is an absolute path, else the launcher
// data folder, else the system's temporary folder.
std::string platform_runtime_folder();
