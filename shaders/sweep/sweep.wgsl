// The sweep: every candidate linear map of a grid sampled onto its window of a
// coarse canvas, correlated with the fixed image's window at every shift by FFT,
// scored per shift from the moment sums, and reduced to its four best local
// maxima. Images of one batch share an nx x ny FFT plane; candidate b of a batch
// is batch position cand0 + b. The host appends the plane-correlation helpers and
// smi.wgsl's copula functions to this text.
//
// A sampling record (in_c, 12 f32 per image): the inverse pose (fixed to moving
// pixels, 1-based, row-major), the taps per cell axis, the window's first cell.
// Spectra and correlation planes are complex f32 pairs, plane-major, image-major.
// Peaks travel as u32 words, never through f32 stores.

struct SweepUniform {
  nx: u32, win_x: u32, n_real: u32, n_cplx: u32,
  n_out: u32, src_w: u32, src_h: u32, min_n: u32,
  ox: f32, oy: f32, cell: f32, ridge: f32,
  exact: u32, cand0: u32, n_peak: u32, n_corr: u32,
  ny: u32, win_y: u32, fx0: u32, fy0: u32,
  grid: u32, p0: u32, p1: u32, p2: u32,
}

@group(0) @binding(0) var<uniform> u: SweepUniform;
@group(0) @binding(1) var<storage, read> in_a: array<f32>;
@group(0) @binding(2) var<storage, read> in_b: array<f32>;
@group(0) @binding(3) var<storage, read> in_c: array<f32>;
@group(0) @binding(4) var<storage, read_write> out_a: array<f32>;
@group(0) @binding(5) var<storage, read> il: array<vec4<f32>>;
@group(0) @binding(6) var<storage, read_write> il_out: array<vec4<f32>>;
@group(0) @binding(7) var<storage, read> pairs: array<u32>;
@group(0) @binding(8) var<storage, read_write> peak_out: array<u32>;

const NO_INDEX: u32 = 0xFFFFFFFFu;
const RECORD: u32 = 12u;

// ---- interleaving ----

// Pixel i of a five-plane stack (in_a, plane-major) as two vec4s: w, w·f0, w·f1,
// w·f2 | w·f3, 0, 0, 0, so that one bilinear tap reads 32 bytes per pixel.
@compute @workgroup_size(256)
fn interleave(@builtin(global_invocation_id) gid: vec3<u32>,
              @builtin(num_workgroups) nwg: vec3<u32>) {
  let i = flat_index(gid, nwg);
  let n = u.src_w * u.src_h;
  if (i >= n) { return; }
  il_out[2u * i] = vec4<f32>(in_a[i], in_a[n + i], in_a[2u * n + i], in_a[3u * n + i]);
  il_out[2u * i + 1u] = vec4<f32>(in_a[4u * n + i], 0.0, 0.0, 0.0);
}

// ---- packing ----

struct Sample {
  head: vec4<f32>,  // planes 0..3
  tail: f32,        // plane 4
}

// Adds the bilinear blend of the stack (il, src_w x src_h) at 0-based (x, y);
// nothing when a neighbour lies outside the stack.
fn tap(s: ptr<function, Sample>, x: f32, y: f32) {
  let x0 = floor(x);
  let y0 = floor(y);
  if (!(x0 >= 0.0 && y0 >= 0.0 && x0 + 1.0 < f32(u.src_w) && y0 + 1.0 < f32(u.src_h))) { return; }
  let fx = x - x0;
  let fy = y - y0;
  let p = u32(y0) * u.src_w + u32(x0);
  let q = p + u.src_w;
  let w00 = (1.0 - fx) * (1.0 - fy);
  let w10 = fx * (1.0 - fy);
  let w01 = (1.0 - fx) * fy;
  let w11 = fx * fy;
  (*s).head += w00 * il[2u * p] + w10 * il[2u * p + 2u] + w01 * il[2u * q] + w11 * il[2u * q + 2u];
  (*s).tail += w00 * il[2u * p + 1u].x + w10 * il[2u * p + 3u].x + w01 * il[2u * q + 1u].x +
               w11 * il[2u * q + 3u].x;
}

// Point (x, y) of image gid.z's planes (out_a): canvas cell (x0 + x, y0 + y) of
// its window, averaged over k x k taps mapped through its record, as the table's
// real slots two per complex plane; 0 outside the window or the canvas.
@compute @workgroup_size(8, 8, 1)
fn pack_sweep(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  let b = gid.z;
  if (x >= u.nx || y >= u.ny) { return; }
  let r = RECORD * (u.cand0 + b);
  let cx = u32(in_c[r + 10u]) + x;
  let cy = u32(in_c[r + 11u]) + y;
  var s: Sample;
  if (x < u.win_x && y < u.win_y && cx < u.grid && cy < u.grid) {
    let k = max(u32(in_c[r + 9u]), 1u);
    let row0 = vec3<f32>(in_c[r], in_c[r + 1u], in_c[r + 2u]);
    let row1 = vec3<f32>(in_c[r + 3u], in_c[r + 4u], in_c[r + 5u]);
    let row2 = vec3<f32>(in_c[r + 6u], in_c[r + 7u], in_c[r + 8u]);
    for (var ty = 0u; ty < k; ty++) {
      let py = u.oy + (f32(cy) + (f32(ty) + 0.5) / f32(k)) * u.cell;
      for (var tx = 0u; tx < k; tx++) {
        let px = u.ox + (f32(cx) + (f32(tx) + 0.5) / f32(k)) * u.cell;
        let p = vec3<f32>(px, py, 1.0);
        let qz = dot(row2, p);
        if (abs(qz) < 1e-8) { continue; }
        tap(&s, dot(row0, p) / qz - 1.0, dot(row1, p) / qz - 1.0);
      }
    }
    let taps = 1.0 / f32(k * k);
    s.head *= taps;
    s.tail *= taps;
  }
  let v = array<f32, 5>(s.head.x, s.head.y, s.head.z, s.head.w, s.tail);
  let area = u.nx * u.ny;
  let t = y * u.nx + x;
  for (var c = 0u; c < u.n_cplx; c++) {
    let re = real_plane(v, slot_plane(2u * c, u.p0));
    var im = 0.0;
    if (2u * c + 1u < u.n_real) { im = real_plane(v, slot_plane(2u * c + 1u, u.p0)); }
    let o = 2u * ((b * u.n_cplx + c) * area + t);
    out_a[o] = re;
    out_a[o + 1u] = im;
  }
}

// ---- correlation ----

// The spectrum of every real slot at point t (mirror point tm): slots_a from the
// packed complex planes of a candidate starting at complex element `base` of
// in_a, slots_b from the fixed image's (in_b).
fn slots_a(base: u32, t: u32, tm: u32) -> array<vec2<f32>, 16> {
  var out: array<vec2<f32>, 16>;
  let area = u.nx * u.ny;
  for (var c = 0u; c < u.n_cplx; c++) {
    let o = 2u * (base + c * area);
    let z = vec2<f32>(in_a[o + 2u * t], in_a[o + 2u * t + 1u]);
    let zm = vec2<f32>(in_a[o + 2u * tm], in_a[o + 2u * tm + 1u]);
    out[2u * c] = unpack(0u, z, zm);
    out[2u * c + 1u] = unpack(1u, z, zm);
  }
  return out;
}

fn slots_b(t: u32, tm: u32) -> array<vec2<f32>, 16> {
  var out: array<vec2<f32>, 16>;
  let area = u.nx * u.ny;
  for (var c = 0u; c < u.n_cplx; c++) {
    let o = 2u * c * area;
    let z = vec2<f32>(in_b[o + 2u * t], in_b[o + 2u * t + 1u]);
    let zm = vec2<f32>(in_b[o + 2u * tm], in_b[o + 2u * tm + 1u]);
    out[2u * c] = unpack(0u, z, zm);
    out[2u * c + 1u] = unpack(1u, z, zm);
  }
  return out;
}

// Output planes b·n_out + o (out_a) of candidate b = gid.z at point t: for every
// pair-list entry o the two correlation spectra as X1 + i·X2; after the inverse
// transform its real part is correlation 2o and its imaginary part correlation
// 2o + 1, as circular cross-correlations R(t) = Σ_q moving[q + t]·fixed[q]. Each
// slot's spectrum is unpacked once for all outputs.
@compute @workgroup_size(256)
fn cmul_sweep(@builtin(global_invocation_id) gid: vec3<u32>,
              @builtin(num_workgroups) nwg: vec3<u32>) {
  let area = u.nx * u.ny;
  let t = flat_index(gid, nwg);
  if (t >= area) { return; }
  let b = gid.z;
  let x = t % u.nx;
  let y = t / u.nx;
  let tm = ((u.ny - y) % u.ny) * u.nx + (u.nx - x) % u.nx;
  let a = slots_a(b * u.n_cplx * area, t, tm);
  let f = slots_b(t, tm);
  for (var o = 0u; o < u.n_out; o++) {
    let e = 6u * o;
    var v = cross_spectrum(a[pairs[e]], f[pairs[e + 1u]]);
    if (pairs[e + 5u] != NO_PAIR) {
      let x2 = cross_spectrum(a[pairs[e + 3u]], f[pairs[e + 4u]]);
      v = vec2<f32>(v.x - x2.y, v.y + x2.x);
    }
    let w = 2u * ((b * u.n_out + o) * area + t);
    out_a[w] = v.x;
    out_a[w + 1u] = v.y;
  }
}

// ---- the per-shift score ----

// Whether correlation k (the MomentSums order) is made: every one without a
// mask, else the marked ones.
fn has_corr(k: u32) -> bool {
  if (u.p0 == 0u) { return true; }
  if (k < 32u) { return (u.p1 & (1u << k)) != 0u; }
  return (u.p2 & (1u << (k - 32u))) != 0u;
}

// The rank of correlation k among those made.
fn corr_rank(k: u32) -> u32 {
  if (u.p0 == 0u) { return k; }
  if (k < 32u) { return countOneBits(u.p1 & ((1u << k) - 1u)); }
  return countOneBits(u.p1) + countOneBits(u.p2 & ((1u << (k - 32u)) - 1u));
}

// Correlation k of candidate b at shift t, read from the inverse transform (in_a).
fn corr_at(b: u32, k: u32, t: u32) -> f32 {
  let rank = corr_rank(k);
  return in_a[2u * ((b * u.n_out + (rank >> 1u)) * u.nx * u.ny + t) + (rank & 1u)];
}

// (a − c) mod n for a shift that may be negative.
fn wrap_lag(a: u32, c: u32, n: u32) -> u32 {
  let d = i32(a) - i32(c);
  return u32(((d % i32(n)) + i32(n)) % i32(n));
}

// Score map of candidate gid.z (out_a, nx·ny): n times the similarity of the
// sums at each shift, 0 where the overlap n falls below max(min_n, 8 % of the
// overlap at the shift that leaves the moving image where the candidate put it).
@compute @workgroup_size(256)
fn combine_sweep(@builtin(global_invocation_id) gid: vec3<u32>,
                 @builtin(num_workgroups) nwg: vec3<u32>) {
  let area = u.nx * u.ny;
  let t = flat_index(gid, nwg);
  if (t >= area) { return; }
  let b = gid.z;
  let r = RECORD * (u.cand0 + b);
  let zx = wrap_lag(u.fx0, u32(in_c[r + 10u]), u.nx);
  let zy = wrap_lag(u.fy0, u32(in_c[r + 11u]), u.ny);
  let n = corr_at(b, 0u, t);
  let floor_n = max(f32(u.min_n), 0.08 * max(corr_at(b, 0u, zy * u.nx + zx), 0.0));
  var score = 0.0;
  if (n >= floor_n) {
    let den = max(n, 1e-8);
    var m: array<f32, 45>;
    for (var k = 1u; k < u.n_corr; k++) {
      if (has_corr(k)) { m[k] = corr_at(b, k, t) / den; }
    }
    let nf = select(4u, 3u, u.p0 != 0u);
    score = n * moment_smi(m, u.exact, nf, u.ridge);
    if (is_nan(score)) { score = 0.0; }
  }
  out_a[b * area + t] = score;
}

// ---- peaks ----

var<workgroup> pk_v: array<f32, 256>;
var<workgroup> pk_i: array<u32, 256>;

// Whether no one of the eight neighbours of point t (wrapping around the plane's
// edges) of the map at `base` (in_a) exceeds v.
fn is_local_max(base: u32, t: u32, v: f32) -> bool {
  let x = t % u.nx;
  let y = t / u.nx;
  for (var dy = 0u; dy < 3u; dy++) {
    let yn = (y + u.ny + dy - 1u) % u.ny;
    for (var dx = 0u; dx < 3u; dx++) {
      if (dx == 1u && dy == 1u) { continue; }
      let xn = (x + u.nx + dx - 1u) % u.nx;
      if (in_a[base + yn * u.nx + xn] > v) { return false; }
    }
  }
  return true;
}

// The n_peak best local maxima above 0 of candidate wid.x's score map (in_a), best
// first, as (value bits, index) pairs at pair (cand0 + b)·n_peak (peak_out).
// Each thread keeps its own best maximum, so two maxima that fall to the same
// thread keep only the larger; a map without one gives (0, NO_INDEX).
@compute @workgroup_size(256)
fn peaks_sweep(@builtin(local_invocation_id) lid: vec3<u32>,
               @builtin(workgroup_id) wid: vec3<u32>) {
  let l = lid.x;
  let area = u.nx * u.ny;
  let base = wid.x * area;
  var bv = 0.0;
  var bi = NO_INDEX;
  for (var t = l; t < area; t += 256u) {
    let v = in_a[base + t];
    if (v > bv && is_local_max(base, t, v)) {
      bv = v;
      bi = t;
    }
  }
  pk_v[l] = bv;
  pk_i[l] = bi;
  workgroupBarrier();
  // Bitonic sort, descending: blocks where l & k is set run ascending.
  for (var k = 2u; k <= 256u; k = k << 1u) {
    for (var j = k >> 1u; j > 0u; j = j >> 1u) {
      let p = l ^ j;
      if (p > l) {
        let ascending = (l & k) != 0u;
        let a = pk_v[l];
        let c = pk_v[p];
        if ((ascending && a > c) || (!ascending && a < c)) {
          pk_v[l] = c;
          pk_v[p] = a;
          let i = pk_i[l];
          pk_i[l] = pk_i[p];
          pk_i[p] = i;
        }
      }
      workgroupBarrier();
    }
  }
  if (l < u.n_peak) {
    let o = 2u * ((u.cand0 + wid.x) * u.n_peak + l);
    peak_out[o] = bitcast<u32>(pk_v[l]);
    peak_out[o + 1u] = pk_i[l];
  }
}
