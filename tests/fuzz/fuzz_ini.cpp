// The private-profile reader on arbitrary bytes (player.ini as a player or another program may
// leave it): parsing, every read the store makes, and writing back. A file the store rewrites must
// read back with the same lines.
#include "settings/settings.h"
#include "settings/settings_internal.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<unsigned char> bytes(data, data + size);
    IniDocument doc = ini_parse(bytes);
    player_ini_read_keymap_version(doc);
    for (const char16_t *key : {u"Language", u"Version"}) ini_read(doc, u"Player", key, u"x");
    BindingTable table{};
    player_ini_read_binding_section(doc, u"Gamepad.Xbox", &table);
    player_ini_read_binding_section(doc, u"Keyboard", &table);

    IniDocument again = ini_parse(ini_serialize(doc));
    FUZZ_CHECK(again.encoding == doc.encoding);
    FUZZ_CHECK(again.lines == doc.lines);

    // A save's writes into this image read back as written.
    PlayerSettings s;
    player_settings_init(&s);
    player_ini_apply_writes(&s, &doc);
    IniDocument saved = ini_parse(ini_serialize(doc));
    FUZZ_CHECK(player_ini_read_keymap_version(saved) == s.keymap_version);
    FUZZ_CHECK(ini_read(saved, u"Player", u"Language", u"") == s.Language);
    player_settings_destroy(&s);
    return 0;
}
