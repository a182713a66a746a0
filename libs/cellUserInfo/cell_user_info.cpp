/*
 * Answers user queries from three constants and keeps no state. Results are built as big-endian
 * bytes on the host and copied to the guest. Choosing a user ends at once, by queueing the game's
 * callback with the single user as the result.
 */
#include "libs/cellUserInfo/cell_user_info.h"

#include "libs/cellSysutil/cell_sysutil.h"

#include <cstdio>
#include <cstring>

namespace {
constexpr uint32_t USER_ID = 1;
constexpr const char *USER_NAME = "User";
constexpr const char *USER_HOME = "/dev_hdd0/home/00000001";
}  // namespace

SU_ROW(cellUserInfoGetStat_hle) {
    uint32_t out = hle_lo32(r4);
    // The output is checked before the user id, so a bad address wins when both are wrong.
    if (!su_range_ok(out, 68)) return CELL_USERINFO_ERROR_PARAM;
    if (hle_lo32(r3) != USER_ID) return CELL_USERINFO_ERROR_NOUSER;
    uint8_t stat[68] = {};
    // The id is a big-endian word, so its value sits in the last byte. The name follows at offset
    // 4, ended by the zeros already in stat.
    stat[3] = USER_ID;
    std::memcpy(stat + 4, USER_NAME, std::strlen(USER_NAME));
    su_write_bytes(out, stat, sizeof stat);
    return 0;
}

SU_ROW(cellUserInfoGetList_hle) {
    su_log("[cellUserInfo] GetList()");
    uint32_t count = hle_lo32(r3), list = hle_lo32(r4), current = hle_lo32(r5);
    const uint8_t one[4] = {0, 0, 0, USER_ID};
    // The three outputs are independent: an unusable address is skipped and the others are still
    // written.
    if (su_range_ok(count, 4)) su_write_bytes(count, one, 4);
    if (su_range_ok(list, 64)) {
        uint8_t ids[64] = {};
        ids[3] = USER_ID;
        su_write_bytes(list, ids, sizeof ids);
    }
    if (su_range_ok(current, 4)) su_write_bytes(current, one, 4);
    return 0;
}

SU_ROW(cellUserInfoSelectUser_ListSet_hle) {
    su_log("[cellUserInfo] SelectUser_ListSet()");
    uint32_t cb = hle_lo32(r5);
    if (cb != 0) {
        uint64_t args[8] = {0, USER_ID, hle_lo32(r6), 0, 0, 0, 0, 0};
        cellSysutilQueueGuestCallbackArgs(cb, args);
    }
    return 0;
}

SU_ROW(cellUserInfoSelectUser_ListGet_hle) {
    su_log("[cellUserInfo] SelectUser_ListGet()");
    uint32_t out = hle_lo32(r3);
    const uint8_t one[4] = {0, 0, 0, USER_ID};
    if (!su_write_bytes(out, one, 4)) return CELL_USERINFO_ERROR_PARAM;
    return 0;
}

SU_ROW(cellUserInfoEnableOverlay_hle) {
    std::printf("[cellUserInfo] EnableOverlay(%d)\n", static_cast<int32_t>(r3));
    return 0;
}

SU_ROW(cellUserInfoGetHomeDir_hle) {
    std::printf("[cellUserInfo] GetHomeDir(id=%u)\n", hle_lo32(r3));
    uint32_t buf = hle_lo32(r4), size = hle_lo32(r5);
    if (size == 0 || !su_range_ok(buf, size)) return CELL_USERINFO_ERROR_PARAM;
    if (hle_lo32(r3) != USER_ID) return CELL_USERINFO_ERROR_NOUSER;
    // The path has 23 characters, so 24 bytes hold it whole. A smaller buffer gets a cut but
    // terminated path, a larger one is zeroed to its end.
    su_write_text_padded(buf, USER_HOME, size);
    return 0;
}
