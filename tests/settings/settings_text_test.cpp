/*
 * Checks the number and text conversions of the settings code through direct calls on literal
 * strings, with no files involved. The number tests feed tables or single values to the parsers
 * and compare both the verdict and the stored result. One test switches the process-wide locale
 * and has to put it back before it ends.
 */
#include "settings/settings.h"
#include "settings/settings_internal.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>

TEST(SettingsNumbers, FloatGrammar) {
    struct Row {
        const char16_t *text;
        bool ok;
        float value;
    } rows[] = {
        {u"0.5", true, 0.5f},   {u"  0.25", true, 0.25f}, {u"+1", true, 1.0f},   {u"-0.5", true, -0.5f},
        {u".5", true, 0.5f},    {u"1.", true, 1.0f},      {u"1e-1", true, 0.1f}, {u"0x1p-1", true, 0.5f},
        {u"1.9", true, 1.9f},   {u"", false, 0},          {u" ", false, 0},      {u"0.5 ", false, 0},
        {u"0,5", false, 0},     {u"fast", false, 0},      {u"inf", false, 0},    {u"-inf", false, 0},
        {u"nan", false, 0},     {u"1e40", false, 0},      {u"+-1", false, 0},    {u"1e", false, 0},
        {u"\u00A00.5", false, 0},  // only C-locale blanks lead
        // Too small for a float is still a number: wcstof gives 0 (or a subnormal) for it.
        {u"1e-50", true, 0.0f},  {u"-1e-60", true, -0.0f}, {u"1e-40", true, 1e-40f},
        {u"0x1A", true, 26.0f},  {u"\t+2.5", true, 2.5f},  {u"0x", false, 0},
        {u"3.4028236e38", false, 0},  // rounds to infinity
    };
    for (const Row &r : rows) {
        // No row expects -7, so a parser that accepts the text but stores nothing fails the
        // comparison below.
        float v = -7.0f;
        EXPECT_EQ(settings_parse_float(r.text, &v), r.ok) << settings_utf8(r.text);
        if (r.ok) {
            // This comparison allows 4 ULPs and treats -0.0f as equal to 0.0f, so the sign of a
            // tiny negative isn't checked.
            EXPECT_FLOAT_EQ(v, r.value) << settings_utf8(r.text);
        }
    }
}

TEST(SettingsNumbers, ClampedFloat) {
    EXPECT_FLOAT_EQ(parse_clamped_float(u"0.9", 0.15f, 0.02f, 0.5f), 0.5f);
    EXPECT_FLOAT_EQ(parse_clamped_float(u"0.001", 0.15f, 0.02f, 0.5f), 0.02f);
    EXPECT_FLOAT_EQ(parse_clamped_float(u"fast", 0.5f, 0.05f, 2.0f), 0.5f);
    // The parser refuses infinity, so the result is the fallback 1.0, not the upper limit 5.0.
    EXPECT_FLOAT_EQ(parse_clamped_float(u"inf", 1.0f, 0.1f, 5.0f), 1.0f);
    EXPECT_FLOAT_EQ(parse_clamped_float(u"", 0.45f, 0.0f, 1.0f), 0.45f);
}

TEST(SettingsNumbers, LongGrammarSaturatesAt32Bits) {
    struct Row {
        const char16_t *text;
        bool digits;
        bool all;
        int32_t value;
    } rows[] = {
        {u"3", true, true, 3},          {u" +3", true, true, 3},       {u"-12", true, true, -12},
        {u"3x", true, false, 3},        {u"3 ", true, false, 3},       {u"", false, true, 0},
        {u"x", false, false, 0},        {u"99999999999", true, true, 2147483647},
        {u"-99999999999", true, true, -2147483647 - 1},
    };
    for (const Row &r : rows) {
        // Starting at 5 proves that text without digits still stores 0.
        int32_t v = 5;
        bool all = false;
        EXPECT_EQ(settings_parse_long(r.text, &v, &all), r.digits) << settings_utf8(r.text);
        EXPECT_EQ(all, r.all) << settings_utf8(r.text);
        EXPECT_EQ(v, r.value) << settings_utf8(r.text);
    }
}

TEST(SettingsNumbers, WrittenInCLocaleUnderCommaDecimalLocale) {
    // The setup generates this locale; without it the test cannot show anything, so it fails.
    const char *old = setlocale(LC_ALL, nullptr);
    // Copied because a later setlocale call may overwrite the string that the pointer refers to.
    std::string saved = old ? old : "C";
    ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "de_DE.UTF-8 missing: run tools/setup.sh";
    char buf[32];
    snprintf(buf, sizeof buf, "%f", 0.15);
    // From here on the checks are EXPECTs, so a failure still reaches the restore at the end.
    EXPECT_STREQ(buf, "0,150000");  // the locale really is in force
    EXPECT_EQ(settings_utf8(settings_format_float(0.15f)), "0.150000");
    EXPECT_EQ(settings_utf8(settings_format_float(1.4f)), "1.400000");
    float v = 0;
    EXPECT_TRUE(settings_parse_float(u"0.3", &v));
    EXPECT_FLOAT_EQ(v, 0.3f);
    EXPECT_FALSE(settings_parse_float(u"0,3", &v));
    setlocale(LC_ALL, saved.c_str());
}

TEST(SettingsText, Utf8RoundTripAndBadInput) {
    // The four escaped bytes are U+1F3AE, which needs the surrogate pair D83C DFAE in UTF-16.
    std::string s = "Ratón \xF0\x9F\x8E\xAE Versión";
    EXPECT_EQ(settings_utf8(settings_utf16(s)), s);
    EXPECT_EQ(settings_utf16("\xC3").size(), 1u);                 // truncated sequence
    EXPECT_EQ(settings_utf16("\xC3")[0], u'\uFFFD');
    // C0 AF would be a two-byte form of '/' (0x2F); only the first resulting unit is checked, not
    // how many there are.
    EXPECT_EQ(settings_utf16("\xC0\xAF")[0], u'\uFFFD');          // overlong
    EXPECT_EQ(settings_utf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");  // lone surrogate
}
