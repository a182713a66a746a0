// Root signatures (canonical bytes, set layouts, push constants), graphics pipelines with their
// attachment-format variants, and the pipeline library.
#include "gpu/gfx/gfx_internal.h"

#include "gpu/gfx/gfx_compile.h"

#include <algorithm>
#include <cstdio>

// Root signature descriptions are checked, written as little-endian words and later parsed and
// checked again to build a Vulkan descriptor set layout and pipeline layout. Graphics pipelines
// copy their description and shader code, build one variant at creation, and build further
// variants when a draw needs other attachment formats. A root signature has to exist before a
// pipeline is made from it and stay alive while variants may still be built, since each build
// reads its layout. The pipeline library is a Vulkan pipeline cache plus a list of names, saved
// with the identity of the device so that a blob from another driver is turned away.
static_assert(GFX_BINDING_SHIFT_CBV == gfx_hlsl_binding(GFX_HLSL_REG_B, 0));
// Layouts here compute a binding as shift plus register, while shader bindings come from
// gfx_hlsl_binding. Checking register 0 of each class at compile time keeps the two starting
// points equal; if they drifted apart, shaders would read from bindings the layout does not have.
static_assert(GFX_BINDING_SHIFT_SRV == gfx_hlsl_binding(GFX_HLSL_REG_T, 0));
static_assert(GFX_BINDING_SHIFT_SAMPLER == gfx_hlsl_binding(GFX_HLSL_REG_S, 0));
static_assert(GFX_BINDING_SHIFT_UAV == gfx_hlsl_binding(GFX_HLSL_REG_U, 0));

namespace {

// ---- Root-signature bytes --------------------------------------------------------------------

constexpr char ROOT_MAGIC[8] = {'V', 'X', 'R', 'O', 'O', 'T', '0', '1'};

// Appends to a byte vector it does not own. Integers go out lowest byte first whatever the host
// order, so 0x01020304 becomes 04 03 02 01, and floats go out as their bit pattern, which keeps
// them exact on the way back through Reader.
struct Writer {
    std::vector<uint8_t> *out;
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void f32(float f) {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        u32(v);
    }
};

// Bounded cursor over bytes owned by the caller. A failed read clears ok, returns 0 and moves
// nothing, so with fewer than 4 bytes left each later u32 fails as well. This lets callers read
// several fields in a row and test ok once. Code that moves p and left by hand has to compare left
// with the length first.
struct Reader {
    const uint8_t *p;
    size_t left;
    bool ok = true;
    uint32_t u32() {
        if (left < 4) {
            ok = false;
            return 0;
        }
        uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                     static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
        p += 4;
        left -= 4;
        return v;
    }
    float f32() {
        uint32_t v = u32();
        float f;
        std::memcpy(&f, &v, 4);
        return f;
    }
};

// The parsed form of a root signature (what the bytes say).
struct RootModel {
    uint32_t flags = 0;
    // params and ranges run in parallel: ranges[i] belongs to params[i] and is empty for a
    // parameter that is not a table. The ranges pointer inside a parsed parameter is not filled
    // in, so readers of the model go through this vector instead.
    std::vector<GfxRootParameter> params;
    std::vector<std::vector<GfxDescriptorRange>> ranges;
    std::vector<GfxStaticSampler> statics;
};

// Tessellation and geometry visibilities map to their Vulkan stages even though create_pipeline
// refuses such shaders. Values without a case fall back to vertex plus fragment, the two stages a
// pipeline here can have.
VkShaderStageFlags stages_of(uint32_t visibility) {
    switch (visibility) {
    case GFX_VISIBILITY_VERTEX:
        return VK_SHADER_STAGE_VERTEX_BIT;
    case GFX_VISIBILITY_PIXEL:
        return VK_SHADER_STAGE_FRAGMENT_BIT;
    case 2:
        return VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT;
    case 3:
        return VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT;
    case 4:
        return VK_SHADER_STAGE_GEOMETRY_BIT;
    default:
        return VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    }
}

// The checks both serialisation and creation make. Empty string: valid.
std::string validate(const RootModel &m) {
    if (m.params.size() > GFX_MAX_ROOT_PARAMS) return "more than 16 root parameters";
    bool used[128] = {};
    uint32_t constants = 0;
    // Marks a binding as taken and fails if it already was, or if it lies beyond the 128 tracked
    // slots. One map serves tables, CBVs and static samplers, because they all end up in the same
    // descriptor set. Visibility plays no part: register 0 of one class for the vertex stage and
    // again for the pixel stage counts as an overlap.
    auto claim = [&](uint32_t binding) -> bool {
        if (binding >= 128 || used[binding]) return false;
        used[binding] = true;
        return true;
    };
    for (size_t i = 0; i < m.params.size(); ++i) {
        const GfxRootParameter &p = m.params[i];
        if (p.visibility > 5) return "bad shader visibility";
        if (p.type == GFX_ROOT_PARAM_TABLE) {
            uint32_t offset = 0;
            for (const GfxDescriptorRange &r : m.ranges[i]) {
                if (r.register_space != 0) return "only register space 0 is supported";
                if (r.num_descriptors == 0 || r.num_descriptors > 32) return "descriptor range count must be 1 to 32";
                // The limit doubles as the type test: a range that is neither SRV nor sampler gets
                // 0 and is refused just below, before a binding shift is picked for it.
                uint32_t limit = r.type == GFX_RANGE_SRV ? GFX_MAX_SRV_REGISTERS
                                 : r.type == GFX_RANGE_SAMPLER ? GFX_MAX_SAMPLER_REGISTERS
                                                               : 0;
                if (limit == 0) return "only SRV and sampler ranges are supported in tables";
                if (r.base_register + r.num_descriptors > limit) return "register out of range";
                uint32_t shift = r.type == GFX_RANGE_SRV ? GFX_BINDING_SHIFT_SRV : GFX_BINDING_SHIFT_SAMPLER;
                for (uint32_t k = 0; k < r.num_descriptors; ++k)
                    if (!claim(shift + r.base_register + k)) return "overlapping registers";
                uint32_t start = r.offset_in_table == GFX_RANGE_OFFSET_APPEND ? offset : r.offset_in_table;
                offset = start + r.num_descriptors;
            }
            if (m.ranges[i].empty()) return "empty descriptor table";
        } else if (p.type == GFX_ROOT_PARAM_CONSTANTS) {
            if (p.register_space != 0) return "only register space 0 is supported";
            if (p.num_values == 0) return "root constants need at least one value";
            // Root constants turn into push constants and use no descriptor, so they claim no
            // binding. Only their total across parameters is limited.
            constants += p.num_values;
        } else if (p.type == GFX_ROOT_PARAM_CBV) {
            if (p.register_space != 0) return "only register space 0 is supported";
            if (p.shader_register >= GFX_MAX_CBV_REGISTERS) return "register out of range";
            if (!claim(GFX_BINDING_SHIFT_CBV + p.shader_register)) return "overlapping registers";
        } else {
            return "unsupported root parameter type";
        }
    }
    // 32 values of 4 bytes make 128 bytes, the push constant size that every Vulkan device has to
    // support.
    if (constants > 32) return "more than 128 bytes of root constants";
    for (const GfxStaticSampler &s : m.statics) {
        if (s.register_space != 0) return "only register space 0 is supported";
        if (s.shader_register >= GFX_MAX_SAMPLER_REGISTERS) return "register out of range";
        if (!claim(GFX_BINDING_SHIFT_SAMPLER + s.shader_register)) return "overlapping registers";
    }
    return std::string();
}

// Reads the layout that gfx_serialize_root_signature writes. It checks the shape only, meaning
// magic, counts and length; whether registers and types make sense is left to validate, which the
// caller runs next. On failure *m may be partly filled and should be dropped.
bool parse(const void *blob, size_t size, RootModel *m) {
    if (size < sizeof ROOT_MAGIC || std::memcmp(blob, ROOT_MAGIC, sizeof ROOT_MAGIC) != 0) return false;
    Reader r{static_cast<const uint8_t *>(blob) + sizeof ROOT_MAGIC, size - sizeof ROOT_MAGIC};
    m->flags = r.u32();
    uint32_t np = r.u32();
    // The count is checked before the resize, so a damaged blob cannot ask for a huge allocation.
    if (!r.ok || np > GFX_MAX_ROOT_PARAMS) return false;
    m->params.resize(np);
    m->ranges.resize(np);
    for (uint32_t i = 0; i < np && r.ok; ++i) {
        GfxRootParameter &p = m->params[i];
        p = GfxRootParameter{};
        p.type = r.u32();
        p.visibility = r.u32();
        if (p.type == GFX_ROOT_PARAM_TABLE) {
            uint32_t nr = r.u32();
            // A truncated read gives 0 here and passes this test, but it also clears r.ok, which
            // ends the loops and makes the later check fail.
            if (nr > 32) return false;
            for (uint32_t k = 0; k < nr && r.ok; ++k) {
                GfxDescriptorRange range{};
                range.type = r.u32();
                range.num_descriptors = r.u32();
                range.base_register = r.u32();
                range.register_space = r.u32();
                range.offset_in_table = r.u32();
                m->ranges[i].push_back(range);
            }
            p.num_ranges = nr;
        } else {
            // All four words are present for every parameter that is not a table, whatever its
            // type, so both sides step through the same number of bytes.
            p.shader_register = r.u32();
            p.register_space = r.u32();
            p.num_values = r.u32();
            p.cbv_size = r.u32();
        }
    }
    uint32_t ns = r.u32();
    if (!r.ok || ns > 32) return false;
    for (uint32_t i = 0; i < ns && r.ok; ++i) {
        GfxStaticSampler s{};
        s.filter = r.u32();
        s.address_u = r.u32();
        s.address_v = r.u32();
        s.address_w = r.u32();
        s.mip_lod_bias = r.f32();
        s.max_anisotropy = r.u32();
        s.comparison_func = r.u32();
        s.border_color = r.u32();
        s.min_lod = r.f32();
        s.max_lod = r.f32();
        s.shader_register = r.u32();
        s.register_space = r.u32();
        s.visibility = r.u32();
        m->statics.push_back(s);
    }
    // Leftover bytes are an error too. With no parameters and no samplers the blob is 8 bytes of
    // magic plus three words, 20 bytes in all, and a 21st byte makes it invalid.
    return r.ok && r.left == 0;
}

// ---- Pipelines -----------------------------------------------------------------------------

VkBlendFactor blend_factor(uint32_t f) {
    switch (f) {
    case GFX_BLEND_ZERO:
        return VK_BLEND_FACTOR_ZERO;
    case GFX_BLEND_ONE:
        return VK_BLEND_FACTOR_ONE;
    case GFX_BLEND_SRC_COLOR:
        return VK_BLEND_FACTOR_SRC_COLOR;
    case GFX_BLEND_INV_SRC_COLOR:
        return VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
    case GFX_BLEND_SRC_ALPHA:
        return VK_BLEND_FACTOR_SRC_ALPHA;
    case GFX_BLEND_INV_SRC_ALPHA:
        return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    case GFX_BLEND_DEST_ALPHA:
        return VK_BLEND_FACTOR_DST_ALPHA;
    case GFX_BLEND_INV_DEST_ALPHA:
        return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
    case GFX_BLEND_DEST_COLOR:
        return VK_BLEND_FACTOR_DST_COLOR;
    case GFX_BLEND_INV_DEST_COLOR:
        return VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR;
    case GFX_BLEND_SRC_ALPHA_SAT:
        return VK_BLEND_FACTOR_SRC_ALPHA_SATURATE;
    case GFX_BLEND_BLEND_FACTOR:
        return VK_BLEND_FACTOR_CONSTANT_COLOR;
    case GFX_BLEND_INV_BLEND_FACTOR:
        return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR;
    case 16:
        return VK_BLEND_FACTOR_SRC1_COLOR;
    case 17:
        return VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR;
    case 18:
        return VK_BLEND_FACTOR_SRC1_ALPHA;
    case 19:
        return VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA;
    default:
        return VK_BLEND_FACTOR_ONE;
    }
}

VkBlendOp blend_op(uint32_t op) {
    switch (op) {
    case GFX_BLEND_OP_SUBTRACT:
        return VK_BLEND_OP_SUBTRACT;
    case GFX_BLEND_OP_REV_SUBTRACT:
        return VK_BLEND_OP_REVERSE_SUBTRACT;
    case GFX_BLEND_OP_MIN:
        return VK_BLEND_OP_MIN;
    case GFX_BLEND_OP_MAX:
        return VK_BLEND_OP_MAX;
    default:
        return VK_BLEND_OP_ADD;
    }
}

// The table is indexed by the incoming value, so the order of its entries is the mapping and must
// not be rearranged to follow the Vulkan enum. Values from 16 up leave the target unchanged
// through NO_OP.
VkLogicOp logic_op(uint32_t op) {
    static const VkLogicOp table[16] = {
        VK_LOGIC_OP_CLEAR,        VK_LOGIC_OP_SET,          VK_LOGIC_OP_COPY,         VK_LOGIC_OP_COPY_INVERTED,
        VK_LOGIC_OP_NO_OP,        VK_LOGIC_OP_INVERT,       VK_LOGIC_OP_AND,          VK_LOGIC_OP_NAND,
        VK_LOGIC_OP_OR,           VK_LOGIC_OP_NOR,          VK_LOGIC_OP_XOR,          VK_LOGIC_OP_EQUIVALENT,
        VK_LOGIC_OP_AND_REVERSE,  VK_LOGIC_OP_AND_INVERTED, VK_LOGIC_OP_OR_REVERSE,   VK_LOGIC_OP_OR_INVERTED,
    };
    return op < 16 ? table[op] : VK_LOGIC_OP_NO_OP;
}

VkStencilOp stencil_op(uint32_t op) {
    switch (op) {
    case GFX_STENCIL_OP_ZERO:
        return VK_STENCIL_OP_ZERO;
    case GFX_STENCIL_OP_REPLACE:
        return VK_STENCIL_OP_REPLACE;
    case GFX_STENCIL_OP_INCR_SAT:
        return VK_STENCIL_OP_INCREMENT_AND_CLAMP;
    case GFX_STENCIL_OP_DECR_SAT:
        return VK_STENCIL_OP_DECREMENT_AND_CLAMP;
    case GFX_STENCIL_OP_INVERT:
        return VK_STENCIL_OP_INVERT;
    case GFX_STENCIL_OP_INCR:
        return VK_STENCIL_OP_INCREMENT_AND_WRAP;
    case GFX_STENCIL_OP_DECR:
        return VK_STENCIL_OP_DECREMENT_AND_WRAP;
    default:
        return VK_STENCIL_OP_KEEP;
    }
}

// Both faces share the read and write masks, which come from the depth-stencil description and not
// from the face. The reference value stays 0 because it is dynamic state, set while recording.
VkStencilOpState stencil_state(const GfxStencilOpDesc &s, const GfxDepthStencilDesc &d) {
    VkStencilOpState o{};
    o.failOp = stencil_op(s.fail_op);
    o.depthFailOp = stencil_op(s.depth_fail_op);
    o.passOp = stencil_op(s.pass_op);
    o.compareOp = gfx_compare_op(s.func);
    o.compareMask = d.stencil_read_mask;
    o.writeMask = d.stencil_write_mask;
    return o;
}

// The name of the module's first entry point (OpEntryPoint), "main" when it cannot be read.
std::string entry_point_of(const std::vector<uint32_t> &code) {
    // A SPIR-V module starts with a five-word header, so instructions begin at word 5. Each
    // instruction's first word holds its length in words in the high half and its opcode in the
    // low half.
    size_t i = 5;
    while (i < code.size()) {
        uint32_t words = code[i] >> 16;
        uint32_t op = code[i] & 0xFFFF;
        // A length of 0 would loop forever, and one past the end would read outside the module, so
        // either stops the walk and the default name is used.
        if (words == 0 || i + words > code.size()) break;
        // Opcode 15 is OpEntryPoint. Its words are the header, the execution model, the function
        // id and then the name, so the name starts at word 3. Its length is capped at the bytes
        // left in the instruction in case the terminator is missing.
        if (op == 15 && words > 3) {
            const char *name = reinterpret_cast<const char *>(&code[i + 3]);
            size_t max = (words - 3) * 4;
            return std::string(name, strnlen(name, max));
        }
        i += words;
    }
    return "main";
}

bool make_module(GfxDevice *d, const std::vector<uint32_t> &code, VkShaderModule *out) {
    // The magic is compared in host byte order, so a module stored with swapped bytes is refused
    // here before Vulkan sees it. Five words is the bare header.
    if (code.size() < 5 || code[0] != 0x07230203u) return false;
    VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    ci.codeSize = code.size() * 4;
    ci.pCode = code.data();
    return vkCreateShaderModule(d->dev, &ci, nullptr, out) == VK_SUCCESS;
}

// Rounds the size up to whole words and leaves the padding zero: 6 bytes become 2 words with the
// last 2 bytes 0. The copy also gives vkCreateShaderModule the 4-byte alignment it needs, which
// the caller's pointer may lack.
std::vector<uint32_t> copy_code(const GfxShaderBytecode &b) {
    std::vector<uint32_t> v((b.size + 3) / 4);
    if (b.size != 0) std::memcpy(v.data(), b.code, b.size);
    return v;
}

// Translates the stored description into Vulkan state for one set of attachment formats. Only the
// formats and their count vary between variants; all else is read from p, so it can run again long
// after creation. color_count must not exceed 8, the size of the blend array. The Vulkan structs
// point at locals of this function, which therefore have to stay in scope until the create call at
// the end.
VkPipeline build_pipeline(GfxPipeline *p, uint32_t color_count, const VkFormat *color, VkFormat depth,
                          VkFormat stencil) {
    GfxDevice *d = p->device;
    const GfxGraphicsPipelineDesc &g = p->desc;
    // These strings own the characters that pName points to, so they have to outlive the create
    // call. Without pixel code ps_entry is just the default name and goes unused.
    std::string vs_entry = entry_point_of(p->vs_code);
    std::string ps_entry = entry_point_of(p->ps_code);
    VkPipelineShaderStageCreateInfo stages[2]{};
    uint32_t nstages = 0;
    stages[nstages] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    stages[nstages].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[nstages].module = p->vs_module;
    stages[nstages].pName = vs_entry.c_str();
    ++nstages;
    // Leaving out the pixel shader is allowed, for example for depth-only passes; the pipeline
    // then has a single stage.
    if (p->ps_module != VK_NULL_HANDLE) {
        stages[nstages] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        stages[nstages].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
        stages[nstages].module = p->ps_module;
        stages[nstages].pName = ps_entry.c_str();
        ++nstages;
    }

    // Vertex input: element n at location n; one binding per input slot, strides set per draw.
    std::vector<VkVertexInputBindingDescription> bindings;
    std::vector<VkVertexInputAttributeDescription> attributes;
    // Running end of the data in each slot, used for elements that ask to be appended. In one
    // slot, a 12-byte element followed by an appended 8-byte one get offsets 0 and 12, and the
    // next would start at 20.
    uint32_t next_offset[16] = {};
    for (uint32_t i = 0; i < g.input_layout.num_elements; ++i) {
        const GfxInputElement &e = g.input_layout.elements[i];
        // The mask keeps the index inside next_offset, which has 16 entries.
        uint32_t slot = e.input_slot & 15;
        bool found = false;
        for (const auto &b : bindings) found = found || b.binding == slot;
        if (!found) {
            VkVertexInputBindingDescription b{};
            b.binding = slot;
            b.stride = 0;
            // Vulkan has one input rate per binding, so the first element that uses a slot decides
            // it for later elements in that slot.
            b.inputRate = e.input_slot_class == GFX_INPUT_PER_INSTANCE ? VK_VERTEX_INPUT_RATE_INSTANCE
                                                                       : VK_VERTEX_INPUT_RATE_VERTEX;
            bindings.push_back(b);
        }
        VkVertexInputAttributeDescription a{};
        a.location = i;
        a.binding = slot;
        a.format = gfx_format_info(e.format).vk;
        a.offset = e.aligned_byte_offset == GFX_APPEND_ALIGNED_ELEMENT ? next_offset[slot] : e.aligned_byte_offset;
        // An explicit offset moves the running end as well, so an appended element follows the one
        // listed before it and not the furthest one in the slot.
        next_offset[slot] = a.offset + gfx_format_bytes(e.format);
        attributes.push_back(a);
    }
    VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vi.vertexBindingDescriptionCount = static_cast<uint32_t>(bindings.size());
    vi.pVertexBindingDescriptions = bindings.data();
    vi.vertexAttributeDescriptionCount = static_cast<uint32_t>(attributes.size());
    vi.pVertexAttributeDescriptions = attributes.data();

    VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    // The exact topology is set while recording, but Vulkan by default requires it to stay in the
    // class named here. A list type stands for its class: a triangle strip can be drawn with a
    // TRIANGLE_LIST pipeline, a line list cannot.
    ia.topology = g.primitive_topology_type == GFX_TOPOLOGY_TYPE_POINT  ? VK_PRIMITIVE_TOPOLOGY_POINT_LIST
                  : g.primitive_topology_type == GFX_TOPOLOGY_TYPE_LINE ? VK_PRIMITIVE_TOPOLOGY_LINE_LIST
                                                                        : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    // Viewports and scissors themselves are dynamic, so only their number is fixed here and the
    // array pointers stay null.
    vp.viewportCount = 1;
    vp.scissorCount = 1;

    const GfxRasterizerDesc &r = g.rasterizer;
    VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    // Turning off depth clipping is expressed as depth clamping, and it only takes effect when the
    // device has that feature. Otherwise primitives are still clipped in depth.
    rs.depthClampEnable = r.depth_clip_enable == 0 && d->depth_clamp ? VK_TRUE : VK_FALSE;
    rs.polygonMode = r.fill_mode == GFX_FILL_WIREFRAME ? VK_POLYGON_MODE_LINE : VK_POLYGON_MODE_FILL;
    rs.cullMode = r.cull_mode == GFX_CULL_FRONT  ? VK_CULL_MODE_FRONT_BIT
                  : r.cull_mode == GFX_CULL_BACK ? VK_CULL_MODE_BACK_BIT
                                                 : VK_CULL_MODE_NONE;
    rs.frontFace = r.front_counter_clockwise != 0 ? VK_FRONT_FACE_COUNTER_CLOCKWISE : VK_FRONT_FACE_CLOCKWISE;
    rs.depthBiasEnable = (r.depth_bias != 0 || r.slope_scaled_depth_bias != 0.0f) ? VK_TRUE : VK_FALSE;
    rs.depthBiasConstantFactor = static_cast<float>(r.depth_bias);
    rs.depthBiasClamp = r.depth_bias_clamp;
    rs.depthBiasSlopeFactor = r.slope_scaled_depth_bias;
    // Any other width needs the wideLines feature.
    rs.lineWidth = 1.0f;

    VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    ms.rasterizationSamples = g.sample_count > 1 ? static_cast<VkSampleCountFlagBits>(g.sample_count)
                                                 : VK_SAMPLE_COUNT_1_BIT;
    // Vulkan takes a pointer to the mask, so it needs a local that lives until the pipeline is
    // created. One 32-bit word covers up to 32 samples.
    VkSampleMask mask = g.sample_mask;
    ms.pSampleMask = &mask;
    ms.alphaToCoverageEnable = g.blend.alpha_to_coverage != 0 ? VK_TRUE : VK_FALSE;

    const GfxDepthStencilDesc &ds = g.depth_stencil;
    VkPipelineDepthStencilStateCreateInfo dsi{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    dsi.depthTestEnable = ds.depth_enable != 0 ? VK_TRUE : VK_FALSE;
    // Depth writes need both the depth test and a non-zero write mask.
    dsi.depthWriteEnable = ds.depth_enable != 0 && ds.depth_write_mask != 0 ? VK_TRUE : VK_FALSE;
    dsi.depthCompareOp = gfx_compare_op(ds.depth_func);
    dsi.stencilTestEnable = ds.stencil_enable != 0 ? VK_TRUE : VK_FALSE;
    dsi.front = stencil_state(ds.front_face, ds);
    dsi.back = stencil_state(ds.back_face, ds);
    dsi.maxDepthBounds = 1.0f;

    VkPipelineColorBlendAttachmentState att[8]{};
    for (uint32_t i = 0; i < color_count; ++i) {
        // Without independent blending, target 0's settings are used for all the attachments, and
        // whatever the description holds for the other targets is ignored.
        const GfxRenderTargetBlend &b = g.blend.render_target[g.blend.independent_blend != 0 ? i : 0];
        // A logic operation takes the place of blending, so blending is switched off where one is
        // enabled.
        att[i].blendEnable = b.blend_enable != 0 && b.logic_op_enable == 0 ? VK_TRUE : VK_FALSE;
        att[i].srcColorBlendFactor = blend_factor(b.src_blend);
        att[i].dstColorBlendFactor = blend_factor(b.dest_blend);
        att[i].colorBlendOp = blend_op(b.blend_op);
        att[i].srcAlphaBlendFactor = blend_factor(b.src_blend_alpha);
        att[i].dstAlphaBlendFactor = blend_factor(b.dest_blend_alpha);
        att[i].alphaBlendOp = blend_op(b.blend_op_alpha);
        att[i].colorWriteMask = b.write_mask & 0xF;
    }
    VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    // Vulkan has one logic operation for the whole pipeline, so target 0 decides even with
    // independent blending.
    cb.logicOpEnable = g.blend.render_target[0].logic_op_enable != 0 ? VK_TRUE : VK_FALSE;
    cb.logicOp = logic_op(g.blend.render_target[0].logic_op);
    cb.attachmentCount = color_count;
    cb.pAttachments = att;

    // The vertex stride state has to stay last: the count below is reduced by one to leave it out
    // when there are no vertex bindings. A state added after it would be dropped in its place. The
    // command recorder must set each of these before drawing with the pipeline.
    VkDynamicState dyn[] = {VK_DYNAMIC_STATE_VIEWPORT,
                            VK_DYNAMIC_STATE_SCISSOR,
                            VK_DYNAMIC_STATE_BLEND_CONSTANTS,
                            VK_DYNAMIC_STATE_STENCIL_REFERENCE,
                            VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY,
                            VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE,
                            VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE};
    VkPipelineDynamicStateCreateInfo dy{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    // Strides come with the vertex buffers; a pipeline without any takes none.
    dy.dynamicStateCount = sizeof dyn / sizeof dyn[0] - (bindings.empty() ? 1 : 0);
    dy.pDynamicStates = dyn;

    // Formats are chained in because the pipeline is made for dynamic rendering, with no render
    // pass object. This is the part that makes a variant fit one set of attachments.
    VkPipelineRenderingCreateInfo ri{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    ri.colorAttachmentCount = color_count;
    ri.pColorAttachmentFormats = color;
    ri.depthAttachmentFormat = depth;
    ri.stencilAttachmentFormat = stencil;

    VkGraphicsPipelineCreateInfo ci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    ci.pNext = &ri;
    ci.stageCount = nstages;
    ci.pStages = stages;
    ci.pVertexInputState = &vi;
    ci.pInputAssemblyState = &ia;
    ci.pViewportState = &vp;
    ci.pRasterizationState = &rs;
    ci.pMultisampleState = &ms;
    ci.pDepthStencilState = &dsi;
    ci.pColorBlendState = &cb;
    ci.pDynamicState = &dy;
    ci.layout = p->root->layout;
    VkPipeline pipe = VK_NULL_HANDLE;
    if (!gfx_check(d, vkCreateGraphicsPipelines(d->dev, p->cache, 1, &ci, nullptr, &pipe))) return VK_NULL_HANDLE;
    return pipe;
}

// Derives the formats of the first variant from the description. color must have room for 8
// entries. Without a depth format both depth and stencil stay UNDEFINED; a combined format is
// reported in both, and one without a stencil aspect only in depth.
void attachment_formats(const GfxDevice *d, const GfxGraphicsPipelineDesc &g, uint32_t *count, VkFormat *color,
                        VkFormat *depth, VkFormat *stencil) {
    *count = std::min<uint32_t>(g.num_render_targets, 8);
    for (uint32_t i = 0; i < *count; ++i) color[i] = gfx_device_vk_format(d, g.rtv_formats[i]);
    *depth = VK_FORMAT_UNDEFINED;
    *stencil = VK_FORMAT_UNDEFINED;
    if (g.dsv_format != GFX_FORMAT_UNKNOWN) {
        VkFormat f = gfx_device_vk_format(d, g.dsv_format);
        GfxFormatInfo fi = gfx_format_info(g.dsv_format);
        *depth = f;
        if ((fi.aspects & VK_IMAGE_ASPECT_STENCIL_BIT) != 0) *stencil = f;
    }
}

// Shared by direct creation and the library, which differ only in the cache they pass. The cache
// handle is kept for later variants, so it has to stay valid as long as those may be built. *out
// is set only on success, with a reference count of 1 that belongs to the caller.
int32_t create_pipeline(GfxDevice *d, const GfxGraphicsPipelineDesc *desc, VkPipelineCache cache, GfxPipeline **out) {
    *out = nullptr;
    // A vertex shader is required. Stages and stream output that are not supported get their own
    // code below, so a caller can tell them from a malformed description.
    if (desc == nullptr || desc->root_signature == nullptr || desc->vs.size == 0) return GFX_E_INVALIDARG;
    if (desc->ds.size != 0 || desc->hs.size != 0 || desc->gs.size != 0) return GFX_E_NOTIMPL;
    if (desc->stream_output.num_entries != 0 || desc->stream_output.num_strides != 0) return GFX_E_NOTIMPL;
    if (desc->num_render_targets > 8 || desc->input_layout.num_elements > 16) return GFX_E_INVALIDARG;
    auto *p = new GfxPipeline{};
    p->refs.store(1);
    p->device = d;
    p->root = desc->root_signature;
    // This copy still points into the caller's memory. The lines below replace the shader and
    // input layout pointers with ones owned by the pipeline, because build_pipeline reads them
    // again for later variants.
    p->desc = *desc;
    p->cache = cache;
    p->vs_code = copy_code(desc->vs);
    p->ps_code = copy_code(desc->ps);
    p->semantic_names.reserve(desc->input_layout.num_elements);
    for (uint32_t i = 0; i < desc->input_layout.num_elements; ++i) {
        p->elements.push_back(desc->input_layout.elements[i]);
        p->semantic_names.emplace_back(desc->input_layout.elements[i].semantic_name != nullptr
                                           ? desc->input_layout.elements[i].semantic_name
                                           : "");
    }
    // Name pointers are taken only once semantic_names has stopped growing. Short strings keep
    // their text inside the string object, so a reallocation would leave earlier pointers
    // dangling.
    for (uint32_t i = 0; i < p->elements.size(); ++i) p->elements[i].semantic_name = p->semantic_names[i].c_str();
    p->desc.input_layout.elements = p->elements.data();
    p->desc.vs = GfxShaderBytecode{p->vs_code.data(), p->vs_code.size() * 4};
    p->desc.ps = GfxShaderBytecode{p->ps_code.empty() ? nullptr : p->ps_code.data(), p->ps_code.size() * 4};
    // The cached pipeline blob is not copied, so its pointer is cleared before it can outlive the
    // caller's data.
    p->desc.cached_pso = GfxCachedPipeline{};
    bool ok = make_module(d, p->vs_code, &p->vs_module) &&
              (p->ps_code.empty() || make_module(d, p->ps_code, &p->ps_module));
    if (ok) {
        GfxPipelineVariant v{};
        // Building the variant for the declared formats at once makes a bad description fail here
        // and not at the first draw, and spares that draw the build when its attachments match.
        attachment_formats(d, p->desc, &v.color_count, v.color, &v.depth, &v.stencil);
        v.pipeline = build_pipeline(p, v.color_count, v.color, v.depth, v.stencil);
        ok = v.pipeline != VK_NULL_HANDLE;
        if (ok) p->variants.push_back(v);
    }
    if (!ok) {
        // The count is still 1, so this frees the pipeline and whichever modules were made before
        // the failure.
        gfx_pipeline_release(p);
        return GFX_E_INVALIDARG;
    }
    *out = p;
    return GFX_OK;
}

constexpr char LIB_MAGIC[8] = {'V', 'X', 'P', 'L', 'I', 'B', '0', '1'};

}  // namespace

// ---- Root signatures ---------------------------------------------------------------------------

int32_t gfx_serialize_root_signature(const GfxRootSignatureDesc *desc, std::vector<uint8_t> *blob,
                                     std::string *error) {
    // The description is first copied into the same model that parse produces, so one validate
    // covers both directions.
    RootModel m;
    m.flags = desc->flags;
    for (uint32_t i = 0; i < desc->num_parameters; ++i) {
        m.params.push_back(desc->parameters[i]);
        std::vector<GfxDescriptorRange> ranges;
        if (desc->parameters[i].type == GFX_ROOT_PARAM_TABLE)
            for (uint32_t k = 0; k < desc->parameters[i].num_ranges; ++k) ranges.push_back(desc->parameters[i].ranges[k]);
        m.ranges.push_back(ranges);
    }
    for (uint32_t i = 0; i < desc->num_static_samplers; ++i) m.statics.push_back(desc->static_samplers[i]);
    std::string why = validate(m);
    if (!why.empty()) {
        // *blob is left as it was on failure, since it is first written after this check. The
        // error text is optional.
        if (error != nullptr) *error = why;
        return GFX_E_INVALIDARG;
    }
    // After the magic come flags and a parameter count. A table takes 3 words plus 5 per range,
    // any other parameter takes 6 words, and a static sampler takes 13. A signature with one CBV
    // is thus 8 + 8 + 24 + 4 = 44 bytes. Changing this order means changing parse with it.
    blob->assign(ROOT_MAGIC, ROOT_MAGIC + sizeof ROOT_MAGIC);
    Writer w{blob};
    w.u32(m.flags);
    w.u32(static_cast<uint32_t>(m.params.size()));
    for (size_t i = 0; i < m.params.size(); ++i) {
        const GfxRootParameter &p = m.params[i];
        w.u32(p.type);
        w.u32(p.visibility);
        if (p.type == GFX_ROOT_PARAM_TABLE) {
            w.u32(static_cast<uint32_t>(m.ranges[i].size()));
            for (const GfxDescriptorRange &r : m.ranges[i]) {
                w.u32(r.type);
                w.u32(r.num_descriptors);
                w.u32(r.base_register);
                w.u32(r.register_space);
                w.u32(r.offset_in_table);
            }
        } else {
            w.u32(p.shader_register);
            w.u32(p.register_space);
            // Fields that do not apply to the type are written as 0, so two descriptions that
            // differ only in ignored values give the same bytes.
            w.u32(p.type == GFX_ROOT_PARAM_CONSTANTS ? p.num_values : 0);
            w.u32(p.type == GFX_ROOT_PARAM_CBV ? p.cbv_size : 0);
        }
    }
    w.u32(static_cast<uint32_t>(m.statics.size()));
    for (const GfxStaticSampler &s : m.statics) {
        w.u32(s.filter);
        w.u32(s.address_u);
        w.u32(s.address_v);
        w.u32(s.address_w);
        w.f32(s.mip_lod_bias);
        w.u32(s.max_anisotropy);
        w.u32(s.comparison_func);
        w.u32(s.border_color);
        w.f32(s.min_lod);
        w.f32(s.max_lod);
        w.u32(s.shader_register);
        w.u32(s.register_space);
        w.u32(s.visibility);
    }
    return GFX_OK;
}

int32_t gfx_create_root_signature(GfxDevice *d, const void *blob, size_t size, GfxRootSignature **out) {
    *out = nullptr;
    RootModel m;
    // The blob may come from anywhere, so validation is repeated here even for bytes that the
    // serialiser produced. Below this line the code relies on it, for instance when it treats any
    // type other than constants or CBV as a table.
    if (!parse(blob, size, &m) || !validate(m).empty()) return GFX_E_INVALIDARG;
    auto *rs = new GfxRootSignature{};
    rs->device = d;
    rs->blob.assign(static_cast<const uint8_t *>(blob), static_cast<const uint8_t *>(blob) + size);

    std::vector<VkPushConstantRange> push;
    uint32_t push_offset = 0;
    for (size_t i = 0; i < m.params.size(); ++i) {
        const GfxRootParameter &p = m.params[i];
        GfxRootParamInfo info{};
        info.type = p.type;
        info.stages = stages_of(p.visibility);
        if (p.type == GFX_ROOT_PARAM_CONSTANTS) {
            // Constants are packed in parameter order. If the first such parameter has 4 values
            // and the second 2, they get byte offsets 0 and 16.
            info.push_offset = push_offset;
            info.num_values = p.num_values;
            push.push_back(VkPushConstantRange{info.stages, push_offset, p.num_values * 4});
            push_offset += p.num_values * 4;
        } else if (p.type == GFX_ROOT_PARAM_CBV) {
            GfxRootBinding b{};
            b.binding = GFX_BINDING_SHIFT_CBV + p.shader_register;
            // The dynamic type lets the buffer offset be given at bind time, so moving a constant
            // buffer within the same VkBuffer needs no new descriptor set.
            b.type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
            b.param = static_cast<uint32_t>(i);
            b.stages = info.stages;
            rs->bindings.push_back(b);
            info.cbv_size = p.cbv_size;
        } else {
            uint32_t offset = 0;
            for (const GfxDescriptorRange &r : m.ranges[i]) {
                // An appended range starts where the previous one ended. Ranges of 2 appended, 3
                // at offset 5, then 1 appended start at 0, 5 and 8. table_offset is the
                // descriptor's place in the table, which need not follow its register number.
                uint32_t start = r.offset_in_table == GFX_RANGE_OFFSET_APPEND ? offset : r.offset_in_table;
                for (uint32_t k = 0; k < r.num_descriptors; ++k) {
                    GfxRootBinding b{};
                    bool srv = r.type == GFX_RANGE_SRV;
                    b.binding = (srv ? GFX_BINDING_SHIFT_SRV : GFX_BINDING_SHIFT_SAMPLER) + r.base_register + k;
                    b.type = srv ? VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLER;
                    b.param = static_cast<uint32_t>(i);
                    b.table_offset = start + k;
                    b.stages = info.stages;
                    rs->bindings.push_back(b);
                }
                offset = start + r.num_descriptors;
            }
        }
        rs->params.push_back(info);
    }
    for (const GfxStaticSampler &s : m.statics) {
        GfxSamplerDesc sd{};
        sd.filter = s.filter;
        sd.address_u = s.address_u;
        sd.address_v = s.address_v;
        sd.address_w = s.address_w;
        sd.mip_lod_bias = s.mip_lod_bias;
        sd.max_anisotropy = s.max_anisotropy;
        sd.comparison_func = s.comparison_func;
        // The three border choices come out as (0,0,0,0) for transparent black, (1,1,1,1) for
        // opaque white and (0,0,0,1) for the rest.
        float a = s.border_color == GFX_BORDER_TRANSPARENT_BLACK ? 0.0f : 1.0f;
        float c = s.border_color == GFX_BORDER_OPAQUE_WHITE ? 1.0f : 0.0f;
        sd.border_color[0] = sd.border_color[1] = sd.border_color[2] = c;
        sd.border_color[3] = a;
        sd.min_lod = s.min_lod;
        sd.max_lod = s.max_lod;
        uint64_t id = 0;
        GfxRootBinding b{};
        b.binding = GFX_BINDING_SHIFT_SAMPLER + s.shader_register;
        b.type = VK_DESCRIPTOR_TYPE_SAMPLER;
        // A static sampler belongs to no root parameter, so this marker must not be used as an
        // index into params. The counting loop below indexes params only for uniform buffers.
        b.param = 0xFFFFFFFFu;
        b.stages = stages_of(s.visibility);
        b.immutable = gfx_sampler_get(d, &sd, &id);
        if (b.immutable == VK_NULL_HANDLE) {
            // No Vulkan layout exists yet at this point, so deleting the object is enough.
            delete rs;
            return GFX_E_OUTOFMEMORY;
        }
        rs->bindings.push_back(b);
    }
    // Vulkan consumes dynamic offsets in order of binding number, so the bindings are sorted
    // before dynamic_index is handed out. If parameter 0 is register 3 and parameter 1 is register
    // 1, they get indices 1 and 0.
    std::sort(rs->bindings.begin(), rs->bindings.end(),
              [](const GfxRootBinding &x, const GfxRootBinding &y) { return x.binding < y.binding; });

    std::vector<VkDescriptorSetLayoutBinding> lb;
    uint32_t counts[3] = {};  // dynamic UBO, sampled image, sampler
    for (GfxRootBinding &b : rs->bindings) {
        VkDescriptorSetLayoutBinding x{};
        x.binding = b.binding;
        x.descriptorType = b.type;
        x.descriptorCount = 1;
        x.stageFlags = b.stages;
        // This points into rs->bindings, which is why the loop takes b by reference and the vector
        // must not grow or be reordered until the set layout has been created.
        x.pImmutableSamplers = b.immutable != VK_NULL_HANDLE ? &b.immutable : nullptr;
        lb.push_back(x);
        if (b.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC) {
            rs->params[b.param].dynamic_index = counts[0];
            counts[0]++;
        } else if (b.type == VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE) {
            counts[1]++;
        } else {
            counts[2]++;
        }
    }
    rs->dynamic_count = counts[0];
    rs->has_set = !lb.empty();
    // Pool sizes list only types that occur, because Vulkan does not accept a pool size with a
    // count of 0. The counts are those of a single set.
    if (counts[0] != 0) rs->pool_sizes.push_back({VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, counts[0]});
    if (counts[1] != 0) rs->pool_sizes.push_back({VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, counts[1]});
    if (counts[2] != 0) rs->pool_sizes.push_back({VK_DESCRIPTOR_TYPE_SAMPLER, counts[2]});

    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.bindingCount = static_cast<uint32_t>(lb.size());
    li.pBindings = lb.data();
    VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    // The set layout is made even when it has no bindings, so the pipeline layout can name one set
    // in each case. has_set records whether there is anything to bind.
    pli.setLayoutCount = 1;
    pli.pushConstantRangeCount = static_cast<uint32_t>(push.size());
    pli.pPushConstantRanges = push.data();
    if (vkCreateDescriptorSetLayout(d->dev, &li, nullptr, &rs->set_layout) != VK_SUCCESS) {
        delete rs;
        return GFX_E_OUTOFMEMORY;
    }
    pli.pSetLayouts = &rs->set_layout;
    if (vkCreatePipelineLayout(d->dev, &pli, nullptr, &rs->layout) != VK_SUCCESS) {
        // The set layout already exists when this step fails and has to be destroyed by hand, as
        // delete frees only the C++ object.
        vkDestroyDescriptorSetLayout(d->dev, rs->set_layout, nullptr);
        delete rs;
        return GFX_E_OUTOFMEMORY;
    }
    *out = rs;
    return GFX_OK;
}

// There is no reference count, so this destroys everything at once. Pipelines made from rs keep
// the bare pointer and must build no more variants afterwards, and the GPU must be done with its
// descriptor sets. Destroying a pool frees the sets allocated from it. Static samplers are not
// destroyed here.
void gfx_root_signature_release(GfxRootSignature *rs) {
    if (rs == nullptr) return;
    GfxDevice *d = rs->device;
    rs->sets.clear();
    for (VkDescriptorPool pool : rs->pools) vkDestroyDescriptorPool(d->dev, pool, nullptr);
    vkDestroyPipelineLayout(d->dev, rs->layout, nullptr);
    vkDestroyDescriptorSetLayout(d->dev, rs->set_layout, nullptr);
    delete rs;
}

// ---- Pipelines -----------------------------------------------------------------------------

int32_t gfx_create_graphics_pipeline(GfxDevice *d, const GfxGraphicsPipelineDesc *desc, GfxPipeline **out) {
    return create_pipeline(d, desc, d->pipeline_cache, out);
}

void gfx_pipeline_addref(GfxPipeline *p) {
    if (p != nullptr) p->refs.fetch_add(1);
}

void gfx_pipeline_release(GfxPipeline *p) {
    // fetch_sub returns the value before the decrement, so 1 means this was the last reference.
    if (p == nullptr || p->refs.fetch_sub(1) != 1) return;
    GfxDevice *d = p->device;
    for (GfxPipelineVariant &v : p->variants) vkDestroyPipeline(d->dev, v.pipeline, nullptr);
    // The modules are kept until now because each new variant is built from them. By Vulkan's
    // rules the GPU must have finished with the pipelines before the last release.
    if (p->vs_module != VK_NULL_HANDLE) vkDestroyShaderModule(d->dev, p->vs_module, nullptr);
    if (p->ps_module != VK_NULL_HANDLE) vkDestroyShaderModule(d->dev, p->ps_module, nullptr);
    delete p;
}

// Finds the variant for these attachment formats or builds it on first use, which can take
// noticeably longer. The handle belongs to p and must not be destroyed by the caller. color_count
// must fit the variant's color array.
VkPipeline gfx_pipeline_variant(GfxPipeline *p, uint32_t color_count, const VkFormat *color, VkFormat depth,
                                VkFormat stencil) {
    for (const GfxPipelineVariant &v : p->variants) {
        if (v.color_count != color_count || v.depth != depth || v.stencil != stencil) continue;
        // The count was compared just before, so only the formats in use are looked at.
        if (std::memcmp(v.color, color, sizeof(VkFormat) * color_count) == 0) return v.pipeline;
    }
    GfxPipelineVariant v{};
    v.color_count = color_count;
    std::memcpy(v.color, color, sizeof(VkFormat) * color_count);
    v.depth = depth;
    v.stencil = stencil;
    v.pipeline = build_pipeline(p, color_count, color, depth, stencil);
    // A failed build is not remembered, so the next call with the same formats tries again.
    if (v.pipeline == VK_NULL_HANDLE) return VK_NULL_HANDLE;
    p->variants.push_back(v);
    return v.pipeline;
}

// ---- Pipeline library --------------------------------------------------------------------------

int32_t gfx_create_pipeline_library(GfxDevice *d, const void *blob, size_t size, GfxPipelineLibrary **out) {
    *out = nullptr;
    std::vector<std::string> names;
    const uint8_t *cache_data = nullptr;
    size_t cache_size = 0;
    // A size of 0 makes an empty library, and blob is then not read at all.
    if (size != 0) {
        const uint8_t *b = static_cast<const uint8_t *>(blob);
        if (size < sizeof LIB_MAGIC || std::memcmp(b, LIB_MAGIC, sizeof LIB_MAGIC) != 0) return GFX_E_INVALIDARG;
        Reader r{b + sizeof LIB_MAGIC, size - sizeof LIB_MAGIC};
        uint32_t vendor = r.u32();
        uint32_t device = r.u32();
        // Vendor and device are followed by a 16-byte UUID that is copied as raw bytes, so the
        // cursor is moved by hand once the length is known to be enough.
        if (!r.ok || r.left < 16) return GFX_E_INVALIDARG;
        uint8_t uuid[16];
        std::memcpy(uuid, r.p, 16);
        r.p += 16;
        r.left -= 16;
        const VkPhysicalDeviceProperties &props = d->adapter->props;
        // A well-formed blob from another GPU or driver gets its own result code, which tells the
        // caller to rebuild the library and not to treat the data as damaged.
        if (vendor != props.vendorID || device != props.deviceID ||
            std::memcmp(uuid, props.pipelineCacheUUID, 16) != 0)
            return GFX_E_DRIVER_MISMATCH;
        uint32_t count = r.u32();
        if (!r.ok || count > (1u << 20)) return GFX_E_INVALIDARG;
        for (uint32_t i = 0; i < count && r.ok; ++i) {
            uint32_t len = r.u32();
            // 256 is the same limit that gfx_pipeline_library_store applies, so names accepted
            // there can be read back. Names are stored with a length and no terminator.
            if (!r.ok || len > 256 || r.left < len) return GFX_E_INVALIDARG;
            names.emplace_back(reinterpret_cast<const char *>(r.p), len);
            r.p += len;
            r.left -= len;
        }
        uint32_t csize = r.u32();
        // The cache data has to fill the rest of the blob exactly, which catches both truncation
        // and trailing bytes.
        if (!r.ok || csize != r.left) return GFX_E_INVALIDARG;
        // This points into the caller's blob without a copy. That is enough because Vulkan takes
        // the data during vkCreatePipelineCache, before this function returns.
        cache_data = r.p;
        cache_size = csize;
        // The driver's own header names the device too; Vulkan would ignore a foreign one silently.
        if (cache_size != 0) {
            Reader h{cache_data, cache_size};
            // The version one header is four words followed by the 16-byte UUID, 32 bytes in all,
            // which is where the lower bound comes from.
            uint32_t header_size = h.u32();
            uint32_t version = h.u32();
            uint32_t cv = h.u32();
            uint32_t cd = h.u32();
            if (!h.ok || header_size < 32 || header_size > cache_size || h.left < 16 ||
                version != VK_PIPELINE_CACHE_HEADER_VERSION_ONE)
                return GFX_E_INVALIDARG;
            if (cv != props.vendorID || cd != props.deviceID || std::memcmp(h.p, props.pipelineCacheUUID, 16) != 0)
                return GFX_E_DRIVER_MISMATCH;
        }
    }
    VkPipelineCacheCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    ci.initialDataSize = cache_size;
    ci.pInitialData = cache_data;
    VkPipelineCache cache = VK_NULL_HANDLE;
    VkResult vr = vkCreatePipelineCache(d->dev, &ci, nullptr, &cache);
    if (vr != VK_SUCCESS) return gfx_result(vr);
    auto *lib = new GfxPipelineLibrary{};
    lib->device = d;
    lib->cache = cache;
    lib->names = std::move(names);
    *out = lib;
    return GFX_OK;
}

// Pipelines loaded through the library hold its cache handle for building variants, so release it
// only when they need no more of them.
void gfx_pipeline_library_release(GfxPipelineLibrary *lib) {
    if (lib == nullptr) return;
    vkDestroyPipelineCache(lib->device->dev, lib->cache, nullptr);
    delete lib;
}

// The name only decides whether the load is allowed. The pipeline is built from desc as usual, and
// the library's cache lets the driver reuse earlier compilation when the state matches. A
// description that differs from the stored one is not detected here.
int32_t gfx_pipeline_library_load(GfxPipelineLibrary *lib, const char *name, const GfxGraphicsPipelineDesc *desc,
                                  GfxPipeline **out) {
    *out = nullptr;
    if (name == nullptr || std::find(lib->names.begin(), lib->names.end(), name) == lib->names.end())
        return GFX_E_INVALIDARG;
    return create_pipeline(lib->device, desc, lib->cache, out);
}

// Records just the name. The pipeline's compiled data is not taken from the object; it reaches the
// library when library_bytes merges the device's cache. A name that is already present is refused.
int32_t gfx_pipeline_library_store(GfxPipelineLibrary *lib, const char *name, GfxPipeline *pipeline) {
    if (name == nullptr || pipeline == nullptr || std::strlen(name) > 256) return GFX_E_INVALIDARG;
    if (std::find(lib->names.begin(), lib->names.end(), name) != lib->names.end()) return GFX_E_INVALIDARG;
    lib->names.emplace_back(name);
    return GFX_OK;
}

namespace {

// Builds the whole blob afresh each time, for both the size query and the real write. The merge
// changes the library's cache but leaves the device's as it is.
bool library_bytes(GfxPipelineLibrary *lib, std::vector<uint8_t> *out) {
    GfxDevice *d = lib->device;
    // Pipelines made directly went through the device's cache; the library keeps them all.
    vkMergePipelineCaches(d->dev, lib->cache, 1, &d->pipeline_cache);
    size_t csize = 0;
    if (vkGetPipelineCacheData(d->dev, lib->cache, &csize, nullptr) != VK_SUCCESS) return false;
    std::vector<uint8_t> cache(csize);
    // If the cache grew between the two calls, Vulkan answers VK_INCOMPLETE, which is not
    // VK_SUCCESS, so a cut-off cache is never written out.
    if (csize != 0 && vkGetPipelineCacheData(d->dev, lib->cache, &csize, cache.data()) != VK_SUCCESS) return false;
    // The second call may report fewer bytes than the first, so the buffer is trimmed to what was
    // written.
    cache.resize(csize);
    out->assign(LIB_MAGIC, LIB_MAGIC + sizeof LIB_MAGIC);
    Writer w{out};
    const VkPhysicalDeviceProperties &props = d->adapter->props;
    // The order has to match gfx_create_pipeline_library: magic, vendor, device, UUID, names,
    // cache. With no names and no cache data that is 8 + 4 + 4 + 16 + 4 + 4 = 40 bytes.
    w.u32(props.vendorID);
    w.u32(props.deviceID);
    out->insert(out->end(), props.pipelineCacheUUID, props.pipelineCacheUUID + 16);
    w.u32(static_cast<uint32_t>(lib->names.size()));
    for (const std::string &n : lib->names) {
        w.u32(static_cast<uint32_t>(n.size()));
        out->insert(out->end(), n.begin(), n.end());
    }
    w.u32(static_cast<uint32_t>(cache.size()));
    out->insert(out->end(), cache.begin(), cache.end());
    return true;
}

}  // namespace

// Returns 0 when the cache cannot be read; a real blob is never empty because of its header. The
// size can change if more pipelines are compiled before serialising.
size_t gfx_pipeline_library_serialized_size(GfxPipelineLibrary *lib) {
    std::vector<uint8_t> bytes;
    return library_bytes(lib, &bytes) ? bytes.size() : 0;
}

int32_t gfx_pipeline_library_serialize(GfxPipelineLibrary *lib, void *data, size_t size) {
    std::vector<uint8_t> bytes;
    if (!library_bytes(lib, &bytes)) return GFX_E_FAIL;
    // The bytes are built anew, so a buffer sized by an earlier query may have become too small.
    // Nothing is written in that case, and the caller can ask for the size again.
    if (size < bytes.size()) return GFX_E_INVALIDARG;
    std::memcpy(data, bytes.data(), bytes.size());
    return GFX_OK;
}
