// The private-profile file model (see settings_internal.h for the rules it keeps).
#include "settings/settings_internal.h"

static bool is_blank(char16_t c) {
    return c == u' ' || c == u'\t';
}

static std::u16string_view trim(std::u16string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) b++;
    while (e > b && is_blank(s[e - 1])) e--;
    return s.substr(b, e - b);
}

IniDocument ini_parse(const std::vector<unsigned char> &bytes) {
    IniDocument doc;
    std::u16string units;
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        doc.encoding = INI_ENCODING_UTF16LE;
        units.reserve(bytes.size() / 2);
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            units.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    } else {
        doc.encoding = INI_ENCODING_8BIT;
        // Linux editors may save a UTF-8 byte-order mark; read as 8-bit text it would glue itself to
        // the first line and hide the first section. Marks are not written back, so every leading
        // one is skipped (a save must not uncover a section a second mark hid), but never one in
        // front of FF FE: a file written back beginning with those would read as UTF-16.
        size_t start = 0;
        auto mark_at = [&bytes](size_t at) {
            return bytes.size() >= at + 3 && bytes[at] == 0xEF && bytes[at + 1] == 0xBB && bytes[at + 2] == 0xBF;
        };
        while (mark_at(start) && !(bytes.size() >= start + 5 && bytes[start + 3] == 0xFF && bytes[start + 4] == 0xFE))
            start += 3;
        units.reserve(bytes.size() - start);
        for (size_t i = start; i < bytes.size(); i++) units.push_back(bytes[i]);
    }

    bool saw_break = false;
    size_t start = 0;
    for (size_t i = 0; i < units.size(); i++) {
        char16_t c = units[i];
        if (c != u'\r' && c != u'\n') continue;
        if (!saw_break) {
            doc.crlf = c == u'\r' && i + 1 < units.size() && units[i + 1] == u'\n';
            saw_break = true;
        }
        doc.lines.emplace_back(units, start, i - start);
        if (c == u'\r' && i + 1 < units.size() && units[i + 1] == u'\n') i++;
        start = i + 1;
    }
    if (start < units.size()) doc.lines.emplace_back(units, start, units.size() - start);
    return doc;
}

std::vector<unsigned char> ini_serialize(const IniDocument &doc) {
    std::vector<unsigned char> out;
    auto put = [&](char16_t u) {
        if (doc.encoding == INI_ENCODING_UTF16LE) {
            out.push_back(static_cast<unsigned char>(u & 0xFF));
            out.push_back(static_cast<unsigned char>(u >> 8));
        } else if (u <= 0xFF || u >= 0xFF80) {
            // Units 0xFF80..0xFFFF are bytes widened as signed values (the GUID and serial texts);
            // their low byte is the original byte.
            out.push_back(static_cast<unsigned char>(u & 0xFF));
        } else {
            out.push_back('?');
        }
    };
    if (doc.encoding == INI_ENCODING_UTF16LE) {
        out.push_back(0xFF);
        out.push_back(0xFE);
    }
    for (const std::u16string &line : doc.lines) {
        for (char16_t u : line) put(u);
        if (doc.crlf) put(u'\r');
        put(u'\n');
    }
    return out;
}

// "[name]" with blanks around; the name is what lies between the bracket and the first ']'.
static bool section_name(std::u16string_view line, std::u16string_view *name) {
    std::u16string_view t = trim(line);
    if (t.empty() || t[0] != u'[') return false;
    size_t close = t.find(u']');
    if (close == std::u16string_view::npos) return false;
    *name = trim(t.substr(1, close - 1));
    return true;
}

static bool key_line(std::u16string_view line, std::u16string_view *key, std::u16string_view *value) {
    size_t eq = line.find(u'=');
    if (eq == std::u16string_view::npos) return false;
    *key = trim(line.substr(0, eq));
    *value = trim(line.substr(eq + 1));
    return true;
}

// The first section of that name: [header line, end) where end is the next header or the file's end.
static bool find_section(const IniDocument &doc, std::u16string_view section, size_t *header,
                         size_t *end) {
    for (size_t i = 0; i < doc.lines.size(); i++) {
        std::u16string_view name;
        if (!section_name(doc.lines[i], &name) || !u16_iequal(name, section)) continue;
        size_t j = i + 1;
        std::u16string_view other;
        while (j < doc.lines.size() && !section_name(doc.lines[j], &other)) j++;
        *header = i;
        *end = j;
        return true;
    }
    return false;
}

static bool find_key(const IniDocument &doc, size_t header, size_t end, std::u16string_view key,
                     size_t *line, std::u16string_view *value) {
    for (size_t i = header + 1; i < end; i++) {
        std::u16string_view k, v;
        if (key_line(doc.lines[i], &k, &v) && u16_iequal(k, key)) {
            *line = i;
            if (value) *value = v;
            return true;
        }
    }
    return false;
}

std::u16string ini_read(const IniDocument &doc, std::u16string_view section, std::u16string_view key,
                        std::u16string_view def) {
    size_t header, end, line;
    std::u16string_view value;
    if (!find_section(doc, section, &header, &end) || !find_key(doc, header, end, key, &line, &value))
        return std::u16string(def);
    if (value.size() >= 2 && (value[0] == u'"' || value[0] == u'\'') && value.back() == value[0])
        value = value.substr(1, value.size() - 2);
    if (value.size() > INI_MAX_VALUE_UNITS) return std::u16string(def);
    return std::u16string(value);
}

static std::u16string make_line(std::u16string_view key, std::u16string_view value) {
    std::u16string line(key);
    line += u'=';
    line += value;
    return line;
}

// Where a new key of the section goes: after its last non-blank line.
static size_t append_point(const IniDocument &doc, size_t header, size_t end) {
    size_t at = end;
    while (at > header + 1 && trim(doc.lines[at - 1]).empty()) at--;
    return at;
}

static void append_section(IniDocument *doc, std::u16string_view section,
                           const std::vector<std::u16string> &body) {
    if (!doc->lines.empty() && !trim(doc->lines.back()).empty()) doc->lines.emplace_back();
    std::u16string header = u"[";
    header += section;
    header += u']';
    doc->lines.push_back(header);
    doc->lines.insert(doc->lines.end(), body.begin(), body.end());
}

void ini_write(IniDocument *doc, std::u16string_view section, std::u16string_view key,
               std::u16string_view value) {
    size_t header, end, line;
    if (!find_section(*doc, section, &header, &end)) {
        append_section(doc, section, {make_line(key, value)});
        return;
    }
    if (find_key(*doc, header, end, key, &line, nullptr)) {
        doc->lines[line] = make_line(key, value);
        return;
    }
    size_t at = append_point(*doc, header, end);
    doc->lines.insert(doc->lines.begin() + static_cast<std::ptrdiff_t>(at), make_line(key, value));
}

void ini_write_section(IniDocument *doc, std::u16string_view section,
                       const std::vector<IniEntry> &entries) {
    std::vector<std::u16string> body;
    body.reserve(entries.size());
    for (const IniEntry &e : entries) body.push_back(make_line(e.first, e.second));
    size_t header, end;
    if (!find_section(*doc, section, &header, &end)) {
        append_section(doc, section, body);
        return;
    }
    // Blank lines that separate this section from the next one stay.
    size_t body_end = append_point(*doc, header, end);
    auto first = doc->lines.begin() + static_cast<std::ptrdiff_t>(header + 1);
    doc->lines.erase(first, doc->lines.begin() + static_cast<std::ptrdiff_t>(body_end));
    doc->lines.insert(doc->lines.begin() + static_cast<std::ptrdiff_t>(header + 1), body.begin(),
                      body.end());
}
