/*
 * Turns HLSL vertex and pixel shaders into Vulkan SPIR-V through glslang and checks the result
 * with the SPIRV-Tools validator. The file entry point reads the source and passes it, with its
 * folder for includes, to the text entry point, which parses, links, assigns bindings, checks
 * register ranges and then generates code. Each step needs the one before it to have succeeded,
 * and a failed compile leaves the SPIR-V output empty. The steps share no global state but
 * glslang's one-time setup; diagnostics gather in a message string handed from step to step.
 */
#include "gpu/gfx/gfx_compile.h"
#include "gpu/gfx/gfx.h"

// The HLSL front end's I/O-mapping switch is declared only with this set.
#ifndef ENABLE_HLSL
#define ENABLE_HLSL 1
#endif
#include <glslang/Include/Types.h>
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <spirv-tools/libspirv.hpp>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

namespace {

std::once_flag g_glslang_once;

// glslang keeps process-wide tables (built-in symbols per stage); they are built once and stay for
// the process, as the compiler may be used until exit.
void gfx_glslang_init() {
    // Threads that arrive together wait here until the first has finished, so none parses against
    // half-built tables.
    std::call_once(g_glslang_once, [] { glslang::InitializeProcess(); });
}

// Only the three-character prefix counts: "vs_5_0" and "vs_4_0" choose the same stage, and the
// shader model digits are ignored. On false, *stage keeps its old value.
bool gfx_target_stage(const char *target, EShLanguage *stage) {
    if (target == nullptr) return false;
    if (std::strncmp(target, "vs_", 3) == 0) {
        *stage = EShLangVertex;
        return true;
    }
    if (std::strncmp(target, "ps_", 3) == 0) {
        *stage = EShLangFragment;
        return true;
    }
    return false;
}

// Writes one #define line per macro, so {"N", "4"} becomes "#define N 4". The array has no count;
// an entry with a null name ends it.
void gfx_append_macros(const GfxShaderMacro *macros, std::string *preamble) {
    if (macros == nullptr) return;
    for (const GfxShaderMacro *m = macros; m->name != nullptr; ++m) {
        *preamble += "#define ";
        *preamble += m->name;
        // A null or empty definition still defines the name, with nothing after it, so #ifdef sees
        // it.
        if (m->definition != nullptr && m->definition[0] != '\0') {
            *preamble += ' ';
            *preamble += m->definition;
        }
        *preamble += '\n';
    }
}

void gfx_append_log(const char *what, const char *log, std::string *messages) {
    if (log == nullptr || log[0] == '\0') return;
    // Starts a fresh line when the earlier text did not end with one, so two logs never run
    // together.
    if (!messages->empty() && messages->back() != '\n') *messages += '\n';
    if (what != nullptr) *messages += what;
    *messages += log;
}

// The register class a resource was declared with, from its SPIR-V kind.
GfxHlslRegisterClass gfx_resource_class(const glslang::TType &type, bool buffer_block) {
    // Storage buffers are blocks, not sampler types, so the caller's flag has to decide before the
    // basic type is looked at.
    if (buffer_block) return GFX_HLSL_REG_U;
    // glslang files samplers, textures and storage images alike under EbtSampler; the two tests
    // below tell them apart, and what is left is a sampled texture.
    if (type.getBasicType() == glslang::EbtSampler) {
        const glslang::TSampler &sampler = type.getSampler();
        if (sampler.isPureSampler()) return GFX_HLSL_REG_S;
        if (sampler.isImage()) return GFX_HLSL_REG_U;
        return GFX_HLSL_REG_T;
    }
    return GFX_HLSL_REG_B;
}

// Returns 0 when the object's bindings stay inside its class's range, or when it has no binding to
// check; otherwise adds a line to messages and returns -1.
int gfx_check_one_binding(const glslang::TObjectReflection &object, bool buffer_block,
                          std::string *messages) {
    const glslang::TType *type = object.getType();
    const int binding = object.getBinding();
    if (type == nullptr || binding < 0) return 0;
    // Push constants take no descriptor binding, so no register range applies to them.
    if (type->getQualifier().isPushConstant()) return 0;
    const GfxHlslRegisterClass cls = gfx_resource_class(*type, buffer_block);
    const uint32_t first = gfx_hlsl_binding(cls, 0);
    const uint32_t b = static_cast<uint32_t>(binding);
    uint32_t count = 1;
    // A sized array takes one register per element, over all dimensions: Texture2D t[2][3] counts
    // as 6.
    if (!buffer_block && type->isSizedArray()) count = static_cast<uint32_t>(type->getCumulativeArraySize());
    // The end is exclusive. With N registers per class, a four-element array at register N-4 just
    // fits, while at N-2 it would end at N+2 and is refused.
    if (b >= first && b + count <= first + GFX_HLSL_REGISTERS_PER_CLASS) return 0;
    // Indexed by the register class value, so the letters must stay in the enum's order.
    static const char kLetters[] = "btsu";
    *messages += "gfx_compile_hlsl: '";
    *messages += object.name;
    *messages += "' uses registers beyond ";
    *messages += kLetters[cls];
    *messages += std::to_string(GFX_HLSL_REGISTERS_PER_CLASS - 1);
    *messages += '\n';
    return -1;
}

// Needs a linked program whose mapIO has already run, since the bindings compared here are the
// final, shifted ones. It carries on after a failure so that one compile reports every offender.
int gfx_check_binding_ranges(glslang::TProgram *program, std::string *messages) {
    if (!program->buildReflection(EShReflectionDefault)) return 0;
    int result = 0;
    for (int i = 0; i < program->getNumUniformVariables(); ++i) {
        const glslang::TObjectReflection &u = program->getUniform(i);
        // Reflection also lists plain constants that live inside blocks; these have no register of
        // their own, so only textures, samplers and images are checked here.
        if (u.getType() != nullptr && u.getType()->getBasicType() == glslang::EbtSampler &&
            gfx_check_one_binding(u, false, messages) != 0)
            result = -1;
    }
    for (int i = 0; i < program->getNumUniformBlocks(); ++i)
        if (gfx_check_one_binding(program->getUniformBlock(i), false, messages) != 0) result = -1;
    for (int i = 0; i < program->getNumBufferBlocks(); ++i)
        if (gfx_check_one_binding(program->getBufferBlock(i), true, messages) != 0) result = -1;
    return result;
}

// Local includes read relative to the including file's folder; the contents stay with the result
// until glslang releases it. Nesting is bounded so a file including itself fails instead of
// recursing without end.
class GfxFolderIncluder : public glslang::TShader::Includer {
public:
    GfxFolderIncluder(const char *folder, const char *top_name) : folder_(folder), top_name_(top_name) {}

    // Resolves a header against the folder of the file that includes it. With folder "a",
    // "inc/x.h" opens "a/inc/x.h", and "y.h" included from there opens "a/inc/y.h". A null return
    // tells glslang the include failed.
    IncludeResult *includeLocal(const char *header, const char *includer, size_t depth) override {
        if (header == nullptr || depth > 16) return nullptr;
        std::string base = folder_;
        // The top-level source is known by its display name, which need not be a path, so it uses
        // the folder given to the constructor instead.
        if (includer != nullptr && top_name_ != includer) {
            std::string from = includer;
            size_t slash = from.find_last_of('/');
            if (slash != std::string::npos) base = from.substr(0, slash);
        }
        std::string path = header[0] == '/' ? std::string(header) : base + "/" + header;
        std::ifstream in(path, std::ios::binary);
        if (!in) return nullptr;
        auto *text = new std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The path given as the result's name comes back as the includer of nested headers, which
        // is how their folder is found. The text pointer refers into the heap string, so that
        // string travels along as userData.
        return new IncludeResult(path, text->data(), text->size(), text);
    }

    // Frees the string together with the result; glslang must not read the header text after this
    // call.
    void releaseInclude(IncludeResult *result) override {
        if (result == nullptr) return;
        delete static_cast<std::string *>(result->userData);
        delete result;
    }

private:
    std::string folder_;
    std::string top_name_;
};

}  // namespace

// Appends to messages rather than replacing them, and does so even when the module passes, so
// warnings can arrive with a return of 0. A null messages discards the text.
int gfx_validate_spirv(const uint32_t *words, size_t word_count, std::string *messages) {
    if (words == nullptr || word_count == 0) {
        if (messages != nullptr) *messages += "spirv: empty module\n";
        return -1;
    }
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_3);
    std::string local;
    tools.SetMessageConsumer([&local](spv_message_level_t, const char *, const spv_position_t &pos,
                                      const char *text) {
        local += "spirv-val: ";
        if (pos.index != 0) {
            local += "word ";
            local += std::to_string(pos.index);
            local += ": ";
        }
        local += text;
        local += '\n';
    });
    spvtools::ValidatorOptions options;
    // Accepts block members packed at scalar alignment, which the default layout rules refuse.
    // Running such a module requires the device's scalarBlockLayout feature.
    options.SetScalarBlockLayout(true);
    const bool ok = tools.Validate(words, word_count, options);
    if (messages != nullptr) *messages += local;
    return ok ? 0 : -1;
}

// Clears both outputs first and fills spirv only at the very end, so every failure after that
// leaves it empty. Returns 0 or -1.
int gfx_compile_hlsl(const GfxCompileRequest &request, GfxCompiledShader *out) {
    if (out == nullptr) return -1;
    out->spirv.clear();
    out->messages.clear();
    EShLanguage stage = EShLangVertex;
    if (request.text == nullptr) {
        out->messages = "gfx_compile_hlsl: no source text\n";
        return -1;
    }
    if (!gfx_target_stage(request.target, &stage)) {
        out->messages = "gfx_compile_hlsl: unsupported target ";
        out->messages += request.target != nullptr ? request.target : "(null)";
        out->messages += '\n';
        return -1;
    }
    const char *entry = request.entry != nullptr && request.entry[0] != '\0' ? request.entry : "main";
    // The same name goes to glslang and to the includer, which compares the two to recognise the
    // top-level file.
    const char *name = request.source_name != nullptr ? request.source_name : "hlsl";
    gfx_glslang_init();

    // The shader must die before the program that links it (glslang's rule).
    auto program = std::make_unique<glslang::TProgram>();
    // Locals are destroyed in reverse order, so declaring the shader after the program is what
    // gives the order required above.
    auto shader = std::make_unique<glslang::TShader>(stage);
    const char *strings[1] = {request.text};
    const int lengths[1] = {static_cast<int>(request.length)};
    const char *names[1] = {name};
    // glslang takes int lengths; the narrowed value above is not used until this check has passed.
    if (request.length > static_cast<size_t>(INT32_MAX)) {
        out->messages = "gfx_compile_hlsl: source too long\n";
        return -1;
    }
    shader->setStringsWithLengthsAndNames(strings, lengths, names, 1);
    std::string preamble;
    gfx_append_macros(request.macros, &preamble);
    // glslang keeps the pointer, not a copy, so the preamble string must outlive the parse. The
    // same holds for the source, length and name arrays.
    if (!preamble.empty()) shader->setPreamble(preamble.c_str());
    shader->setEntryPoint(entry);
    shader->setSourceEntryPoint(entry);
    shader->setEnvInput(glslang::EShSourceHlsl, stage, glslang::EShClientVulkan, 100);
    shader->setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_3);
    shader->setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_6);
    shader->setHlslIoMapping(true);
    shader->setAutoMapBindings(true);
    // Each class starts at its own base binding, because b0, t0, s0 and u0 may coexist in HLSL but
    // would collide in one Vulkan set. A texture at t3 lands on the t base plus 3.
    shader->setShiftBinding(glslang::EResUbo, gfx_hlsl_binding(GFX_HLSL_REG_B, 0));
    shader->setShiftBinding(glslang::EResTexture, gfx_hlsl_binding(GFX_HLSL_REG_T, 0));
    shader->setShiftBinding(glslang::EResSampler, gfx_hlsl_binding(GFX_HLSL_REG_S, 0));
    shader->setShiftBinding(glslang::EResUav, gfx_hlsl_binding(GFX_HLSL_REG_U, 0));
    shader->setShiftBinding(glslang::EResSsbo, gfx_hlsl_binding(GFX_HLSL_REG_U, 0));
    shader->setShiftBinding(glslang::EResImage, gfx_hlsl_binding(GFX_HLSL_REG_U, 0));
    // Direct3D's pixel shaders read SV_Position.w as the clip-space w, Vulkan's FragCoord.w as its
    // reciprocal; the viewport, not the shader, flips Y.
    if (stage == EShLangFragment) shader->setDxPositionW(true);
    shader->setInvertY(false);

    const auto messages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules |
                                                   EShMsgReadHlsl | EShMsgHlslOffsets);
    bool parsed = false;
    // Without a folder, glslang's default includer refuses every #include.
    if (request.include_folder != nullptr) {
        GfxFolderIncluder includer(request.include_folder, name);
        parsed = shader->parse(GetDefaultResources(), 100, false, messages, includer);
    } else {
        parsed = shader->parse(GetDefaultResources(), 100, false, messages);
    }
    if (!parsed) {
        gfx_append_log(nullptr, shader->getInfoLog(), &out->messages);
        if (out->messages.empty()) out->messages = "gfx_compile_hlsl: compile failed\n";
        return -1;
    }
    program->addShader(shader.get());
    // mapIO runs only after a successful link and applies the shifts and automatic bindings set
    // above.
    if (!program->link(messages) || !program->mapIO()) {
        gfx_append_log(nullptr, shader->getInfoLog(), &out->messages);
        gfx_append_log(nullptr, program->getInfoLog(), &out->messages);
        // This matches glslang's own wording; the added line names the entry point and source that
        // were asked for.
        if (out->messages.find("Entry point not found") != std::string::npos) {
            out->messages += "gfx_compile_hlsl: no entry point '";
            out->messages += entry;
            out->messages += "' in ";
            out->messages += name;
            out->messages += '\n';
        }
        if (out->messages.empty()) out->messages = "gfx_compile_hlsl: link failed\n";
        return -1;
    }
    glslang::TIntermediate *intermediate = program->getIntermediate(stage);
    if (intermediate == nullptr) {
        out->messages = "gfx_compile_hlsl: no code for the stage\n";
        return -1;
    }
    // A register past its class's range would land on the next class's bindings.
    if (gfx_check_binding_ranges(program.get(), &out->messages) != 0) return -1;

    // Most shaders are legal SPIR-V as the front end writes them; HLSL that hands textures or
    // samplers to functions needs the optimizer's legalization, which costs several times the rest
    // of the compile on large shaders. So legalize only what the validator refuses unlegalized.
    std::vector<unsigned int> words;
    std::string spv_log;
    // The first pass runs with the optimizer off and ends the loop if the validator accepts its
    // words. Otherwise the second pass regenerates from the same intermediate with legalization,
    // and only its verdict is final.
    for (int legalize = 0; legalize < 2; ++legalize) {
        glslang::SpvOptions options;
        options.generateDebugInfo = false;
        options.disableOptimizer = legalize == 0;
        // Validation is done below instead, since its result decides whether a second pass is
        // needed.
        options.validate = false;
        spv::SpvBuildLogger logger;
        words.clear();
        glslang::GlslangToSpv(*intermediate, words, &logger, &options);
        spv_log = logger.getAllMessages();
        // On the first pass this moves on to the legalizing one; on the second it ends the loop,
        // and the empty check below reports the failure.
        if (words.empty()) continue;
        std::string validation;
        if (gfx_validate_spirv(words.data(), words.size(), &validation) == 0) break;
        if (legalize == 1) {
            out->messages += validation;
            gfx_append_log(nullptr, spv_log.c_str(), &out->messages);
            return -1;
        }
    }
    if (words.empty()) {
        gfx_append_log(nullptr, spv_log.c_str(), &out->messages);
        if (out->messages.empty()) out->messages = "gfx_compile_hlsl: no SPIR-V produced\n";
        return -1;
    }
    out->spirv.assign(words.begin(), words.end());
    return 0;
}

// An unreadable or null path returns GFX_E_FILE_NOT_FOUND with messages empty; a failed compile
// returns GFX_E_FAIL with the details in messages.
int32_t gfx_compile_hlsl_file(const char *path, const char *entry, const char *target, GfxCompiledShader *out) {
    if (out == nullptr) return GFX_E_INVALIDARG;
    out->spirv.clear();
    out->messages.clear();
    if (path == nullptr) return GFX_E_FILE_NOT_FOUND;
    std::ifstream in(path, std::ios::binary);
    if (!in) return GFX_E_FILE_NOT_FOUND;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return GFX_E_FILE_NOT_FOUND;
    std::string file = path;
    size_t slash = file.find_last_of('/');
    // "shaders/a.hlsl" gives "shaders" and a bare "a.hlsl" gives ".". For "/a.hlsl" the folder is
    // empty, and the includer's added slash still leads to the root.
    std::string folder = slash == std::string::npos ? std::string(".") : file.substr(0, slash);
    GfxCompileRequest request;
    // The request only borrows pointers into text and folder, which live until the compile
    // returns.
    request.text = text.data();
    request.length = text.size();
    request.source_name = path;
    request.entry = entry;
    request.target = target;
    request.include_folder = folder.c_str();
    return gfx_compile_hlsl(request, out) == 0 ? GFX_OK : GFX_E_FAIL;
}
