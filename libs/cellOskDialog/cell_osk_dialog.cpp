// cellOskDialog (see cell_osk_dialog.h).
#include "libs/cellOskDialog/cell_osk_dialog.h"

#include "libs/cellSysutil/sysutil_guest.h"
#include "settings/settings.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// The lock guards every field. loaded is true only from LoadAsync to UnloadAsync, Abort or End,
// and only while initialised. result outlives unloading, so the text can still be fetched
// afterwards. default_answer is UTF-8 with room for its terminator.
struct OskDialogState {
    std::mutex lock;
    char default_answer[CELL_OSK_DEFAULT_RESPONSE_MAX + 1];
    bool initialised;
    bool loaded;
    std::u16string result;
};

OskDialogState s_osk;

// Limits a logged text, in UTF-16 units.
constexpr size_t OSK_PRINT_MAX = 255;

// The length of the longest prefix of text, at most max bytes, that ends on a character boundary.
size_t utf8_cut(const char *text, size_t max) {
    size_t n = strnlen(text, max);
    // Below max the text simply ended. At max, text[n] is still readable: it is either the
    // terminator or the next byte of a longer text.
    if (n < max || text[n] == '\0') return n;
    // Step back over continuation bytes of a character that would be split.
    size_t cut = n;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    // With max 3 and the bytes 61 62 C3 A9, text[3] is a continuation byte, so cut steps back to 2
    // and the split character is left out whole.
    return cut;
}

// Reads a big-endian UTF-16 text from guest memory: up to its terminator, at most max units, never
// past the guest window.
std::u16string read_guest_utf16(uint32_t a, size_t max) {
    std::u16string out;
    for (size_t i = 0; i < max; ++i) {
        // Kept in 64 bits so that an address near the top of the window stops the loop instead of
        // wrapping to 0: from 0xFFFFFFFE the second unit would be at 0x100000000.
        uint64_t at = static_cast<uint64_t>(a) + 2 * i;
        if (at + 2 > 0x100000000ull || !su_range_ok(static_cast<uint32_t>(at), 2)) break;
        char16_t c = static_cast<char16_t>(vm_peek16(static_cast<uint32_t>(at)));
        if (c == 0) break;
        out.push_back(c);
    }
    return out;
}

// For the log only: a unit outside ASCII prints as '?', so a surrogate pair prints as two.
std::string printable(const std::u16string &t) {
    std::string s;
    for (size_t i = 0; i < t.size() && i < OSK_PRINT_MAX; ++i) s.push_back(t[i] < 128 ? static_cast<char>(t[i]) : '?');
    return s;
}

// Cuts to at most max units without splitting a surrogate pair.
void limit_units(std::u16string *t, size_t max) {
    if (t->size() <= max) return;
    size_t n = max;
    // If the last unit kept is a high surrogate, its partner would be cut off, so it goes too:
    // "ab" plus a pair, cut to 3, leaves 2 units.
    if (n > 0 && (*t)[n - 1] >= 0xD800 && (*t)[n - 1] <= 0xDBFF) --n;
    t->resize(n);
}

// The result record: +0 result code, +4 characters, +8 guest address of the UTF-16 buffer.
void write_result(uint32_t rec, uint32_t code) {
    // The caller holds the lock, since result is read here. A bad record address writes nothing
    // and is not reported.
    if (!su_range_ok(rec, 12)) return;
    guest_store32(rec, code);
    guest_store32(rec + 4, static_cast<uint32_t>(s_osk.result.size()));
    // The code and the count are already stored, so the game gets them even when it gave no
    // buffer.
    uint32_t buf = vm_peek32(rec + 8);
    if (buf == 0 || s_osk.result.empty()) return;
    // Room for the terminator as well: 6 units need 14 bytes. If the whole range does not fit, no
    // text is written at all.
    uint64_t bytes = 2 * (static_cast<uint64_t>(s_osk.result.size()) + 1);
    if (!su_range_ok(buf, bytes)) return;
    for (size_t i = 0; i < s_osk.result.size(); ++i) guest_store16(buf + static_cast<uint32_t>(2 * i), s_osk.result[i]);
    guest_store16(buf + static_cast<uint32_t>(2 * s_osk.result.size()), 0);
}

}  // namespace

// Decodes the whole text first and cuts afterwards, so the limit counts UTF-16 units and not
// bytes.
std::u16string osk_utf8_to_utf16(const std::string &text, size_t max_units) {
    std::u16string out = settings_utf16(text);
    limit_units(&out, max_units);
    return out;
}

// Takes the lock itself, so a caller must not hold it.
void cellOskDialogSetDefaultResponse(const char *text) {
    std::lock_guard<std::mutex> hold(s_osk.lock);
    // At most 512, which leaves the last byte of the array for the terminator. Null gives 0 and so
    // an empty answer.
    size_t n = text != nullptr ? utf8_cut(text, CELL_OSK_DEFAULT_RESPONSE_MAX) : 0;
    if (n != 0) std::memcpy(s_osk.default_answer, text, n);
    s_osk.default_answer[n] = '\0';
}

const char *cellOskDialog_default_response() {
    return s_osk.default_answer;
}

uint64_t cellOskDialogSetDefaultResponse_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                             uint64_t) {
    std::string text;
    // An unreadable text leaves the current answer in place and still reports success.
    if (!su_read_text(hle_lo32(r3), CELL_OSK_DEFAULT_RESPONSE_MAX, &text)) return 0;
    cellOskDialogSetDefaultResponse(text.c_str());
    return 0;
}

uint64_t cellOskDialogInit_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellOskDialog] Init()\n");
    std::lock_guard<std::mutex> hold(s_osk.lock);
    // A second Init fails without touching a loaded dialog. A successful one keeps the default
    // answer and the last result.
    if (s_osk.initialised) return CELL_OSKDIALOG_ERROR_ALREADY_INITIALIZED;
    s_osk.initialised = true;
    s_osk.loaded = false;
    return 0;
}

uint64_t cellOskDialogEnd_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellOskDialog] End()\n");
    std::lock_guard<std::mutex> hold(s_osk.lock);
    if (!s_osk.initialised) return CELL_OSKDIALOG_ERROR_NOT_INITIALIZED;
    s_osk.initialised = false;
    // Ending also unloads, so LoadAsync works again after the next Init.
    s_osk.loaded = false;
    return 0;
}

// Settles the answer immediately, in this order: the default response if it is not empty, then the
// field's initial text, then an empty text. UnloadAsync and GetInputText later hand it out.
uint64_t cellOskDialogLoadAsync_hle(uint64_t, uint64_t, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    std::lock_guard<std::mutex> hold(s_osk.lock);
    if (!s_osk.initialised) return CELL_OSKDIALOG_ERROR_NOT_INITIALIZED;
    // A second load is refused before result is touched, so the first answer stands.
    if (s_osk.loaded) return CELL_OSKDIALOG_ERROR_ALREADY_LOADED;
    s_osk.loaded = true;
    // The input field: +0 prompt, +4 initial text (UTF-16 addresses), +8 the field's length limit.
    uint32_t field = hle_lo32(r5);
    std::u16string prompt, initial;
    bool has_prompt = false, has_initial = false;
    size_t limit = CELL_OSK_TEXT_MAX;
    // An unreadable field is not an error: the load goes on without prompt or initial text,
    // limited to 512 units.
    if (su_range_ok(field, 12)) {
        uint32_t msg = vm_peek32(field), init = vm_peek32(field + 4), max = vm_peek32(field + 8);
        if (init != 0) {
            initial = read_guest_utf16(init, CELL_OSK_TEXT_MAX);
            has_initial = true;
        }
        if (msg != 0) {
            prompt = read_guest_utf16(msg, CELL_OSK_TEXT_MAX);
            has_prompt = true;
        }
        // 0 means the field sets no limit, and a larger one cannot raise ours: 16 gives 16, 1000
        // stays at 512.
        if (max != 0 && max < limit) limit = max;
    }
    if (has_prompt) {
        std::printf("[cellOskDialog] LoadAsync - Prompt: \"%s\"\n", printable(prompt).c_str());
    } else {
        std::printf("[cellOskDialog] LoadAsync - (no prompt)\n");
    }
    if (has_initial) std::printf("[cellOskDialog] Initial text: \"%s\"\n", printable(initial).c_str());
    // The default response wins even when the field came with initial text.
    if (s_osk.default_answer[0] != '\0') {
        s_osk.result = osk_utf8_to_utf16(s_osk.default_answer, limit);
        std::printf("[cellOskDialog] Returning default response: \"%s\"\n", s_osk.default_answer);
    } else if (has_initial) {
        s_osk.result = initial;
        // The text was read at up to 512 units, so the field's own limit is applied here.
        limit_units(&s_osk.result, limit);
    } else {
        s_osk.result.clear();
    }
    return 0;
}

uint64_t cellOskDialogUnloadAsync_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    std::lock_guard<std::mutex> hold(s_osk.lock);
    if (!s_osk.initialised) return CELL_OSKDIALOG_ERROR_NOT_INITIALIZED;
    if (!s_osk.loaded) return CELL_OSKDIALOG_ERROR_NOT_LOADED;
    std::printf("[cellOskDialog] UnloadAsync()\n");
    // Result code 0 is written even for an empty text, unlike GetInputText.
    write_result(hle_lo32(r3), 0);
    s_osk.loaded = false;
    return 0;
}

// Needs only Init, not a loaded dialog, so it also works after UnloadAsync or Abort and returns
// the last result.
uint64_t cellOskDialogGetInputText_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t) {
    std::lock_guard<std::mutex> hold(s_osk.lock);
    if (!s_osk.initialised) return CELL_OSKDIALOG_ERROR_NOT_INITIALIZED;
    uint32_t rec = hle_lo32(r3);
    // Checked here because write_result would skip a bad record silently.
    if (!su_range_ok(rec, 12)) return CELL_OSKDIALOG_ERROR_PARAM;
    // The result code is 3 when the text is empty and 0 otherwise.
    write_result(rec, s_osk.result.empty() ? 3u : 0u);
    return 0;
}

uint64_t cellOskDialogGetSize_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    uint32_t w = hle_lo32(r3), h = hle_lo32(r4);
    // Both addresses are tested before either store, so a failure writes neither value.
    if (!su_range_ok(w, 4) || !su_range_ok(h, 4)) return CELL_OSKDIALOG_ERROR_PARAM;
    guest_store32(w, 640);
    guest_store32(h, 240);
    return 0;
}

uint64_t cellOskDialogAbort_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellOskDialog] Abort()\n");
    std::lock_guard<std::mutex> hold(s_osk.lock);
    // No separate initialised check is needed: Init and End both clear loaded. The result text is
    // kept.
    if (!s_osk.loaded) return CELL_OSKDIALOG_ERROR_NOT_LOADED;
    s_osk.loaded = false;
    return 0;
}

// Accepted and logged only; no state changes, so the lock is not taken.
uint64_t cellOskDialogSetInitialKeyLayout_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                              uint64_t, uint64_t) {
    std::printf("[cellOskDialog] SetInitialKeyLayout(%u)\n", hle_lo32(r3));
    return 0;
}

// Like the key layout, the mode is logged and has no effect on the answer.
uint64_t cellOskDialogSetLayoutMode_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t) {
    std::printf("[cellOskDialog] SetLayoutMode(%u)\n", hle_lo32(r3));
    return 0;
}
