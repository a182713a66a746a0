// The PARAM.SFO readers on arbitrary bytes (the game's file, and every save's): the walker visits
// only records inside the bytes, keys it answers lie inside them, and the save reader fills its
// record with terminated texts whatever the file holds.
#include "libs/cellGame/param_sfo.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ParamSfoHeader h;
    if (param_sfo_header(data, size, &h)) {
        param_sfo_walk(data, size, h, [&](const ParamSfoRecord &r) {
            const char *key = param_sfo_key(data, size, r);
            if (key) {
                FUZZ_CHECK(key >= reinterpret_cast<const char *>(data));
                FUZZ_CHECK(key + strlen(key) < reinterpret_cast<const char *>(data) + size);
            }
            return true;
        });
    }
    SaveParamInfo info;
    paramsfo_parse_save_params(data, size < PARAM_SFO_SAVE_READ_MAX ? size : PARAM_SFO_SAVE_READ_MAX, &info);
    FUZZ_CHECK(memchr(info.title, 0, sizeof info.title) != nullptr);
    FUZZ_CHECK(memchr(info.sub_title, 0, sizeof info.sub_title) != nullptr);
    FUZZ_CHECK(memchr(info.detail, 0, sizeof info.detail) != nullptr);
    return 0;
}
