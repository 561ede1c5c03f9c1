// Dense maps: the two five-plane feature stacks on a common canvas (warped and
// pasted from a five-plane stack, or from the features kept pixel by pixel under
// unit weights), their log-polar resampling about a centre, packing onto an FFT grid
// two real planes per complex plane, the correlation of plane pairs in the
// spectrum, the per-lag score, the roto-scale post-pass and the map's peak.
//
// The uniform block has the layout of smi.wgsl's `U`; each kernel names the
// fields it reads. The host appends the plane-correlation helpers and smi.wgsl's
// copula functions to this text.
// 1-D kernels use Gpu.flat's grid (index gid.x + gid.y·nwg.x·256, batch gid.z).
// Indices and peak records travel as u32 words, never through f32 stores.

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
@group(0) @binding(5) var<storage, read_write> out_bits: array<u32>;
@group(0) @binding(6) var<storage, read> pairs: array<u32>;
@group(0) @binding(7) var<storage, read> in_bits: array<u32>;

const NO_INDEX: u32 = 0xFFFFFFFFu;
const LOWEST: f32 = -3.4e38;
// A cell without the overlap a score needs (or outside the roto-scale range)
// holds NO_CELL: the peak search passes over it, and the host reads it as 0.
const NO_CELL: f32 = LOWEST;
const PEAK_GROUPS: u32 = 64u;
const TWO_PI: f32 = 6.28318530718;

// ---- canvas stacks ----

// Plane p at pixel i of the source in in_a (`pixels` a plane): a five-plane stack,
// or, with `features`, the four features pixel by pixel under a weight plane of
// ones, which is the plain stack without its copy.
fn source_value(p: u32, i: u32, pixels: u32, features: bool) -> f32 {
  if (!features) { return in_a[p * pixels + i]; }
  if (p == 0u) { return 1.0; }
  return in_a[4u * i + p - 1u];
}

// Bilinear blend of plane p of a sw x sh source in in_a, taps clamped into it.
fn stack_bilinear(p: u32, sx: f32, sy: f32, sw: u32, sh: u32, features: bool) -> f32 {
  let x0f = floor(sx);
  let y0f = floor(sy);
  let ax = sx - x0f;
  let ay = sy - y0f;
  let xmax = i32(sw) - 1;
  let ymax = i32(sh) - 1;
  let x0 = u32(clamp(i32(x0f), 0, xmax));
  let x1 = u32(clamp(i32(x0f) + 1, 0, xmax));
  let y0 = u32(clamp(i32(y0f), 0, ymax));
  let y1 = u32(clamp(i32(y0f) + 1, 0, ymax));
  let pixels = sw * sh;
  let top = mix(source_value(p, y0 * sw + x0, pixels, features),
                source_value(p, y0 * sw + x1, pixels, features), ax);
  let bottom = mix(source_value(p, y1 * sw + x0, pixels, features),
                   source_value(p, y1 * sw + x1, pixels, features), ax);
  return mix(top, bottom, ay);
}

// Cell t of a five-plane stack of `cells` cells a plane (out_a): the planes of
// the in_a source (sw x sh) bilinear at (sx, sy), or zeros.
fn store_sampled(valid: bool, sx: f32, sy: f32, sw: u32, sh: u32, cells: u32, t: u32,
                 features: bool) {
  for (var k = 0u; k < 5u; k++) {
    var v = 0.0;
    if (valid) { v = stack_bilinear(k, sx, sy, sw, sh, features); }
    out_a[k * cells + t] = v;
  }
}

// A stored canvas keeps every u.plane-th canvas pixel a side (0 and 1: every
// one): stored pixel x stands for the centre of its block, 0-based canvas
// coordinate step·x + (step − 1)/2.
fn canvas_step() -> f32 { return f32(max(u.plane, 1u)); }

fn canvas_coordinate(stored: u32) -> f32 {
  let step = canvas_step();
  return f32(stored) * step + 0.5 * (step - 1.0);
}

// Stored canvas pixel (x, y) < (u.w, u.h) samples the moving stack (u.cw x u.ch)
// where the canvas homography M (in_c, 1-based pixels both sides) puts it; 0 in
// every plane where M is singular, the point is at infinity or it misses the
// stack. warp_stack reads a five-plane stack, warp_features the features.
@compute @workgroup_size(8, 8)
fn warp_stack(@builtin(global_invocation_id) gid: vec3<u32>) { warp_source(gid, false); }

@compute @workgroup_size(8, 8)
fn warp_features(@builtin(global_invocation_id) gid: vec3<u32>) { warp_source(gid, true); }

fn warp_source(gid: vec3<u32>, features: bool) {
  let x = gid.x;
  let y = gid.y;
  if (x >= u.w || y >= u.h) { return; }
  let canvas = u.w * u.h;
  let a = vec3<f32>(in_c[0], in_c[3], in_c[6]);
  let b = vec3<f32>(in_c[1], in_c[4], in_c[7]);
  let c = vec3<f32>(in_c[2], in_c[5], in_c[8]);
  let r0 = cross(b, c);
  let r1 = cross(c, a);
  let r2 = cross(a, b);
  let det = dot(a, r0);
  var valid = abs(det) >= 1e-12;
  let p = vec3<f32>(canvas_coordinate(x) + 1.0, canvas_coordinate(y) + 1.0, 1.0);
  let q = vec3<f32>(dot(r0, p), dot(r1, p), dot(r2, p)) / select(1.0, det, valid);
  valid = valid && abs(q.z) >= 1e-8;
  let fx = q.x / select(1.0, q.z, valid) - 1.0;
  let fy = q.y / select(1.0, q.z, valid) - 1.0;
  valid = valid && fx >= 0.0 && fx <= f32(u.cw - 1u) && fy >= 0.0 && fy <= f32(u.ch - 1u);
  store_sampled(valid, fx, fy, u.cw, u.ch, canvas, y * u.w + x, features);
}

// Canvas pixel (x, y) shows fixed pixel (x − gx, y − gy) (gx, gy = −origin as
// i32 bits); outside the fixed stack (u.cw x u.ch) every plane is 0. A stored
// pixel of a coarser canvas blends the fixed pixels at its block's centre.
// paste_stack reads a five-plane stack, paste_features the features.
@compute @workgroup_size(8, 8)
fn paste_stack(@builtin(global_invocation_id) gid: vec3<u32>) { paste_source(gid, false); }

@compute @workgroup_size(8, 8)
fn paste_features(@builtin(global_invocation_id) gid: vec3<u32>) { paste_source(gid, true); }

fn paste_source(gid: vec3<u32>, features: bool) {
  let x = gid.x;
  let y = gid.y;
  if (x >= u.w || y >= u.h) { return; }
  let canvas = u.w * u.h;
  if (u.plane > 1u) {
    let fx = canvas_coordinate(x) - f32(bitcast<i32>(u.gx));
    let fy = canvas_coordinate(y) - f32(bitcast<i32>(u.gy));
    let valid = fx >= 0.0 && fx <= f32(u.cw - 1u) && fy >= 0.0 && fy <= f32(u.ch - 1u);
    store_sampled(valid, fx, fy, u.cw, u.ch, canvas, y * u.w + x, features);
    return;
  }
  let sx = i32(x) - bitcast<i32>(u.gx);
  let sy = i32(y) - bitcast<i32>(u.gy);
  let inside = sx >= 0 && sy >= 0 && sx < i32(u.cw) && sy < i32(u.ch);
  let t = y * u.w + x;
  let source = u.cw * u.ch;
  for (var k = 0u; k < 5u; k++) {
    var v = 0.0;
    if (inside) { v = source_value(k, u32(sy) * u.cw + u32(sx), source, features); }
    out_a[k * canvas + t] = v;
  }
}

// ---- log-polar resampling ----

// Angle index x < u.n, log-radius index y < u.cw (n_λ) of a five-plane canvas
// stack (u.w x u.h stored pixels, each u.plane canvas pixels a side) about
// (u.scale, u.ridge), 0-based canvas pixels:
// ρ = exp(u.mean + (y + 0.5)/n_λ·u.stdv), θ = (x + 0.5)/n·2π. A sample whose four
// taps are not all on the canvas is 0.
@compute @workgroup_size(8, 8)
fn spatial_logpolar(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  let n_theta = u.n;
  let n_lambda = u.cw;
  if (x >= n_theta || y >= n_lambda) { return; }
  let rho = exp(u.mean + ((f32(y) + 0.5) / f32(n_lambda)) * u.stdv);
  let theta = ((f32(x) + 0.5) / f32(n_theta)) * TWO_PI;
  // Canvas pixels to stored ones.
  let step = canvas_step();
  let px = (u.scale + rho * cos(theta) - 0.5 * (step - 1.0)) / step;
  let py = (u.ridge + rho * sin(theta) - 0.5 * (step - 1.0)) / step;
  let x0f = floor(px);
  let y0f = floor(py);
  let inside = x0f >= 0.0 && y0f >= 0.0 && x0f + 1.0 <= f32(u.w) - 1.0 &&
               y0f + 1.0 <= f32(u.h) - 1.0;
  store_sampled(inside, px, py, u.w, u.h, n_theta * n_lambda, y * n_theta + x, false);
}

// ---- packing onto the FFT grid ----
// Grid u.n (m) wide, u.gy (l) high; the stack covers the top-left u.cw x u.ch
// cells. u.gx is the real-plane mask, u.n_keys the kept real planes K, u.theme 1
// for a log-polar stack (rows weighted by their radius).

// Cell (x, y) < (cw, ch) of the resample buffer (out_a, five planes of m·l): the
// mean of up to 8 x 8 bilinear samples over the cell's footprint in the source
// stack (in_a, u.w x u.h); a source no finer than the grid is point-sampled.
@compute @workgroup_size(8, 8)
fn pack_resample(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= u.cw || y >= u.ch) { return; }
  let fx = f32(u.w) / f32(max(u.cw, 1u));
  let fy = f32(u.h) / f32(max(u.ch, 1u));
  let kx = u32(clamp(ceil(fx - 1e-4), 1.0, 8.0));
  let ky = u32(clamp(ceil(fy - 1e-4), 1.0, 8.0));
  let cells = u.n * u.gy;
  let t = y * u.n + x;
  let taps = 1.0 / f32(kx * ky);
  for (var k = 0u; k < 5u; k++) {
    var sum = 0.0;
    for (var j = 0u; j < ky; j++) {
      let py = (f32(y) + (f32(j) + 0.5) / f32(ky)) * fy;
      for (var i = 0u; i < kx; i++) {
        let px = (f32(x) + (f32(i) + 0.5) / f32(kx)) * fx;
        sum += stack_bilinear(k, px - 0.5, py - 0.5, u.w, u.h, false);
      }
    }
    out_a[k * cells + t] = sum * taps;
  }
}

// Complex plane gid.z of the spectra (out_a): slots 2z (real) and 2z + 1
// (imaginary) of the resampled stack (in_c), zero-padded to the grid.
@compute @workgroup_size(8, 8)
fn pack_pair(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  let z = gid.z;
  if (x >= u.n || y >= u.gy) { return; }
  let cells = u.n * u.gy;
  let t = y * u.n + x;
  var re = 0.0;
  var im = 0.0;
  if (x < u.cw && y < u.ch) {
    var s: array<f32, 5>;
    for (var k = 0u; k < 5u; k++) { s[k] = in_c[k * cells + t]; }
    var om = 1.0;
    if (u.theme == 1u) { om = exp(u.mean + (f32(y) + 0.5) / f32(max(u.ch, 1u)) * u.stdv); }
    re = om * real_plane(s, slot_plane(2u * z, u.gx));
    if (2u * z + 1u < u.n_keys) { im = om * real_plane(s, slot_plane(2u * z + 1u, u.gx)); }
  }
  let o = 2u * (z * cells + t);
  out_a[o] = re;
  out_a[o + 1u] = im;
}

// ---- plane correlation ----

// Product planes 0, 1, ... (out_a) of pair-list entries u.plane to u.plane +
// u.plane_b − 1: the two correlation spectra of each entry as X1 + i·X2 (moving
// spectra in_a, fixed in_b, grid u.w x u.h, u.n_keys kept real planes). Each
// cell reads its packed spectra once, unpacks every slot, then forms every
// product of the batch.
@compute @workgroup_size(256)
fn cmul_pair(@builtin(global_invocation_id) gid: vec3<u32>,
             @builtin(num_workgroups) nwg: vec3<u32>) {
  let cells = u.w * u.h;
  let t = flat_index(gid, nwg);
  if (t >= cells) { return; }
  let x = t % u.w;
  let y = t / u.w;
  let tm = ((u.h - y) % u.h) * u.w + (u.w - x) % u.w;
  var slot_a: array<vec2<f32>, 16>;
  var slot_b: array<vec2<f32>, 16>;
  for (var r = 0u; r < u.n_keys; r += 2u) {
    let base = r * cells;
    let za = vec2<f32>(in_a[base + 2u * t], in_a[base + 2u * t + 1u]);
    let zam = vec2<f32>(in_a[base + 2u * tm], in_a[base + 2u * tm + 1u]);
    let zb = vec2<f32>(in_b[base + 2u * t], in_b[base + 2u * t + 1u]);
    let zbm = vec2<f32>(in_b[base + 2u * tm], in_b[base + 2u * tm + 1u]);
    slot_a[r] = unpack(r, za, zam);
    slot_a[r + 1u] = unpack(r + 1u, za, zam);
    slot_b[r] = unpack(r, zb, zbm);
    slot_b[r + 1u] = unpack(r + 1u, zb, zbm);
  }
  for (var k = 0u; k < u.plane_b; k++) {
    let e = 6u * (u.plane + k);
    var v = cross_spectrum(slot_a[pairs[e]], slot_b[pairs[e + 1u]]);
    if (pairs[e + 5u] != NO_PAIR) {
      let x2 = cross_spectrum(slot_a[pairs[e + 3u]], slot_b[pairs[e + 4u]]);
      v = vec2<f32>(v.x - x2.y, v.y + x2.x);
    }
    let o = 2u * (k * cells + t);
    out_a[o] = v.x;
    out_a[o + 1u] = v.y;
  }
}

// ---- the per-lag score ----

fn corr(o: u32, t: u32) -> f32 {
  return in_a[o * u.w * u.h + t];
}

// Wilson–Hilferty normal score of an F statistic with (d1, d2) degrees of freedom.
fn f_to_z(f: f32, d1: f32, d2: f32) -> f32 {
  let a = 2.0 / (9.0 * d1);
  let b = 2.0 / (9.0 * d2);
  var c = 0.0;
  if (f > 0.0) { c = pow(f, 1.0 / 3.0); }
  return ((1.0 - b) * c - (1.0 - a)) / sqrt(b * c * c + a);
}

// The score of lag t from the correlation planes (in_a), NO_CELL below the
// overlap it needs: u.gx 0 global SMI, 1 exact SMI (calibrated with u.theme = 1),
// 2 e4, 3 lmax; u.n_keys the features (0 meaning 4); area the pair's correlation
// area in grid cells.
fn combine_cell(t: u32, area: f32) -> f32 {
  let n = corr(0u, t);
  let n_eff = n / max(area, 1.0);
  let calib = u.gx == 1u && u.theme == 1u;
  var floor_n = max(f32(u.min_n), 0.08 * max(corr(0u, 0u), 0.0));
  if (calib) { floor_n = f32(u.min_n); }
  if (n < floor_n || (calib && n_eff <= 10.0)) { return NO_CELL; }
  let den = max(n, 1e-8);
  var m: array<f32, 45>;
  let last = select(24u, 44u, u.gx == 1u || u.gx == 3u);
  for (var k = 1u; k <= last; k++) { m[k] = corr(k, t) / den; }
  let nf = select(u.n_keys, 4u, u.n_keys == 0u);
  let acc = moment_smi(m, u.gx, nf, u.ridge);
  var score = n * acc;
  if (calib) {
    let q = f32(nf);
    let v = min(acc, q - 1e-4);
    let f = (n_eff - q - 1.0) / q * v / (q - v);
    score = max(f_to_z(f, q * q, q * (n_eff - q - 1.0)), 0.0);
  }
  if (is_nan(score)) { return 0.0; }
  return score;
}

// The map (out_a, u.w x u.h) from the correlation planes (in_a); the correlation
// area in pixels² is in_c[u.plane], u.scale converts it to grid cells.
@compute @workgroup_size(256)
fn combine_p(@builtin(global_invocation_id) gid: vec3<u32>,
             @builtin(num_workgroups) nwg: vec3<u32>) {
  let t = flat_index(gid, nwg);
  if (t >= u.w * u.h) { return; }
  let area = max(1.0, in_c[u.plane] * u.scale);
  out_a[t] = combine_cell(t, area);
}

// ---- roto-scale post-pass ----

fn scored(v: f32) -> f32 { return select(v, 0.0, v <= NO_CELL); }

// Final map (out_a, n x n) from the forward map (in_a) and, with u.plane_b = 1,
// the inverse-frame map (in_b) at the opposite lag (only the scale lag is mirrored
// when u.gx = 0: a reflecting pose); rows whose applied log-scale −k·Δλ
// (u.mean = Δλ) lies outside [u.stdv, u.scale] are NO_CELL.
@compute @workgroup_size(256)
fn rs_finish(@builtin(global_invocation_id) gid: vec3<u32>,
             @builtin(num_workgroups) nwg: vec3<u32>) {
  let n = u.n;
  let t = flat_index(gid, nwg);
  if (t >= n * n) { return; }
  let x = t % n;
  let y = t / n;
  var v = in_a[t];
  if (u.plane_b == 1u) {
    let ym = (n - y) % n;
    let xm = select(x, (n - x) % n, u.gx == 1u);
    let w = in_b[ym * n + xm];
    // A direction without a score at this lag counts as 0 in the mean.
    if (v > NO_CELL || w > NO_CELL) { v = 0.5 * (scored(v) + scored(w)); }
  }
  var k = i32(y);
  if (y > n / 2u) { k = i32(y) - i32(n); }
  let s = -f32(k) * u.mean;
  if (s < u.stdv || s > u.scale) { v = NO_CELL; }
  out_a[t] = v;
}

// ---- peak ----

var<workgroup> best_value: array<f32, 256>;
var<workgroup> best_index: array<u32, 256>;

// Whether (v, i) beats (bv, bi): a larger value, or an equal one at a smaller
// index. NaN never wins.
fn better(v: f32, i: u32, bv: f32, bi: u32) -> bool {
  return v > bv || (v == bv && i < bi);
}

// Workgroup g's best scored cell of the map (in_a, u.w x u.h) into out_bits[2g]
// (value bits) and out_bits[2g + 1] (index, NO_INDEX for none).
@compute @workgroup_size(256)
fn argmax_part(@builtin(local_invocation_id) lid: vec3<u32>,
               @builtin(workgroup_id) wid: vec3<u32>) {
  let l = lid.x;
  let cells = u.w * u.h;
  var bv = LOWEST;
  var bi = NO_INDEX;
  for (var t = wid.x * 256u + l; t < cells; t += 256u * PEAK_GROUPS) {
    let v = in_a[t];
    if (v > NO_CELL && better(v, t, bv, bi)) {
      bv = v;
      bi = t;
    }
  }
  best_value[l] = bv;
  best_index[l] = bi;
  workgroupBarrier();
  for (var s = 128u; s > 0u; s = s >> 1u) {
    if (l < s && better(best_value[l + s], best_index[l + s], best_value[l], best_index[l])) {
      best_value[l] = best_value[l + s];
      best_index[l] = best_index[l + s];
    }
    workgroupBarrier();
  }
  if (l == 0u) {
    out_bits[2u * wid.x] = bitcast<u32>(best_value[0]);
    out_bits[2u * wid.x + 1u] = best_index[0];
  }
}

// The peak record (out_bits): value bits, index, value bits of map cell 0 (in_a),
// from the partials (in_bits).
@compute @workgroup_size(1)
fn argmax_finish() {
  var bv = LOWEST;
  var bi = NO_INDEX;
  for (var g = 0u; g < PEAK_GROUPS; g++) {
    let i = in_bits[2u * g + 1u];
    if (i == NO_INDEX) { continue; }
    let v = bitcast<f32>(in_bits[2u * g]);
    if (better(v, i, bv, bi)) {
      bv = v;
      bi = i;
    }
  }
  out_bits[0] = bitcast<u32>(bv);
  out_bits[1] = bi;
  out_bits[2] = bitcast<u32>(in_a[0]);
  out_bits[3] = 0u;
}
