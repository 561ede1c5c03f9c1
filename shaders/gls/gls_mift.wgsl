// The image module: the gray-image kernels of preparation, warping and pasting,
// and the bindings, structure constants and uniform block that the feature
// kernels appended after this text share. The host puts the Texel alias and the
// dot4q helper in front of it, texel_sampling.wgsl and the gls_mift_*.wgsl parts
// behind it, and writes the structure's values into the eight constants below
// (each stays "const NAME: u32 = <value>u;").

const N_SIGMA: u32 = 4u;
const N_ANGLE: u32 = 6u;
const N_R: u32 = 3u;
const N_TAN: u32 = 12u;
const DES_DIM: u32 = 216u;
const NN_VEC: u32 = 54u;
const NQ_KC: u32 = 9u;
const NN_KC: u32 = 3u;

// Every kernel of the module binds this block at binding 0; each sets only the
// fields it reads. The first twenty fields are also the spline warp's block.
struct Params {
  w: u32,
  h: u32,
  src_w: u32,
  src_h: u32,
  n_sigma: u32,
  n_angle: u32,
  n_r: u32,
  max_points: u32,
  tau: f32,
  radius: f32,
  min_contrast: f32,
  scale: f32,
  nt: f32,
  inlier2: f32,
  n_query: u32,
  n_db: u32,
  seed: u32,
  n_trials: u32,
  grid: u32,
  kp_offset: u32,
  q_offset: u32,
  db_offset: u32,
  flags: u32,
  off_src: u32,
  scale_lo: f32,
  scale_hi: f32,
  off_dst: u32,
  nn_chunk: u32,
  border: i32,
  ratio: f32,
  max_ssd: f32,
  nn_sub: u32,
}

@group(0) @binding(0) var<uniform> P: Params;
@group(0) @binding(1) var<storage, read> src_f: array<Texel>;
@group(0) @binding(2) var<storage, read_write> dst_f: array<Texel>;
@group(0) @binding(4) var<storage, read_write> sr: array<u32>;
@group(0) @binding(16) var<storage, read_write> affine: array<f32>;
@group(0) @binding(24) var<storage, read_write> clahe_h: array<atomic<u32>>;
@group(0) @binding(25) var<storage, read_write> clahe_c: array<f32>;
@group(0) @binding(26) var<storage, read_write> alt_f: array<f32>;

// Feature detection and matching. A keypoint is 16 bytes: its 1-based position at
// full resolution, its score (<= 0: rejected) and, in `pad`, the scale of the
// pyramid level it was found on. Buffers of the side being described are bound at
// the side-A numbers. The description's own work buffers take bindings 35-37
// (gls_mift_detect.wgsl). The record itself is shared: features/keypoints.wgsl.
@group(0) @binding(3) var<storage, read_write> fmap: array<Texel>;
@group(0) @binding(5) var<storage, read_write> scores: array<Texel>;
@group(0) @binding(6) var<storage, read_write> cell_best: array<atomic<u32>>;
@group(0) @binding(7) var<storage, read_write> kps: array<Kp>;
@group(0) @binding(8) var<storage, read_write> des: array<f32>;
@group(0) @binding(9) var<storage, read_write> counters: array<atomic<u32>>;
@group(0) @binding(10) var<storage, read_write> extrema: array<atomic<u32>>;
@group(0) @binding(17) var<storage, read_write> cell_kp: array<vec4<f32>>;
@group(0) @binding(18) var<storage, read_write> ori2: array<u32>;
@group(0) @binding(19) var<storage, read_write> cell_pix: array<atomic<u32>>;
@group(0) @binding(20) var<storage, read_write> desq: array<u32>;
@group(0) @binding(22) var<storage, read_write> dsc: array<f32>;
@group(0) @binding(27) var<storage, read_write> magb: array<atomic<u32>>;
@group(0) @binding(34) var<storage, read_write> kdir: array<u32>;

// Matching and fitting. Side B's keypoints and descriptors sit at their own
// numbers; `match_j` holds per A slot its B slot (NO_MATCH: none), `match_rev`
// per B slot its best A slot. A Trial maps (x, y) to (a x + b y + tx,
// c x + d y + ty); a Corr pairs an A slot with a B slot.
struct Trial {
  n_inl: u32,
  pad: u32,
  a: f32,
  b: f32,
  tx: f32,
  c: f32,
  d: f32,
  ty: f32,
}

struct Corr {
  q: u32,
  d: u32,
}

@group(0) @binding(12) var<storage, read_write> kps_b: array<Kp>;
@group(0) @binding(13) var<storage, read_write> des_b: array<f32>;
@group(0) @binding(14) var<storage, read_write> match_j: array<u32>;
@group(0) @binding(15) var<storage, read_write> trials: array<Trial>;
@group(0) @binding(21) var<storage, read_write> desq_b: array<u32>;
@group(0) @binding(23) var<storage, read_write> match_rev: array<u32>;
@group(0) @binding(28) var<storage, read_write> corr: array<Corr>;
@group(0) @binding(29) var<storage, read_write> nn_part: array<vec4<u32>>;
@group(0) @binding(30) var<storage, read_write> fsc_xy: array<vec4<f32>>;
@group(0) @binding(31) var<storage, read_write> dsc_b: array<f32>;
@group(0) @binding(33) var<storage, read_write> fsc_list: array<u32>;
@group(0) @binding(38) var<storage, read_write> fsc_keep: array<u32>;
@group(0) @binding(39) var<storage, read_write> fsc_pre: array<vec4<f32>>;

// v / 255 correctly rounded, as an rgba8unorm load returns it; computing
// v * (1 / 255) is one ulp off for many v, which moves CLAHE bins.
const UNORM8 = array<f32, 256>(
  0.0f, 0.00392156886f, 0.00784313772f, 0.0117647061f, 0.0156862754f, 0.0196078438f, 0.0235294122f, 0.0274509806f,
  0.0313725509f, 0.0352941193f, 0.0392156877f, 0.0431372561f, 0.0470588244f, 0.0509803928f, 0.0549019612f, 0.0588235296f,
  0.0627451017f, 0.0666666701f, 0.0705882385f, 0.0745098069f, 0.0784313753f, 0.0823529437f, 0.0862745121f, 0.0901960805f,
  0.0941176489f, 0.0980392173f, 0.101960786f, 0.105882354f, 0.109803922f, 0.113725491f, 0.117647059f, 0.121568628f,
  0.125490203f, 0.129411772f, 0.13333334f, 0.137254909f, 0.141176477f, 0.145098045f, 0.149019614f, 0.152941182f,
  0.156862751f, 0.160784319f, 0.164705887f, 0.168627456f, 0.172549024f, 0.176470593f, 0.180392161f, 0.184313729f,
  0.188235298f, 0.192156866f, 0.196078435f, 0.200000003f, 0.203921571f, 0.20784314f, 0.211764708f, 0.215686277f,
  0.219607845f, 0.223529413f, 0.227450982f, 0.23137255f, 0.235294119f, 0.239215687f, 0.243137255f, 0.247058824f,
  0.250980407f, 0.254901975f, 0.258823544f, 0.262745112f, 0.266666681f, 0.270588249f, 0.274509817f, 0.278431386f,
  0.282352954f, 0.286274523f, 0.290196091f, 0.294117659f, 0.298039228f, 0.301960796f, 0.305882365f, 0.309803933f,
  0.313725501f, 0.31764707f, 0.321568638f, 0.325490206f, 0.329411775f, 0.333333343f, 0.337254912f, 0.34117648f,
  0.345098048f, 0.349019617f, 0.352941185f, 0.356862754f, 0.360784322f, 0.36470589f, 0.368627459f, 0.372549027f,
  0.376470596f, 0.380392164f, 0.384313732f, 0.388235301f, 0.392156869f, 0.396078438f, 0.400000006f, 0.403921574f,
  0.407843143f, 0.411764711f, 0.41568628f, 0.419607848f, 0.423529416f, 0.427450985f, 0.431372553f, 0.435294122f,
  0.43921569f, 0.443137258f, 0.447058827f, 0.450980395f, 0.454901963f, 0.458823532f, 0.4627451f, 0.466666669f,
  0.470588237f, 0.474509805f, 0.478431374f, 0.482352942f, 0.486274511f, 0.490196079f, 0.494117647f, 0.498039216f,
  0.501960814f, 0.505882382f, 0.509803951f, 0.513725519f, 0.517647088f, 0.521568656f, 0.525490224f, 0.529411793f,
  0.533333361f, 0.53725493f, 0.541176498f, 0.545098066f, 0.549019635f, 0.552941203f, 0.556862772f, 0.56078434f,
  0.564705908f, 0.568627477f, 0.572549045f, 0.576470613f, 0.580392182f, 0.58431375f, 0.588235319f, 0.592156887f,
  0.596078455f, 0.600000024f, 0.603921592f, 0.607843161f, 0.611764729f, 0.615686297f, 0.619607866f, 0.623529434f,
  0.627451003f, 0.631372571f, 0.635294139f, 0.639215708f, 0.643137276f, 0.647058845f, 0.650980413f, 0.654901981f,
  0.65882355f, 0.662745118f, 0.666666687f, 0.670588255f, 0.674509823f, 0.678431392f, 0.68235296f, 0.686274529f,
  0.690196097f, 0.694117665f, 0.698039234f, 0.701960802f, 0.70588237f, 0.709803939f, 0.713725507f, 0.717647076f,
  0.721568644f, 0.725490212f, 0.729411781f, 0.733333349f, 0.737254918f, 0.741176486f, 0.745098054f, 0.749019623f,
  0.752941191f, 0.75686276f, 0.760784328f, 0.764705896f, 0.768627465f, 0.772549033f, 0.776470602f, 0.78039217f,
  0.784313738f, 0.788235307f, 0.792156875f, 0.796078444f, 0.800000012f, 0.80392158f, 0.807843149f, 0.811764717f,
  0.815686285f, 0.819607854f, 0.823529422f, 0.827450991f, 0.831372559f, 0.835294127f, 0.839215696f, 0.843137264f,
  0.847058833f, 0.850980401f, 0.854901969f, 0.858823538f, 0.862745106f, 0.866666675f, 0.870588243f, 0.874509811f,
  0.87843138f, 0.882352948f, 0.886274517f, 0.890196085f, 0.894117653f, 0.898039222f, 0.90196079f, 0.905882359f,
  0.909803927f, 0.913725495f, 0.917647064f, 0.921568632f, 0.925490201f, 0.929411769f, 0.933333337f, 0.937254906f,
  0.941176474f, 0.945098042f, 0.949019611f, 0.952941179f, 0.956862748f, 0.960784316f, 0.964705884f, 0.968627453f,
  0.972549021f, 0.97647059f, 0.980392158f, 0.984313726f, 0.988235295f, 0.992156863f, 0.996078432f, 1.0f
);

// The source at (x, y), edges replicated, on the w x h grid.
fn at(x: i32, y: i32) -> f32 {
  let cx = clamp(x, 0, i32(P.w) - 1);
  let cy = clamp(y, 0, i32(P.h) - 1);
  return load_t(src_f[u32(cy) * P.w + u32(cx)]);
}

// The element index of a 1-D kernel laid out on the flat grid of the host.
fn flat_index(g: vec3<u32>, nwg: vec3<u32>) -> u32 {
  return g.x + g.y * nwg.x * 256u;
}

@compute @workgroup_size(256)
fn texel_to_f32(@builtin(global_invocation_id) g: vec3<u32>,
                @builtin(num_workgroups) nwg: vec3<u32>) {
  let i = flat_index(g, nwg);
  if (i >= P.w) {
    return;
  }
  alt_f[P.off_dst + i] = load_t(src_f[P.off_src + i]);
}

@compute @workgroup_size(256)
fn f32_to_texel(@builtin(global_invocation_id) g: vec3<u32>,
                @builtin(num_workgroups) nwg: vec3<u32>) {
  let i = flat_index(g, nwg);
  if (i >= P.w) {
    return;
  }
  dst_f[P.off_dst + i] = store_t(alt_f[P.off_src + i]);
}

// Packed RGBA8 (R in the low byte, alpha ignored) to luma.
@compute @workgroup_size(8, 8)
fn rgba_to_gray_buf(@builtin(global_invocation_id) g: vec3<u32>) {
  if (g.x >= P.w || g.y >= P.h) {
    return;
  }
  let i = g.y * P.w + g.x;
  let word = sr[i];
  let r = UNORM8[word & 0xffu];
  let gr = UNORM8[(word >> 8u) & 0xffu];
  let b = UNORM8[(word >> 16u) & 0xffu];
  dst_f[i] = store_t(0.299 * r + 0.587 * gr + 0.114 * b);
}

// One half of a sigma = 1 Gaussian, radius 3, edges replicated.
fn gauss_at(x: i32, y: i32, dx: i32, dy: i32) -> f32 {
  var acc = 0.0;
  var wsum = 0.0;
  for (var k = -3; k <= 3; k++) {
    let wk = exp(-0.5 * f32(k * k));
    acc += at(x + k * dx, y + k * dy) * wk;
    wsum += wk;
  }
  return acc / wsum;
}

@compute @workgroup_size(8, 8)
fn gauss_h(@builtin(global_invocation_id) g: vec3<u32>) {
  if (g.x >= P.w || g.y >= P.h) {
    return;
  }
  dst_f[g.y * P.w + g.x] = store_t(gauss_at(i32(g.x), i32(g.y), 1, 0));
}

@compute @workgroup_size(8, 8)
fn gauss_v(@builtin(global_invocation_id) g: vec3<u32>) {
  if (g.x >= P.w || g.y >= P.h) {
    return;
  }
  dst_f[g.y * P.w + g.x] = store_t(gauss_at(i32(g.x), i32(g.y), 0, 1));
}

// Output (x, y) of a w x h image sampled from the src_w x src_h source at the
// matching pixel centre, bilinear, edges clamped.
@compute @workgroup_size(8, 8)
fn resize_bilinear(@builtin(global_invocation_id) g: vec3<u32>) {
  if (g.x >= P.w || g.y >= P.h) {
    return;
  }
  let fx = (f32(g.x) + 0.5) * f32(P.src_w) / f32(P.w) - 0.5;
  let fy = (f32(g.y) + 0.5) * f32(P.src_h) / f32(P.h) - 0.5;
  let x0f = floor(fx);
  let y0f = floor(fy);
  let x0 = i32(x0f);
  let y0 = i32(y0f);
  let a = at_src(x0, y0);
  let b = at_src(x0 + 1, y0);
  let c = at_src(x0, y0 + 1);
  let d = at_src(x0 + 1, y0 + 1);
  dst_f[g.y * P.w + g.x] = store_t(mix(mix(a, b, fx - x0f), mix(c, d, fx - x0f), fy - y0f));
}

// CLAHE. The padded grid has `grid` columns and `n_trials` rows of mirror padding
// before the image; tiles are src_w rows by src_h columns; `seed` bins;
// n_query x n_db tiles; `tau` is the clip factor.

// Index of padded coordinate i in an image of n pixels with p pixels of padding,
// mirrored without repeating the edge pixel.
fn clahe_mirror(i: u32, n: u32, p: u32) -> u32 {
  if (n <= 1u) {
    return 0u;
  }
  var x = i32(i) - i32(p);
  if (x < 0) {
    x = -x;
  }
  if (x >= i32(n)) {
    x = 2 * i32(n) - 2 - x;
  }
  return u32(clamp(x, 0, i32(n) - 1));
}

@compute @workgroup_size(8, 8)
fn clahe_hist(@builtin(global_invocation_id) g: vec3<u32>) {
  let pad_y = P.n_trials;
  let pad_x = P.grid;
  let tile_h = max(P.src_w, 1u);
  let tile_w = max(P.src_h, 1u);
  let bins = max(P.seed, 1u);
  let tile_cols = max(P.n_db, 1u);
  if (g.x >= P.w + pad_x || g.y >= P.h + pad_y) {
    return;
  }
  let ox = clahe_mirror(g.x, P.w, pad_x);
  let oy = clahe_mirror(g.y, P.h, pad_y);
  let v = clamp(load_t(src_f[oy * P.w + ox]), 0.0, 1.0);
  let top = f32(bins - 1u);
  let bin = u32(clamp(v * top, 0.0, top));
  let tile = (g.y / tile_h) * tile_cols + g.x / tile_w;
  atomicAdd(&clahe_h[tile * bins + bin], 1u);
}

@compute @workgroup_size(16)
fn clahe_cdf(@builtin(global_invocation_id) g: vec3<u32>) {
  let tile = g.x;
  if (tile >= P.n_query * P.n_db) {
    return;
  }
  let bins = max(P.seed, 1u);
  let fbins = f32(bins);
  let voxels = f32(max(P.src_w * P.src_h, 1u));
  let limit = max(P.tau * voxels / fbins, 1.0);
  let base = tile * bins;
  var kept = 0.0;
  for (var i = 0u; i < bins; i++) {
    kept += min(f32(atomicLoad(&clahe_h[base + i])), limit);
  }
  let clipped = voxels - kept;
  let residual = i32(clipped - fbins * floor(clipped / fbins));
  let redist = (clipped - f32(residual)) / fbins;
  var acc = 0.0;
  for (var i = 0u; i < bins; i++) {
    var c = min(f32(atomicLoad(&clahe_h[base + i])), limit) + redist;
    if (i32(i) < residual) {
      c += 1.0;
    }
    acc += c;
    clahe_c[base + i] = clamp(acc / max(voxels, 1.0), 0.0, 1.0);
  }
}

fn clahe_map(tile: u32, bins: u32, b0: u32, fb: f32) -> f32 {
  return mix(clahe_c[tile * bins + b0], clahe_c[tile * bins + b0 + 1u], fb);
}

@compute @workgroup_size(8, 8)
fn clahe_apply(@builtin(global_invocation_id) g: vec3<u32>) {
  if (g.x >= P.w || g.y >= P.h) {
    return;
  }
  let rows = max(P.n_query, 1u);
  let cols = max(P.n_db, 1u);
  let bins = max(P.seed, 1u);
  let i = g.y * P.w + g.x;
  let v = clamp(load_t(src_f[i]), 0.0, 1.0);
  let gy = (f32(g.y) + 0.5) / f32(P.h) * f32(rows - 1u);
  let gx = (f32(g.x) + 0.5) / f32(P.w) * f32(cols - 1u);
  let y0 = u32(floor(gy));
  let x0 = u32(floor(gx));
  let y1 = min(y0 + 1u, rows - 1u);
  let x1 = min(x0 + 1u, cols - 1u);
  let fy = gy - floor(gy);
  let fx = gx - floor(gx);
  let bf = v * f32(bins - 1u);
  let b0 = u32(clamp(floor(bf), 0.0, max(f32(bins) - 2.0, 0.0)));
  let fb = bf - f32(b0);
  let c00 = clahe_map(y0 * cols + x0, bins, b0, fb);
  let c10 = clahe_map(y0 * cols + x1, bins, b0, fb);
  let c01 = clahe_map(y1 * cols + x0, bins, b0, fb);
  let c11 = clahe_map(y1 * cols + x1, bins, b0, fb);
  dst_f[i] = store_t(mix(mix(c00, c10, fx), mix(c01, c11, fx), fy));
}

// Canvas pixel (x, y) of the w x h canvas from the src_w x src_h source under
// `affine`, which maps 1-based source pixels to 1-based canvas pixels; 0 where
// nothing maps.
@compute @workgroup_size(8, 8)
fn warp_homography(@builtin(global_invocation_id) g: vec3<u32>) {
  if (g.x >= P.w || g.y >= P.h) {
    return;
  }
  let i = g.y * P.w + g.x;
  let m = load_affine();
  let det = det3(m);
  if (!(abs(det) >= 1e-12)) {
    dst_f[i] = store_t(0.0);
    return;
  }
  let q = inverse3_apply(m, det, vec3<f32>(f32(g.x) + 1.0, f32(g.y) + 1.0, 1.0));
  if (!(abs(q.z) >= 1e-8)) {
    dst_f[i] = store_t(0.0);
    return;
  }
  dst_f[i] = store_t(sample_src(q.x / q.z - 1.0, q.y / q.z - 1.0));
}

// Copies the src_w x src_h source onto the canvas at the offset (off_src,
// off_dst), two's-complement; canvas pixels outside it are not written.
@compute @workgroup_size(8, 8)
fn paste_rect(@builtin(global_invocation_id) g: vec3<u32>) {
  if (g.x >= P.w || g.y >= P.h) {
    return;
  }
  let sx = i32(g.x) - bitcast<i32>(P.off_src);
  let sy = i32(g.y) - bitcast<i32>(P.off_dst);
  if (sx < 0 || sy < 0 || sx >= i32(P.src_w) || sy >= i32(P.src_h)) {
    return;
  }
  dst_f[g.y * P.w + g.x] = src_f[u32(sy) * P.src_w + u32(sx)];
}
