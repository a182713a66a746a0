/*
 * Keeps a pretend record of loaded firmware modules, with no module code behind it. Each row cuts
 * its argument to a 16-bit id. The "Ex" rows then filter that id before joining the plain rows in
 * shared load, unload and query helpers. Those helpers log the request, turn the id into a table
 * index and touch one flag under the state's mutex. Both families share the same flags, so a
 * module loaded through one can be queried or unloaded through the other.
 */
#include "libs/cellSysmodule/cell_sysmodule.h"

#include <cstdio>
#include <mutex>

namespace {

struct ModuleName {
    uint32_t id;
    const char *name;
};

// Used for log text only. An id that is missing here can still be loaded, and is logged as
// "UNKNOWN".
constexpr ModuleName MODULE_NAMES[] = {
    {0x0000, "CELL_SYSMODULE_NET"},        {0x0001, "CELL_SYSMODULE_HTTP"},
    {0x0002, "CELL_SYSMODULE_HTTP_UTIL"},  {0x0003, "CELL_SYSMODULE_SSL"},
    {0x0004, "CELL_SYSMODULE_HTTPS"},      {0x0005, "CELL_SYSMODULE_VDEC"},
    {0x0006, "CELL_SYSMODULE_ADEC"},       {0x0007, "CELL_SYSMODULE_DMUX"},
    {0x0008, "CELL_SYSMODULE_VPOST"},      {0x0009, "CELL_SYSMODULE_RTC"},
    {0x000A, "CELL_SYSMODULE_SPURS"},      {0x000B, "CELL_SYSMODULE_OVIS"},
    {0x000C, "CELL_SYSMODULE_SHEAP"},      {0x000D, "CELL_SYSMODULE_SYNC"},
    {0x000E, "CELL_SYSMODULE_FS"},         {0x000F, "CELL_SYSMODULE_JPGDEC"},
    {0x0010, "CELL_SYSMODULE_GCM_SYS"},    {0x0011, "CELL_SYSMODULE_AUDIO"},
    {0x0012, "CELL_SYSMODULE_PAMF"},       {0x0013, "CELL_SYSMODULE_ATRAC3PLUS"},
    {0x0014, "CELL_SYSMODULE_NETCTL"},     {0x0015, "CELL_SYSMODULE_SYSUTIL"},
    {0x0016, "CELL_SYSMODULE_SYSUTIL_NP"}, {0x0017, "CELL_SYSMODULE_IO"},
    {0x0018, "CELL_SYSMODULE_PNGDEC"},     {0x0019, "CELL_SYSMODULE_FONT"},
    {0x001A, "CELL_SYSMODULE_FONTFT"},     {0x001B, "CELL_SYSMODULE_FREETYPE"},
    {0x001C, "CELL_SYSMODULE_USBD"},       {0x001D, "CELL_SYSMODULE_SAIL"},
    {0x001E, "CELL_SYSMODULE_L10N"},       {0x001F, "CELL_SYSMODULE_RESC"},
    {0x0022, "CELL_SYSMODULE_MIC"},        {0x0023, "CELL_SYSMODULE_CAMERA"},
    {0x002E, "CELL_SYSMODULE_LV2DBG"},     {0x0030, "CELL_SYSMODULE_USBPSPCM"},
    {0x0031, "CELL_SYSMODULE_AVCONF_EXT"}, {0x0032, "CELL_SYSMODULE_SYSUTIL_USERINFO"},
    {0x0033, "CELL_SYSMODULE_SYSUTIL_SAVEDATA"}, {0x0037, "CELL_SYSMODULE_SYSUTIL_GAME_EXEC"},
    {0x0038, "CELL_SYSMODULE_SYSUTIL_NP2"}, {0x003E, "CELL_SYSMODULE_SYSUTIL_GAME"},
    {0x0043, "CELL_SYSMODULE_FIBER"},      {0x0055, "CELL_SYSMODULE_SYNC2"},
    {0x005A, "CELL_SYSMODULE_GEM"},        {0xF035, "CELL_SYSMODULE_SYSUTIL_NP_TROPHY"},
};

// The ids the two "Ex" calls that load and unload accept.
bool in_ex_table(uint32_t id) {
    // Ids accepted one by one. The pairs below are ranges with both ends included, so 0xF03E
    // passes through {0xF03D, 0xF041}.
    static const uint32_t SINGLE[] = {0xF005, 0xF00A, 0xF010, 0xF013, 0xF019, 0xF01B, 0xF01D, 0xF01E,
                                      0xF026, 0xF039, 0xF03A, 0xF043};
    static const uint32_t RANGES[][2] = {{0xF020, 0xF024}, {0xF028, 0xF02C}, {0xF02E, 0xF030}, {0xF032, 0xF036},
                                         {0xF03D, 0xF041}, {0xF044, 0xF04A}, {0xF04D, 0xF052}, {0xF054, 0xF056}};
    for (uint32_t s : SINGLE) {
        if (id == s) return true;
    }
    for (const auto &r : RANGES) {
        if (id >= r[0] && id <= r[1]) return true;
    }
    return false;
}

// The lock guards the flags. Indices 0 to 255 hold ids 0x0000 to 0x00FF, and 256 to 511 hold ids
// 0xF000 to 0xF0FF.
struct SysmoduleState {
    std::mutex lock;
    bool loaded[512] = {};
};

SysmoduleState s_sysmodule;

// The table index of an id, or -1 outside both ranges.
int slot_of(uint32_t id) {
    if (id <= 0x00FF) return static_cast<int>(id);
    // 0xF035 becomes 0x100 + 0x35 = 0x135, index 309. The highest id, 0xF0FF, gives 511, the last
    // flag.
    if (id >= 0xF000 && id <= 0xF0FF) return static_cast<int>(0x100 + (id & 0xFF));
    return -1;
}

uint64_t load(uint32_t id) {
    std::printf("[cellSysmodule] LoadModule(id=0x%04X '%s')\n", id, sysmodule_name(id));
    int s = slot_of(id);
    if (s < 0) return CELL_SYSMODULE_ERROR_UNKNOWN;
    std::lock_guard<std::mutex> hold(s_sysmodule.lock);
    // A flag, not a count: loading twice and unloading once leaves the module unloaded.
    s_sysmodule.loaded[s] = true;
    return 0;
}

uint64_t unload(uint32_t id) {
    std::printf("[cellSysmodule] UnloadModule(id=0x%04X '%s')\n", id, sysmodule_name(id));
    int s = slot_of(id);
    if (s < 0) return CELL_SYSMODULE_ERROR_UNKNOWN;
    std::lock_guard<std::mutex> hold(s_sysmodule.lock);
    // Unloading a module that is not marked as loaded is an error, so a second unload in a row
    // fails.
    if (!s_sysmodule.loaded[s]) return CELL_SYSMODULE_ERROR_UNLOADED;
    s_sysmodule.loaded[s] = false;
    return 0;
}

uint64_t is_loaded(uint32_t id) {
    std::printf("[cellSysmodule] IsLoaded(id=0x%04X '%s')\n", id, sysmodule_name(id));
    int s = slot_of(id);
    if (s < 0) return CELL_SYSMODULE_ERROR_UNKNOWN;
    std::lock_guard<std::mutex> hold(s_sysmodule.lock);
    return s_sysmodule.loaded[s] ? 0 : CELL_SYSMODULE_ERROR_UNLOADED;
}

// Drops everything above the low 16 bits, so 0x1000A is treated as 0x000A.
uint32_t module_id(uint64_t r3) { return static_cast<uint32_t>(r3 & 0xFFFF); }

}  // namespace

const char *sysmodule_name(uint32_t id) {
    for (const ModuleName &m : MODULE_NAMES) {
        if (m.id == id) return m.name;
    }
    return "UNKNOWN";
}

SU_ROW(cellSysmoduleLoadModule_hle) { return load(module_id(r3)); }
SU_ROW(cellSysmoduleUnloadModule_hle) { return unload(module_id(r3)); }
SU_ROW(cellSysmoduleIsLoaded_hle) { return is_loaded(module_id(r3)); }

SU_ROW(cellSysmoduleIsLoadedEx_hle) {
    uint32_t id = module_id(r3);
    // Accepts the whole span, including ids in the gaps of in_ex_table. Such an id answers
    // "unloaded" unless the plain load call has marked it.
    if (id < 0xF000 || id > 0xF056) return CELL_SYSMODULE_ERROR_UNKNOWN;
    return is_loaded(id);
}

SU_ROW(cellSysmoduleLoadModuleEx_hle) {
    uint32_t id = module_id(r3);
    // These three ids sit inside the accepted ranges but cannot be loaded here. The unload call
    // below still takes them, and answers "unloaded" unless the plain load call has marked them.
    if (!in_ex_table(id) || id == 0xF020 || id == 0xF024 || id == 0xF03E) return CELL_SYSMODULE_ERROR_UNKNOWN;
    return load(id);
}

SU_ROW(cellSysmoduleUnloadModuleEx_hle) {
    uint32_t id = module_id(r3);
    if (!in_ex_table(id)) return CELL_SYSMODULE_ERROR_UNKNOWN;
    return unload(id);
}
