// The output pass's shaders. The runner compiles this file when the pass is created, one entry at a
// time: vs_main (vs_5_0) for every draw, copy_main (ps_5_0) for the presentation copy, and with
// anti-aliasing on smaa_edge_main, smaa_weight_main and smaa_scene_blend_main (ps_5_0).
//
// Every draw is one triangle of three vertices without a vertex buffer. What each entry may read:
// t0 and t1 (one texture each), s0 (linear, clamped), s1 (point, clamped) and the 16 constants at
// b0, laid out as OutputConstants in gpu/output_pass.h.
//
// The formulas below are stated exactly so that tests can recompute them on the CPU.

struct OutputConstants {
    uint content_width;
    uint content_height;
    uint render_width;   // the source picture's size (scene target and snapshot)
    uint render_height;
    uint content_x;
    uint content_y;
    uint reserved0;
    uint reserved1;
    float saturation;
    float contrast;
    float gamma;
    float grade;   // 1.0: grade with the three values above
    float deband;  // 1.0: deband
    uint reserved2;
    uint reserved3;
    uint reserved4;
};
[[vk::push_constant]] ConstantBuffer<OutputConstants> k;

Texture2D<float4> source : register(t0);
Texture2D<float4> second : register(t1);
SamplerState linear_clamp : register(s0);
SamplerState point_clamp : register(s1);

struct VsOut {
    float4 pos : SV_Position;
    float2 uv : TEXCOORD0;
};

// Vertex ids 0, 1, 2 give t = (0, 0), (2, 0), (0, 2): one triangle whose (0..1) square is the
// viewport, with t as the texture coordinate (0, 0 at the viewport's top left).
VsOut vs_main(uint id : SV_VertexID) {
    VsOut o;
    float2 t = float2((id << 1) & 2, id & 2);
    o.pos = float4(t.x * 2.0 - 1.0, 1.0 - t.y * 2.0, 0.0, 1.0);
    o.uv = t;
    return o;
}

int2 source_size() {
    return int2(k.render_width, k.render_height);
}

float4 load_clamped(int2 p) {
    return source.Load(int3(clamp(p, int2(0, 0), source_size() - 1), 0));
}

float largest(float3 v) {
    return max(v.x, max(v.y, v.z));
}

// ---- Copy: letterbox, deband, grade ---------------------------------------------------------------

// Grade, each step clamped to [0, 1]:
//   c1 = saturate((c - 0.5) * contrast + 0.5)
//   Y  = dot(c1, (0.2126, 0.7152, 0.0722))
//   c2 = saturate(Y + (c1 - Y) * saturation)
//   c3 = pow(c2, gamma)
float3 grade(float3 c) {
    float3 c1 = saturate((c - 0.5) * k.contrast + 0.5);
    float y = dot(c1, float3(0.2126, 0.7152, 0.0722));
    float3 c2 = saturate(y + (c1 - y) * k.saturation);
    return pow(c2, k.gamma);
}

// Deband: the source texels at (+-6, 0), (0, +-6), (+-12, 0) and (0, +-12) from the texel under the
// sample point (clamped to the picture) are compared with the sampled colour; each whose largest
// channel difference is below 6/255 joins it in a plain average, the others stay out. A flat field
// averages to itself, a hard edge keeps only its own side, and the step of a band is spread over
// the distance.
float3 deband(float3 c, int2 p) {
    static const int2 offsets[8] = {int2(6, 0), int2(-6, 0), int2(0, 6), int2(0, -6),
                                    int2(12, 0), int2(-12, 0), int2(0, 12), int2(0, -12)};
    float3 sum = c;
    float n = 1.0;
    [unroll] for (int i = 0; i < 8; ++i) {
        float3 s = load_clamped(p + offsets[i]).rgb;
        if (largest(abs(s - c)) < 6.0 / 255.0) {
            sum += s;
            n += 1.0;
        }
    }
    return sum / n;
}

// The source over the viewport (the content rectangle). At 1:1 the texel under each pixel is read
// as it is; stretched, the source is filtered bilinearly at the pixel's texture coordinate.
float4 copy_main(VsOut i) : SV_Target {
    float4 c;
    int2 p;
    if (k.content_width == k.render_width && k.content_height == k.render_height) {
        p = int2(i.pos.xy) - int2(k.content_x, k.content_y);
        c = source.Load(int3(p, 0));
    } else {
        c = source.SampleLevel(linear_clamp, i.uv, 0.0);
        p = int2(floor(i.uv * float2(source_size())));
    }
    if (k.deband > 0.5) c.rgb = deband(c.rgb, p);
    if (k.grade > 0.5) c.rgb = grade(c.rgb);
    return c;
}

// ---- SMAA over the 3D scene -----------------------------------------------------------------------
//
// A morphological anti-aliasing in three passes at render size, with the coverage computed
// analytically (no area or search texture).

// Edges (R8G8): red = 1 when the texel's largest channel difference from its left neighbour exceeds
// 0.1, green likewise against the texel above; the first column has no left edge, the first row no
// top edge.
float2 smaa_edge_main(VsOut i) : SV_Target {
    int2 p = int2(i.pos.xy);
    float3 c = source.Load(int3(p, 0)).rgb;
    float2 e = float2(0.0, 0.0);
    if (p.x > 0 && largest(abs(c - source.Load(int3(p - int2(1, 0), 0)).rgb)) > 0.1) e.x = 1.0;
    if (p.y > 0 && largest(abs(c - source.Load(int3(p - int2(0, 1), 0)).rgb)) > 0.1) e.y = 1.0;
    return e;
}

static const int SEARCH = 16;

// The edges texture (t0 in the weight pass), left edge in x and top edge in y; 0 outside the picture.
float2 edges_at(int2 q) {
    int2 size = source_size();
    if (q.x < 0 || q.y < 0 || q.x >= size.x || q.y >= size.y) return float2(0.0, 0.0);
    return source.Load(int3(q, 0)).rg;
}

// One of them: c = 0 the left edge, 1 the top.
float edge_at(int2 q, int c) {
    float2 e = edges_at(q);
    return c == 0 ? e.x : e.y;
}

// Where the true border meets the end of a segment at texel q: a crossing edge on the segment's own
// side (row y for a top edge, column x for a left edge) gives -0.5, one on the other side (row y-1,
// column x-1) gives +0.5, none or both give 0.
float end_height(int2 q, int2 back, int cross) {
    float own = edge_at(q, cross);
    float other = edge_at(q - back, cross);
    if (own > 0.5 && other < 0.5) return -0.5;
    if (other > 0.5 && own < 0.5) return 0.5;
    return 0.0;
}

// Coverage areas (a+, a-) of the top edge of texel p (vertical = false) or of its left edge (true).
//   The segment is the run of texels with that edge through p, searched at most 16 texels each way:
//   first texel x0, length L, p at offset d. A segment running past the search limit at either end
//   (the long side of a box, or a line too shallow to follow) keeps h = 0. The end heights h0 and
//   h1 are end_height at x0 and at x0 + L; the border is the line h(x) = h0 + (h1 - h0) * x / L
//   over x in [0, L], h > 0 pointing to the other side (row y-1, column x-1); a U (h0 and h1
//   non-zero with equal signs, the side of a box) keeps h = 0.
//   a+ = mean over j = 0..7 of max(h(d + (j + 0.5) / 8), 0), a- the same of max(-h, 0).
// a+ is how much of the texel on the other side the segment's colour covers, a- how much of the
// segment's own texel the other side's colour covers.
//
// The CPU driver runs both sides of a branch for every pixel group and skips only loop iterations
// that no pixel needs, so the work an edge-free pixel must not pay for sits in loops: both ways of
// the search share one loop, each search runs one step past the limit instead of testing the texel
// beyond it separately, and the eight samples are a loop too. p must have the edge.
float2 segment_area(int2 p, bool vertical) {
    int2 along = vertical ? int2(0, 1) : int2(1, 0);
    int2 back = vertical ? int2(1, 0) : int2(0, 1);
    int member = vertical ? 0 : 1;
    int cross = vertical ? 1 : 0;
    int2 run = int2(0, 0);        // texels with the edge before p (x) and after p (y)
    float2 h = float2(0.0, 0.0);  // h0 at x0 (x) and h1 at x0 + L (y)
    // A run past the limit one way gives no coverage, so the other way is not searched.
    [loop] for (int way = 0; way < 2 && run.x <= SEARCH; ++way) {
        int2 step = way == 0 ? -along : along;
        int n = 0;
        [loop] for (int i = 1; i <= SEARCH + 1; ++i) {
            if (edge_at(p + step * i, member) < 0.5) break;
            n = i;
        }
        // x0 = p - n (the first texel) before p, x0 + L = p + n + 1 (the texel past the last) after.
        float end = end_height(p + step * n + (way == 0 ? int2(0, 0) : along), back, cross);
        if (way == 0) {
            run.x = n;
            h.x = end;
        } else {
            run.y = n;
            h.y = end;
        }
    }
    if (run.x > SEARCH || run.y > SEARCH) return float2(0.0, 0.0);
    if (h.x * h.y > 0.0) return float2(0.0, 0.0);
    int before = run.x;
    int len = run.x + run.y + 1;
    float2 a = float2(0.0, 0.0);
    [loop] for (int s = 0; s < 8; ++s) {
        float hs = h.x + (h.y - h.x) * ((float(before) + (float(s) + 0.5) / 8.0) / float(len));
        a += float2(max(hs, 0.0), max(-hs, 0.0));
    }
    return a / 8.0;
}

// Weights (RGBA8) of texel p, from its own two segments only:
//   red = a-(left edge of p), green = a-(top edge of p), blue = a+(left edge of p),
//   alpha = a+(top edge of p).
// Red and green are what p takes from its left and upper neighbour; blue and alpha are what the
// left and upper neighbour take from p, read by the blend there. So each segment is measured once,
// by the texel below or right of it. Only segments that are edges are measured, one per loop step,
// so most pixel groups (no edge at all) leave the loop at once.
float4 smaa_weight_main(VsOut i) : SV_Target {
    int2 p = int2(i.pos.xy);
    float2 own = edges_at(p);
    uint todo = (own.x > 0.5 ? 1u : 0u) | (own.y > 0.5 ? 2u : 0u);  // bit 0: left edge, 1: top edge
    float4 w = float4(0.0, 0.0, 0.0, 0.0);
    [loop] while (todo != 0u) {
        uint s = firstbitlow(todo);
        todo &= todo - 1u;
        float2 a = segment_area(p, s == 0u);
        w += s == 0u ? float4(a.y, 0.0, a.x, 0.0) : float4(0.0, a.y, 0.0, a.x);
    }
    return w;
}

// The weights texture (t1 in the blend pass); 0 outside the picture.
float4 weights_at(int2 q) {
    int2 size = source_size();
    if (q.x < 0 || q.y < 0 || q.x >= size.x || q.y >= size.y) return float4(0.0, 0.0, 0.0, 0.0);
    return second.Load(int3(q, 0));
}

// Blend: out = (1 - S) * c + wl * left + wt * top + wr * right + wb * bottom, S the sum of the four
// weights (all four divided by S when S exceeds 1); a texel without weights is kept as it is.
//   wl = a-(left edge of p), wt = a-(top edge of p) (red and green of p's weights),
//   wr = a+(left edge of p + (1, 0)) (blue there), wb = a+(top edge of p + (0, 1)) (alpha there).
// Only the neighbours with a weight are read, one per loop step, in that order.
float4 smaa_scene_blend_main(VsOut i) : SV_Target {
    int2 p = int2(i.pos.xy);
    float4 w = float4(second.Load(int3(p, 0)).rg, weights_at(p + int2(1, 0)).b, weights_at(p + int2(0, 1)).a);
    float4 c = source.Load(int3(p, 0));
    float s = w.x + w.y + w.z + w.w;
    if (s > 1.0) {
        w /= s;
        s = 1.0;
    }
    float4 o = c * (1.0 - s);
    uint todo = (w.x > 0.0 ? 1u : 0u) | (w.y > 0.0 ? 2u : 0u) | (w.z > 0.0 ? 4u : 0u) | (w.w > 0.0 ? 8u : 0u);
    [loop] while (todo != 0u) {
        uint d = firstbitlow(todo);
        todo &= todo - 1u;
        int2 off = d == 0u ? int2(-1, 0) : d == 1u ? int2(0, -1) : d == 2u ? int2(1, 0) : int2(0, 1);
        float wd = d == 0u ? w.x : d == 1u ? w.y : d == 2u ? w.z : w.w;
        o += load_clamped(p + off) * wd;
    }
    return o;
}
