// A few facts read straight from SPIR-V words, for tests that check what a compiled shader's
// interface looks like (names, storage classes, locations, bindings) without any reflection library.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace spirv_reader {

// Walks a SPIR-V word stream once and keeps its entry point names and variables, so tests can
// query a shader's interface. parse collects names and decorations by result id while it records
// variables, then joins the two into a Module. Callers check valid first, then look variables up
// by name or storage class and read their decorations.
enum : uint32_t {
    kOpName = 5,
    kOpEntryPoint = 15,
    kOpTypePointer = 32,
    kOpVariable = 59,
    kOpDecorate = 71,
    kOpMemberDecorate = 72,
    kDecBuiltIn = 11,
    kDecLocation = 30,
    kDecBinding = 33,
    kDecDescriptorSet = 34,
    kStorageUniformConstant = 0,
    kStorageInput = 1,
    kStorageUniform = 2,
    kStorageOutput = 3,
    kStoragePushConstant = 9,
    kStorageStorageBuffer = 12,
};

struct Variable {
    uint32_t id = 0;
    uint32_t storage = 0;
    std::string name;
    std::map<uint32_t, uint32_t> decorations;  // decoration -> first literal
    bool has(uint32_t dec) const { return decorations.count(dec) != 0; }
    // An absent decoration gives ~0u, while one present without a literal gives 1.
    uint32_t get(uint32_t dec) const { return has(dec) ? decorations.at(dec) : ~0u; }
};

struct Module {
    std::vector<Variable> variables;  // in declaration order
    std::vector<std::string> entry_points;
    bool valid = false;

    // The pointer refers into variables, so it lasts only as long as this Module and that vector
    // stay unchanged.
    const Variable *find(const std::string &name) const {
        for (const Variable &v : variables)
            if (v.name == name) return &v;
        return nullptr;
    }
    // Variables of one storage class in declaration order.
    std::vector<const Variable *> of(uint32_t storage) const {
        std::vector<const Variable *> r;
        for (const Variable &v : variables)
            if (v.storage == storage) r.push_back(&v);
        return r;
    }
};

// Characters are packed low byte first: 0x6E69616D yields "main", and a zero byte in the next word
// ends it.
inline std::string literal_string(const uint32_t *w, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        for (int b = 0; b < 4; ++b) {
            char c = static_cast<char>((w[i] >> (8 * b)) & 0xFF);
            if (c == '\0') return s;
            s += c;
        }
    return s;
}

inline Module parse(const std::vector<uint32_t> &words) {
    Module m;
    if (words.size() < 5 || words[0] != 0x07230203u) return m;
    std::map<uint32_t, std::string> names;
    std::map<uint32_t, std::map<uint32_t, uint32_t>> decorations;
    for (size_t i = 5; i < words.size();) {
        const uint32_t count = words[i] >> 16, op = words[i] & 0xFFFF;
        // A zero count would never advance i, and an overlong one would read past the end; either
        // leaves valid false.
        if (count == 0 || i + count > words.size()) return m;
        const uint32_t *w = &words[i];
        if (op == kOpName && count >= 3) names[w[1]] = literal_string(w + 2, count - 2);
        if (op == kOpDecorate && count >= 3) decorations[w[1]][w[2]] = count >= 4 ? w[3] : 1;
        // The words passed also include the interface ids after the name; the terminator stops the
        // read before them.
        if (op == kOpEntryPoint && count >= 4) m.entry_points.push_back(literal_string(w + 3, count - 3));
        if (op == kOpVariable && count >= 4) {
            Variable v;
            v.id = w[2];
            v.storage = w[3];
            m.variables.push_back(v);
        }
        i += count;
    }
    // Joining by id after the walk makes the order of names, decorations and variables irrelevant.
    for (Variable &v : m.variables) {
        if (names.count(v.id)) v.name = names[v.id];
        if (decorations.count(v.id)) v.decorations = decorations[v.id];
    }
    m.valid = true;
    return m;
}

}  // namespace spirv_reader
