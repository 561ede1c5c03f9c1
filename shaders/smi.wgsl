// The similarity score on the GPU: per-image feature planes (z-score, mid-rank,
// rank features or normal scores, whitening, autocorrelation, stack), the 45
// overlap moment sums of a batch of poses, their SMI or copula coefficients, the
// tile heat, and the pose and spline gradients.
//
// One bind layout for every entry; each pipeline takes the bindings its entry
// touches. Kernels that walk an image in 1-D use Gpu.flat's grid and rebuild the
// index with flat_index. Every score formula here has an f64 twin of the same
// name on the host (score/moments.cpp).

struct U {
  w: u32, h: u32, n: u32, cw: u32,
  ch: u32, plane: u32, plane_b: u32, min_n: u32,
  mean: f32, stdv: f32, scale: f32, ridge: f32,
  gx: u32, gy: u32, theme: u32, n_keys: u32,
}

@group(0) @binding(0) var<uniform> u: U;
@group(0) @binding(1) var<storage, read> in_a: array<f32>;
@group(0) @binding(2) var<storage, read> in_b: array<f32>;
@group(0) @binding(3) var<storage, read> in_c: array<f32>;
@group(0) @binding(4) var<storage, read_write> out_a: array<f32>;
@group(0) @binding(5) var<storage, read_write> out_b: array<f32>;
@group(0) @binding(6) var<storage, read_write> hist: array<atomic<u32>>;
@group(0) @binding(7) var<storage, read_write> cdf: array<u32>;
@group(0) @binding(9) var<storage, read> in_d: array<f32>;
@group(0) @binding(10) var<storage, read> in_e: array<f32>;
@group(0) @binding(11) var<storage, read> in_f: array<f32>;
@group(0) @binding(12) var<storage, read> w_a: array<f32>;
@group(0) @binding(13) var<storage, read> w_b: array<f32>;
@group(0) @binding(14) var<storage, read_write> out_c: array<f32>;
@group(0) @binding(15) var<storage, read_write> out_d: array<f32>;
// A built feature set's four features per pixel, pixel by pixel: the moving
// image's (u.cw x u.ch) and the fixed image's (u.w x u.h). One load per tap.
@group(0) @binding(16) var<storage, read> texels_a: array<vec4<f32>>;
@group(0) @binding(17) var<storage, read> texels_b: array<vec4<f32>>;

const NO_SCORE: f32 = -3.0e38;
const MIN_N: f32 = 12.0;
const N_COEF: u32 = 102u;
const G0: u32 = 40u;
const Q0: u32 = 85u;
const COEF_FLAG: u32 = 101u;
const TAPER: f32 = 2.0;
const REDUCE_GROUPS: u32 = 64u;

// ---- indices and reductions ----

fn hw() -> u32 { return u.w * u.h; }

fn flat_index(gid: vec3<u32>, nwg: vec3<u32>) -> u32 {
  return gid.x + gid.y * nwg.x * 256u;
}

// Upper-triangle index of (i, j): row offsets 0, 4, 7, 9.
fn tri_k(i: u32, j: u32) -> u32 {
  let a = min(i, j);
  let b = max(i, j);
  return 4u * a - a * (a + 1u) / 2u + b;
}

var<workgroup> red_f: array<f32, 256>;
var<workgroup> red_v: array<vec4<f32>, 256>;

// Pairwise halving over 256 lanes; every lane gets the total. Call from uniform
// control flow.
fn reduce_f(l: u32, v: f32) -> f32 {
  red_f[l] = v;
  workgroupBarrier();
  for (var s = 128u; s > 0u; s = s >> 1u) {
    if (l < s) { red_f[l] += red_f[l + s]; }
    workgroupBarrier();
  }
  let total = red_f[0];
  workgroupBarrier();
  return total;
}

fn reduce_v(l: u32, v: vec4<f32>) -> vec4<f32> {
  red_v[l] = v;
  workgroupBarrier();
  for (var s = 128u; s > 0u; s = s >> 1u) {
    if (l < s) { red_v[l] += red_v[l + s]; }
    workgroupBarrier();
  }
  let total = red_v[0];
  workgroupBarrier();
  return total;
}

// ---- feature sets ----

@compute @workgroup_size(256)
fn reduce1(@builtin(local_invocation_id) lid: vec3<u32>, @builtin(workgroup_id) wid: vec3<u32>) {
  let n = hw();
  var s = 0.0;
  for (var t = wid.x * 256u + lid.x; t < n; t += 256u * REDUCE_GROUPS) { s += in_a[t]; }
  let total = reduce_f(lid.x, s);
  if (lid.x == 0u) { out_a[wid.x] = total; }
}

@compute @workgroup_size(1)
fn finish_sum() {
  var s = 0.0;
  for (var g = 0u; g < REDUCE_GROUPS; g++) { s += in_a[g]; }
  out_a[u.plane] = u.scale * s;
}

@compute @workgroup_size(256)
fn zscore_p(@builtin(global_invocation_id) gid: vec3<u32>,
            @builtin(num_workgroups) nwg: vec3<u32>) {
  let i = flat_index(gid, nwg);
  if (i >= hw()) { return; }
  out_a[i] = (in_a[i] - in_b[u.plane]) / max(in_b[u.plane_b], 1e-8);
}

// [count, Σx_i (4), Σx_i·x_j at 5 + 4i + j (16)] of the four planes.
@compute @workgroup_size(256)
fn feat_moments(@builtin(local_invocation_id) lid: vec3<u32>,
                @builtin(workgroup_id) wid: vec3<u32>) {
  let n = hw();
  var count = 0.0;
  var s = vec4<f32>(0.0);
  var p0 = vec4<f32>(0.0);
  var p1 = vec4<f32>(0.0);
  var p2 = vec4<f32>(0.0);
  var p3 = vec4<f32>(0.0);
  for (var t = wid.x * 256u + lid.x; t < n; t += 256u * REDUCE_GROUPS) {
    let x = vec4<f32>(in_a[t], in_a[n + t], in_a[2u * n + t], in_a[3u * n + t]);
    count += 1.0;
    s += x;
    p0 += x.x * x;
    p1 += x.y * x;
    p2 += x.z * x;
    p3 += x.w * x;
  }
  let r0 = reduce_v(lid.x, vec4<f32>(count, s.x, s.y, s.z));
  let r1 = reduce_v(lid.x, vec4<f32>(s.w, p0.x, p0.y, p0.z));
  let r2 = reduce_v(lid.x, vec4<f32>(p0.w, p1.x, p1.y, p1.z));
  let r3 = reduce_v(lid.x, vec4<f32>(p1.w, p2.x, p2.y, p2.z));
  let r4 = reduce_v(lid.x, vec4<f32>(p2.w, p3.x, p3.y, p3.z));
  let r5 = reduce_v(lid.x, vec4<f32>(p3.w, 0.0, 0.0, 0.0));
  if (lid.x == 0u) {
    let o = 21u * wid.x;
    out_a[o + 0u] = r0.x; out_a[o + 1u] = r0.y; out_a[o + 2u] = r0.z; out_a[o + 3u] = r0.w;
    out_a[o + 4u] = r1.x; out_a[o + 5u] = r1.y; out_a[o + 6u] = r1.z; out_a[o + 7u] = r1.w;
    out_a[o + 8u] = r2.x; out_a[o + 9u] = r2.y; out_a[o + 10u] = r2.z; out_a[o + 11u] = r2.w;
    out_a[o + 12u] = r3.x; out_a[o + 13u] = r3.y; out_a[o + 14u] = r3.z; out_a[o + 15u] = r3.w;
    out_a[o + 16u] = r4.x; out_a[o + 17u] = r4.y; out_a[o + 18u] = r4.z; out_a[o + 19u] = r4.w;
    out_a[o + 20u] = r5.x;
  }
}

@compute @workgroup_size(32)
fn finish_moments(@builtin(local_invocation_id) lid: vec3<u32>) {
  let m = lid.x;
  if (m >= 21u) { return; }
  var s = 0.0;
  for (var g = 0u; g < REDUCE_GROUPS; g++) { s += in_a[21u * g + m]; }
  out_a[m] = s;
}

// Population standard deviation of the centred image in plane 0.
@compute @workgroup_size(1)
fn finish_std() {
  out_a[u.plane] = sqrt(max(in_a[5] / max(in_a[0], 1.0), 1e-12));
}

// One round of clipping the spread: every value is clamped to mean ± CLIP_SIGMAS·σ
// (statistics in in_b at u.plane and u.plane_b) and the lane sums [values
// clamped, Σd, Σd², 0] of d = clamped − mean go to out_a[4g ..]. A few extreme
// pixels would otherwise inflate σ until the rest of the image shares a few rank
// bins.
const CLIP_SIGMAS: f32 = 5.0;

@compute @workgroup_size(256)
fn clip_moments(@builtin(local_invocation_id) lid: vec3<u32>,
                @builtin(workgroup_id) wid: vec3<u32>) {
  let n = hw();
  let mean = in_b[u.plane];
  let reach = CLIP_SIGMAS * in_b[u.plane_b];
  var acc = vec4<f32>(0.0);
  for (var t = wid.x * 256u + lid.x; t < n; t += 256u * REDUCE_GROUPS) {
    let x = in_a[t];
    let y = clamp(x, mean - reach, mean + reach);
    let d = y - mean;
    acc += vec4<f32>(select(0.0, 1.0, y != x), d, d * d, 0.0);
  }
  let total = reduce_v(lid.x, acc);
  if (lid.x == 0u) {
    let o = 4u * wid.x;
    out_a[o] = total.x;
    out_a[o + 1u] = total.y;
    out_a[o + 2u] = total.z;
    out_a[o + 3u] = 0.0;
  }
}

// The clamped image's mean and population spread replace the statistics (out_a at
// u.plane and u.plane_b) when the round clamped anything; otherwise they stay.
@compute @workgroup_size(1)
fn clip_finish() {
  var total = vec3<f32>(0.0);
  for (var g = 0u; g < REDUCE_GROUPS; g++) {
    total += vec3<f32>(in_a[4u * g], in_a[4u * g + 1u], in_a[4u * g + 2u]);
  }
  if (total.x == 0.0) { return; }
  let n = f32(max(hw(), 1u));
  let shift = total.y / n;
  out_a[u.plane] += shift;
  out_a[u.plane_b] = sqrt(max(total.z / n - shift * shift, 1e-12));
}

// 256 bins of width 1/32 over z in [-4, 4); the ends collect the tails.
fn rank_bin(z: f32) -> u32 {
  return u32(clamp((z + 4.0) * 32.0, 0.0, 255.0));
}

@compute @workgroup_size(256)
fn hist_bins(@builtin(global_invocation_id) gid: vec3<u32>,
             @builtin(num_workgroups) nwg: vec3<u32>) {
  let i = flat_index(gid, nwg);
  if (i >= hw()) { return; }
  atomicAdd(&hist[rank_bin(in_a[i])], 1u);
}

@compute @workgroup_size(1)
fn cdf_scan() {
  if (u.w == 0u) { return; }
  var run = 0u;
  for (var i = 0u; i < 256u; i++) {
    cdf[i] = run;
    run += atomicLoad(&hist[i]);
  }
  cdf[256] = run;
}

// Every pixel of a bin gets the bin's mid-rank, in (-1, 1).
@compute @workgroup_size(256)
fn rank_eq(@builtin(global_invocation_id) gid: vec3<u32>,
           @builtin(num_workgroups) nwg: vec3<u32>) {
  let i = flat_index(gid, nwg);
  if (i >= hw()) { return; }
  let b = rank_bin(in_a[i]);
  let mid = f32(cdf[b]) + 0.5 * f32(atomicLoad(&hist[b]));
  out_a[i] = mid / max(f32(cdf[256]), 1.0) * 2.0 - 1.0;
}

// The 8x8 block of the workgroup with a one-pixel border, edges replicated.
var<workgroup> rank_tile: array<f32, 100>;

fn load_rank_tile(l: u32, wid: vec3<u32>) {
  for (var c = l; c < 100u; c += 64u) {
    let x = clamp(i32(wid.x * 8u + c % 10u) - 1, 0, i32(u.w) - 1);
    let y = clamp(i32(wid.y * 8u + c / 10u) - 1, 0, i32(u.h) - 1);
    rank_tile[c] = in_a[u32(y) * u.w + u32(x)];
  }
  workgroupBarrier();
}

fn rank_at(lid: vec3<u32>, dx: i32, dy: i32) -> f32 {
  return rank_tile[u32(i32(lid.y) + 1 + dy) * 10u + u32(i32(lid.x) + 1 + dx)];
}

fn sobel_magnitude(lid: vec3<u32>) -> f32 {
  let gx = -rank_at(lid, -1, -1) + rank_at(lid, 1, -1) - 2.0 * rank_at(lid, -1, 0) +
           2.0 * rank_at(lid, 1, 0) - rank_at(lid, -1, 1) + rank_at(lid, 1, 1);
  let gy = -rank_at(lid, -1, -1) - 2.0 * rank_at(lid, 0, -1) - rank_at(lid, 1, -1) +
           rank_at(lid, -1, 1) + 2.0 * rank_at(lid, 0, 1) + rank_at(lid, 1, 1);
  return sqrt(gx * gx + gy * gy);
}

fn write_features(x: u32, y: u32, f: vec4<f32>, edge: f32) {
  let n = hw();
  let i = y * u.w + x;
  out_a[i] = f.x;
  out_a[n + i] = f.y;
  out_a[2u * n + i] = f.z;
  out_a[3u * n + i] = f.w;
  out_b[i] = edge;
}

// Rank features [r, r², |∇r|, f3]; f3 by u.theme: 0 the Laplacian of r, 2 r³,
// otherwise 0.
@compute @workgroup_size(8, 8)
fn feats(@builtin(local_invocation_id) lid: vec3<u32>, @builtin(workgroup_id) wid: vec3<u32>) {
  load_rank_tile(lid.y * 8u + lid.x, wid);
  let x = wid.x * 8u + lid.x;
  let y = wid.y * 8u + lid.y;
  if (x >= u.w || y >= u.h) { return; }
  let r = rank_at(lid, 0, 0);
  let g = sobel_magnitude(lid);
  var f3 = 0.0;
  if (u.theme == 0u) {
    f3 = rank_at(lid, -1, 0) + rank_at(lid, 1, 0) + rank_at(lid, 0, -1) + rank_at(lid, 0, 1) -
         4.0 * r;
  } else if (u.theme == 2u) {
    f3 = r * r * r;
  }
  write_features(x, y, vec4<f32>(r, r * r, g, f3), g);
}

// Inverse of the standard normal distribution function (Acklam's rational
// approximation, no refinement), p clamped to [1e-6, 1 - 1e-6].
fn ndtri(p_in: f32) -> f32 {
  let p = clamp(p_in, 1e-6, 1.0 - 1e-6);
  let a = array<f32, 6>(-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                        1.383577518672690e+02, -3.066479806614716e+01, 2.506628277459239e+00);
  let b = array<f32, 5>(-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                        6.680131188771972e+01, -1.328068155288572e+01);
  let c = array<f32, 6>(-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                        -2.549732539343734e+00, 4.374664141464968e+00, 2.938163982698783e+00);
  let d = array<f32, 4>(7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                        3.754408661907416e+00);
  let p_low = 0.02425;
  if (p < p_low) {
    let q = sqrt(-2.0 * log(p));
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  }
  if (p <= 1.0 - p_low) {
    let q = p - 0.5;
    let r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
  }
  let q = sqrt(-2.0 * log(1.0 - p));
  return -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
         ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
}

// Normal-score features [z, z², z³, z⁴] of the rank's normal score.
@compute @workgroup_size(8, 8)
fn feats_normal(@builtin(local_invocation_id) lid: vec3<u32>,
                @builtin(workgroup_id) wid: vec3<u32>) {
  load_rank_tile(lid.y * 8u + lid.x, wid);
  let x = wid.x * 8u + lid.x;
  let y = wid.y * 8u + lid.y;
  if (x >= u.w || y >= u.h) { return; }
  let z = ndtri(0.5 * (rank_at(lid, 0, 0) + 1.0));
  let z2 = z * z;
  write_features(x, y, vec4<f32>(z, z2, z2 * z, z2 * z2), sobel_magnitude(lid));
}

// Whitening factor X = L⁻¹ of the ridged feature covariance, and the means.
@compute @workgroup_size(1)
fn chol() {
  let n = max(in_a[0], 1.0);
  var mu: array<f32, 4>;
  for (var i = 0u; i < 4u; i++) { mu[i] = in_a[1u + i] / n; }
  var g: array<f32, 16>;
  for (var i = 0u; i < 4u; i++) {
    for (var j = 0u; j < 4u; j++) { g[4u * i + j] = in_a[5u + 4u * i + j] / n - mu[i] * mu[j]; }
  }
  let ridge = u.ridge * max((g[0] + g[5] + g[10] + g[15]) / 4.0, 1e-12);
  for (var i = 0u; i < 4u; i++) { g[5u * i] += ridge; }
  var l: array<f32, 16>;
  for (var i = 0u; i < 4u; i++) {
    for (var j = 0u; j <= i; j++) {
      var s = g[4u * i + j];
      for (var k = 0u; k < j; k++) { s -= l[4u * i + k] * l[4u * j + k]; }
      if (i == j) {
        l[4u * i + i] = sqrt(max(s, 1e-12));
      } else {
        l[4u * i + j] = s / l[4u * j + j];
      }
    }
  }
  var x: array<f32, 16>;
  for (var c = 0u; c < 4u; c++) {
    for (var i = 0u; i < 4u; i++) {
      var s = select(0.0, 1.0, i == c);
      for (var k = 0u; k < i; k++) { s -= l[4u * i + k] * x[4u * k + c]; }
      x[4u * i + c] = s / l[4u * i + i];
    }
  }
  for (var k = 0u; k < 16u; k++) { out_a[k] = x[k]; }
  for (var i = 0u; i < 4u; i++) { out_a[16u + i] = mu[i]; }
}

@compute @workgroup_size(256)
fn whiten(@builtin(global_invocation_id) gid: vec3<u32>,
          @builtin(num_workgroups) nwg: vec3<u32>) {
  let n = hw();
  let i = flat_index(gid, nwg);
  if (i >= n) { return; }
  let d = vec4<f32>(out_a[i] - in_b[16], out_a[n + i] - in_b[17], out_a[2u * n + i] - in_b[18],
                    out_a[3u * n + i] - in_b[19]);
  for (var r = 0u; r < 4u; r++) {
    let row = vec4<f32>(in_b[4u * r], in_b[4u * r + 1u], in_b[4u * r + 2u], in_b[4u * r + 3u]);
    out_a[r * n + i] = dot(row, d);
  }
}

// Raw autocorrelation of the four planes at one lag per workgroup: lag
// g = (dy + 8)·17 + (dx + 8), averaged over the pixels whose partner is inside.
@compute @workgroup_size(256)
fn feat_acf(@builtin(local_invocation_id) lid: vec3<u32>,
            @builtin(workgroup_id) wid: vec3<u32>) {
  let dx = i32(wid.x % 17u) - 8;
  let dy = i32(wid.x / 17u) - 8;
  let n = hw();
  var s = vec4<f32>(0.0);
  var count = 0.0;
  for (var t = lid.x; t < n; t += 256u) {
    let px = i32(t % u.w) + dx;
    let py = i32(t / u.w) + dy;
    if (px < 0 || py < 0 || px >= i32(u.w) || py >= i32(u.h)) { continue; }
    let q = u32(py) * u.w + u32(px);
    s += vec4<f32>(in_a[t] * in_a[q], in_a[n + t] * in_a[n + q],
                   in_a[2u * n + t] * in_a[2u * n + q], in_a[3u * n + t] * in_a[3u * n + q]);
    count += 1.0;
  }
  let total = reduce_v(lid.x, s);
  let pairs = reduce_f(lid.x, count);
  if (lid.x == 0u) {
    let o = 4u * wid.x;
    let inv = 1.0 / max(pairs, 1.0);
    out_a[o] = total.x * inv;
    out_a[o + 1u] = total.y * inv;
    out_a[o + 2u] = total.z * inv;
    out_a[o + 3u] = total.w * inv;
  }
}

@compute @workgroup_size(256)
fn acf_norm(@builtin(global_invocation_id) gid: vec3<u32>) {
  let k = gid.x;
  if (k >= 1156u) { return; }
  out_a[k] = in_a[k] / max(in_a[576u + k % 4u], 1e-12);
}

// Bartlett's correlation area of the pair: max(1, Σ_lags Σ_i ρ_A,i · Σ_j ρ_B,j / 16).
@compute @workgroup_size(256)
fn corr_area(@builtin(local_invocation_id) lid: vec3<u32>) {
  var s = 0.0;
  for (var k = lid.x; k < 289u; k += 256u) {
    let ra = in_a[4u * k] + in_a[4u * k + 1u] + in_a[4u * k + 2u] + in_a[4u * k + 3u];
    let rb = in_b[4u * k] + in_b[4u * k + 1u] + in_b[4u * k + 2u] + in_b[4u * k + 3u];
    s += ra * rb;
  }
  let total = reduce_f(lid.x, s);
  if (lid.x == 0u) { out_a[u.plane] = max(1.0, total / 16.0); }
}

// Pixel i of the premultiplied stack [ω, ω·f0, ω·f1, ω·f2, ω·f3] (out_a, n pixels
// a plane) from the features kept pixel by pixel (in_a).
fn write_weighted_stack(i: u32, n: u32, weight: f32) {
  out_a[i] = weight;
  for (var k = 0u; k < 4u; k++) { out_a[(k + 1u) * n + i] = weight * in_a[4u * i + k]; }
}

// The stack under the weights in in_b (the edge plane).
@compute @workgroup_size(256)
fn weigh_features(@builtin(global_invocation_id) gid: vec3<u32>,
                  @builtin(num_workgroups) nwg: vec3<u32>) {
  let n = hw();
  let i = flat_index(gid, nwg);
  if (i >= n) { return; }
  write_weighted_stack(i, n, in_b[i]);
}

// The plain stack: unit weights.
@compute @workgroup_size(256)
fn stack_features(@builtin(global_invocation_id) gid: vec3<u32>,
                  @builtin(num_workgroups) nwg: vec3<u32>) {
  let n = hw();
  let i = flat_index(gid, nwg);
  if (i >= n) { return; }
  write_weighted_stack(i, n, 1.0);
}

// The features pixel by pixel (out_a, four values a pixel) from a copy of them
// plane by plane (in_a).
@compute @workgroup_size(256)
fn interleave_features(@builtin(global_invocation_id) gid: vec3<u32>,
                       @builtin(num_workgroups) nwg: vec3<u32>) {
  let n = hw();
  let i = flat_index(gid, nwg);
  if (i >= n) { return; }
  for (var k = 0u; k < 4u; k++) { out_a[4u * i + k] = in_a[k * n + i]; }
}

// ---- geometry shared by the moment, tile and gradient kernels ----

// Row-major 3x3 times a column.
fn mv3(m: array<f32, 9>, v: vec3<f32>) -> vec3<f32> {
  return vec3<f32>(m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
                   m[6] * v.x + m[7] * v.y + m[8] * v.z);
}

// Inverse by the adjugate (rows b×c, c×a, a×b of the columns a, b, c) over the
// determinant, its magnitude floored at 1e-12, then one Newton step
// X·(2I − M·X).
fn inverse3(m: array<f32, 9>) -> array<f32, 9> {
  let a = vec3<f32>(m[0], m[3], m[6]);
  let b = vec3<f32>(m[1], m[4], m[7]);
  let c = vec3<f32>(m[2], m[5], m[8]);
  let r0 = cross(b, c);
  let r1 = cross(c, a);
  let r2 = cross(a, b);
  let d = dot(a, r0);
  let id = 1.0 / (sign(d) * max(abs(d), 1e-12));
  let x = array<f32, 9>(r0.x * id, r0.y * id, r0.z * id, r1.x * id, r1.y * id, r1.z * id,
                        r2.x * id, r2.y * id, r2.z * id);
  var e: array<f32, 9>;
  for (var i = 0u; i < 3u; i++) {
    for (var j = 0u; j < 3u; j++) {
      let mx = m[3u * i] * x[j] + m[3u * i + 1u] * x[3u + j] + m[3u * i + 2u] * x[6u + j];
      e[3u * i + j] = select(0.0, 2.0, i == j) - mx;
    }
  }
  var out: array<f32, 9>;
  for (var i = 0u; i < 3u; i++) {
    for (var j = 0u; j < 3u; j++) {
      out[3u * i + j] = x[3u * i] * e[j] + x[3u * i + 1u] * e[3u + j] + x[3u * i + 2u] * e[6u + j];
    }
  }
  return out;
}

// Uniform cubic B-spline weights of the four taps around t in [0, 1].
fn cubic_w(t: f32) -> vec4<f32> {
  let t2 = t * t;
  let t3 = t2 * t;
  let s = 1.0 - t;
  return vec4<f32>(s * s * s / 6.0, (3.0 * t3 - 6.0 * t2 + 4.0) / 6.0,
                   (-3.0 * t3 + 3.0 * t2 + 3.0 * t + 1.0) / 6.0, t3 / 6.0);
}

// Control points are stored in units of half the image's size.
fn dest_half(w: u32, h: u32) -> vec2<f32> {
  return vec2<f32>(f32(max(w, 1u)) * 0.5, f32(max(h, 1u)) * 0.5);
}

// First control-point value of the pose a workgroup works on (in_f).
var<private> cp_base: u32;

// The spline's displacement in pixels at 0-based (xf, yf) of an rw x rh image:
// the 4x4 nearest control points of the u.gx x u.gy lattice, taps clamped.
fn ffd_disp(xf: f32, yf: f32, rw: u32, rh: u32) -> vec2<f32> {
  if (u.gx < 2u) { return vec2<f32>(0.0); }
  if (!(xf >= 0.0 && yf >= 0.0 && xf <= f32(rw) - 1.0 && yf <= f32(rh) - 1.0)) {
    return vec2<f32>(0.0);
  }
  let gx = u.gx;
  let gy = max(u.gy, 2u);
  let su = xf / (f32(max(rw, 2u) - 1u) / f32(gx - 1u));
  let sv = yf / (f32(max(rh, 2u) - 1u) / f32(gy - 1u));
  let iu = floor(su);
  let iv = floor(sv);
  let bu = cubic_w(clamp(su - iu, 0.0, 1.0));
  let bv = cubic_w(clamp(sv - iv, 0.0, 1.0));
  let half = dest_half(rw, rh);
  var d = vec2<f32>(0.0);
  for (var jj = 0; jj < 4; jj++) {
    let j = u32(clamp(i32(iv) - 1 + jj, 0, i32(gy) - 1));
    for (var ii = 0; ii < 4; ii++) {
      let i = u32(clamp(i32(iu) - 1 + ii, 0, i32(gx) - 1));
      let k = cp_base + 2u * (j * gx + i);
      d += bu[ii] * bv[jj] * vec2<f32>(in_f[k] * half.x, in_f[k + 1u] * half.y);
    }
  }
  return d;
}

// A linear border ramp and its slope: 0 at lo, 1 from lo + TAPER to hi − TAPER.
fn ramp(v: f32, lo: f32, hi: f32) -> vec2<f32> {
  let a = (v - lo) / TAPER;
  let b = (hi - v) / TAPER;
  let da = select(0.0, 1.0 / TAPER, a > 0.0 && a < 1.0);
  let db = select(0.0, -1.0 / TAPER, b > 0.0 && b < 1.0);
  return vec2<f32>(clamp(a, 0.0, 1.0) * clamp(b, 0.0, 1.0),
                   da * clamp(b, 0.0, 1.0) + clamp(a, 0.0, 1.0) * db);
}

// The sample's border weight in the moving image (u.cw x u.ch) and its slopes in
// fx and fy.
fn taper(fx: f32, fy: f32) -> vec3<f32> {
  let rx = ramp(fx, 2.0, f32(u.cw) - 3.0);
  let ry = ramp(fy, 2.0, f32(u.ch) - 3.0);
  return vec3<f32>(rx.x * ry.x, rx.y * ry.x, rx.x * ry.y);
}

// Inside test of a sample in an rw x rh image: at least 2 px from every edge.
fn inside2(fx: f32, fy: f32, rw: u32, rh: u32) -> bool {
  return fx >= 2.0 && fy >= 2.0 && fx <= f32(rw) - 3.0 && fy <= f32(rh) - 3.0;
}

struct Taps {
  x0: u32, x1: u32, y0: u32, y1: u32,
  ax: f32, ay: f32,
}

fn taps_at(fx: f32, fy: f32, rw: u32, rh: u32) -> Taps {
  let x0 = floor(fx);
  let y0 = floor(fy);
  let mx = i32(rw) - 1;
  let my = i32(rh) - 1;
  return Taps(u32(clamp(i32(x0), 0, mx)), u32(clamp(i32(x0) + 1, 0, mx)),
              u32(clamp(i32(y0), 0, my)), u32(clamp(i32(y0) + 1, 0, my)), fx - x0, fy - y0);
}

// The moving features (texels_a) bilinear at (fx, fy).
fn bilinear_a(fx: f32, fy: f32) -> vec4<f32> {
  let t = taps_at(fx, fy, u.cw, u.ch);
  let top = mix(texels_a[t.y0 * u.cw + t.x0], texels_a[t.y0 * u.cw + t.x1], t.ax);
  let bottom = mix(texels_a[t.y1 * u.cw + t.x0], texels_a[t.y1 * u.cw + t.x1], t.ax);
  return mix(top, bottom, t.ay);
}

// The same with the derivatives along x and y.
struct Sampled {
  v: vec4<f32>,
  dx: vec4<f32>,
  dy: vec4<f32>,
}

fn bilinear_a_grad(fx: f32, fy: f32) -> Sampled {
  let t = taps_at(fx, fy, u.cw, u.ch);
  let p00 = texels_a[t.y0 * u.cw + t.x0];
  let p10 = texels_a[t.y0 * u.cw + t.x1];
  let p01 = texels_a[t.y1 * u.cw + t.x0];
  let p11 = texels_a[t.y1 * u.cw + t.x1];
  var s: Sampled;
  s.v = mix(mix(p00, p10, t.ax), mix(p01, p11, t.ax), t.ay);
  s.dx = mix(p10 - p00, p11 - p01, t.ay);
  s.dy = mix(p01 - p00, p11 - p10, t.ax);
  return s;
}

// The fixed features (texels_b) bilinear at (fx, fy).
fn bilinear_b(fx: f32, fy: f32) -> vec4<f32> {
  let t = taps_at(fx, fy, u.w, u.h);
  let top = mix(texels_b[t.y0 * u.w + t.x0], texels_b[t.y0 * u.w + t.x1], t.ax);
  let bottom = mix(texels_b[t.y1 * u.w + t.x0], texels_b[t.y1 * u.w + t.x1], t.ax);
  return mix(top, bottom, t.ay);
}

fn fixed_at(t: u32) -> vec4<f32> { return texels_b[t]; }

// 1, or with plane_b bit 0 the moving edge plane (w_a) bilinear at the sample
// times the fixed edge plane (w_b) at the pixel.
fn pair_weight(fx: f32, fy: f32, t: u32) -> f32 {
  if ((u.plane_b & 1u) == 0u) { return 1.0; }
  let s = taps_at(fx, fy, u.cw, u.ch);
  let top = mix(w_a[s.y0 * u.cw + s.x0], w_a[s.y0 * u.cw + s.x1], s.ax);
  let bottom = mix(w_a[s.y1 * u.cw + s.x0], w_a[s.y1 * u.cw + s.x1], s.ax);
  return mix(top, bottom, s.ay) * w_b[t];
}

// pair_weight with its derivatives in fx and fy: (value, ∂/∂fx, ∂/∂fy).
fn pair_weight_grad(fx: f32, fy: f32, t: u32) -> vec3<f32> {
  if ((u.plane_b & 1u) == 0u) { return vec3<f32>(1.0, 0.0, 0.0); }
  let s = taps_at(fx, fy, u.cw, u.ch);
  let p00 = w_a[s.y0 * u.cw + s.x0];
  let p10 = w_a[s.y0 * u.cw + s.x1];
  let p01 = w_a[s.y1 * u.cw + s.x0];
  let p11 = w_a[s.y1 * u.cw + s.x1];
  let value = mix(mix(p00, p10, s.ax), mix(p01, p11, s.ax), s.ay);
  return w_b[t] * vec3<f32>(value, mix(p10 - p00, p11 - p01, s.ay), mix(p01 - p00, p11 - p10, s.ax));
}

// Where fixed pixel (x, y) samples the moving image under the pose (inverse Hi)
// and the spline: the homogeneous point X the pose maps, P = Hi·X, the sample
// (fx, fy) in 0-based moving pixels, and whether it exists (|P.z| >= 1e-8).
struct SamplePoint {
  x_h: vec3<f32>,
  p: vec3<f32>,
  f: vec2<f32>,
  ok: bool,
}

fn sample_point(hi: array<f32, 9>, x: u32, y: u32) -> SamplePoint {
  var s: SamplePoint;
  if (u.theme == 1u) {
    s.x_h = vec3<f32>(f32(x) + 1.0, f32(y) + 1.0, 1.0);
    s.p = mv3(hi, s.x_h);
    s.ok = abs(s.p.z) >= 1e-8;
    if (!s.ok) { return s; }
    let m = s.p.xy / s.p.z - vec2<f32>(1.0);
    s.f = m + ffd_disp(m.x, m.y, u.cw, u.ch);
  } else {
    let d = ffd_disp(f32(x), f32(y), u.w, u.h);
    s.x_h = vec3<f32>(f32(x) + 1.0 + d.x, f32(y) + 1.0 + d.y, 1.0);
    s.p = mv3(hi, s.x_h);
    s.ok = abs(s.p.z) >= 1e-8;
    if (!s.ok) { return s; }
    s.f = s.p.xy / s.p.z - vec2<f32>(1.0);
  }
  return s;
}

// A lane's walk over the fixed image's pixels t = first, first + step, ...: the
// pixel's column and row follow the index without a division per pixel.
struct PixelWalk {
  t: u32, x: u32, y: u32,
  step: u32, step_x: u32, step_y: u32,
}

fn walk_start(first: u32, step: u32) -> PixelWalk {
  return PixelWalk(first, first % u.w, first / u.w, step, step % u.w, step / u.w);
}

fn walk_next(p: ptr<function, PixelWalk>) {
  (*p).t += (*p).step;
  (*p).x += (*p).step_x;
  (*p).y += (*p).step_y;
  if ((*p).x >= u.w) {
    (*p).x -= u.w;
    (*p).y += 1u;
  }
}

// The pose of the workgroup, its inverse and its control-point base, loaded by
// lane 0.
var<workgroup> wg_h: array<f32, 9>;
var<workgroup> wg_hi: array<f32, 9>;
var<workgroup> wg_base: u32;

fn load_pose(l: u32, pose: u32) {
  if (l == 0u) {
    var m: array<f32, 9>;
    for (var k = 0u; k < 9u; k++) { m[k] = in_c[9u * pose + k]; }
    wg_h = m;
    wg_hi = inverse3(m);
    wg_base = select(0u, pose * max(u.gx, 2u) * max(u.gy, 2u) * 2u, u.plane == 1u);
  }
}

// ---- overlap moment sums ----

// 48 slots (the MomentSums order, then three zeros) reduced four at a time;
// the totals are valid on lane 0.
fn reduceMoments48(l: u32, slots: array<f32, 48>) -> array<f32, 48> {
  var total: array<f32, 48>;
  for (var r = 0u; r < 12u; r++) {
    let v = reduce_v(l, vec4<f32>(slots[4u * r], slots[4u * r + 1u], slots[4u * r + 2u],
                                  slots[4u * r + 3u]));
    total[4u * r] = v.x;
    total[4u * r + 1u] = v.y;
    total[4u * r + 2u] = v.z;
    total[4u * r + 3u] = v.w;
  }
  return total;
}

// The weighted moment sums of part wid.x of pose wid.z: moving features
// texels_a (u.cw x u.ch) sampled under the pose, fixed features texels_b (u.w x
// u.h), poses in
// in_c, the lattice in in_f, edge planes in w_a and w_b; one row of 45 per part.
@compute @workgroup_size(256)
fn overlap_moments(@builtin(local_invocation_id) lid: vec3<u32>,
                   @builtin(workgroup_id) wid: vec3<u32>,
                   @builtin(num_workgroups) nwg: vec3<u32>) {
  let pose = wid.z;
  if (pose >= max(u.n_keys, 1u)) { return; }
  load_pose(lid.x, pose);
  workgroupBarrier();
  let hi = wg_hi;
  cp_base = wg_base;

  let n = hw();
  let parts = nwg.x;
  var sn = 0.0;
  var sa = vec4<f32>(0.0);
  var sb = vec4<f32>(0.0);
  var ab: array<vec4<f32>, 4>;
  var aa: array<vec4<f32>, 4>;
  var bb: array<vec4<f32>, 4>;
  for (var walk = walk_start(wid.x * 256u + lid.x, 256u * parts); walk.t < n; walk_next(&walk)) {
    let t = walk.t;
    let s = sample_point(hi, walk.x, walk.y);
    if (!s.ok || !inside2(s.f.x, s.f.y, u.cw, u.ch)) { continue; }
    let wt = pair_weight(s.f.x, s.f.y, t) * taper(s.f.x, s.f.y).x;
    if (!(wt > 0.0)) { continue; }
    let a = bilinear_a(s.f.x, s.f.y);
    let b = fixed_at(t);
    let wa = wt * a;
    let wb = wt * b;
    sn += wt;
    sa += wa;
    sb += wb;
    for (var i = 0u; i < 4u; i++) {
      ab[i] += wa[i] * b;
      aa[i] += wa[i] * a;
      bb[i] += wb[i] * b;
    }
  }

  var slots: array<f32, 48>;
  slots[0] = sn;
  for (var i = 0u; i < 4u; i++) {
    slots[1u + i] = sa[i];
    slots[5u + i] = sb[i];
    for (var j = 0u; j < 4u; j++) { slots[9u + 4u * i + j] = ab[i][j]; }
    for (var j = i; j < 4u; j++) {
      slots[25u + tri_k(i, j)] = aa[i][j];
      slots[35u + tri_k(i, j)] = bb[i][j];
    }
  }
  let total = reduceMoments48(lid.x, slots);
  if (lid.x == 0u) {
    let row = (pose * parts + wid.x) * 45u;
    for (var k = 0u; k < 45u; k++) { out_a[row + k] = total[k]; }
  }
}

// ---- tile heat ----

fn reduceMoments25(l: u32, slots: array<f32, 28>) -> array<f32, 28> {
  var total: array<f32, 28>;
  for (var r = 0u; r < 7u; r++) {
    let v = reduce_v(l, vec4<f32>(slots[4u * r], slots[4u * r + 1u], slots[4u * r + 2u],
                                  slots[4u * r + 3u]));
    total[4u * r] = v.x;
    total[4u * r + 1u] = v.y;
    total[4u * r + 2u] = v.z;
    total[4u * r + 3u] = v.w;
  }
  return total;
}

// The plain global SMI of a tile's sums, 0 below u.min_n pixels.
fn tileNS(s: array<f32, 28>) -> f32 {
  let count = s[0];
  if (count < f32(u.min_n)) { return 0.0; }
  let den = max(count, 1e-8);
  var acc = 0.0;
  for (var i = 0u; i < 4u; i++) {
    for (var j = 0u; j < 4u; j++) {
      let c = s[9u + 4u * i + j] / den - (s[1u + i] / den) * (s[5u + j] / den);
      acc += c * c;
    }
  }
  let score = count * acc;
  return select(score, 0.0, score != score);
}

// Tile (wid.x, wid.y) of pose wid.z / 2 in direction wid.z % 2: 0 scores the
// fixed image's tile against the moving planes sampled under the pose, 1 the
// moving image's tile against the fixed planes sampled under the inverse. No
// taper, edge weights or spline.
@compute @workgroup_size(16, 16)
fn tile_moments(@builtin(local_invocation_id) lid: vec3<u32>,
                @builtin(workgroup_id) wid: vec3<u32>) {
  let grid = max(u.gx, 2u);
  let pose = wid.z / 2u;
  let dir = wid.z % 2u;
  if (wid.x >= grid || wid.y >= grid || pose >= max(u.n_keys, 1u)) { return; }
  let l = lid.y * 16u + lid.x;
  load_pose(l, pose);
  workgroupBarrier();
  let hm = wg_h;
  let hi = wg_hi;

  var own_w = u.w;
  var own_h = u.h;
  var other_w = u.cw;
  var other_h = u.ch;
  if (dir == 1u) {
    own_w = u.cw;
    own_h = u.ch;
    other_w = u.w;
    other_h = u.h;
  }
  let x0 = wid.x * own_w / grid;
  let x1 = (wid.x + 1u) * own_w / grid;
  let y0 = wid.y * own_h / grid;
  let y1 = (wid.y + 1u) * own_h / grid;

  var count = 0.0;
  var sa = vec4<f32>(0.0);
  var sb = vec4<f32>(0.0);
  var ab: array<vec4<f32>, 4>;
  for (var y = y0 + lid.y; y < y1; y += 16u) {
    for (var x = x0 + lid.x; x < x1; x += 16u) {
      let pixel = vec3<f32>(f32(x) + 1.0, f32(y) + 1.0, 1.0);
      var q: vec3<f32>;
      if (dir == 0u) { q = mv3(hi, pixel); } else { q = mv3(hm, pixel); }
      if (abs(q.z) < 1e-8) { continue; }
      let fx = q.x / q.z - 1.0;
      let fy = q.y / q.z - 1.0;
      if (!inside2(fx, fy, other_w, other_h)) { continue; }
      var a: vec4<f32>;
      var b: vec4<f32>;
      if (dir == 0u) {
        a = bilinear_a(fx, fy);
        b = fixed_at(y * u.w + x);
      } else {
        a = texels_a[y * u.cw + x];
        b = bilinear_b(fx, fy);
      }
      count += 1.0;
      sa += a;
      sb += b;
      for (var i = 0u; i < 4u; i++) { ab[i] += a[i] * b; }
    }
  }

  var slots: array<f32, 28>;
  slots[0] = count;
  for (var i = 0u; i < 4u; i++) {
    slots[1u + i] = sa[i];
    slots[5u + i] = sb[i];
    for (var j = 0u; j < 4u; j++) { slots[9u + 4u * i + j] = ab[i][j]; }
  }
  let total = reduceMoments25(l, slots);
  if (l == 0u) {
    out_a[pose * 2u * grid * grid + dir * grid * grid + wid.y * grid + wid.x] = tileNS(total);
  }
}

// ---- coefficients of a pose's sums ----

fn mul4(a: array<f32, 16>, b: array<f32, 16>) -> array<f32, 16> {
  var out: array<f32, 16>;
  for (var i = 0u; i < 4u; i++) {
    for (var j = 0u; j < 4u; j++) {
      var s = 0.0;
      for (var k = 0u; k < 4u; k++) { s += a[4u * i + k] * b[4u * k + j]; }
      out[4u * i + j] = s;
    }
  }
  return out;
}

fn transpose4(a: array<f32, 16>) -> array<f32, 16> {
  var out: array<f32, 16>;
  for (var i = 0u; i < 4u; i++) {
    for (var j = 0u; j < 4u; j++) { out[4u * j + i] = a[4u * i + j]; }
  }
  return out;
}

fn trace4(a: array<f32, 16>) -> f32 { return a[0] + a[5] + a[10] + a[15]; }

struct Cholesky4 {
  l: array<f32, 16>,
  ok: bool,
}

fn cholesky4(g: array<f32, 16>) -> Cholesky4 {
  var r: Cholesky4;
  r.ok = true;
  for (var i = 0u; i < 4u; i++) {
    for (var j = 0u; j <= i; j++) {
      var s = g[4u * i + j];
      for (var k = 0u; k < j; k++) { s -= r.l[4u * i + k] * r.l[4u * j + k]; }
      if (i == j) {
        if (!(s > 0.0)) { r.ok = false; return r; }
        r.l[4u * i + i] = sqrt(s);
      } else {
        r.l[4u * i + j] = s / r.l[4u * j + j];
      }
    }
  }
  return r;
}

fn spdInverse4(l: array<f32, 16>) -> array<f32, 16> {
  var out: array<f32, 16>;
  for (var c = 0u; c < 4u; c++) {
    var y: array<f32, 4>;
    for (var i = 0u; i < 4u; i++) {
      var s = select(0.0, 1.0, i == c);
      for (var k = 0u; k < i; k++) { s -= l[4u * i + k] * y[k]; }
      y[i] = s / l[4u * i + i];
    }
    var x: array<f32, 4>;
    for (var ii = 0; ii < 4; ii++) {
      let i = u32(3 - ii);
      var s = y[i];
      for (var k = i + 1u; k < 4u; k++) { s -= l[4u * k + i] * x[k]; }
      x[i] = s / l[4u * i + i];
    }
    for (var i = 0u; i < 4u; i++) { out[4u * i + c] = x[i]; }
  }
  return out;
}

fn ridgedCovariance(s: array<f32, 45>, first: u32, mu: array<f32, 4>, n: f32,
                    ridge_factor: f32) -> array<f32, 16> {
  var g: array<f32, 16>;
  for (var i = 0u; i < 4u; i++) {
    for (var j = 0u; j < 4u; j++) { g[4u * i + j] = s[first + tri_k(i, j)] / n - mu[i] * mu[j]; }
  }
  let ridge = ridge_factor * max(trace4(g) / 4.0, 1e-12);
  for (var i = 0u; i < 4u; i++) { g[5u * i] += ridge; }
  return g;
}

struct CoefOut {
  coef: array<f32, 102>,
  score: f32,
}

// The SMI score and coefficients of one pose's sums (global, or exact with the
// ridge factor u.ridge); the undefined result is zero coefficients and NO_SCORE.
fn scoreFromMoments(s: array<f32, 45>, exact: bool) -> CoefOut {
  var out: CoefOut;
  out.score = NO_SCORE;
  let n = s[0];
  if (!(n >= MIN_N)) { return out; }
  var mu_a: array<f32, 4>;
  var mu_b: array<f32, 4>;
  for (var i = 0u; i < 4u; i++) {
    mu_a[i] = s[1u + i] / n;
    mu_b[i] = s[5u + i] / n;
  }
  var c: array<f32, 16>;
  for (var i = 0u; i < 4u; i++) {
    for (var j = 0u; j < 4u; j++) { c[4u * i + j] = s[9u + 4u * i + j] / n - mu_a[i] * mu_b[j]; }
  }
  let c_t = transpose4(c);
  var w: array<f32, 16>;
  var m_hat: array<f32, 16>;
  var n_hat: array<f32, 16>;
  var q: array<f32, 16>;
  var phi = 0.0;
  if (!exact) {
    w = c;
    for (var k = 0u; k < 16u; k++) { phi += c[k] * c[k]; }
    q = mul4(c, c_t);
  } else {
    let g_a = ridgedCovariance(s, 25u, mu_a, n, u.ridge);
    let g_b = ridgedCovariance(s, 35u, mu_b, n, u.ridge);
    let l_a = cholesky4(g_a);
    let l_b = cholesky4(g_b);
    if (!l_a.ok || !l_b.ok) { return out; }
    let g_a_inv = spdInverse4(l_a.l);
    let g_b_inv = spdInverse4(l_b.l);
    w = mul4(mul4(g_a_inv, c), g_b_inv);
    for (var k = 0u; k < 16u; k++) { phi += w[k] * c[k]; }
    m_hat = mul4(mul4(w, c_t), g_a_inv);
    n_hat = mul4(mul4(transpose4(w), c), g_b_inv);
    let m_ridge = u.ridge * trace4(m_hat) / 4.0;
    let n_ridge = u.ridge * trace4(n_hat) / 4.0;
    for (var i = 0u; i < 4u; i++) {
      m_hat[5u * i] += m_ridge;
      n_hat[5u * i] += n_ridge;
    }
    q = m_hat;
  }
  let score = n * phi;
  if (score != score || abs(score) > 3.0e38) { return out; }

  var g: array<f32, 45>;
  for (var i = 0u; i < 4u; i++) {
    var ga = 0.0;
    var gb = 0.0;
    for (var j = 0u; j < 4u; j++) {
      ga += -2.0 * w[4u * i + j] * mu_b[j] + 2.0 * m_hat[4u * i + j] * mu_a[j];
      gb += -2.0 * w[4u * j + i] * mu_a[j] + 2.0 * n_hat[4u * i + j] * mu_b[j];
    }
    g[1u + i] = ga;
    g[5u + i] = gb;
    for (var j = 0u; j < 4u; j++) { g[9u + 4u * i + j] = 2.0 * w[4u * i + j]; }
    for (var j = i; j < 4u; j++) {
      let factor = select(-2.0, -1.0, i == j);
      g[25u + tri_k(i, j)] = factor * m_hat[4u * i + j];
      g[35u + tri_k(i, j)] = factor * n_hat[4u * i + j];
    }
  }
  var rest = 0.0;
  for (var k = 1u; k < 45u; k++) { rest += g[k] * s[k]; }
  g[0] = (score - rest) / n;

  for (var k = 0u; k < 16u; k++) {
    out.coef[k] = w[k];
    out.coef[20u + k] = m_hat[k];
    out.coef[Q0 + k] = q[k];
  }
  for (var i = 0u; i < 4u; i++) {
    out.coef[16u + i] = mu_b[i];
    out.coef[36u + i] = mu_a[i];
  }
  for (var k = 0u; k < 45u; k++) { out.coef[G0 + k] = g[k]; }
  out.score = score;
  return out;
}

// Direction 0 writes to out_a (coefficients) and out_b (scores), direction 1 to
// out_c and out_d.
fn write_coefs(dir: u32, pose: u32, r: CoefOut) {
  let o = pose * N_COEF;
  if (dir == 0u) {
    for (var k = 0u; k < N_COEF; k++) { out_a[o + k] = r.coef[k]; }
    out_b[pose] = r.score;
  } else {
    for (var k = 0u; k < N_COEF; k++) { out_c[o + k] = r.coef[k]; }
    out_d[pose] = r.score;
  }
}

var<workgroup> mc_sums: array<f32, 45>;
var<workgroup> mc_delta: array<f32, 45>;

// n·MI of the sums, or 0 (too little overlap, undefined or huge).
fn mc_copula_score(s: array<f32, 45>, mode: u32) -> f32 {
  let n = s[0];
  if (!(n >= MIN_N)) { return 0.0; }
  var m: array<f32, 45>;
  for (var k = 1u; k < 45u; k++) { m[k] = s[k] / n; }
  let mi = copula_score(m, mode, u.ridge);
  return select(0.0, n * mi, abs(mi) < 1e30);
}

// The generic coefficients of a copula score: one central difference per lane.
fn mc_copula(l: u32, pose: u32, dir: u32) {
  var s: array<f32, 45>;
  for (var k = 0u; k < 45u; k++) { s[k] = mc_sums[k]; }
  let n = s[0];
  let mode = u.gx;
  let s0 = mc_copula_score(s, mode);
  let used = select(45u, 25u, mode == 2u);
  var delta = 0.0;
  if (l < used && n >= MIN_N && s0 != 0.0) {
    var magnitude = abs(s[l]);
    if (magnitude != magnitude) { magnitude = 1e-3 * n; }
    let h = 1e-3 * max(max(magnitude, 1e-3 * n), 1e-6);
    var up = s;
    var down = s;
    up[l] += h;
    down[l] -= h;
    delta = (mc_copula_score(up, mode) - mc_copula_score(down, mode)) / (2.0 * h);
  }
  if (l < 45u) { mc_delta[l] = delta; }
  workgroupBarrier();
  if (l != 0u) { return; }

  var r: CoefOut;
  r.score = select(NO_SCORE, s0, n >= MIN_N);
  if (n >= MIN_N && s0 != 0.0) {
    for (var i = 0u; i < 4u; i++) {
      for (var j = 0u; j < 4u; j++) {
        r.coef[4u * i + j] = 0.5 * mc_delta[9u + 4u * i + j];
        let d_aa = mc_delta[25u + tri_k(i, j)];
        r.coef[20u + 4u * i + j] = select(-0.5 * d_aa, -d_aa, i == j);
      }
    }
    for (var k = 0u; k < 45u; k++) { r.coef[G0 + k] = mc_delta[k]; }
    if (mode == 3u) {
      var m: array<f32, 45>;
      for (var k = 1u; k < 45u; k++) { m[k] = s[k] / n; }
      let q = copula_lmax_q(m, u.ridge);
      for (var k = 0u; k < 16u; k++) { r.coef[Q0 + k] = q[k]; }
    }
    r.coef[COEF_FLAG] = 1.0;
  }
  write_coefs(dir, pose, r);
}

// Sums the partial rows of pose `pose` of direction `dir` (in_a with u.n rows per
// pose for direction 0, in_c with u.n_keys for direction 1) into mc_sums. False,
// for the whole workgroup, beyond the direction's pose count (u.cw, u.ch).
fn mc_sum_rows(k: u32, pose: u32, dir: u32) -> bool {
  var poses = u.cw;
  var rows = u.n;
  if (dir == 1u) {
    poses = u.ch;
    rows = u.n_keys;
  }
  if (pose >= poses) { return false; }
  if (k < 45u) {
    var s = 0.0;
    for (var p = 0u; p < rows; p++) {
      let at = (pose * rows + p) * 45u + k;
      if (dir == 0u) { s += in_a[at]; } else { s += in_c[at]; }
    }
    mc_sums[k] = s;
  }
  return true;
}

// Pose wid.x of direction wid.y: its score and 102 coefficients from its summed
// rows, by the SMI formulas (u.plane = 1 for exact).
@compute @workgroup_size(64)
fn moments_coefs(@builtin(local_invocation_id) lid: vec3<u32>,
                 @builtin(workgroup_id) wid: vec3<u32>) {
  if (!mc_sum_rows(lid.x, wid.x, wid.y)) { return; }
  workgroupBarrier();
  if (lid.x != 0u) { return; }
  var s: array<f32, 45>;
  for (var i = 0u; i < 45u; i++) { s[i] = mc_sums[i]; }
  write_coefs(wid.y, wid.x, scoreFromMoments(s, u.plane == 1u));
}

// As moments_coefs for the copula scores: u.gx is 2 (e4) or 3 (lmax). A kernel
// of its own, since the copula formulas compile to far more code than the SMI's.
@compute @workgroup_size(64)
fn moments_coefs_copula(@builtin(local_invocation_id) lid: vec3<u32>,
                        @builtin(workgroup_id) wid: vec3<u32>) {
  if (!mc_sum_rows(lid.x, wid.x, wid.y)) { return; }
  workgroupBarrier();
  mc_copula(lid.x, wid.x, wid.y);
}

// The climb's picked candidate (index in_d[0]) of each scored lane: its pose to
// floats 0-8 and its coefficients to floats SEL_COEF.. of the lane's selection
// buffer; lane 0 from in_c and in_a into out_a, with u.n = 2 also lane 1 from
// in_f and in_e into out_b.
const SEL_COEF: u32 = 64u;

@compute @workgroup_size(64)
fn gather_sel(@builtin(local_invocation_id) lid: vec3<u32>) {
  let k = u32(in_d[0]);
  for (var t = lid.x; t < N_COEF; t += 64u) {
    out_a[SEL_COEF + t] = in_a[k * N_COEF + t];
    if (u.n == 2u) { out_b[SEL_COEF + t] = in_e[k * N_COEF + t]; }
  }
  if (lid.x < 9u) {
    out_a[lid.x] = in_c[9u * k + lid.x];
    if (u.n == 2u) { out_b[lid.x] = in_f[9u * k + lid.x]; }
  }
}

// ---- pose and spline gradients ----

// Coefficient rows of the pose (in_e): 0-3 W, 4-7 M̂, 8-11 Q, 12 μ_B, 13 μ_A,
// 14 the generic score's linear term g_1..4 (zero unless the flag is set).
fn tgCoefRow(pose: u32, row: u32) -> vec4<f32> {
  let o = pose * N_COEF;
  var at = o + 4u * row;
  if (row >= 4u && row < 8u) { at = o + 20u + 4u * (row - 4u); }
  if (row >= 8u && row < 12u) { at = o + Q0 + 4u * (row - 8u); }
  if (row == 12u) { at = o + 16u; }
  if (row == 13u) { at = o + 36u; }
  if (row == 14u) {
    let on = select(0.0, 1.0, in_e[o + COEF_FLAG] > 0.5);
    at = o + G0 + 1u;
    return on * vec4<f32>(in_e[at], in_e[at + 1u], in_e[at + 2u], in_e[at + 3u]);
  }
  return vec4<f32>(in_e[at], in_e[at + 1u], in_e[at + 2u], in_e[at + 3u]);
}

var<workgroup> tg_rows: array<vec4<f32>, 15>;
// ∂score/∂s_k of the pose's 45 sums.
var<workgroup> tg_g: array<f32, 45>;

fn load_coefs(l: u32, pose: u32) {
  if (l >= 32u && l < 47u) { tg_rows[l - 32u] = tgCoefRow(pose, l - 32u); }
  if (l >= 64u && l < 109u) { tg_g[l - 64u] = in_e[pose * N_COEF + G0 + l - 64u]; }
}

// The score's derivative in a pixel pair's weight: Σ_k g_k·m_k(v_a, v_b).
fn boundary_value(a: vec4<f32>, b: vec4<f32>) -> f32 {
  var v = tg_g[0];
  for (var i = 0u; i < 4u; i++) {
    v += tg_g[1u + i] * a[i] + tg_g[5u + i] * b[i];
    for (var j = 0u; j < 4u; j++) { v += tg_g[9u + 4u * i + j] * a[i] * b[j]; }
    for (var j = i; j < 4u; j++) {
      v += tg_g[25u + tri_k(i, j)] * a[i] * a[j] + tg_g[35u + tri_k(i, j)] * b[i] * b[j];
    }
  }
  return v;
}

fn rows_times(first: u32, v: vec4<f32>) -> vec4<f32> {
  return vec4<f32>(dot(tg_rows[first], v), dot(tg_rows[first + 1u], v),
                   dot(tg_rows[first + 2u], v), dot(tg_rows[first + 3u], v));
}

// The per-pixel chain-rule terms both gradient kernels share.
struct PixelTerms {
  w: f32,          // weight w_e·taper
  rx: f32,         // Σ_a r_a·∂_x v_a
  ry: f32,         // Σ_a r_a·∂_y v_a
  bx: f32,         // the score's derivative in the weight times the weight's slopes
  by: f32,
  dx: vec4<f32>,   // ∂v_a/∂x, ∂v_a/∂y
  dy: vec4<f32>,
}

// The pair's weight w = w_e·taper moves with the sample: through the taper near
// the moving image's border and, with edge weights, through the moving edge
// plane; the score then changes by its derivative in the weight times that.
// The plain formula moves only the taper (w_e held still, its slopes times w_e):
// under smi_edge that gradient would disagree with the score's own change,
// since the moving edge plane is sampled where the pose sends the pixel.
fn pixel_terms(f: vec2<f32>, t: u32) -> PixelTerms {
  var p: PixelTerms;
  let we = pair_weight_grad(f.x, f.y, t);
  let tp = taper(f.x, f.y);
  p.w = we.x * tp.x;
  let s = bilinear_a_grad(f.x, f.y);
  let vb = fixed_at(t);
  let r = 2.0 * (rows_times(0u, vb - tg_rows[12]) - rows_times(4u, s.v - tg_rows[13])) +
          tg_rows[14];
  let dw = vec2<f32>(we.x * tp.y + we.y * tp.x, we.x * tp.z + we.z * tp.x);
  var b = 0.0;
  if (dw.x != 0.0 || dw.y != 0.0) { b = boundary_value(s.v, vb); }
  p.rx = dot(r, s.dx);
  p.ry = dot(r, s.dy);
  p.bx = b * dw.x;
  p.by = b * dw.y;
  p.dx = s.dx;
  p.dy = s.dy;
  return p;
}

// M_k = −Hi·G_k for the pose's generators (in_d, 8 x 9).
var<workgroup> tg_m: array<f32, 72>;

// Tangent gradient rows of pose wid.z, part wid.x: 8 gradient sums, then with
// u.min_n = 1 the 36 upper-triangle entries of the Gauss-Newton matrix.
@compute @workgroup_size(256)
fn tangent_grad(@builtin(local_invocation_id) lid: vec3<u32>,
                @builtin(workgroup_id) wid: vec3<u32>,
                @builtin(num_workgroups) nwg: vec3<u32>) {
  let pose = wid.z;
  if (pose >= max(u.n, 1u)) { return; }
  let l = lid.x;
  load_pose(l, pose);
  load_coefs(l, pose);
  workgroupBarrier();
  let hi = wg_hi;
  cp_base = wg_base;
  if (l < 8u) {
    for (var i = 0u; i < 3u; i++) {
      for (var j = 0u; j < 3u; j++) {
        var s = 0.0;
        for (var k = 0u; k < 3u; k++) { s += hi[3u * i + k] * in_d[9u * l + 3u * k + j]; }
        tg_m[9u * l + 3u * i + j] = -s;
      }
    }
  }
  workgroupBarrier();
  let with_matrix = u.min_n == 1u;

  var grad: array<f32, 8>;
  var mat: array<f32, 36>;
  let n = hw();
  for (var walk = walk_start(wid.x * 256u + l, 256u * nwg.x); walk.t < n; walk_next(&walk)) {
    let t = walk.t;
    let s = sample_point(hi, walk.x, walk.y);
    if (!s.ok || !inside2(s.f.x, s.f.y, u.cw, u.ch)) { continue; }
    let p = pixel_terms(s.f, t);
    let cx = p.w * p.rx + p.bx;
    let cy = p.w * p.ry + p.by;
    let iz = 1.0 / max(s.p.z * s.p.z, 1e-12);
    var px: array<f32, 8>;
    var py: array<f32, 8>;
    for (var k = 0u; k < 8u; k++) {
      let o = 9u * k;
      let q = vec3<f32>(
          tg_m[o] * s.x_h.x + tg_m[o + 1u] * s.x_h.y + tg_m[o + 2u] * s.x_h.z,
          tg_m[o + 3u] * s.x_h.x + tg_m[o + 4u] * s.x_h.y + tg_m[o + 5u] * s.x_h.z,
          tg_m[o + 6u] * s.x_h.x + tg_m[o + 7u] * s.x_h.y + tg_m[o + 8u] * s.x_h.z);
      px[k] = (q.x * s.p.z - s.p.x * q.z) * iz;
      py[k] = (q.y * s.p.z - s.p.y * q.z) * iz;
      grad[k] += cx * px[k] + cy * py[k];
    }
    if (with_matrix) {
      let q_dx = rows_times(8u, p.dx);
      let q_dy = rows_times(8u, p.dy);
      let sxx = p.w * dot(p.dx, q_dx);
      let sxy = p.w * dot(p.dx, q_dy);
      let syx = p.w * dot(p.dy, q_dx);
      let syy = p.w * dot(p.dy, q_dy);
      // Each generator's column of S·J, once for the eight rows that take it.
      var jx: array<f32, 8>;
      var jy: array<f32, 8>;
      for (var m = 0u; m < 8u; m++) {
        jx[m] = sxx * px[m] + sxy * py[m];
        jy[m] = syx * px[m] + syy * py[m];
      }
      var e = 0u;
      for (var k = 0u; k < 8u; k++) {
        for (var m = k; m < 8u; m++) {
          mat[e] += px[k] * jx[m] + py[k] * jy[m];
          e++;
        }
      }
    }
  }

  let row = (pose * nwg.x + wid.x) * 44u;
  for (var r = 0u; r < 2u; r++) {
    let v = reduce_v(l, vec4<f32>(grad[4u * r], grad[4u * r + 1u], grad[4u * r + 2u],
                                  grad[4u * r + 3u]));
    if (l == 0u) {
      for (var c = 0u; c < 4u; c++) { out_a[row + 4u * r + c] = v[c]; }
    }
  }
  if (with_matrix) {
    for (var r = 0u; r < 9u; r++) {
      let v = reduce_v(l, vec4<f32>(mat[4u * r], mat[4u * r + 1u], mat[4u * r + 2u],
                                    mat[4u * r + 3u]));
      if (l == 0u) {
        for (var c = 0u; c < 4u; c++) { out_a[row + 8u + 4u * r + c] = v[c]; }
      }
    }
  }
}

var<workgroup> fg_singular: u32;

// Spline gradient rows of pose wid.z, part wid.x, for the 16 control points from
// u.n_keys: 32 values (x, y per point) in the chunk's order, zeros past it.
@compute @workgroup_size(256)
fn ffd_grad(@builtin(local_invocation_id) lid: vec3<u32>,
            @builtin(workgroup_id) wid: vec3<u32>,
            @builtin(num_workgroups) nwg: vec3<u32>) {
  let pose = wid.z;
  if (pose >= max(u.n, 1u)) { return; }
  let l = lid.x;
  load_pose(l, pose);
  load_coefs(l, pose);
  if (l == 0u) {
    var h: array<f32, 9>;
    for (var k = 0u; k < 9u; k++) { h[k] = in_c[9u * pose + k]; }
    let det = h[0] * (h[4] * h[8] - h[5] * h[7]) - h[1] * (h[3] * h[8] - h[5] * h[6]) +
              h[2] * (h[3] * h[7] - h[4] * h[6]);
    fg_singular = select(0u, 1u, !(abs(det) >= 1e-12));
  }
  let singular = workgroupUniformLoad(&fg_singular);
  let row = (pose * nwg.x + wid.x) * 32u;
  if (singular == 1u) {
    if (l < 32u) { out_a[row + l] = 0.0; }
    return;
  }
  let hi = wg_hi;
  cp_base = wg_base;

  let gx = max(u.gx, 2u);
  let gy = max(u.gy, 2u);
  let ncp = gx * gy;
  let cp0 = min(u.n_keys, ncp);
  let chunk = min(16u, ncp - cp0);
  var lw = u.w;
  var lh = u.h;
  if (u.theme == 1u) {
    lw = u.cw;
    lh = u.ch;
  }
  let half = dest_half(lw, lh);
  let sp_x = f32(max(lw, 2u) - 1u) / f32(gx - 1u);
  let sp_y = f32(max(lh, 2u) - 1u) / f32(gy - 1u);
  let hi_c0 = vec3<f32>(hi[0], hi[3], hi[6]);
  let hi_c1 = vec3<f32>(hi[1], hi[4], hi[7]);

  var acc: array<f32, 32>;
  let n = hw();
  for (var walk = walk_start(wid.x * 256u + l, 256u * nwg.x); walk.t < n; walk_next(&walk)) {
    let t = walk.t;
    let x = walk.x;
    let y = walk.y;
    let s = sample_point(hi, x, y);
    if (!s.ok || !inside2(s.f.x, s.f.y, u.cw, u.ch)) { continue; }
    var su: f32;
    var sv: f32;
    if (u.theme == 1u) {
      let f0 = s.p.xy / s.p.z - vec2<f32>(1.0);
      su = f0.x / sp_x;
      sv = f0.y / sp_y;
    } else {
      su = f32(x) / sp_x;
      sv = f32(y) / sp_y;
    }
    let p = pixel_terms(s.f, t);
    let iu = floor(su);
    let iv = floor(sv);
    let bu = cubic_w(clamp(su - iu, 0.0, 1.0));
    let bv = cubic_w(clamp(sv - iv, 0.0, 1.0));
    let z2 = max(s.p.z * s.p.z, 1e-12);
    for (var jj = 0; jj < 4; jj++) {
      let j = u32(clamp(i32(iv) - 1 + jj, 0, i32(gy) - 1));
      for (var ii = 0; ii < 4; ii++) {
        let i = u32(clamp(i32(iu) - 1 + ii, 0, i32(gx) - 1));
        let idx = j * gx + i;
        if (idx < cp0 || idx >= cp0 + chunk) { continue; }
        let beta = bu[ii] * bv[jj];
        // ∂(fx, fy) in the point's x value (dfx) and y value (dfy).
        var dfx: vec2<f32>;
        var dfy: vec2<f32>;
        if (u.theme == 1u) {
          dfx = vec2<f32>(beta * half.x, 0.0);
          dfy = vec2<f32>(0.0, beta * half.y);
        } else {
          let qx = beta * half.x * hi_c0;
          let qy = beta * half.y * hi_c1;
          dfx = vec2<f32>(qx.x * s.p.z - s.p.x * qx.z, qx.y * s.p.z - s.p.y * qx.z) / z2;
          dfy = vec2<f32>(qy.x * s.p.z - s.p.x * qy.z, qy.y * s.p.z - s.p.y * qy.z) / z2;
        }
        let gx_v = p.w * (p.rx * dfx.x + p.ry * dfx.y) + p.bx * dfx.x + p.by * dfx.y;
        let gy_v = p.w * (p.rx * dfy.x + p.ry * dfy.y) + p.bx * dfy.x + p.by * dfy.y;
        let place = 2u * (idx - cp0);
        if (gx_v == gx_v) { acc[place] += gx_v; }
        if (gy_v == gy_v) { acc[place + 1u] += gy_v; }
      }
    }
  }

  for (var r = 0u; r < 8u; r++) {
    let v = reduce_v(l, vec4<f32>(acc[4u * r], acc[4u * r + 1u], acc[4u * r + 2u],
                                  acc[4u * r + 3u]));
    if (l == 0u) {
      for (var c = 0u; c < 4u; c++) {
        let place = 4u * r + c;
        let value = select(v[c], 0.0, v[c] != v[c] || place >= 2u * chunk);
        out_a[row + place] = value;
      }
    }
  }
}

// ---- spline cell sums ----
// The spline step's Gauss-Newton terms summed per lattice cell (layout in
// spline_cells.wgsl): the climb assembles them per pair of control points.

const FC_TASKS: u32 = 116u;  // 100 basis pairs (xx, xy, yy), then 16 taps (x, y)
const FC_HALF: u32 = 128u;   // pixels of a tile each owner of a sum walks

// A symmetric 4x4 matrix (row-major; Q symmetrised first) with its negative
// eigenvalues dropped: 8 sweeps of cyclic Jacobi rotations, pivots below 1e-30
// skipped, then V·max(Λ, 0)·Vᵀ.
fn psd4(q: array<f32, 16>) -> array<f32, 16> {
  var a: array<f32, 16>;
  var v: array<f32, 16>;
  for (var i = 0u; i < 4u; i++) {
    for (var j = 0u; j < 4u; j++) {
      a[4u * i + j] = 0.5 * (q[4u * i + j] + q[4u * j + i]);
      v[4u * i + j] = select(0.0, 1.0, i == j);
    }
  }
  for (var sweep = 0u; sweep < 8u; sweep++) {
    for (var p = 0u; p < 3u; p++) {
      for (var r = p + 1u; r < 4u; r++) {
        let apr = a[4u * p + r];
        if (!(abs(apr) >= 1e-30)) { continue; }
        let theta = (a[4u * r + r] - a[4u * p + p]) / (2.0 * apr);
        var t = 1.0 / (abs(theta) + sqrt(theta * theta + 1.0));
        if (theta < 0.0) { t = -t; }
        let c = 1.0 / sqrt(t * t + 1.0);
        let s = t * c;
        for (var k = 0u; k < 4u; k++) {
          let akp = a[4u * k + p];
          let akr = a[4u * k + r];
          a[4u * k + p] = c * akp - s * akr;
          a[4u * k + r] = s * akp + c * akr;
        }
        for (var k = 0u; k < 4u; k++) {
          let apk = a[4u * p + k];
          let ark = a[4u * r + k];
          a[4u * p + k] = c * apk - s * ark;
          a[4u * r + k] = s * apk + c * ark;
        }
        for (var k = 0u; k < 4u; k++) {
          let vkp = v[4u * k + p];
          let vkr = v[4u * k + r];
          v[4u * k + p] = c * vkp - s * vkr;
          v[4u * k + r] = s * vkp + c * vkr;
        }
      }
    }
  }
  var out: array<f32, 16>;
  for (var e = 0u; e < 4u; e++) {
    let lambda = max(a[5u * e], 0.0);
    for (var i = 0u; i < 4u; i++) {
      for (var j = 0u; j < 4u; j++) { out[4u * i + j] += lambda * v[4u * i + e] * v[4u * j + e]; }
    }
  }
  return out;
}

// The size of the image the lattice lies on: the warped one (u.cw x u.ch) with
// u.theme = 1, else the scanned one.
fn lattice_image() -> vec2<u32> {
  return select(vec2<u32>(u.w, u.h), vec2<u32>(u.cw, u.ch), u.theme == 1u);
}

// The scanned pixels (x0, y0, x1, y1, inclusive) that may belong to cell (iu, iv)
// of a lattice of spacing sp under the pose h: the cell widened by a pixel for a
// lattice on the scanned image; for one on the warped image the box of its four
// corners mapped by h, widened by a pixel. Empty when x1 < x0.
fn cell_box(h: array<f32, 9>, iu: u32, iv: u32, sp: vec2<f32>) -> vec4<i32> {
  var lo: vec2<f32>;
  var hi: vec2<f32>;
  if (u.theme == 0u) {
    lo = vec2<f32>(floor(f32(iu) * sp.x), floor(f32(iv) * sp.y)) - vec2<f32>(1.0);
    hi = vec2<f32>(ceil(f32(iu + 1u) * sp.x), ceil(f32(iv + 1u) * sp.y)) + vec2<f32>(1.0);
  } else {
    lo = vec2<f32>(3.0e38);
    hi = vec2<f32>(-3.0e38);
    for (var c = 0u; c < 4u; c++) {
      let corner = vec3<f32>(f32(iu + c % 2u) * sp.x + 1.0, f32(iv + c / 2u) * sp.y + 1.0, 1.0);
      let q = mv3(h, corner);
      if (!(abs(q.z) >= 1e-8)) { continue; }
      let m = q.xy / q.z - vec2<f32>(1.0);
      lo = min(lo, m);
      hi = max(hi, m);
    }
    lo = floor(lo) - vec2<f32>(1.0);
    hi = ceil(hi) + vec2<f32>(1.0);
  }
  // Clamped as floats first, so that far corners convert safely.
  let top = vec2<f32>(f32(u.w) - 1.0, f32(u.h) - 1.0);
  let a = clamp(lo, vec2<f32>(0.0), top);
  let b = clamp(hi, vec2<f32>(-1.0), top);
  if (!(lo.x <= hi.x && lo.y <= hi.y)) { return vec4<i32>(0, 0, -1, -1); }
  return vec4<i32>(i32(a.x), i32(a.y), i32(b.x), i32(b.y));
}

// One scanned pixel's share of cell (iu, iv): wt·JdᵀSJd (xx, xy, yy), the
// gradient Jdᵀ·(∂score/∂sample), and the basis weights of its taps; all zero
// when the pixel does not belong to the cell or its terms are not finite.
struct CellPixel {
  k: vec4<f32>,
  g: vec2<f32>,
  bu: vec4<f32>,
  bv: vec4<f32>,
}

// A pixel that counts for no cell.
fn no_cell_pixel() -> CellPixel {
  return CellPixel(vec4<f32>(0.0), vec2<f32>(0.0), vec4<f32>(0.0), vec4<f32>(0.0));
}

fn cell_pixel(x: u32, y: u32, iu: u32, iv: u32, hi: array<f32, 9>, sp: vec2<f32>,
              q: array<f32, 16>) -> CellPixel {
  var c = no_cell_pixel();
  let s = sample_point(hi, x, y);
  if (!s.ok) { return c; }
  var su: vec2<f32>;
  if (u.theme == 1u) {
    su = (s.p.xy / s.p.z - vec2<f32>(1.0)) / sp;
  } else {
    su = vec2<f32>(f32(x) / sp.x, f32(y) / sp.y);
  }
  let last = f32(max(u.gx, 2u) - 1u);
  if (floor(su.x) != f32(iu) || floor(su.y) != f32(iv) || !(su.x >= 0.0 && su.y >= 0.0) ||
      su.x > last || su.y > last) {
    return c;
  }
  if (!inside2(s.f.x, s.f.y, u.cw, u.ch)) { return c; }
  let p = pixel_terms(s.f, y * u.w + x);
  // Jd: the sample's derivative in a unit displacement of a control point
  // (columns jx, jy), before the point's basis weight.
  let lat = lattice_image();
  let half = dest_half(lat.x, lat.y);
  var jx = vec2<f32>(half.x, 0.0);
  var jy = vec2<f32>(0.0, half.y);
  if (u.theme == 0u) {
    let z = s.p.z;
    let z2 = max(z * z, 1e-12);
    let wx = half.x * vec3<f32>(hi[0], hi[3], hi[6]);
    let wy = half.y * vec3<f32>(hi[1], hi[4], hi[7]);
    jx = vec2<f32>(wx.x * z - s.p.x * wx.z, wx.y * z - s.p.y * wx.z) / z2;
    jy = vec2<f32>(wy.x * z - s.p.x * wy.z, wy.y * z - s.p.y * wy.z) / z2;
  }
  let gs = vec2<f32>(p.w * p.rx + p.bx, p.w * p.ry + p.by);
  var qdx: vec4<f32>;
  var qdy: vec4<f32>;
  for (var a = 0u; a < 4u; a++) {
    let row = vec4<f32>(q[4u * a], q[4u * a + 1u], q[4u * a + 2u], q[4u * a + 3u]);
    qdx[a] = dot(row, p.dx);
    qdy[a] = dot(row, p.dy);
  }
  let sxx = dot(p.dx, qdx);
  let sxy = dot(p.dx, qdy);
  let syy = dot(p.dy, qdy);
  let kxx = p.w * (jx.x * jx.x * sxx + 2.0 * jx.x * jx.y * sxy + jx.y * jx.y * syy);
  let kxy = p.w * (jx.x * jy.x * sxx + (jx.x * jy.y + jx.y * jy.x) * sxy + jx.y * jy.y * syy);
  let kyy = p.w * (jy.x * jy.x * sxx + 2.0 * jy.x * jy.y * sxy + jy.y * jy.y * syy);
  let g = vec2<f32>(dot(jx, gs), dot(jy, gs));
  let size = abs(kxx) + abs(kxy) + abs(kyy) + abs(g.x) + abs(g.y);
  if (!(size < 1e30)) { return c; }
  c.k = vec4<f32>(kxx, kxy, kyy, 0.0);
  c.g = g;
  c.bu = cubic_w(clamp(su.x - f32(iu), 0.0, 1.0));
  c.bv = cubic_w(clamp(su.y - f32(iv), 0.0, 1.0));
  return c;
}

var<workgroup> fc_q: array<f32, 16>;
var<workgroup> fc_box: vec4<i32>;
var<workgroup> fc_k: array<vec4<f32>, 256>;
var<workgroup> fc_g: array<vec2<f32>, 256>;
var<workgroup> fc_bu: array<vec4<f32>, 256>;
var<workgroup> fc_bv: array<vec4<f32>, 256>;

// Sums of chunk wid.x mod u.n_keys of cell wid.x div u.n_keys of a u.gx x u.gx
// lattice: the warped features in texels_a (u.cw x u.ch), the scanned ones in
// texels_b (u.w x u.h), the pose in in_c and its coefficients in in_e (the climb's
// selection buffer), the direction's live spline in in_f, edge planes in w_a and
// w_b; FFD_CELL floats at FFD_CELL·wid.x of out_a. Each tile of 256 pixels is
// computed once and summed by 232 threads, each owning one sum over one half.
@compute @workgroup_size(256)
fn ffd_cells(@builtin(local_invocation_id) lid: vec3<u32>,
             @builtin(workgroup_id) wid: vec3<u32>) {
  let l = lid.x;
  let keys = max(u.n_keys, 1u);
  let side = max(u.gx, 2u);
  let cell = wid.x / keys;
  let chunk = wid.x % keys;
  let iu = cell % side;
  let iv = cell / side;
  let lat = lattice_image();
  let sp = vec2<f32>(f32(max(lat.x, 2u) - 1u), f32(max(lat.y, 2u) - 1u)) / f32(side - 1u);
  load_pose(l, 0u);
  load_coefs(l, 0u);
  if (l == 0u) {
    var q: array<f32, 16>;
    for (var r = 0u; r < 4u; r++) {
      let row = tgCoefRow(0u, 8u + r);
      for (var c = 0u; c < 4u; c++) { q[4u * r + c] = row[c]; }
    }
    fc_q = psd4(q);
    fc_box = cell_box(wg_h, iu, iv, sp);
  }
  cp_base = 0u;
  let box = workgroupUniformLoad(&fc_box);
  let hi = wg_hi;
  let q = fc_q;

  let bw = box.z - box.x + 1;
  let bh = box.w - box.y + 1;
  var pixels = 0u;
  if (bw > 0 && bh > 0) { pixels = u32(bw) * u32(bh); }
  let tiles = (pixels + 255u) / 256u;
  let first = chunk * tiles / keys;
  let end = (chunk + 1u) * tiles / keys;

  // This thread's sum: basis pair (i, i2) x (j, j2), or tap (ii, jj).
  let owner = l < 2u * FC_TASKS;
  let task = l % FC_TASKS;
  let half = l / FC_TASKS;
  let pair_x = task / 10u;
  let pair_y = task % 10u;
  let i1 = tri4First(pair_x);
  let i2 = tri4Second(pair_x);
  let j1 = tri4First(pair_y);
  let j2 = tri4Second(pair_y);
  let tap_x = (task - 100u) % 4u;
  let tap_y = ((task - 100u) / 4u) % 4u;
  var acc = vec3<f32>(0.0);
  for (var tile = first; tile < end; tile++) {
    let at = tile * 256u + l;
    // Initialised explicitly: this WGSL compiler does not zero a variable
    // declared without a value on every pass of a loop.
    var c = no_cell_pixel();
    if (at < pixels) {
      let x = u32(box.x) + at % u32(bw);
      let y = u32(box.y) + at / u32(bw);
      c = cell_pixel(x, y, iu, iv, hi, sp, q);
    }
    fc_k[l] = c.k;
    fc_g[l] = c.g;
    fc_bu[l] = c.bu;
    fc_bv[l] = c.bv;
    workgroupBarrier();
    if (owner) {
      let start = half * FC_HALF;
      if (task < 100u) {
        for (var p = start; p < start + FC_HALF; p++) {
          let b = fc_bu[p][i1] * fc_bu[p][i2] * fc_bv[p][j1] * fc_bv[p][j2];
          acc += b * fc_k[p].xyz;
        }
      } else {
        for (var p = start; p < start + FC_HALF; p++) {
          acc += vec3<f32>(fc_bu[p][tap_x] * fc_bv[p][tap_y] * fc_g[p], 0.0);
        }
      }
    }
    workgroupBarrier();
  }
  if (owner) { fc_k[l] = vec4<f32>(acc, 0.0); }
  workgroupBarrier();
  if (l < FC_TASKS) {
    let s = fc_k[l].xyz + fc_k[l + FC_TASKS].xyz;
    let base = FFD_CELL * wid.x;
    if (l < 100u) {
      out_a[base + 3u * l] = s.x;
      out_a[base + 3u * l + 1u] = s.y;
      out_a[base + 3u * l + 2u] = s.z;
    } else {
      out_a[base + FFD_TAPS + 2u * (l - 100u)] = s.x;
      out_a[base + FFD_TAPS + 2u * (l - 100u) + 1u] = s.y;
    }
  }
}

// The cell sums of a u.gx x u.gx lattice from u.n_keys chunks per cell (in_a)
// into out_a, one thread per float.
@compute @workgroup_size(64)
fn ffd_cells_sum(@builtin(global_invocation_id) gid: vec3<u32>) {
  let side = max(u.gx, 2u);
  let i = gid.x;
  if (i >= side * side * FFD_CELL) { return; }
  let keys = max(u.n_keys, 1u);
  let cell = i / FFD_CELL;
  let at = i % FFD_CELL;
  var s = 0.0;
  for (var c = 0u; c < keys; c++) { s += in_a[(cell * keys + c) * FFD_CELL + at]; }
  out_a[i] = s;
}

// ---- copula functions ----
// Self-contained: modules that score shifts append this text unchanged. m holds
// the sums divided by n (entry 0 unread); modes 2 (e4) and 3 (lmax).

const COP_BAD: f32 = -3.0e38;

fn cop_raw(m: array<f32, 45>, p: u32, q: u32) -> f32 {
  if (p == 0u && q == 0u) { return 1.0; }
  if (q == 0u) { return m[p]; }
  if (p == 0u) { return m[4u + q]; }
  return m[9u + 4u * (p - 1u) + (q - 1u)];
}

fn cop_pow(x: f32, k: u32) -> f32 {
  var v = 1.0;
  for (var i = 0u; i < k; i++) { v *= x; }
  return v;
}

fn cop_binom(n: u32, k: u32) -> f32 {
  let rows = array<vec4<f32>, 5>(vec4<f32>(1.0, 0.0, 0.0, 0.0), vec4<f32>(1.0, 1.0, 0.0, 0.0),
                                 vec4<f32>(1.0, 2.0, 1.0, 0.0), vec4<f32>(1.0, 3.0, 3.0, 1.0),
                                 vec4<f32>(1.0, 4.0, 6.0, 4.0));
  if (k == 4u) { return 1.0; }
  return rows[n][k];
}

fn cop_central(m: array<f32, 45>, p: u32, q: u32, mx: f32, my: f32) -> f32 {
  var sum = 0.0;
  for (var i = 0u; i <= p; i++) {
    for (var j = 0u; j <= q; j++) {
      sum += cop_binom(p, i) * cop_binom(q, j) * cop_raw(m, i, j) * cop_pow(-mx, p - i) *
             cop_pow(-my, q - j);
    }
  }
  return sum;
}

fn cop_marginal(l3: f32, l4: f32) -> f32 {
  return l3 * l3 / 12.0 + l4 * l4 / 48.0 - l3 * l3 * l4 / 8.0 + 7.0 * l3 * l3 * l3 * l3 / 48.0;
}

// MI by the consistent E4 Edgeworth expansion, or COP_BAD.
fn copula_e4(m: array<f32, 45>) -> f32 {
  let mx = cop_raw(m, 1u, 0u);
  let my = cop_raw(m, 0u, 1u);
  let k20 = cop_central(m, 2u, 0u, mx, my);
  let k02 = cop_central(m, 0u, 2u, mx, my);
  let k11 = cop_central(m, 1u, 1u, mx, my);
  if (!(k20 > 1e-8) || !(k02 > 1e-8)) { return COP_BAD; }
  let sx = sqrt(k20);
  let sy = sqrt(k02);
  let rho = k11 / (sx * sy);
  let one_minus_rho2 = 1.0 - rho * rho;
  if (!(one_minus_rho2 > 1e-5)) { return COP_BAD; }

  let k30 = cop_central(m, 3u, 0u, mx, my) / (sx * sx * sx);
  let k21 = cop_central(m, 2u, 1u, mx, my) / (sx * sx * sy);
  let k12 = cop_central(m, 1u, 2u, mx, my) / (sx * sy * sy);
  let k03 = cop_central(m, 0u, 3u, mx, my) / (sy * sy * sy);
  let k40 = (cop_central(m, 4u, 0u, mx, my) - 3.0 * k20 * k20) / (k20 * k20);
  let k31 = (cop_central(m, 3u, 1u, mx, my) - 3.0 * k20 * k11) / (sx * sx * sx * sy);
  let k22 = (cop_central(m, 2u, 2u, mx, my) - k20 * k02 - 2.0 * k11 * k11) / (k20 * k02);
  let k13 = (cop_central(m, 1u, 3u, mx, my) - 3.0 * k02 * k11) / (sx * sy * sy * sy);
  let k04 = (cop_central(m, 0u, 4u, mx, my) - 3.0 * k02 * k02) / (k02 * k02);

  let d = sqrt(one_minus_rho2);
  let r = -rho;
  let w30 = k30;
  let w21 = (k21 + r * k30) / d;
  let w12 = (k12 + 2.0 * r * k21 + r * r * k30) / (d * d);
  let w03 = (k03 + 3.0 * r * k12 + 3.0 * r * r * k21 + r * r * r * k30) / (d * d * d);
  let w40 = k40;
  let w31 = (k31 + r * k40) / d;
  let w22 = (k22 + 2.0 * r * k31 + r * r * k40) / (d * d);
  let w13 = (k13 + 3.0 * r * k22 + 3.0 * r * r * k31 + r * r * r * k40) / (d * d * d);
  let w04 = (k04 + 4.0 * r * k13 + 6.0 * r * r * k22 + 4.0 * r * r * r * k31 +
             r * r * r * r * k40) / (d * d * d * d);

  let w03s = w03 * w03;
  let w12s = w12 * w12;
  let w21s = w21 * w21;
  let w30s = w30 * w30;
  var joint = 0.0;
  joint += 0.1458333333 * w03s * w03s;
  joint += -0.125 * w03s * w04;
  joint += 0.875 * w03s * w12s;
  joint += 0.125 * w03s * w21s;
  joint += w03s / 12.0;
  joint += 1.5 * w03 * w12s * w21;
  joint += -0.5 * w03 * w12 * w13;
  joint += 0.25 * w03 * w12 * w21 * w30;
  joint += w03 * w21s * w21 / 3.0;
  joint += -0.25 * w03 * w21 * w22;
  joint += w04 * w04 / 48.0;
  joint += -0.125 * w04 * w12s;
  joint += 0.5625 * w12s * w12s;
  joint += w12s * w12 * w30 / 3.0;
  joint += 2.0 * w12s * w21s;
  joint += -0.5 * w12s * w22;
  joint += 0.125 * w12s * w30s;
  joint += 0.25 * w12s;
  joint += -0.5 * w12 * w13 * w21;
  joint += 1.5 * w12 * w21s * w30;
  joint += -0.5 * w12 * w21 * w31;
  joint += -0.25 * w12 * w22 * w30;
  joint += w13 * w13 / 12.0;
  joint += 0.5625 * w21s * w21s;
  joint += -0.5 * w21s * w22;
  joint += 0.875 * w21s * w30s;
  joint += -0.125 * w21s * w40;
  joint += 0.25 * w21s;
  joint += -0.5 * w21 * w30 * w31;
  joint += 0.125 * w22 * w22;
  joint += 0.1458333333 * w30s * w30s;
  joint += -0.125 * w30s * w40;
  joint += w30s / 12.0;
  joint += w31 * w31 / 12.0;
  joint += w40 * w40 / 48.0;

  return -0.5 * log(one_minus_rho2) + joint - cop_marginal(k30, k40) - cop_marginal(k03, k04);
}

struct CopLmaxParts {
  la: array<f32, 9>,
  s: array<f32, 9>,
  ok: bool,
}

struct Cholesky3 {
  l: array<f32, 9>,
  ok: bool,
}

fn cop_cholesky3(g: array<f32, 9>) -> Cholesky3 {
  var r: Cholesky3;
  r.ok = true;
  for (var i = 0u; i < 3u; i++) {
    for (var j = 0u; j <= i; j++) {
      var s = g[3u * i + j];
      for (var k = 0u; k < j; k++) { s -= r.l[3u * i + k] * r.l[3u * j + k]; }
      if (i == j) {
        if (!(s > 0.0)) { r.ok = false; return r; }
        r.l[3u * i + i] = sqrt(s);
      } else {
        r.l[3u * i + j] = s / r.l[3u * j + j];
      }
    }
  }
  return r;
}

fn cop_tri(i: u32, j: u32) -> u32 {
  let a = min(i, j);
  let b = max(i, j);
  return 4u * a - a * (a + 1u) / 2u + b;
}

// L_A and S = Mw·Mwᵀ, Mw = L_A⁻¹·C·L_B⁻ᵀ, of (z, z², z³) on both sides, each
// covariance's diagonal scaled by 1 + ridge.
fn cop_lmax_parts(m: array<f32, 45>, ridge: f32) -> CopLmaxParts {
  var parts: CopLmaxParts;
  var g_a: array<f32, 9>;
  var g_b: array<f32, 9>;
  var c: array<f32, 9>;
  for (var i = 0u; i < 3u; i++) {
    for (var j = 0u; j < 3u; j++) {
      g_a[3u * i + j] = m[25u + cop_tri(i, j)] - m[1u + i] * m[1u + j];
      g_b[3u * i + j] = m[35u + cop_tri(i, j)] - m[5u + i] * m[5u + j];
      c[3u * i + j] = m[9u + 4u * i + j] - m[1u + i] * m[5u + j];
    }
  }
  for (var i = 0u; i < 3u; i++) {
    g_a[4u * i] *= 1.0 + ridge;
    g_b[4u * i] *= 1.0 + ridge;
  }
  let l_a = cop_cholesky3(g_a);
  let l_b = cop_cholesky3(g_b);
  if (!l_a.ok || !l_b.ok) { return parts; }
  var x: array<f32, 9>;
  for (var col = 0u; col < 3u; col++) {
    for (var i = 0u; i < 3u; i++) {
      var s = c[3u * i + col];
      for (var k = 0u; k < i; k++) { s -= l_a.l[3u * i + k] * x[3u * k + col]; }
      x[3u * i + col] = s / l_a.l[3u * i + i];
    }
  }
  var mw: array<f32, 9>;
  for (var row = 0u; row < 3u; row++) {
    for (var i = 0u; i < 3u; i++) {
      var s = x[3u * row + i];
      for (var k = 0u; k < i; k++) { s -= l_b.l[3u * i + k] * mw[3u * row + k]; }
      mw[3u * row + i] = s / l_b.l[3u * i + i];
    }
  }
  for (var i = 0u; i < 3u; i++) {
    for (var j = 0u; j < 3u; j++) {
      parts.s[3u * i + j] = mw[3u * i] * mw[3u * j] + mw[3u * i + 1u] * mw[3u * j + 1u] +
                            mw[3u * i + 2u] * mw[3u * j + 2u];
    }
  }
  parts.la = l_a.l;
  parts.ok = true;
  return parts;
}

// Largest eigenvalue of a symmetric 3x3, clamped to [0, 1 − 1e-6].
fn cop_top_eig3(s: array<f32, 9>) -> f32 {
  let q = (s[0] + s[4] + s[8]) / 3.0;
  let p1 = s[1] * s[1] + s[2] * s[2] + s[5] * s[5];
  let p2 = (s[0] - q) * (s[0] - q) + (s[4] - q) * (s[4] - q) + (s[8] - q) * (s[8] - q) + 2.0 * p1;
  var lambda2 = q;
  if (p2 > 1e-20) {
    let p = sqrt(p2 / 6.0);
    var b: array<f32, 9>;
    for (var k = 0u; k < 9u; k++) { b[k] = (s[k] - select(0.0, q, k % 4u == 0u)) / p; }
    let det = b[0] * (b[4] * b[8] - b[5] * b[7]) - b[1] * (b[3] * b[8] - b[5] * b[6]) +
              b[2] * (b[3] * b[7] - b[4] * b[6]);
    let r = clamp(det / 2.0, -1.0, 1.0);
    lambda2 = q + 2.0 * p * cos(acos(r) / 3.0);
  }
  return clamp(lambda2, 0.0, 1.0 - 1e-6);
}

fn copula_lmax(m: array<f32, 45>, ridge: f32) -> f32 {
  let parts = cop_lmax_parts(m, ridge);
  if (!parts.ok) { return COP_BAD; }
  return -0.5 * log(1.0 - cop_top_eig3(parts.s));
}

// The Gauss-Newton weight of lmax on the moving features (rows and column 3
// zero), or zeros.
fn copula_lmax_q(m: array<f32, 45>, ridge: f32) -> array<f32, 16> {
  var q: array<f32, 16>;
  let parts = cop_lmax_parts(m, ridge);
  if (!parts.ok) { return q; }
  let s = parts.s;
  let lambda2 = cop_top_eig3(s);
  let r0 = vec3<f32>(s[0] - lambda2, s[1], s[2]);
  let r1 = vec3<f32>(s[3], s[4] - lambda2, s[5]);
  let r2 = vec3<f32>(s[6], s[7], s[8] - lambda2);
  var v = cross(r0, r1);
  let v02 = cross(r0, r2);
  if (dot(v02, v02) > dot(v, v)) { v = v02; }
  let v12 = cross(r1, r2);
  if (dot(v12, v12) > dot(v, v)) { v = v12; }
  let range = max(abs(s[0]) + abs(s[4]) + abs(s[8]), 1e-30);
  if (dot(v, v) <= 1e-10 * range * range * range * range) {
    v = vec3<f32>(1.0);
    for (var it = 0u; it < 32u; it++) {
      let sv = vec3<f32>(s[0] * v.x + s[1] * v.y + s[2] * v.z, s[3] * v.x + s[4] * v.y + s[5] * v.z,
                         s[6] * v.x + s[7] * v.y + s[8] * v.z);
      v = sv / max(length(sv), 1e-30);
    }
  }
  let uv = v / max(length(v), 1e-30);
  let l = parts.la;
  let a2 = uv.z / l[8];
  let a1 = (uv.y - l[7] * a2) / l[4];
  let a0 = (uv.x - l[3] * a1 - l[6] * a2) / l[0];
  let a = vec3<f32>(a0, a1, a2);
  let c = lambda2 / (2.0 * (1.0 - lambda2));
  for (var i = 0u; i < 3u; i++) {
    for (var j = 0u; j < 3u; j++) { q[4u * i + j] = c * a[i] * a[j]; }
  }
  for (var k = 0u; k < 16u; k++) {
    if (!(abs(q[k]) < 1e30)) { return array<f32, 16>(); }
  }
  return q;
}

// MI in nats of mode 2 (e4) or 3 (lmax); 0 where undefined.
fn copula_score(m: array<f32, 45>, mode: u32, ridge: f32) -> f32 {
  var v = 0.0;
  if (mode == 2u) {
    v = copula_e4(m);
  } else if (mode == 3u) {
    v = copula_lmax(m, ridge);
  }
  if (v != v || v <= COP_BAD) { return 0.0; }
  return v;
}
