// Normalised cross-correlation of the two canvas images: resampling onto a square
// complex grid, the grids' means, energies and normaliser, the cross-spectrum
// product, the normalised map, and the five moment sums of a single-pose score.

struct U {
  src_w: u32, src_h: u32, n: u32, cw: u32,
  ch: u32, mode: u32, reserved0: u32, reserved1: u32,
  mean: f32, reserved2: f32, reserved3: f32, reserved4: f32,
}

@group(0) @binding(0) var<uniform> u: U;
@group(0) @binding(1) var<storage, read> in_a: array<f32>;
@group(0) @binding(2) var<storage, read> in_b: array<f32>;
@group(0) @binding(3) var<storage, read_write> out_a: array<f32>;
@group(0) @binding(4) var<storage, read_write> out_b: array<f32>;

const GROUPS: u32 = 64u;

var<workgroup> red: array<f32, 256>;

fn reduce(l: u32, v: f32) -> f32 {
  red[l] = v;
  workgroupBarrier();
  for (var s = 128u; s > 0u; s = s >> 1u) {
    if (l < s) { red[l] += red[l + s]; }
    workgroupBarrier();
  }
  let total = red[0];
  workgroupBarrier();
  return total;
}

fn source_at(x: i32, y: i32) -> f32 {
  let xc = clamp(x, 0, i32(u.src_w) - 1);
  let yc = clamp(y, 0, i32(u.src_h) - 1);
  return in_a[u32(yc) * u.src_w + u32(xc)];
}

// Cell (x, y) of an n x n complex grid: inside the cw x ch cells, the source
// bilinear at the cell's centre; zero outside.
@compute @workgroup_size(8, 8)
fn pack(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= u.n || y >= u.n) { return; }
  var v = 0.0;
  if (x < u.cw && y < u.ch) {
    let px = (f32(x) + 0.5) * f32(u.src_w) / f32(max(u.cw, 1u)) - 0.5;
    let py = (f32(y) + 0.5) * f32(u.src_h) / f32(max(u.ch, 1u)) - 0.5;
    let x0 = floor(px);
    let y0 = floor(py);
    let ax = px - x0;
    let ay = py - y0;
    let xi = i32(x0);
    let yi = i32(y0);
    let top = mix(source_at(xi, yi), source_at(xi + 1, yi), ax);
    let bottom = mix(source_at(xi, yi + 1), source_at(xi + 1, yi + 1), ax);
    v = mix(top, bottom, ay);
  }
  let o = 2u * (y * u.n + x);
  out_a[o] = v;
  out_a[o + 1u] = 0.0;
}

// The sum of the real parts of the cw x ch cells, one partial per workgroup.
@compute @workgroup_size(256)
fn cell_sum(@builtin(local_invocation_id) lid: vec3<u32>,
            @builtin(workgroup_id) wid: vec3<u32>) {
  var s = 0.0;
  let count = u.cw * u.ch;
  for (var t = wid.x * 256u + lid.x; t < count; t += 256u * GROUPS) {
    s += in_a[2u * ((t / u.cw) * u.n + t % u.cw)];
  }
  let total = reduce(lid.x, s);
  if (lid.x == 0u) { out_a[wid.x] = total; }
}

// Where the NCC map keeps its statistics in the moments buffer, in floats: the
// 64 cell-sum partials of each grid, the 64 energy partials of each grid, then
// the two means and the normaliser (0 for a grid without contrast).
const SUM_PARTIALS: u32 = 0u;
const ENERGY_PARTIALS: u32 = 128u;
const MEANS: u32 = 256u;
const NORMALISER: u32 = 258u;
const LANES: f32 = 256.0;
const LANE_TREE_LEVELS: f32 = 8.0;
const PARTIAL_TREE_LEVELS: f32 = 6.0;
const MAX_NCC: f32 = 1.5;
const MIN_NORMALISER: f32 = 1e-12;

// Whether a grid of `cells` cells averaging `mean`, with energy Σ(v − mean)², has
// no contrast. A constant grid's cells come back off its mean by the rounding of
// the f32 sums (a step per value a lane adds, one per level of the two trees),
// of the mean itself and of the bilinear blend, each at most a unit in the last
// place of the mean; compared as a deviation so that nothing underflows.
fn without_contrast(energy: f32, cells: f32, mean: f32) -> bool {
  let count = max(cells, 1.0);
  let lane_steps = ceil(count / (LANES * f32(GROUPS)));
  let steps = lane_steps + LANE_TREE_LEVELS + PARTIAL_TREE_LEVELS + 2.0;
  let level = max(abs(mean), 1.17549435e-38);
  let unit = 1.1920929e-7 * level;
  return !(sqrt(max(energy, 0.0) / count) > steps * unit);
}

// The sum of one grid's 64 partials at `first` of the moments buffer (out_b).
fn sum_partials(l: u32, first: u32) -> f32 {
  var v = 0.0;
  if (l < GROUPS) { v = out_b[first + l]; }
  return reduce(l, v);
}

// Grid u.mode (out_a) less the mean of its cw x ch cells, from its cell-sum
// partials, and its energy: the sum of the squared real parts of all n x n
// cells, one partial per workgroup. The moments buffer (out_b) gives the sums
// and takes the mean (workgroup 0) and the energy partials.
@compute @workgroup_size(256)
fn center_energy(@builtin(local_invocation_id) lid: vec3<u32>,
                 @builtin(workgroup_id) wid: vec3<u32>) {
  let l = lid.x;
  let side = u.mode;
  let mean = sum_partials(l, SUM_PARTIALS + side * GROUPS) / (f32(u.cw) * f32(u.ch));
  var s = 0.0;
  let count = u.n * u.n;
  for (var t = wid.x * 256u + l; t < count; t += 256u * GROUPS) {
    var re = out_a[2u * t];
    if (t % u.n < u.cw && t / u.n < u.ch) {
      re = re - mean;
      out_a[2u * t] = re;
    }
    s += re * re;
  }
  let total = reduce(l, s);
  if (l == 0u) {
    out_b[ENERGY_PARTIALS + side * GROUPS + wid.x] = total;
    if (wid.x == 0u) { out_b[MEANS + side] = mean; }
  }
}

// The map's normaliser √E_A·√E_B from the energy partials, 0 when either grid
// has no contrast, into the moments buffer (out_b).
@compute @workgroup_size(256)
fn map_normaliser(@builtin(local_invocation_id) lid: vec3<u32>) {
  let l = lid.x;
  let cells = f32(u.cw) * f32(u.ch);
  let energy_a = max(sum_partials(l, ENERGY_PARTIALS), 0.0);
  let energy_b = max(sum_partials(l, ENERGY_PARTIALS + GROUPS), 0.0);
  if (l == 0u) {
    var normaliser = max(sqrt(energy_a) * sqrt(energy_b), MIN_NORMALISER);
    if (without_contrast(energy_a, cells, out_b[MEANS]) ||
        without_contrast(energy_b, cells, out_b[MEANS + 1u])) {
      normaliser = 0.0;
    }
    out_b[NORMALISER] = normaliser;
  }
}

// The map (out_a, n x n f32) from the correlation grid (in_a, complex) and the
// normaliser (moments in in_b): each lag's correlation over √E_A·√E_B, clamped
// to ±1.5; zeros when a grid has no contrast.
@compute @workgroup_size(256)
fn normalise(@builtin(global_invocation_id) gid: vec3<u32>,
             @builtin(num_workgroups) nwg: vec3<u32>) {
  let i = gid.x + gid.y * nwg.x * 256u;
  if (i >= u.n * u.n) { return; }
  let normaliser = in_b[NORMALISER];
  var v = 0.0;
  if (normaliser > 0.0) {
    // Not clamp(): a NaN lag stays NaN, which the peak search passes over.
    v = in_a[2u * i] / normaliser;
    if (v < -MAX_NCC) { v = -MAX_NCC; }
    if (v > MAX_NCC) { v = MAX_NCC; }
  }
  out_a[i] = v;
}

// Grid A ← A·conj(B), cell by cell.
@compute @workgroup_size(256)
fn cmul(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
  let i = gid.x + gid.y * nwg.x * 256u;
  if (i >= u.n * u.n) { return; }
  let a = vec2<f32>(out_a[2u * i], out_a[2u * i + 1u]);
  let b = vec2<f32>(in_b[2u * i], in_b[2u * i + 1u]);
  out_a[2u * i] = a.x * b.x + a.y * b.y;
  out_a[2u * i + 1u] = a.y * b.x - a.x * b.y;
}

// Σa, Σb, Σa², Σb², Σab over the first u.src_w elements of two planes, each
// plane taken about a shift near its mean: raw power sums of data far from zero
// would cancel in the variance. The shift is the mean of 256 elements spread
// over the plane, worked out alike by every workgroup; the variance and
// covariance formed from the sums do not depend on it.
@compute @workgroup_size(256)
fn moments(@builtin(local_invocation_id) lid: vec3<u32>,
           @builtin(workgroup_id) wid: vec3<u32>) {
  var probe_a = 0.0;
  var probe_b = 0.0;
  if (u.src_w > 0u) {
    let probe = min(lid.x * max(u.src_w / 256u, 1u), u.src_w - 1u);
    probe_a = in_a[probe];
    probe_b = in_b[probe];
  }
  let shift_a = reduce(lid.x, probe_a) / 256.0;
  let shift_b = reduce(lid.x, probe_b) / 256.0;
  var sa = 0.0;
  var sb = 0.0;
  var saa = 0.0;
  var sbb = 0.0;
  var sab = 0.0;
  for (var t = wid.x * 256u + lid.x; t < u.src_w; t += 256u * GROUPS) {
    let a = in_a[t] - shift_a;
    let b = in_b[t] - shift_b;
    sa += a;
    sb += b;
    saa += a * a;
    sbb += b * b;
    sab += a * b;
  }
  let r0 = reduce(lid.x, sa);
  let r1 = reduce(lid.x, sb);
  let r2 = reduce(lid.x, saa);
  let r3 = reduce(lid.x, sbb);
  let r4 = reduce(lid.x, sab);
  if (lid.x == 0u) {
    let o = 5u * wid.x;
    out_a[o] = r0;
    out_a[o + 1u] = r1;
    out_a[o + 2u] = r2;
    out_a[o + 3u] = r3;
    out_a[o + 4u] = r4;
  }
}
