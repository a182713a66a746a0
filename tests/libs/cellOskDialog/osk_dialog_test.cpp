// cellOskDialog: the canned answer (the player's name) decoded from UTF-8, counted in UTF-16 units
// and held to the input field's own limit, the game's initial text when there is no answer, the
// result records, the state errors, and hostile records.
#include "libs/cellOskDialog/cell_osk_dialog.h"

#include "tests/libs/cellSysutil/fake_guest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr uint32_t MEM = 0x10020000u;
constexpr uint32_t FIELD = MEM;          // +0 prompt, +4 initial text, +8 limit
constexpr uint32_t PROMPT = MEM + 0x100;
constexpr uint32_t INITIAL = MEM + 0x300;
constexpr uint32_t RESULT = MEM + 0x500;  // +0 code, +4 length, +8 buffer
constexpr uint32_t BUFFER = MEM + 0x600;

uint32_t rc(uint64_t v) { return static_cast<uint32_t>(v); }

void put_utf16(uint32_t a, const std::u16string &s) {
    for (size_t i = 0; i < s.size(); ++i) vm_poke16(a + static_cast<uint32_t>(2 * i), s[i]);
    vm_poke16(a + static_cast<uint32_t>(2 * s.size()), 0);
}

std::u16string read_utf16(uint32_t a, uint32_t n) {
    std::u16string s;
    for (uint32_t i = 0; i < n; ++i) s.push_back(static_cast<char16_t>(vm_peek16(a + 2 * i)));
    return s;
}

class OskTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_guest::reserve_and_clear(MEM, 0x2000);
        vm_poke32(FIELD, PROMPT);
        vm_poke32(FIELD + 4, INITIAL);
        put_utf16(PROMPT, u"Your name?");
        put_utf16(INITIAL, u"Hero");
        vm_poke32(RESULT + 8, BUFFER);
        EXPECT_EQ(rc(cellOskDialogInit_hle(0, 0, 0, 0, 0, 0, 0, 0)), 0u);
    }
    uint32_t load() { return rc(cellOskDialogLoadAsync_hle(0, 0, FIELD, 0, 0, 0, 0, 0)); }
    uint32_t unload() { return rc(cellOskDialogUnloadAsync_hle(RESULT, 0, 0, 0, 0, 0, 0, 0)); }
};

TEST_F(OskTest, TheDefaultAnswerIsThePlayersNameWhateverTheInitialText) {
    cellOskDialogSetDefaultResponse("PLAYER");
    EXPECT_EQ(load(), 0u);
    EXPECT_EQ(load(), CELL_OSKDIALOG_ERROR_ALREADY_LOADED);
    EXPECT_EQ(unload(), 0u);
    EXPECT_EQ(vm_peek32(RESULT), 0u);
    EXPECT_EQ(vm_peek32(RESULT + 4), 6u);
    EXPECT_EQ(read_utf16(BUFFER, 7), std::u16string(u"PLAYER") + u'\0');
    EXPECT_EQ(unload(), CELL_OSKDIALOG_ERROR_NOT_LOADED);
}

TEST_F(OskTest, HostTextIsUtf8AndIsHeldToTheFieldsLimit) {
    // "Zoë 日本 😀": 8 characters, 9 UTF-16 units (the emoji is a surrogate pair).
    cellOskDialogSetDefaultResponse("Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80");
    EXPECT_EQ(load(), 0u);
    EXPECT_EQ(rc(cellOskDialogGetInputText_hle(RESULT, 0, 0, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(vm_peek32(RESULT + 4), 9u);
    EXPECT_EQ(read_utf16(BUFFER, 9), std::u16string(u"Zo\u00EB \u65E5\u672C \U0001F600"));
    unload();
    // A limit of 8 units would split the pair: the cut falls before it.
    vm_poke32(FIELD + 8, 8);
    load();
    unload();
    EXPECT_EQ(vm_peek32(RESULT + 4), 7u);
    EXPECT_EQ(read_utf16(BUFFER, 8), std::u16string(u"Zo\u00EB \u65E5\u672C ") + u'\0');
}

TEST(OskUtf8, InvalidBytesBecomeReplacementCharacters) {
    struct Case {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"abc", u"abc"},
        {"\xFF\xFE", u"\uFFFD\uFFFD"},
        {"\xC3", u"\uFFFD"},                      // cut off
        {"\xC0\xAF", u"\uFFFD\uFFFD"},            // overlong
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // a surrogate code point, byte by byte
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"a\xE6\x97z", u"a\uFFFD\uFFFDz"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
    };
    for (const Case &c : cases) EXPECT_EQ(osk_utf8_to_utf16(c.in, 512), c.out) << c.in;
    EXPECT_EQ(osk_utf8_to_utf16(std::string(600, 'x'), 512).size(), 512u);
}

TEST(OskDefault, LongNamesAreCutAtACharacterBoundary) {
    std::string name(511, 'n');
    name += "\xC3\xA9";  // 513 bytes: the last character does not fit
    cellOskDialogSetDefaultResponse(name.c_str());
    EXPECT_EQ(std::string(cellOskDialog_default_response()), std::string(511, 'n'));
}

TEST_F(OskTest, WithoutAnAnswerTheInitialTextIsReturnedAndWithoutBothCodeThree) {
    fake_guest::put_text(MEM + 0x1000, "");
    EXPECT_EQ(rc(cellOskDialogSetDefaultResponse_hle(MEM + 0x1000, 0, 0, 0, 0, 0, 0, 0)), 0u);
    load();
    EXPECT_EQ(unload(), 0u);
    EXPECT_EQ(vm_peek32(RESULT + 4), 4u);
    EXPECT_EQ(read_utf16(BUFFER, 5), std::u16string(u"Hero") + u'\0');
    vm_poke32(FIELD + 4, 0);
    load();
    EXPECT_EQ(rc(cellOskDialogGetInputText_hle(RESULT, 0, 0, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(vm_peek32(RESULT), 3u);
    EXPECT_EQ(vm_peek32(RESULT + 4), 0u);
}

TEST_F(OskTest, StateErrorsAndHostileRecords) {
    EXPECT_EQ(rc(cellOskDialogInit_hle(0, 0, 0, 0, 0, 0, 0, 0)), CELL_OSKDIALOG_ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(rc(cellOskDialogAbort_hle(0, 0, 0, 0, 0, 0, 0, 0)), CELL_OSKDIALOG_ERROR_NOT_LOADED);
    EXPECT_EQ(rc(cellOskDialogGetInputText_hle(0, 0, 0, 0, 0, 0, 0, 0)), CELL_OSKDIALOG_ERROR_PARAM);
    EXPECT_EQ(rc(cellOskDialogGetInputText_hle(0xFFFFFFF8u, 0, 0, 0, 0, 0, 0, 0)), CELL_OSKDIALOG_ERROR_PARAM);
    EXPECT_EQ(rc(cellOskDialogGetSize_hle(MEM + 0x1800, 0, 0, 0, 0, 0, 0, 0)), CELL_OSKDIALOG_ERROR_PARAM);
    EXPECT_EQ(rc(cellOskDialogGetSize_hle(MEM + 0x1800, MEM + 0x1804, 0, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(vm_peek32(MEM + 0x1800), 640u);
    EXPECT_EQ(vm_peek32(MEM + 0x1804), 240u);
    // An input field outside memory, a prompt running to the end of memory without a terminator,
    // a result buffer that does not fit: answers, no fault.
    EXPECT_EQ(rc(cellOskDialogLoadAsync_hle(0, 0, 0xFFFFFFFCu, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(rc(cellOskDialogAbort_hle(0, 0, 0, 0, 0, 0, 0, 0)), 0u);
    for (uint32_t a = 0xFFFFFF00u; a != 0; a += 2) vm_poke16(a, 'A');
    vm_poke32(FIELD, 0xFFFFFF00u);
    cellOskDialogSetDefaultResponse("PLAYER");
    EXPECT_EQ(load(), 0u);
    vm_poke32(RESULT + 8, 0xFFFFFFFAu);
    EXPECT_EQ(unload(), 0u);
    EXPECT_EQ(vm_peek32(RESULT + 4), 6u);
    EXPECT_EQ(rc(cellOskDialogEnd_hle(0, 0, 0, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(rc(cellOskDialogEnd_hle(0, 0, 0, 0, 0, 0, 0, 0)), CELL_OSKDIALOG_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(load(), CELL_OSKDIALOG_ERROR_NOT_INITIALIZED);
}

}  // namespace
