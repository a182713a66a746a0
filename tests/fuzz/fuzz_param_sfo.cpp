// The PARAM.SFO reader on arbitrary bytes (the game's file, and every save's): it parses or
// refuses without reading outside the bytes, and what it answers is inside them.
#include "libs/cellGame/param_sfo.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ParamSfo sfo;
    if (!param_sfo_parse(data, size, &sfo)) return 0;
    for (const ParamSfoEntry &e : sfo.entries) {
        FUZZ_CHECK(e.key.size() < size);
        FUZZ_CHECK(e.text.size() <= size);
        FUZZ_CHECK(param_sfo_find(sfo, e.key.c_str()) != nullptr);
    }
    param_sfo_find(sfo, "TITLE_ID");
    return 0;
}
