// Binding text as player.ini holds it ("kind:code"): any text parses or is refused, a parsed
// binding formats back to a text that parses to the same binding, and its display text exists in
// both languages. The input is read as UTF-16LE units.
#include "settings/settings.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::u16string text;
    for (size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    Binding b{};
    if (!binding_parse(text, &b)) return 0;
    std::u16string formatted = binding_format(b);
    Binding again{};
    FUZZ_CHECK(binding_parse(formatted, &again));
    FUZZ_CHECK(again.kind == b.kind && again.code == b.code);
    binding_display_text(b, true);
    binding_display_text(b, false);
    return 0;
}
