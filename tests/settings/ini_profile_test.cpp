#include "settings/settings.h"
#include "settings/settings_internal.h"

#include <gtest/gtest.h>

static std::vector<unsigned char> bytes_of(const std::string &s) {
    return std::vector<unsigned char>(s.begin(), s.end());
}

static std::string text_of(const std::vector<unsigned char> &b) {
    return std::string(b.begin(), b.end());
}

TEST(IniProfile, ReadRules) {
    IniDocument doc = ini_parse(bytes_of(
        "junk=before any section\r\n"
        "[Input]\r\n"
        "  Deadzone  =  0.3  \r\n"
        "deadzone=0.4\r\n"
        "Empty=\r\n"
        "Quoted=\"a b\"\r\n"
        "Half=\"a b\r\n"
        "[input]\r\n"
        "Mode=2\r\n"
        "[ Graphics ]\r\n"
        "AAMode=off\r\n"));
    EXPECT_EQ(settings_utf8(ini_read(doc, u"INPUT", u"DEADZONE", u"d")), "0.3");  // first key wins
    EXPECT_EQ(settings_utf8(ini_read(doc, u"Input", u"Empty", u"d")), "");       // present but empty
    EXPECT_EQ(settings_utf8(ini_read(doc, u"Input", u"Missing", u"d")), "d");
    EXPECT_EQ(settings_utf8(ini_read(doc, u"Input", u"Quoted", u"d")), "a b");
    EXPECT_EQ(settings_utf8(ini_read(doc, u"Input", u"Half", u"d")), "\"a b");
    EXPECT_EQ(settings_utf8(ini_read(doc, u"Input", u"Mode", u"d")), "d");        // only the first section
    EXPECT_EQ(settings_utf8(ini_read(doc, u"Graphics", u"AAMode", u"d")), "off");
    EXPECT_EQ(settings_utf8(ini_read(doc, u"", u"junk", u"d")), "d");
}

TEST(IniProfile, ValuesOf1023UnitsOrMoreReadAsAbsent) {
    for (size_t len : {1021u, 1022u, 1023u, 1024u, 5000u}) {
        IniDocument doc = ini_parse(bytes_of("[S]\nk=" + std::string(len, 'x') + "\n"));
        std::u16string v = ini_read(doc, u"S", u"k", u"def");
        if (len <= 1022) {
            EXPECT_EQ(v.size(), len);
        } else {
            EXPECT_EQ(settings_utf8(v), "def") << len;
        }
    }
}

TEST(IniProfile, WritesKeepPlacesAndAppend) {
    IniDocument doc = ini_parse(bytes_of("; mine\n[A]\nx=1\ny=2\n\n[B]\nz=3\n"));
    ini_write(&doc, u"a", u"X", u"10");   // overwritten in place
    ini_write(&doc, u"A", u"w", u"4");    // new key at the end of its section, before the blank line
    ini_write(&doc, u"C", u"k", u"v");    // new section at the end of the file
    EXPECT_FALSE(doc.crlf);
    EXPECT_EQ(text_of(ini_serialize(doc)), "; mine\n[A]\nX=10\ny=2\nw=4\n\n[B]\nz=3\n\n[C]\nk=v\n");
}

TEST(IniProfile, SectionReplacementDropsOnlyThatSection) {
    IniDocument doc = ini_parse(bytes_of("[K]\r\nold=1\r\n0=key:1\r\n\r\n[L]\r\nq=1\r\n"));
    ini_write_section(&doc, u"k", {{u"keymap_version", u"3"}, {u"0", u"key:9"}});
    ini_write_section(&doc, u"New", {{u"a", u"b"}});
    EXPECT_TRUE(doc.crlf);
    EXPECT_EQ(text_of(ini_serialize(doc)),
              "[K]\r\nkeymap_version=3\r\n0=key:9\r\n\r\n[L]\r\nq=1\r\n\r\n[New]\r\na=b\r\n");
}

TEST(IniProfile, EncodingsRoundTrip) {
    // UTF-16LE with its mark, including a unit above the 8-bit range.
    std::vector<unsigned char> utf16 = {0xFF, 0xFE};
    for (char16_t u : std::u16string(u"[P]\r\nName=Jos\u00e9 \u4e2d\r\n")) {
        utf16.push_back(static_cast<unsigned char>(u & 0xFF));
        utf16.push_back(static_cast<unsigned char>(u >> 8));
    }
    IniDocument d16 = ini_parse(utf16);
    EXPECT_EQ(d16.encoding, INI_ENCODING_UTF16LE);
    EXPECT_EQ(ini_read(d16, u"P", u"Name", u""), u"Jos\u00e9 \u4e2d");
    EXPECT_EQ(ini_serialize(d16), utf16);

    // 8-bit: every byte is one unit, so bytes above 0x7F survive a read and a write.
    std::vector<unsigned char> raw = bytes_of("[P]\nG=\x80\xff\xe9\n");
    IniDocument d8 = ini_parse(raw);
    EXPECT_EQ(d8.encoding, INI_ENCODING_8BIT);
    EXPECT_EQ(ini_read(d8, u"P", u"G", u""), (std::u16string{0x80, 0xFF, 0xE9}));
    EXPECT_EQ(ini_serialize(d8), raw);
    // Bytes widened as signed values come back as the same bytes in an 8-bit file.
    ini_write(&d8, u"P", u"G", std::u16string{0xFF80, 0xFFFF, u'a'});
    EXPECT_EQ(text_of(ini_serialize(d8)), "[P]\nG=\x80\xff" "a\n");
}

TEST(IniProfile, EmptyAndOddInput) {
    IniDocument empty = ini_parse({});
    EXPECT_EQ(empty.encoding, INI_ENCODING_8BIT);
    EXPECT_TRUE(empty.lines.empty());
    ini_write(&empty, u"S", u"k", u"v");
    EXPECT_EQ(text_of(ini_serialize(empty)), "[S]\r\nk=v\r\n");

    IniDocument bom_only = ini_parse({0xFF, 0xFE});
    EXPECT_EQ(bom_only.encoding, INI_ENCODING_UTF16LE);
    EXPECT_TRUE(bom_only.lines.empty());

    IniDocument odd = ini_parse({0xFF, 0xFE, 'a', 0, 'b'});  // a dangling half unit is dropped
    ASSERT_EQ(odd.lines.size(), 1u);
    EXPECT_EQ(odd.lines[0], u"a");

    IniDocument no_break = ini_parse(bytes_of("[S]\rk=v"));  // lone CR, no final break
    EXPECT_EQ(settings_utf8(ini_read(no_break, u"S", u"k", u"")), "v");
}
