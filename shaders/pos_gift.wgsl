// POS-GIFT detection and description: the image pyramid, the log-Gabor filter
// bank (applied to the level's spectrum; the transforms themselves are the FFT
// module's), phase congruency with its noise threshold, the normalised detection
// map the selection kernels of gls_mift.wgsl read, the spectral norms and range
// normalisation of the amplitude channels, the ring maps and the descriptors
// sampled on them, and the robust orientations of the released mode.
//
// The host prefixes "alias Texel = ...;" (and "enable f16;"), splices the
// structure constants below and appends the shared keypoint record.

const NS: u32 = 4u;
const NO: u32 = 6u;
const NDIR: u32 = 12u;
const NRING: u32 = 3u;
const NPT: u32 = 37u;
const DP: u32 = 224u;
const DQ: u32 = 56u;
const KNN: u32 = 20u;
const SSN: u32 = 0u;

// Described values per keypoint: NO channel values at each of the NPT points.
const DLEN: u32 = NPT * NO + SSN;
const CENTRE_PT: u32 = NDIR * NRING;

const PI: f32 = 3.141592653589793;
// Amplitude histogram of the noise estimate: 64 bins per octave from 2^-30.
const HBINS: u32 = 4096u;
const HLO: f32 = -30.0;
const HPER: f32 = 64.0;
// Gaussian weights kept in workgroup memory; longer windows compute the rest.
const GW_MAX: u32 = 512u;
const MAX_KP: u32 = 65536u;
const KP_RUNNING: u32 = 0xffffffffu;
const STAGED: u32 = 16u;
const UNIT_POINTS: u32 = 32u;
// Counters words shared with gls_mift.wgsl.
const CNT_LEVEL: u32 = 0u;
const CNT_EXTRA: u32 = 2u;
const CNT_RUNNING: u32 = 6u;
// Robust orientation: the disk of sampled offsets and its Gaussian weight.
const ORI_RADIUS: i32 = 64;
const ORI_SIDE: u32 = 129u;
const ORI_SIGMA: f32 = 21.333334;  // 128 / 6
// Peaks one orientation word holds: a 3-bit count and 4-bit directions.
const MAX_PEAKS: u32 = 7u;

struct PG {
  w: u32,
  h: u32,
  nn: u32,
  o: u32,
  sw: u32,
  sh: u32,
  axis: u32,
  hsize: u32,
  kp_offset: u32,
  n_kp: u32,
  ring: u32,
  mode: u32,
  ma: u32,
  iteration: u32,
  n_b: u32,
  maxd: u32,
  scale: f32,
  rscale: f32,
  mult: f32,
  sigma_onf: f32,
  min_wl: f32,
  k: f32,
  cutoff: f32,
  g: f32,
  gsig: f32,
  thr2: f32,
  cth: f32,
  sth: f32,
  ssw: f32,
  dflags: u32,
  dpow: f32,
  kp_room: u32,
}

@group(0) @binding(0) var<uniform> P: PG;
@group(0) @binding(1) var<storage, read> img: array<f32>;
@group(0) @binding(2) var<storage, read_write> dst: array<f32>;
@group(0) @binding(3) var<storage, read_write> spec: array<vec2<f32>>;
@group(0) @binding(4) var<storage, read_write> planes: array<vec2<f32>>;
@group(0) @binding(5) var<storage, read_write> cs: array<f32>;
@group(0) @binding(6) var<storage, read_write> en: array<f32>;
@group(0) @binding(7) var<storage, read_write> wt: array<f32>;
@group(0) @binding(8) var<storage, read_write> hist: array<atomic<u32>>;
@group(0) @binding(9) var<storage, read_write> tv: array<f32>;
@group(0) @binding(11) var<storage, read_write> pc: array<f32>;
@group(0) @binding(12) var<storage, read_write> mm: array<atomic<u32>>;
@group(0) @binding(13) var<storage, read_write> fmap: array<Texel>;
@group(0) @binding(14) var<storage, read_write> vecs: array<f32>;
@group(0) @binding(15) var<storage, read_write> sig: array<f32>;
@group(0) @binding(16) var<storage, read> src: array<f32>;
@group(0) @binding(17) var<storage, read_write> gm: array<f32>;
@group(0) @binding(18) var<storage, read> offs: array<vec2<i32>>;
@group(0) @binding(19) var<storage, read_write> kps: array<Kp>;
@group(0) @binding(20) var<storage, read_write> des: array<f32>;
@group(0) @binding(21) var<storage, read_write> ori: array<u32>;
@group(0) @binding(22) var<storage, read_write> desq: array<u32>;
@group(0) @binding(23) var<storage, read_write> dsc: array<f32>;
@group(0) @binding(24) var<storage, read_write> cnt: array<atomic<u32>>;
@group(0) @binding(25) var<storage, read_write> ori2b: array<u32>;
// Matching: the descriptors a shift turns, and the re-matching's fixed points,
// predicted points, their descriptors and the picks.
@group(0) @binding(26) var<storage, read> desb: array<f32>;
@group(0) @binding(27) var<storage, read> kpb: array<Kp>;
@group(0) @binding(28) var<storage, read> kpp: array<Kp>;
@group(0) @binding(29) var<storage, read> desp: array<f32>;
@group(0) @binding(30) var<storage, read_write> res: array<vec4<f32>>;
@group(0) @binding(31) var<storage, read> picks: array<u32>;

// The channel planes read four floats at a time (the buffer of cs, read only):
// one load in place of four where the planes are walked along rows.
@group(0) @binding(32) var<storage, read> cs4: array<vec4<f32>>;

// The side set's ori planes, P.kp_room words each: orientation words, extra-slot
// prefixes, directions per slot.
fn prefix_word(slot: u32) -> u32 {
  return P.kp_room + slot;
}

fn direction_word(slot: u32) -> u32 {
  return 2u * P.kp_room + slot;
}

fn plane_size() -> u32 {
  return P.w * P.h;
}

// Float e of cs4.
fn cs4_at(e: u32) -> f32 {
  return cs4[e >> 2u][e & 3u];
}

// Floats e to e + 3 of cs4, from wherever e falls in its group of four.
fn cs4_quad(e: u32) -> vec4<f32> {
  let q = e >> 2u;
  let a = cs4[q];
  switch (e & 3u) {
    case 0u: {
      return a;
    }
    case 1u: {
      return vec4<f32>(a.yzw, cs4[q + 1u].x);
    }
    case 2u: {
      return vec4<f32>(a.zw, cs4[q + 1u].xy);
    }
    default: {
      return vec4<f32>(a.w, cs4[q + 1u].xyz);
    }
  }
}

// The detection map of dflags bits 1-2: 1 for the minimum moment (corners).
fn detection_map() -> u32 {
  return (P.dflags >> 1u) & 3u;
}

// ---- Pyramid ------------------------------------------------------------------

// One axis of an antialiased bilinear resize by `rscale` (1-based source
// coordinates, mirrored at the ends). Rows: a sw x h source into w x h; columns:
// a w x sh source into w x h.
@compute @workgroup_size(8, 8)
fn pg_resize(@builtin(global_invocation_id) g: vec3<u32>) {
  if (g.x >= P.w || g.y >= P.h) {
    return;
  }
  let s = P.rscale;
  let along_rows = P.axis == 0u;
  let i = select(g.y, g.x, along_rows);
  let len = select(P.sh, P.sw, along_rows);
  let u = f32(i + 1u) / s + 0.5 * (1.0 - 1.0 / s);
  let first = floor(u - 1.0 / s);
  let taps = u32(ceil(2.0 / s)) + 2u;
  let period = 2 * i32(len);
  var acc = 0.0;
  var wsum = 0.0;
  for (var t = 0u; t < taps; t++) {
    let idx = first + f32(t);
    let weight = s * max(0.0, 1.0 - abs(s * (u - idx)));
    if (weight == 0.0) {
      continue;
    }
    var m = (i32(idx) - 1) % period;
    if (m < 0) {
      m += period;
    }
    if (m >= i32(len)) {
      m = period - 1 - m;
    }
    var v: f32;
    if (along_rows) {
      v = img[g.y * P.sw + u32(m)];
    } else {
      v = img[u32(m) * P.sw + g.x];
    }
    acc += weight * v;
    wsum += weight;
  }
  dst[g.y * P.w + g.x] = acc / wsum;
}

// The image turned about its centre by the angle of (cth, sth); pixels whose
// source lies outside take 0 for the missing neighbours.
@compute @workgroup_size(8, 8)
fn pg_rotate(@builtin(global_invocation_id) g: vec3<u32>) {
  if (g.x >= P.w || g.y >= P.h) {
    return;
  }
  let cx = (f32(P.w) - 1.0) * 0.5;
  let cy = (f32(P.h) - 1.0) * 0.5;
  let dx = f32(g.x) - cx;
  let dy = f32(g.y) - cy;
  let sx = P.cth * dx + P.sth * dy + cx;
  let sy = -P.sth * dx + P.cth * dy + cy;
  let x0 = floor(sx);
  let y0 = floor(sy);
  let fx = sx - x0;
  let fy = sy - y0;
  var acc = 0.0;
  for (var j = 0; j < 4; j++) {
    let px = i32(x0) + (j & 1);
    let py = i32(y0) + (j >> 1u);
    if (px < 0 || py < 0 || px >= i32(P.w) || py >= i32(P.h)) {
      continue;
    }
    let wx = select(1.0 - fx, fx, (j & 1) == 1);
    let wy = select(1.0 - fy, fy, (j >> 1u) == 1);
    acc += wx * wy * img[u32(py) * P.w + u32(px)];
  }
  dst[g.y * P.w + g.x] = acc;
}

// ---- Filter bank and phase congruency -------------------------------------------

// The level in the top-left of an nn x nn complex grid, extended by half-sample
// symmetry, scaled to 0-255.
@compute @workgroup_size(8, 8)
fn pg_pad(@builtin(global_invocation_id) g: vec3<u32>) {
  if (g.x >= P.nn || g.y >= P.nn) {
    return;
  }
  var x = g.x % (2u * P.w);
  if (x >= P.w) {
    x = 2u * P.w - 1u - x;
  }
  var y = g.y % (2u * P.h);
  if (y >= P.h) {
    y = 2u * P.h - 1u - y;
  }
  spec[g.y * P.nn + g.x] = vec2<f32>(255.0 * img[y * P.w + x], 0.0);
}

// Frequency of index k of an n-point transform, in cycles per sample.
fn frequency(k: u32, n: u32) -> f32 {
  var kk = f32(k);
  if (k >= (n + 1u) / 2u) {
    kk = f32(k) - f32(n);
  }
  let d = select(f32(n) - 1.0, f32(n), n % 2u == 0u);
  return kk / d;
}

// The log-Gabor filters of every scale at orientation o applied to the spectrum:
// the angular spread and the radius are shared by the scales. Frequencies more
// than a wedge (2 pi / NO, with a margin) off the orientation have spread 0: only
// the zeros are written there.
@compute @workgroup_size(8, 8)
fn pg_filter(@builtin(global_invocation_id) g: vec3<u32>) {
  if (g.x >= P.nn || g.y >= P.nn) {
    return;
  }
  let fx = frequency(g.x, P.nn);
  let fy = frequency(g.y, P.nn);
  let i = g.y * P.nn + g.x;
  let value = spec[i];
  let a = f32(P.o) * PI / f32(NO);
  let along = fx * cos(a) - fy * sin(a);
  let across = fy * cos(a) + fx * sin(a);
  if (along < (cos(2.0 * PI / f32(NO)) - 0.001) * sqrt(along * along + across * across)) {
    for (var s = 0u; s < NS; s++) {
      planes[s * P.nn * P.nn + i] = value * 0.0;
    }
    return;
  }
  let origin = g.x == 0u && g.y == 0u;
  let radius = select(sqrt(fx * fx + fy * fy), 1.0, origin);
  let theta = atan2(-fy, fx);
  let low_pass = 1.0 / (1.0 + pow(radius / 0.45, 30.0));
  let ls = log(P.sigma_onf);
  let ds = sin(theta) * cos(a) - cos(theta) * sin(a);
  let dc = cos(theta) * cos(a) + sin(theta) * sin(a);
  let dtheta = min(abs(atan2(ds, dc)) * f32(NO) / 2.0, PI);
  let spread = (cos(dtheta) + 1.0) / 2.0;
  for (var s = 0u; s < NS; s++) {
    let fo = 1.0 / (P.min_wl * pow(P.mult, f32(s)));
    let lr = log(radius / fo);
    let log_gabor = select(exp(-(lr * lr) / (2.0 * ls * ls)) * low_pass, 0.0, origin);
    planes[s * P.nn * P.nn + i] = value * (log_gabor * spread);
  }
}

// Per pixel of orientation o: the amplitude sum over the scales (the channel
// plane), the phase energy, the frequency-spread weight over the amplitude sum,
// and the smallest scale's amplitude binned for the noise histogram.
fn orient_pixel(x: u32, y: u32) -> u32 {
  let eps = 0.0001;
  let at = y * P.nn + x;
  let grid = P.nn * P.nn;
  var sum_a = 0.0;
  var sum_e = 0.0;
  var sum_o = 0.0;
  var max_a = 0.0;
  var a0 = 0.0;
  var responses: array<vec2<f32>, NS>;
  for (var s = 0u; s < NS; s++) {
    let c = planes[s * grid + at];
    responses[s] = c;
    let a = sqrt(c.x * c.x + c.y * c.y);
    sum_a += a;
    sum_e += c.x;
    sum_o += c.y;
    max_a = max(max_a, a);
    if (s == 0u) {
      a0 = a;
    }
  }
  let x_norm = sqrt(sum_e * sum_e + sum_o * sum_o) + eps;
  let mean_e = sum_e / x_norm;
  let mean_o = sum_o / x_norm;
  var energy = 0.0;
  for (var s = 0u; s < NS; s++) {
    let c = responses[s];
    energy += c.x * mean_e + c.y * mean_o - abs(c.x * mean_o - c.y * mean_e);
  }
  let width = (sum_a / (max_a + eps) - 1.0) / f32(NS - 1u);
  let weight = 1.0 / (1.0 + exp((P.cutoff - width) * P.g));
  let i = P.o * plane_size() + y * P.w + x;
  cs[i] = sum_a;
  en[i] = energy;
  wt[i] = select(0.0, weight / sum_a, sum_a > 0.0);
  var bin = 0u;
  if (a0 > 0.0) {
    bin = u32(clamp((log2(a0) - HLO) * HPER, 0.0, f32(HBINS - 1u)));
  }
  return bin;
}

var<workgroup> orient_hist: array<atomic<u32>, HBINS>;

// pg_orient over a tile of ORIENT_TILE x ORIENT_TILE pixels per workgroup, whose
// histogram is counted in workgroup memory first: the device-wide histogram
// takes one addition per bin the tile uses instead of one per pixel.
const ORIENT_TILE: u32 = 64u;

@compute @workgroup_size(64)
fn pg_orient(@builtin(workgroup_id) wg: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let x0 = wg.x * ORIENT_TILE + li % 8u;
  let y0 = wg.y * ORIENT_TILE + li / 8u;
  for (var k = 0u; k < ORIENT_TILE * ORIENT_TILE / 64u; k++) {
    let x = x0 + 8u * (k % (ORIENT_TILE / 8u));
    let y = y0 + 8u * (k / (ORIENT_TILE / 8u));
    if (x < P.w && y < P.h) {
      atomicAdd(&orient_hist[orient_pixel(x, y)], 1u);
    }
  }
  workgroupBarrier();
  for (var b = li; b < HBINS; b += 64u) {
    let count = atomicLoad(&orient_hist[b]);
    if (count > 0u) {
      atomicAdd(&hist[P.o * HBINS + b], count);
    }
  }
}

var<workgroup> tau_scan: array<u32, 256>;
var<workgroup> tau_bin: atomic<u32>;

// The noise threshold of orientation wg.x from the median of its smallest-scale
// amplitudes (Rayleigh noise). Counts are summed as integers.
@compute @workgroup_size(256)
fn pg_tau(@builtin(workgroup_id) wg: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let o = wg.x;
  let per = HBINS / 256u;
  let base = o * HBINS + li * per;
  var own = 0u;
  for (var b = 0u; b < per; b++) {
    own += atomicLoad(&hist[base + b]);
  }
  if (li == 0u) {
    atomicStore(&tau_bin, 0xffffffffu);
  }
  tau_scan[li] = own;
  workgroupBarrier();
  // Inclusive Hillis-Steele scan of the per-invocation counts.
  for (var step = 1u; step < 256u; step *= 2u) {
    var add = 0u;
    if (li >= step) {
      add = tau_scan[li - step];
    }
    workgroupBarrier();
    tau_scan[li] += add;
    workgroupBarrier();
  }
  let pixels = P.w * P.h;
  // A cumulative count c reaches half the pixels when 2c >= pixels.
  let needed = pixels / 2u + pixels % 2u;
  var before = tau_scan[li] - own;
  for (var b = 0u; b < per; b++) {
    let count = atomicLoad(&hist[base + b]);
    if (count > 0u && before + count >= needed) {
      atomicMin(&tau_bin, li * per + b);
      break;
    }
    before += count;
  }
  workgroupBarrier();
  if (li != 0u) {
    return;
  }
  let bin = atomicLoad(&tau_bin);
  var median = 0.0;
  if (bin != 0xffffffffu) {
    var prior = 0u;
    for (var b = 0u; b < bin; b++) {
      prior += atomicLoad(&hist[o * HBINS + b]);
    }
    let count = atomicLoad(&hist[o * HBINS + bin]);
    let half_pixels = f32(pixels) * 0.5;
    median = exp2(HLO + (f32(bin) + (half_pixels - f32(prior)) / f32(count)) / HPER);
  }
  let tau = median / sqrt(log(4.0));
  let inv_mult = 1.0 / P.mult;
  let total = tau * (1.0 - pow(inv_mult, f32(NS))) / (1.0 - inv_mult);
  tv[o] = total * sqrt(PI / 2.0) + P.k * total * sqrt((4.0 - PI) / 2.0);
}

// The phase-congruency map: every orientation's weighted energy above its noise
// threshold, summed; for corners the minimum moment of those shares over their
// directions. And the map's extremes.
@compute @workgroup_size(8, 8)
fn pg_pcsum(@builtin(global_invocation_id) g: vec3<u32>) {
  if (g.x >= P.w || g.y >= P.h) {
    return;
  }
  let i = g.y * P.w + g.x;
  let n = plane_size();
  var sum = 0.0;
  var xx = 0.0;
  var yy = 0.0;
  var xy = 0.0;
  for (var o = 0u; o < NO; o++) {
    let po = wt[o * n + i] * max(en[o * n + i] - tv[o], 0.0);
    let theta = f32(o) * PI / f32(NO);
    let cx = po * cos(theta);
    let cy = po * sin(theta);
    sum += po;
    xx += cx * cx;
    yy += cy * cy;
    xy += cx * cy;
  }
  var value = sum;
  if (detection_map() == 1u) {
    let a = xx / (f32(NO) / 2.0);
    let b = yy / (f32(NO) / 2.0);
    let c = 4.0 * xy / f32(NO);
    let d = sqrt(c * c + (a - b) * (a - b)) + 0.0001;
    value = max((a + b - d) / 2.0, 0.0);
  }
  pc[i] = value;
  // Non-negative floats order like their bit patterns.
  atomicMin(&mm[0], bitcast<u32>(value));
  atomicMax(&mm[1], bitcast<u32>(value));
}

fn normalised_pc(i: u32) -> f32 {
  let lo = bitcast<f32>(atomicLoad(&mm[0]));
  let hi = bitcast<f32>(atomicLoad(&mm[1]));
  return (pc[i] - lo) / max(hi - lo, 1e-30);
}

// The normalised map the selection kernels read.
@compute @workgroup_size(8, 8)
fn pg_fmap(@builtin(global_invocation_id) g: vec3<u32>) {
  if (g.x >= P.w || g.y >= P.h) {
    return;
  }
  let i = g.y * P.w + g.x;
  fmap[i] = Texel(normalised_pc(i));
}

// ---- Spectral norms and range normalisation --------------------------------------

const POWER_ROUNDS: u32 = 20u;

var<workgroup> pw_part: array<f32, 256>;

// Sums pw_part by a halving tree; the total lands in pw_part[0].
fn pw_tree(li: u32) {
  for (var half = 128u; half > 0u; half /= 2u) {
    workgroupBarrier();
    if (li < half) {
      pw_part[li] += pw_part[li + half];
    }
  }
  workgroupBarrier();
}

// The largest singular value of each channel plane A by 20 power iterations:
// u = A v, v' = A^T u, v = v' / |v'|, and sqrt(|v'|) at the end. pg_power runs
// them in one workgroup per orientation; on large planes a round is three
// dispatches instead (pg_power_rows, pg_power_columns, pg_power_norm) that spread
// rows and columns over every core. Both take the same steps below. vecs holds
// v, u and v' of each orientation at strides of maxd; every sum runs in a fixed
// order.

fn power_vectors(o: u32) -> vec3<u32> {
  let v = o * 3u * P.maxd;
  return vec3<u32>(v, v + P.maxd, v + 2u * P.maxd);
}

// u[y] = (A v)[y]; the first round starts from the unit vector of equal entries.
fn power_row(o: u32, y: u32, first_round: bool) {
  let at = power_vectors(o);
  let row = o * plane_size() + y * P.w;
  let first = 1.0 / sqrt(f32(P.w));
  var acc = 0.0;
  var x = 0u;
  // Rows of a multiple of four floats start on a group of four; other rows are
  // read float by float (each invocation's row starts elsewhere in its group).
  for (; x + 4u <= P.w && P.w % 4u == 0u; x += 4u) {
    let a = cs4[(row + x) / 4u];
    acc += a.x * select(vecs[at.x + x], first, first_round);
    acc += a.y * select(vecs[at.x + x + 1u], first, first_round);
    acc += a.z * select(vecs[at.x + x + 2u], first, first_round);
    acc += a.w * select(vecs[at.x + x + 3u], first, first_round);
  }
  for (; x < P.w; x++) {
    acc += cs4_at(row + x) * select(vecs[at.x + x], first, first_round);
  }
  vecs[at.y + y] = acc;
}

// v'[x] = (A^T u)[x] for the four columns from x on (those inside the plane).
fn power_columns(o: u32, x: u32) {
  let at = power_vectors(o);
  let plane = o * plane_size();
  if (x + 4u <= P.w) {
    var acc = vec4<f32>(0.0);
    for (var y = 0u; y < P.h; y++) {
      acc += cs4_quad(plane + y * P.w + x) * vecs[at.y + y];
    }
    vecs[at.z + x] = acc.x;
    vecs[at.z + x + 1u] = acc.y;
    vecs[at.z + x + 2u] = acc.z;
    vecs[at.z + x + 3u] = acc.w;
    return;
  }
  for (var column = x; column < P.w; column++) {
    var acc = 0.0;
    for (var y = 0u; y < P.h; y++) {
      acc += cs4_at(plane + y * P.w + column) * vecs[at.y + y];
    }
    vecs[at.z + column] = acc;
  }
}

// |v'| (each invocation's strided share, then a halving tree) and v = v' / |v'|,
// by a workgroup of 256.
fn power_norm(o: u32, li: u32) -> f32 {
  let at = power_vectors(o);
  var part = 0.0;
  for (var x = li; x < P.w; x += 256u) {
    let value = vecs[at.z + x];
    part += value * value;
  }
  pw_part[li] = part;
  pw_tree(li);
  let nu = sqrt(pw_part[0]);
  for (var x = li; x < P.w; x += 256u) {
    vecs[at.x + x] = vecs[at.z + x] / max(nu, 1e-30);
  }
  return nu;
}

// All rounds of orientation wg.x.
@compute @workgroup_size(256)
fn pg_power(@builtin(workgroup_id) wg: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let o = wg.x;
  var nu = 0.0;
  for (var round = 0u; round < POWER_ROUNDS; round++) {
    for (var y = li; y < P.h; y += 256u) {
      power_row(o, y, round == 0u);
    }
    storageBarrier();
    for (var x = 4u * li; x < P.w; x += 1024u) {
      power_columns(o, x);
    }
    storageBarrier();
    nu = power_norm(o, li);
    storageBarrier();
  }
  if (li == 0u) {
    sig[o] = sqrt(nu);
  }
}

// One round's rows: row g.x of orientation g.y (P.iteration is the round).
@compute @workgroup_size(64)
fn pg_power_rows(@builtin(global_invocation_id) g: vec3<u32>) {
  if (g.x < P.h && g.y < NO) {
    power_row(g.y, g.x, P.iteration == 0u);
  }
}

// One round's columns: columns 4 g.x to 4 g.x + 3 of orientation g.y.
@compute @workgroup_size(64)
fn pg_power_columns(@builtin(global_invocation_id) g: vec3<u32>) {
  if (4u * g.x < P.w && g.y < NO) {
    power_columns(g.y, 4u * g.x);
  }
}

// One round's norm of orientation wg.x, and after the last round its root.
@compute @workgroup_size(256)
fn pg_power_norm(@builtin(workgroup_id) wg: vec3<u32>,
                 @builtin(local_invocation_index) li: u32) {
  let nu = power_norm(wg.x, li);
  if (li == 0u && P.iteration + 1u == POWER_ROUNDS) {
    sig[wg.x] = sqrt(nu);
  }
}

// Per pixel, the channels divided by their spectral norms, mapped to [0, 1]
// across the orientations. A channel of norm 0 is 0.
@compute @workgroup_size(8, 8)
fn pg_rangenorm(@builtin(global_invocation_id) g: vec3<u32>) {
  if (g.x >= P.w || g.y >= P.h) {
    return;
  }
  let i = g.y * P.w + g.x;
  let n = plane_size();
  var c: array<f32, NO>;
  var lo = 3.0e38;
  var hi = -3.0e38;
  for (var o = 0u; o < NO; o++) {
    let s = sig[o];
    c[o] = select(0.0, cs[o * n + i] / s, s > 0.0);
    lo = min(lo, c[o]);
    hi = max(hi, c[o]);
  }
  for (var o = 0u; o < NO; o++) {
    en[o * n + i] = select(0.0, (c[o] - lo) / (hi - lo), hi > lo);
  }
}

// ---- Ring maps ---------------------------------------------------------------------

var<workgroup> gauss_table: array<f32, GW_MAX>;
var<workgroup> gauss_scale: f32;

// Centre tap of a window of hsize taps: an even window reaches one pixel further
// forward than back.
fn gauss_centre() -> i32 {
  return i32((P.hsize + 1u) / 2u) - 1;
}

fn gauss_weight(k: u32) -> f32 {
  let d = f32(i32(k) - gauss_centre());
  return exp(-(d * d) / (2.0 * P.gsig * P.gsig));
}

fn gauss_tap(k: u32) -> f32 {
  if (k < GW_MAX) {
    return gauss_table[k];
  }
  return gauss_weight(k);
}

// The window's weights and one over their sum (over all taps, in tap order).
fn fill_gauss_table(li: u32) {
  for (var k = li; k < min(P.hsize, GW_MAX); k += 64u) {
    gauss_table[k] = gauss_weight(k);
  }
  workgroupBarrier();
  if (li == 0u) {
    var total = 0.0;
    for (var k = 0u; k < P.hsize; k++) {
      total += gauss_tap(k);
    }
    gauss_scale = 1.0 / total;
  }
  workgroupBarrier();
}

// The taps of a window centred on position p that fall inside a line of n.
fn gauss_taps(p: u32, n: u32) -> vec2<u32> {
  let c = gauss_centre();
  let first = max(c - i32(p), 0);
  let last = min(i32(P.hsize), i32(n) + c - i32(p));
  return vec2<u32>(u32(first), u32(max(last, first)));
}

// Channel g.z blurred along rows (zero outside the level) into its scratch plane.
@compute @workgroup_size(8, 8)
fn pg_gauss_h(@builtin(global_invocation_id) g: vec3<u32>,
              @builtin(local_invocation_index) li: u32) {
  fill_gauss_table(li);
  if (g.x >= P.w || g.y >= P.h || g.z >= NO) {
    return;
  }
  let row = g.z * plane_size() + g.y * P.w;
  // Source of tap k: x + k - centre.
  let origin = row + g.x - u32(gauss_centre());
  let taps = gauss_taps(g.x, P.w);
  var acc = 0.0;
  for (var k = taps.x; k < taps.y; k++) {
    acc += gauss_tap(k) * cs[origin + k];
  }
  dst[row + g.x] = acc * gauss_scale;
}

// The scratch planes blurred along columns into the ring maps of ring P.ring.
@compute @workgroup_size(8, 8)
fn pg_gauss_v(@builtin(global_invocation_id) g: vec3<u32>,
              @builtin(local_invocation_index) li: u32) {
  fill_gauss_table(li);
  if (g.x >= P.w || g.y >= P.h || g.z >= NO) {
    return;
  }
  let plane = g.z * plane_size();
  let origin = plane + (g.y - u32(gauss_centre())) * P.w + g.x;
  let taps = gauss_taps(g.y, P.h);
  var acc = 0.0;
  for (var k = taps.x; k < taps.y; k++) {
    acc += gauss_tap(k) * src[origin + k * P.w];
  }
  gm[(P.ring * NO + g.z) * plane_size() + g.y * P.w + g.x] = acc * gauss_scale;
}

// ---- Descriptors ----------------------------------------------------------------------

fn outer_radius() -> i32 {
  return -offs[(NRING - 1u) * NDIR].x;
}

// Whether the outer ring around 1-based level pixel (x, y) stays inside the level.
fn rings_inside(x: i32, y: i32) -> bool {
  let r = outer_radius();
  return x - r >= 1 && x + r <= i32(P.w) && y - r >= 1 && y + r <= i32(P.h);
}

// Detection (mode 4) scales every point's channels to unit length; so does the
// re-description of given points (mode 1) with dflags bit 5.
fn unit_points() -> bool {
  return P.mode == 4u || (P.mode == 1u && (P.dflags & UNIT_POINTS) != 0u);
}

fn keypoint_count() -> u32 {
  if (P.mode == 1u) {
    return P.n_kp;
  }
  return atomicLoad(&cnt[CNT_LEVEL]);
}

fn level_base() -> u32 {
  if (P.kp_offset == KP_RUNNING) {
    return atomicLoad(&cnt[CNT_RUNNING]);
  }
  return P.kp_offset;
}

// Keypoint i of the level, rounded to its 1-based level pixel.
struct LevelKeypoint {
  slot: u32,  // MAX_KP or more: no room for it
  kp: Kp,
  x: i32,
  y: i32,
}

fn level_keypoint(i: u32) -> LevelKeypoint {
  var k: LevelKeypoint;
  k.slot = level_base() + i;
  if (k.slot < MAX_KP) {
    k.kp = kps[k.slot];
    k.x = i32(round_away(k.kp.x));
    k.y = i32(round_away(k.kp.y));
  }
  return k;
}

// A level pixel's 1-based coordinate at full resolution: every pyramid step
// resamples about the pixel edge at 0.5, so that point stays fixed.
fn full_resolution(v: f32) -> f32 {
  return (v - 0.5) * P.scale + 0.5;
}

// The ring offset of point pt (the centre has none) and its ring map.
fn point_offset(pt: u32) -> vec2<i32> {
  if (pt == CENTRE_PT) {
    return vec2<i32>(0, 0);
  }
  return offs[(pt % NRING) * NDIR + pt / NRING];
}

// Values of the NO ring-map channels of ring slot `ring` at 1-based (x, y).
fn ring_values(ring: u32, x: i32, y: i32) -> array<f32, NO> {
  let n = plane_size();
  let at = u32(y - 1) * P.w + u32(x - 1);
  var v: array<f32, NO>;
  for (var c = 0u; c < NO; c++) {
    v[c] = gm[(ring * NO + c) * n + at];
  }
  return v;
}

fn unit_length(v: array<f32, NO>) -> array<f32, NO> {
  var out = v;
  var q = 0.0;
  for (var c = 0u; c < NO; c++) {
    q += v[c] * v[c];
  }
  if (q > 0.0) {
    let s = 1.0 / sqrt(q);
    for (var c = 0u; c < NO; c++) {
      out[c] = v[c] * s;
    }
  }
  return out;
}

// Stores the samples of ring P.ring (and of the centre on ring 0) of the level's
// keypoints into their descriptor slots, from ring slot 0 of the maps.
@compute @workgroup_size(64)
fn pg_sample(@builtin(global_invocation_id) g: vec3<u32>,
             @builtin(num_workgroups) nwg: vec3<u32>) {
  let i = g.x + g.y * nwg.x * 64u;
  if (i >= keypoint_count()) {
    return;
  }
  let k = level_keypoint(i);
  let slot = k.slot;
  let x = k.x;
  let y = k.y;
  if (slot >= P.kp_room || !rings_inside(x, y)) {
    return;
  }
  let unit = unit_points();
  for (var a = 0u; a <= NDIR; a++) {
    var pt = a * NRING + P.ring;
    if (a == NDIR) {
      if (P.ring != 0u) {
        break;
      }
      pt = CENTRE_PT;
    }
    let d = point_offset(pt);
    var v = ring_values(0u, x + d.x, y + d.y);
    if (unit) {
      v = unit_length(v);
    }
    for (var c = 0u; c < NO; c++) {
      des[slot * DP + pt * NO + c] = v[c];
    }
  }
}

// The ring maps' values of every channel at 0-based (x, y), from the pixel's
// window alone: the rows blurred as pg_gauss_h blurs them, then combined as
// pg_gauss_v combines them, in the same order. The window fits the weight table.
fn window_values(x: u32, y: u32) -> array<f32, NO> {
  let n = plane_size();
  let c = u32(gauss_centre());
  let rows = gauss_taps(y, P.h);
  let columns = gauss_taps(x, P.w);
  var acc: array<f32, NO>;
  for (var ky = rows.x; ky < rows.y; ky++) {
    let origin = (y + ky - c) * P.w + x - c;
    var row = array<f32, NO>();
    for (var kx = columns.x; kx < columns.y; kx++) {
      let weight = gauss_table[kx];
      for (var ch = 0u; ch < NO; ch++) {
        row[ch] += weight * cs[ch * n + origin + kx];
      }
    }
    let weight = gauss_table[ky];
    for (var ch = 0u; ch < NO; ch++) {
      acc[ch] += weight * (row[ch] * gauss_scale);
    }
  }
  for (var ch = 0u; ch < NO; ch++) {
    acc[ch] *= gauss_scale;
  }
  return acc;
}

// pg_sample without ring maps: the samples of ring P.ring (and of the centre on
// ring 0) blurred at the sampled pixels only. Direction g.z of keypoint g.x + ...;
// cheaper than whole ring maps where the keypoints are sparse.
@compute @workgroup_size(64)
fn pg_sample_window(@builtin(global_invocation_id) g: vec3<u32>,
                    @builtin(num_workgroups) nwg: vec3<u32>,
                    @builtin(local_invocation_index) li: u32) {
  fill_gauss_table(li);
  let i = g.x + g.y * nwg.x * 64u;
  let a = g.z;
  if (i >= keypoint_count() || (a == NDIR && P.ring != 0u)) {
    return;
  }
  let k = level_keypoint(i);
  let slot = k.slot;
  if (slot >= P.kp_room || !rings_inside(k.x, k.y)) {
    return;
  }
  let pt = select(a * NRING + P.ring, CENTRE_PT, a == NDIR);
  let d = point_offset(pt);
  let x = u32(k.x + d.x - 1);
  let y = u32(k.y + d.y - 1);
  var v = window_values(x, y);
  if (unit_points()) {
    v = unit_length(v);
  }
  for (var c = 0u; c < NO; c++) {
    des[slot * DP + pt * NO + c] = v[c];
  }
}

// The raw values of a keypoint's points: staged ones from its descriptor slot,
// otherwise sampled from the ring maps (per point to unit length when asked),
// then raised to the descriptor power.
fn gather_points(slot: u32, x: i32, y: i32, staged: bool, unit: bool) -> array<f32, DLEN> {
  var d: array<f32, DLEN>;
  for (var pt = 0u; pt < NPT; pt++) {
    var v: array<f32, NO>;
    if (staged) {
      for (var c = 0u; c < NO; c++) {
        v[c] = des[slot * DP + pt * NO + c];
      }
    } else {
      let off = point_offset(pt);
      let ring = select(pt % NRING, 0u, pt == CENTRE_PT);
      v = ring_values(ring, x + off.x, y + off.y);
      if (unit) {
        v = unit_length(v);
      }
    }
    for (var c = 0u; c < NO; c++) {
      var value = v[c];
      if (P.dpow != 1.0) {
        value = pow(max(value, 0.0), P.dpow);
      }
      d[pt * NO + c] = value;
    }
  }
  return d;
}

// Element k of the descriptor turned by `ma` directions: the points move by ma
// directions, the channels back by ma orientations.
fn turned_element(d: ptr<function, array<f32, DLEN>>, k: u32, ma: u32) -> f32 {
  if (k >= NPT * NO) {
    return 0.0;
  }
  let pt = k / NO;
  let c = k % NO;
  var source = CENTRE_PT;
  if (pt < CENTRE_PT) {
    source = ((pt / NRING + ma) % NDIR) * NRING + pt % NRING;
  }
  return (*d)[source * NO + (c + NO - ma % NO) % NO];
}

// Writes the unit-length descriptor turned by `ma` into `slot`: its DP values,
// the scale of its 8-bit copy and the copy itself.
fn write_descriptor(d: ptr<function, array<f32, DLEN>>, slot: u32, ma: u32) {
  var q = 0.0;
  for (var k = 0u; k < DLEN; k++) {
    q += (*d)[k] * (*d)[k];
  }
  let sc = select(1.0, 1.0 / sqrt(q), q > 0.0);
  var largest = 0.0;
  for (var k = 0u; k < DP; k++) {
    let v = turned_element(d, k, ma) * sc;
    des[slot * DP + k] = v;
    largest = max(largest, v);
  }
  write_copy(slot, largest);
}

// The 8-bit copy of the descriptor in `slot` whose largest element is `largest`,
// and its scale.
fn write_copy(slot: u32, largest: f32) {
  dsc[slot] = largest / 255.0;
  for (var w = 0u; w < DQ; w++) {
    var word = 0u;
    if (largest > 0.0) {
      for (var e = 0u; e < 4u; e++) {
        let v = des[slot * DP + 4u * w + e];
        let b = u32(min(round(v * 255.0 / largest), 255.0));
        word |= b << (8u * e);
      }
    }
    desq[slot * DQ + w] = word;
  }
}

// A keypoint that is not described: no descriptor, score 0, full resolution.
fn drop_keypoint(slot: u32, kp: Kp) {
  for (var k = 0u; k < DP; k++) {
    des[slot * DP + k] = 0.0;
  }
  for (var w = 0u; w < DQ; w++) {
    desq[slot * DQ + w] = 0u;
  }
  dsc[slot] = 0.0;
  kps[slot] = Kp(full_resolution(kp.x), full_resolution(kp.y), 0.0, P.scale);
}

// Describes the level's keypoints (mode 4: the staged samples; mode 1: the given
// keypoints sampled from the ring maps) in direction P.ma.
@compute @workgroup_size(64)
fn pg_describe(@builtin(global_invocation_id) g: vec3<u32>,
               @builtin(num_workgroups) nwg: vec3<u32>) {
  let i = g.x + g.y * nwg.x * 64u;
  if (i >= keypoint_count()) {
    return;
  }
  let k = level_keypoint(i);
  let slot = k.slot;
  let x = k.x;
  let y = k.y;
  if (slot >= P.kp_room) {
    return;
  }
  if (!rings_inside(x, y)) {
    drop_keypoint(slot, k.kp);
    return;
  }
  let staged = (P.dflags & STAGED) != 0u;
  var d = gather_points(slot, x, y, staged, unit_points());
  let ma = select(P.ma, 0u, P.mode == 4u);
  write_descriptor(&d, slot, ma);
  if (P.mode != 1u) {
    ori[direction_word(slot)] = ma;
  }
  kps[slot] = Kp(full_resolution(f32(x)), full_resolution(f32(y)), k.kp.score, P.scale);
}

// ---- Released mode: robust orientations ------------------------------------------------

fn map_at(x: i32, y: i32) -> f32 {
  let cx = clamp(x, 0, i32(P.w) - 1);
  let cy = clamp(y, 0, i32(P.h) - 1);
  return normalised_pc(u32(cy) * P.w + u32(cx));
}

// Sobel gradient of the normalised map: its magnitude and the bin of its doubled
// angle (orientation modulo half a turn) among NDIR bins.
@compute @workgroup_size(8, 8)
fn pg_sobel(@builtin(global_invocation_id) g: vec3<u32>) {
  if (g.x >= P.w || g.y >= P.h) {
    return;
  }
  let x = i32(g.x);
  let y = i32(g.y);
  let gx = -map_at(x - 1, y - 1) + map_at(x + 1, y - 1) - 2.0 * map_at(x - 1, y) +
           2.0 * map_at(x + 1, y) - map_at(x - 1, y + 1) + map_at(x + 1, y + 1);
  let gy = -map_at(x - 1, y - 1) - 2.0 * map_at(x, y - 1) - map_at(x + 1, y - 1) +
           map_at(x - 1, y + 1) + 2.0 * map_at(x, y + 1) + map_at(x + 1, y + 1);
  let i = g.y * P.w + g.x;
  wt[i] = sqrt(gx * gx + gy * gy);
  var angle = atan2(gy, gx) * 360.0 / PI;
  if (angle < 0.0) {
    angle += 360.0;
  }
  ori2b[i] = u32(floor(angle * f32(NDIR) / 360.0 + 0.5)) % NDIR;
}

var<workgroup> ori_hist: array<f32, 64u * NDIR>;
var<workgroup> ori_count: u32;
var<workgroup> ori_base: u32;

// The dominant orientations of a keypoint from the gradient histogram of a disk
// around it: every peak of the smoothed circular histogram above 0.8 of the
// highest, as directions (steps of a half turn over NO) without repeats.
@compute @workgroup_size(64)
fn pg_orient_robust(@builtin(workgroup_id) wg: vec3<u32>,
                    @builtin(num_workgroups) nwg: vec3<u32>,
                    @builtin(local_invocation_index) li: u32) {
  // The workgroup leaves or stays as one: the histogram needs every invocation.
  if (li == 0u) {
    ori_count = atomicLoad(&cnt[CNT_LEVEL]);
    ori_base = level_base();
  }
  let n = workgroupUniformLoad(&ori_count);
  let slot = workgroupUniformLoad(&ori_base) + wg.y * nwg.x + wg.x;
  if (wg.y * nwg.x + wg.x >= n || slot >= P.kp_room) {
    return;
  }
  let kp = kps[slot];
  let cx = i32(round_away(kp.x)) - 1;
  let cy = i32(round_away(kp.y)) - 1;
  var own: array<f32, NDIR>;
  for (var j = li; j < ORI_SIDE * ORI_SIDE; j += 64u) {
    let ox = i32(j % ORI_SIDE) - ORI_RADIUS;
    let oy = i32(j / ORI_SIDE) - ORI_RADIUS;
    let r2 = ox * ox + oy * oy;
    let px = cx + ox;
    let py = cy + oy;
    if (r2 > ORI_RADIUS * ORI_RADIUS || px < 0 || py < 0 || px >= i32(P.w) || py >= i32(P.h)) {
      continue;
    }
    let at = u32(py) * P.w + u32(px);
    own[ori2b[at]] += wt[at] * exp(-f32(r2) / (2.0 * ORI_SIGMA * ORI_SIGMA));
  }
  for (var b = 0u; b < NDIR; b++) {
    ori_hist[li * NDIR + b] = own[b];
  }
  workgroupBarrier();
  if (li != 0u) {
    return;
  }
  var t: array<f32, NDIR>;
  for (var lane = 0u; lane < 64u; lane++) {
    for (var b = 0u; b < NDIR; b++) {
      t[b] += ori_hist[lane * NDIR + b];
    }
  }
  var h: array<f32, NDIR>;
  var highest = 0.0;
  for (var b = 0u; b < NDIR; b++) {
    h[b] = (t[(b + NDIR - 2u) % NDIR] + t[(b + 2u) % NDIR]) / 16.0 +
           4.0 * (t[(b + NDIR - 1u) % NDIR] + t[(b + 1u) % NDIR]) / 16.0 + 6.0 * t[b] / 16.0;
    highest = max(highest, h[b]);
  }
  var word = 0u;
  var count = 0u;
  var seen = 0u;
  for (var b = 0u; b < NDIR; b++) {
    let h1 = h[(b + NDIR - 1u) % NDIR];
    let h2 = h[(b + 1u) % NDIR];
    if (!(h[b] > h1 && h[b] > h2 && h[b] > 0.8 * highest) || count == MAX_PEAKS) {
      continue;
    }
    var bin = f32(b) + 0.5 * (h1 - h2) / (h1 + h2 - 2.0 * h[b]);
    bin = bin - f32(NDIR) * floor(bin / f32(NDIR));
    // A bin spans half a direction step: the doubled angle covers half a turn.
    let direction = u32(round_away(bin * 0.5)) % NO;
    if ((seen & (1u << direction)) != 0u) {
      continue;
    }
    seen |= 1u << direction;
    word |= direction << (3u + 4u * count);
    count += 1u;
  }
  ori[slot] = word | count;
}

var<workgroup> compact_counts: array<u32, 256>;

// Gives every keypoint of the level with several orientations its first extra
// slot (after the level's base keypoints), in keypoint order.
@compute @workgroup_size(256)
fn pg_compact_robust(@builtin(local_invocation_index) li: u32) {
  let n = atomicLoad(&cnt[CNT_LEVEL]);
  let base = level_base();
  let per = (n + 255u) / 256u;
  let first = min(li * per, n);
  let last = min(first + per, n);
  var extras = 0u;
  for (var i = first; i < last; i++) {
    let slot = base + i;
    if (slot < P.kp_room) {
      extras += max(ori[slot] & 7u, 1u) - 1u;
    }
  }
  compact_counts[li] = extras;
  workgroupBarrier();
  if (li == 0u) {
    var running = 0u;
    for (var lane = 0u; lane < 256u; lane++) {
      let own = compact_counts[lane];
      compact_counts[lane] = running;
      running += own;
    }
    atomicStore(&cnt[CNT_EXTRA], running);
  }
  workgroupBarrier();
  var prefix = compact_counts[li];
  for (var i = first; i < last; i++) {
    let slot = base + i;
    if (slot < P.kp_room) {
      ori[prefix_word(slot)] = prefix;
      prefix += max(ori[slot] & 7u, 1u) - 1u;
    }
  }
}

// Describes each keypoint of the level in every direction of its orientation
// word: the first in its own slot, the others in its extra slots.
@compute @workgroup_size(64)
fn pg_describe_robust(@builtin(global_invocation_id) g: vec3<u32>,
                      @builtin(num_workgroups) nwg: vec3<u32>) {
  let i = g.x + g.y * nwg.x * 64u;
  let n = atomicLoad(&cnt[CNT_LEVEL]);
  if (i >= n) {
    return;
  }
  let base = level_base();
  let k = level_keypoint(i);
  let slot = k.slot;
  let kp = k.kp;
  let x = k.x;
  let y = k.y;
  if (slot >= P.kp_room) {
    return;
  }
  let word = ori[slot];
  let count = word & 7u;
  if (count == 0u || !rings_inside(x, y)) {
    drop_keypoint(slot, kp);
    return;
  }
  var d = gather_points(slot, x, y, false, true);
  let prefix = ori[prefix_word(slot)];
  let described = Kp(full_resolution(f32(x)), full_resolution(f32(y)), kp.score, P.scale);
  for (var j = 0u; j < count; j++) {
    let ma = (word >> (3u + 4u * j)) & 15u;
    var s = slot;
    if (j > 0u) {
      s = base + n + prefix + j - 1u;
    }
    if (s >= P.kp_room) {
      break;
    }
    write_descriptor(&d, s, ma);
    ori[direction_word(s)] = ma;
    kps[s] = described;
  }
}

// ---- Matching ---------------------------------------------------------------------------

// The descriptors of `desb` turned by P.ma more directions, with their 8-bit
// copies: the same values describing with the direction increased by P.ma gives.
@compute @workgroup_size(64)
fn pg_shift(@builtin(global_invocation_id) g: vec3<u32>,
            @builtin(num_workgroups) nwg: vec3<u32>) {
  let i = g.x + g.y * nwg.x * 64u;
  if (i >= P.n_kp) {
    return;
  }
  var largest = 0.0;
  for (var k = 0u; k < DP; k++) {
    var v = 0.0;
    if (k < NPT * NO) {
      let pt = k / NO;
      let c = k % NO;
      var source = CENTRE_PT;
      if (pt < CENTRE_PT) {
        source = ((pt / NRING + P.ma) % NDIR) * NRING + pt % NRING;
      }
      v = desb[i * DP + source * NO + (c + NO - P.ma % NO) % NO];
    }
    des[i * DP + k] = v;
    largest = max(largest, v);
  }
  write_copy(i, largest);
}

// The keypoints of `kpb` and descriptors of `desb` in slots picks[0 .. n_kp)
// copied into slots 0, 1, ... of `kps` and `des`, with their 8-bit copies: a
// thinned set whose keypoints match as the picked ones of the whole set do.
@compute @workgroup_size(64)
fn pg_gather(@builtin(global_invocation_id) g: vec3<u32>,
             @builtin(num_workgroups) nwg: vec3<u32>) {
  let i = g.x + g.y * nwg.x * 64u;
  if (i >= P.n_kp) {
    return;
  }
  let s = picks[i];
  kps[i] = kpb[s];
  var largest = 0.0;
  for (var k = 0u; k < DP; k++) {
    let v = desb[s * DP + k];
    des[i * DP + k] = v;
    largest = max(largest, v);
  }
  write_copy(i, largest);
}

// Squared distance of the first DLEN elements of two descriptors.
fn ssd_ab(a: u32, b: u32) -> f32 {
  var s = 0.0;
  for (var k = 0u; k < DLEN; k++) {
    let d = des[a * DP + k] - desb[b * DP + k];
    s += d * d;
  }
  return s;
}

fn ssd_ap(a: u32, p: u32) -> f32 {
  var s = 0.0;
  for (var k = 0u; k < DLEN; k++) {
    let d = des[a * DP + k] - desp[p * DP + k];
    s += d * d;
  }
  return s;
}

// For moving point i: among the KNN fixed points nearest its predicted point
// (the nearest within sqrt(thr2)), the one whose descriptor is closest to its
// own, or the predicted point itself when that one's descriptor is closer still.
// res = (x, y, 1, index among the neighbours or KNN for the prediction); zero
// when there is no pick.
@compute @workgroup_size(64)
fn pg_pos_pick(@builtin(global_invocation_id) g: vec3<u32>,
               @builtin(num_workgroups) nwg: vec3<u32>) {
  let i = g.x + g.y * nwg.x * 64u;
  if (i >= P.n_kp) {
    return;
  }
  res[i] = vec4<f32>(0.0);
  let predicted = kpp[i];
  if (!(kps[i].score > 0.0) || !(predicted.score > 0.0)) {
    return;
  }
  var nd: array<f32, KNN>;
  var ni: array<u32, KNN>;
  for (var k = 0u; k < KNN; k++) {
    nd[k] = 3.4e38;
    ni[k] = 0xffffffffu;
  }
  for (var j = 0u; j < P.n_b; j++) {
    let b = kpb[j];
    if (!(b.score > 0.0)) {
      continue;
    }
    let dx = b.x - predicted.x;
    let dy = b.y - predicted.y;
    let d = dx * dx + dy * dy;
    if (!(d < nd[KNN - 1u])) {
      continue;
    }
    // After every kept point of equal distance.
    var at = KNN - 1u;
    while (at > 0u && d < nd[at - 1u]) {
      nd[at] = nd[at - 1u];
      ni[at] = ni[at - 1u];
      at -= 1u;
    }
    nd[at] = d;
    ni[at] = j;
  }
  if (ni[0] == 0xffffffffu || !(nd[0] < P.thr2)) {
    return;
  }
  var best = 0u;
  var best_ssd = ssd_ab(i, ni[0]);
  for (var k = 1u; k < KNN; k++) {
    if (ni[k] == 0xffffffffu) {
      break;
    }
    let s = ssd_ab(i, ni[k]);
    if (s < best_ssd) {
      best_ssd = s;
      best = k;
    }
  }
  if (ssd_ap(i, i) < best_ssd) {
    res[i] = vec4<f32>(predicted.x, predicted.y, 1.0, f32(KNN));
  } else {
    let b = kpb[ni[best]];
    res[i] = vec4<f32>(b.x, b.y, 1.0, f32(best));
  }
}
