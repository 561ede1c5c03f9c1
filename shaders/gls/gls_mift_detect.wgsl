// GLS-MIFT detection and description of one pyramid level, and the magnitude
// histogram behind the automatic feature-map threshold. The host records, per
// level: make_fmap, normalize_fmap, fast_nms, nms_and_cells, cell_tie, emit_kps,
// compact_kps, describe, compact_extra, describe_write, level_done. Nothing here
// depends on the order in which workgroups run: maxima are atomic over f32 bit
// patterns of non-negative values, cell ties go to the lowest pixel index,
// compaction is one workgroup in cell order, histograms are integer counts.
// Pixel coordinates are 0-based level pixels; keypoints are stored 1-based.

const FAST_PAD: i32 = 3;
const FOG_R: i32 = 13;
const FOG_K: u32 = 27u;
const FOG_T: u32 = 34u;  // tile columns: 8 + 2 FOG_R
const MAX_KP: u32 = 65536u;
const KP_RUNNING: u32 = 0xffffffffu;
const LEVEL_REC: u32 = 8u;
const NO_ORI2: u32 = 0xffffffffu;
// An ori2 entry after compact_extra: (extra number << ORI2_DIR_BITS) | direction.
const ORI2_DIR_BITS: u32 = 4u;
const PI: f32 = 3.141592653589793;

// ---- First-order Gaussian derivative (FOG) responses --------------------------
// A workgroup of 8 x 8 invocations covers 8 x FOG_ROWS pixels, two per invocation
// (rows y and y + 8), so that the tile's 26 rows of margin serve more pixels.

const FOG_ROWS: u32 = 16u;
const FOG_TILE_ROWS: u32 = FOG_ROWS + 2u * u32(FOG_R);

var<workgroup> fog_w: array<f32, FOG_K * N_SIGMA>;
// cos and sin of direction t (t pi / N_ANGLE), for the steered responses.
var<workgroup> fog_dir: array<vec2<f32>, N_ANGLE>;
var<workgroup> fog_tile: array<f32, FOG_TILE_ROWS * FOG_T>;
var<workgroup> fog_d: array<f32, FOG_TILE_ROWS * 8u * N_SIGMA>;
var<workgroup> fog_g: array<f32, FOG_TILE_ROWS * 8u * N_SIGMA>;

struct FogResponse {
  rx: array<f32, N_SIGMA>,
  ry: array<f32, N_SIGMA>,
}

fn fog_sigma(i: u32) -> f32 {
  return P.tau * f32(i + 1u);
}

// The level pixel of an invocation's j-th response (j = 0, 1).
fn fog_pixel(wg: vec2<u32>, lid: vec2<u32>, j: u32) -> vec2<u32> {
  return vec2<u32>(wg.x * 8u + lid.x, wg.y * FOG_ROWS + lid.y + 8u * j);
}

// The x and y derivative-of-Gaussian responses at every scale of this
// invocation's two pixels, from the tile of 34 columns around the workgroup's
// pixels: a horizontal pass over the tile's rows, then a vertical pass, equal to
// the direct 27 x 27 sums with clamped reads. Also fills fog_dir. Every
// invocation of the workgroup must call it.
fn fog_responses(wg: vec2<u32>, lid: vec2<u32>) -> array<FogResponse, 2> {
  let li = lid.y * 8u + lid.x;
  for (var idx = li; idx < FOG_K * N_SIGMA; idx += 64u) {
    let s = fog_sigma(idx / FOG_K);
    let o = f32(i32(idx % FOG_K) - FOG_R);
    fog_w[idx] = exp(-o * o / (2.0 * s * s));
  }
  for (var t = li; t < N_ANGLE; t += 64u) {
    let theta = f32(t) * PI / f32(N_ANGLE);
    fog_dir[t] = vec2<f32>(cos(theta), sin(theta));
  }
  let x0 = i32(wg.x * 8u) - FOG_R;
  let y0 = i32(wg.y * FOG_ROWS) - FOG_R;
  for (var idx = li; idx < FOG_TILE_ROWS * FOG_T; idx += 64u) {
    fog_tile[idx] = at(x0 + i32(idx % FOG_T), y0 + i32(idx / FOG_T));
  }
  workgroupBarrier();
  // The weights are symmetric about the centre tap FOG_R: pairs of taps share one
  // product (d uses the difference, g the sum).
  for (var idx = li; idx < FOG_TILE_ROWS * 8u; idx += 64u) {
    let row = idx / 8u;
    let c = idx % 8u;
    let base = row * FOG_T + c;
    for (var i = 0u; i < N_SIGMA; i++) {
      let wi = i * FOG_K;
      var d = 0.0;
      var g = fog_w[wi + 13u] * fog_tile[base + 13u];
      for (var k = 0u; k < 13u; k++) {
        let lo = fog_tile[base + k];
        let hi = fog_tile[base + 26u - k];
        let w = fog_w[wi + k];
        d += f32(13u - k) * w * (lo - hi);
        g += w * (lo + hi);
      }
      fog_d[(i * FOG_TILE_ROWS + row) * 8u + c] = d;
      fog_g[(i * FOG_TILE_ROWS + row) * 8u + c] = g;
    }
  }
  workgroupBarrier();
  var out: array<FogResponse, 2>;
  for (var j = 0u; j < 2u; j++) {
    for (var i = 0u; i < N_SIGMA; i++) {
      let wi = i * FOG_K;
      let col = (i * FOG_TILE_ROWS + lid.y + 8u * j) * 8u + lid.x;
      var rx = fog_w[wi + 13u] * fog_d[col + 13u * 8u];
      var ry = 0.0;
      for (var k = 0u; k < 13u; k++) {
        let w = fog_w[wi + k];
        rx += w * (fog_d[col + k * 8u] + fog_d[col + (26u - k) * 8u]);
        ry += f32(13u - k) * w * (fog_g[col + k * 8u] - fog_g[col + (26u - k) * 8u]);
      }
      let s = fog_sigma(i);
      let norm = 2.0 * PI * s * s * s * s;
      out[j].rx[i] = rx / norm;
      out[j].ry[i] = ry / norm;
    }
  }
  return out;
}

// ---- Feature map ---------------------------------------------------------------

// Per pixel, over N_ANGLE directions: the responses steered to the direction at
// every scale, weighted by how evenly the scales agree, above the threshold `nt`.
// `sr` keeps per scale (4 bits each) the direction of the strongest response, and
// `dcount` the same as counts per direction (see ds_one), which the description
// adds up over every keypoint's disk. Workgroups cover 8 x FOG_ROWS pixels.
fn fmap_pixel(p: vec2<u32>, r: FogResponse) {
  var value = 0.0;
  var best_v: array<f32, N_SIGMA>;
  var best_t: array<u32, N_SIGMA>;
  for (var i = 0u; i < N_SIGMA; i++) {
    best_v[i] = -1.0;
    best_t[i] = 0u;
  }
  for (var t = 0u; t < N_ANGLE; t++) {
    let c = fog_dir[t].x;
    let s = fog_dir[t].y;
    var resp: array<f32, N_SIGMA>;
    var total = 0.0;
    var peak = 0.0;
    var sum = 0.0;
    for (var i = 0u; i < N_SIGMA; i++) {
      let ri = c * r.rx[i] + s * r.ry[i];
      resp[i] = ri;
      total += abs(ri);
      peak = max(peak, abs(ri));
      sum += ri;
      if (abs(ri) > best_v[i]) {
        best_v[i] = abs(ri);
        best_t[i] = t;
      }
    }
    peak = max(1e-12, peak);
    let f = sum / (total + 1e-6);
    let spread = (total / peak - 1.0) / f32(N_SIGMA - 1u);
    let weight = 1.0 / (1.0 + exp(0.5 - 10.0 * spread));
    var a = 0.0;
    for (var i = 0u; i < N_SIGMA; i++) {
      a += resp[i] * f;
    }
    value += weight * max(a - P.nt, 0.0) / (total + 1e-6);
  }
  let i = p.y * P.w + p.x;
  let stored = store_t(value);
  fmap[i] = stored;
  var word = 0u;
  var counts = vec2<u32>(0u);
  for (var k = 0u; k < N_SIGMA; k++) {
    word |= best_t[k] << (4u * k);
    counts += ds_one(best_t[k]);
  }
  sr[i] = word;
  for (var k = 0u; k < DS_WORDS; k++) {
    dcount[i * DS_WORDS + k] = counts[k];
  }
  // Values are never negative, so the bit patterns order like the values.
  let bits = bitcast<u32>(load_t(stored));
  atomicMin(&fm_lo, bits);
  atomicMax(&fm_hi, bits);
}

// The workgroup's minimum and maximum, added to `extrema` once per workgroup.
var<workgroup> fm_lo: atomic<u32>;
var<workgroup> fm_hi: atomic<u32>;

@compute @workgroup_size(8, 8)
fn make_fmap(@builtin(workgroup_id) wg: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>,
             @builtin(local_invocation_index) li: u32) {
  if (li == 0u) {
    atomicStore(&fm_lo, 0x7f800000u);
    atomicStore(&fm_hi, 0u);
  }
  let r = fog_responses(wg.xy, lid.xy);
  for (var j = 0u; j < 2u; j++) {
    let p = fog_pixel(wg.xy, lid.xy, j);
    if (p.x < P.w && p.y < P.h) {
      fmap_pixel(p, r[j]);
    }
  }
  workgroupBarrier();
  if (li == 0u) {
    atomicMin(&extrema[0], atomicLoad(&fm_lo));
    atomicMax(&extrema[1], atomicLoad(&fm_hi));
  }
}

@compute @workgroup_size(8, 8)
fn normalize_fmap(@builtin(global_invocation_id) g: vec3<u32>) {
  if (g.x >= P.w || g.y >= P.h) {
    return;
  }
  let lo = bitcast<f32>(atomicLoad(&extrema[0]));
  let hi = bitcast<f32>(atomicLoad(&extrema[1]));
  let i = g.y * P.w + g.x;
  fmap[i] = store_t((load_t(fmap[i]) - lo) / max(hi - lo, 1e-12));
}

// ---- Selection: segment test, suppression, grid cells, compaction -------------
// These run on any normalised map bound as `fmap` (POS-GIFT selects on its own).

const RING = array<vec2<i32>, 16>(
  vec2<i32>(-3, 0), vec2<i32>(-3, 1), vec2<i32>(-2, 2), vec2<i32>(-1, 3),
  vec2<i32>(0, 3), vec2<i32>(1, 3), vec2<i32>(2, 2), vec2<i32>(3, 1),
  vec2<i32>(3, 0), vec2<i32>(3, -1), vec2<i32>(2, -2), vec2<i32>(1, -3),
  vec2<i32>(0, -3), vec2<i32>(-1, -3), vec2<i32>(-2, -2), vec2<i32>(-3, -1)
);

fn fmap_at(x: i32, y: i32) -> f32 {
  let cx = clamp(x, 0, i32(P.w) - 1);
  let cy = clamp(y, 0, i32(P.h) - 1);
  return load_t(fmap[u32(cy) * P.w + u32(cx)]);
}

fn score_at(x: i32, y: i32) -> f32 {
  let cx = clamp(x, 0, i32(P.w) - 1);
  let cy = clamp(y, 0, i32(P.h) - 1);
  return load_t(scores[u32(cy) * P.w + u32(cx)]);
}

// The longest run of set bits on the circular 16-bit ring.
fn longest_run16(bits: u32) -> u32 {
  let twice = bits | (bits << 16u);
  var best = 0u;
  var run = 0u;
  for (var k = 0u; k < 32u; k++) {
    if (((twice >> k) & 1u) == 1u) {
      run += 1u;
      best = max(best, run);
    } else {
      run = 0u;
    }
  }
  return min(best, 16u);
}

// A pixel whose ring holds 9 or more contiguous pixels all brighter (or all
// darker) by min_contrast scores its mean absolute ring contrast.
@compute @workgroup_size(8, 8)
fn fast_nms(@builtin(global_invocation_id) g: vec3<u32>) {
  if (g.x >= P.w || g.y >= P.h) {
    return;
  }
  let i = g.y * P.w + g.x;
  scores[i] = store_t(0.0);
  let m = max(FAST_PAD, P.border);
  let x = i32(g.x);
  let y = i32(g.y);
  if (x < m || y < m || x >= i32(P.w) - m || y >= i32(P.h) - m) {
    return;
  }
  let c = load_t(fmap[i]);
  var sum = 0.0;
  var brighter = 0u;
  var darker = 0u;
  for (var j = 0u; j < 16u; j++) {
    let v = fmap_at(x + RING[j].x, y + RING[j].y);
    sum += abs(v - c);
    if (v >= c + P.min_contrast) {
      brighter |= 1u << (15u - j);
    }
    if (v <= c - P.min_contrast) {
      darker |= 1u << (15u - j);
    }
  }
  if (max(longest_run16(brighter), longest_run16(darker)) < 9u) {
    return;
  }
  scores[i] = store_t(sum / 16.0);
}

fn cell_of(x: u32, y: u32) -> u32 {
  let gx = min(u32(floor(f32(x) / f32(P.w) * f32(P.grid))), P.grid - 1u);
  let gy = min(u32(floor(f32(y) / f32(P.h) * f32(P.grid))), P.grid - 1u);
  return gy * P.grid + gx;
}

// The score where no clamped 3 x 3 neighbour is strictly greater, else 0.
fn local_max(x: u32, y: u32) -> f32 {
  let s = score_at(i32(x), i32(y));
  if (!(s > 0.0)) {
    return 0.0;
  }
  for (var dy = -1; dy <= 1; dy++) {
    for (var dx = -1; dx <= 1; dx++) {
      if (score_at(i32(x) + dx, i32(y) + dy) > s) {
        return 0.0;
      }
    }
  }
  return s;
}

@compute @workgroup_size(8, 8)
fn nms_and_cells(@builtin(global_invocation_id) g: vec3<u32>) {
  if (g.x >= P.w || g.y >= P.h) {
    return;
  }
  let s = local_max(g.x, g.y);
  if (s > 0.0) {
    atomicMax(&cell_best[cell_of(g.x, g.y)], bitcast<u32>(s));
  }
}

// Among a cell's best maxima the lowest pixel index wins.
@compute @workgroup_size(8, 8)
fn cell_tie(@builtin(global_invocation_id) g: vec3<u32>) {
  if (g.x >= P.w || g.y >= P.h) {
    return;
  }
  let s = local_max(g.x, g.y);
  let cell = cell_of(g.x, g.y);
  if (s > 0.0 && bitcast<u32>(s) == atomicLoad(&cell_best[cell])) {
    atomicMax(&cell_pix[cell], 0xffffffffu - (g.y * P.w + g.x));
  }
}

@compute @workgroup_size(8, 8)
fn emit_kps(@builtin(global_invocation_id) g: vec3<u32>) {
  if (g.x >= P.w || g.y >= P.h) {
    return;
  }
  let s = local_max(g.x, g.y);
  let cell = cell_of(g.x, g.y);
  if (s > 0.0 && bitcast<u32>(s) == atomicLoad(&cell_best[cell]) &&
      atomicLoad(&cell_pix[cell]) == 0xffffffffu - (g.y * P.w + g.x)) {
    cell_kp[cell] = vec4<f32>(f32(g.x + 1u), f32(g.y + 1u), s, 0.0);
  }
}

// Workgroup-wide sums of one workgroup of 256, in invocation order.
var<workgroup> wg_a: array<u32, 256>;
var<workgroup> wg_b: array<u32, 256>;
var<workgroup> wg_sum_out: u32;
var<workgroup> wg_tot_a: u32;
var<workgroup> wg_tot_b: u32;
var<workgroup> wg_base: u32;
var<workgroup> wg_count: u32;

fn wg_sum(li: u32, v: u32) -> u32 {
  wg_a[li] = v;
  workgroupBarrier();
  if (li == 0u) {
    var s = 0u;
    for (var k = 0u; k < 256u; k++) {
      s += wg_a[k];
    }
    wg_sum_out = s;
  }
  return workgroupUniformLoad(&wg_sum_out);
}

// Exclusive prefix sums of two values in invocation order; the totals land in
// wg_tot_a and wg_tot_b.
fn wg_prefix2(li: u32, a: u32, b: u32) -> vec2<u32> {
  wg_a[li] = a;
  wg_b[li] = b;
  workgroupBarrier();
  if (li == 0u) {
    var sa = 0u;
    var sb = 0u;
    for (var k = 0u; k < 256u; k++) {
      let ta = wg_a[k];
      let tb = wg_b[k];
      wg_a[k] = sa;
      wg_b[k] = sb;
      sa += ta;
      sb += tb;
    }
    wg_tot_a = sa;
    wg_tot_b = sb;
  }
  workgroupBarrier();
  return vec2<u32>(wg_a[li], wg_b[li]);
}

// Where the level's keypoints start: the side's running offset, or a fixed slot.
fn kp_off() -> u32 {
  if (P.kp_offset == KP_RUNNING) {
    return atomicLoad(&counters[6]);
  }
  return P.kp_offset;
}

// Keeps the max_points strongest cells (or the room left below MAX_KP, whichever
// is smaller; none when no room is left) and writes them in cell order from the
// level's start. Among cells at the threshold score the earlier cells win.
@compute @workgroup_size(256)
fn compact_kps(@builtin(local_invocation_index) li: u32) {
  let n_cells = P.grid * P.grid;
  let per = (n_cells + 255u) / 256u;
  let c0 = min(li * per, n_cells);
  let c1 = min(c0 + per, n_cells);
  if (li == 0u) {
    wg_base = kp_off();
  }
  let base = workgroupUniformLoad(&wg_base);
  var cap = 0u;
  if (base < MAX_KP) {
    cap = min(P.max_points, MAX_KP - base);
  }
  var live = 0u;
  for (var c = c0; c < c1; c++) {
    if (cell_kp[c].z > 0.0) {
      live += 1u;
    }
  }
  let total = wg_sum(li, live);
  // T: the largest score pattern with at least cap live cells at or above it.
  var threshold = 0u;
  if (cap > 0u && total > cap) {
    var lo = 1u;
    var hi = 0x7f800000u;
    for (var step = 0u; step < 32u; step++) {
      let mid = lo + (hi - lo + 1u) / 2u;
      var count = 0u;
      for (var c = c0; c < c1; c++) {
        let s = cell_kp[c].z;
        if (s > 0.0 && bitcast<u32>(s) >= mid) {
          count += 1u;
        }
      }
      if (wg_sum(li, count) >= cap) {
        lo = mid;
      } else {
        hi = mid - 1u;
      }
    }
    threshold = lo;
  }
  var above = 0u;
  var equal = 0u;
  for (var c = c0; c < c1; c++) {
    let s = cell_kp[c].z;
    if (s > 0.0) {
      let bits = bitcast<u32>(s);
      if (bits > threshold) {
        above += 1u;
      } else if (bits == threshold) {
        equal += 1u;
      }
    }
  }
  let before = wg_prefix2(li, above, equal);
  let above_total = wg_tot_a;
  let equal_total = wg_tot_b;
  var quota = 0u;
  if (cap > above_total) {
    quota = cap - above_total;
  }
  var kept = 0u;
  if (cap > 0u) {
    kept = above_total + min(equal_total, quota);
    var rank = before.x + min(before.y, quota);
    var equal_seen = before.y;
    for (var c = c0; c < c1; c++) {
      let v = cell_kp[c];
      if (!(v.z > 0.0)) {
        continue;
      }
      let bits = bitcast<u32>(v.z);
      var keep = bits > threshold;
      if (bits == threshold) {
        keep = equal_seen < quota;
        equal_seen += 1u;
      }
      if (keep) {
        kps[base + rank] = Kp(v.x, v.y, v.z, P.scale);
        rank += 1u;
      }
    }
  }
  if (li == 255u) {
    atomicStore(&counters[0], kept);
  }
}

// ---- Description -----------------------------------------------------------------
// `describe` counts, for every keypoint of the level, the dominant directions of
// every scale over the disk around it: per quadrant of the disk (targets 0-3,
// whose sum gives the direction votes) and per descriptor cell (target 4 +
// sector * N_R + ring). It picks the primary and second directions and keeps the
// counts in `ds_raw`; `describe_write` turns them into descriptors for the base
// keypoints and their second orientations alike (same disk, other direction).
//
// The disk comes as a table the host builds for the radius and structure
// (binding 35): word 0 the chunk count C (a multiple of 64); at 1 + 3c chunk c's
// first offset, end and targets (quadrant | cell << 2 | second cell << 14, cell
// 0xfff for none: rings overlap, so an offset may count in two cells); then the
// offsets, (ox & 0xffff) | (oy << 16). Invocation li takes chunks li, li + 64, ...,
// sums their directions in registers and adds each chunk's totals atomically.

const DS_TARGETS: u32 = 4u + N_TAN * N_R;
const DS_CELLS: u32 = 4u;  // the first cell target
const DS_NO_CELL: u32 = 0xfffu;
// Words of dcount per pixel: 4-bit counts of directions 0-7, then of 8-15.
const DS_WORDS: u32 = (N_ANGLE + 7u) / 8u;
// Words per keypoint in ds_raw: the counts, then the primary direction.
const DS_RAW: u32 = DS_TARGETS * N_ANGLE + 1u;

@group(0) @binding(35) var<storage, read> ds_table: array<u32>;
@group(0) @binding(36) var<storage, read_write> ds_raw: array<u32>;
@group(0) @binding(37) var<storage, read_write> dcount: array<u32>;

var<workgroup> ds_counts: array<atomic<u32>, DS_TARGETS * N_ANGLE>;
var<workgroup> ds_cnt: array<u32, DS_TARGETS * N_ANGLE>;
var<workgroup> ds_count: u32;
var<workgroup> ds_slot: u32;
var<workgroup> ds_base: u32;
var<workgroup> ds_pd: u32;
var<workgroup> ds_second: u32;
var<workgroup> ds_inv: f32;
var<workgroup> ds_start: u32;
var<workgroup> ds_max: u32;
var<workgroup> ds_part_sq: array<f32, 64>;
var<workgroup> ds_part_max: array<u32, 64>;

// Direction b as a 4-bit count: directions 0-7 in x, 8-15 in y (a count is at
// most N_SIGMA <= 8, so the nibbles never carry).
fn ds_one(b: u32) -> vec2<u32> {
  let one = 1u << (4u * (b & 7u));
  return select(vec2<u32>(one, 0u), vec2<u32>(0u, one), b >= 8u);
}

// Byte sums of up to DS_BATCH pixels' nibble counts: byte j of x holds direction
// 2j, of y 2j + 1, of z 8 + 2j, of w 9 + 2j (at most 31 * 8 = 248 each).
const DS_BATCH: u32 = 31u;
const DS_BYTES: u32 = 0x0f0f0f0fu;

fn ds_spread(n: vec2<u32>) -> vec4<u32> {
  return vec4<u32>(n.x & DS_BYTES, (n.x >> 4u) & DS_BYTES, n.y & DS_BYTES, (n.y >> 4u) & DS_BYTES);
}

fn ds_byte(sums: vec4<u32>, a: u32) -> u32 {
  return (sums[(a & 1u) + 2u * (a >> 3u)] >> (8u * ((a & 7u) >> 1u))) & 0xffu;
}

fn ds_add(target_index: u32, totals: array<u32, N_ANGLE>) {
  for (var a = 0u; a < N_ANGLE; a++) {
    if (totals[a] != 0u) {
      atomicAdd(&ds_counts[target_index * N_ANGLE + a], totals[a]);
    }
  }
}

// Every (target, direction) count of the keypoint's disk into ds_counts.
fn ds_count_disk(li: u32, kp: Kp) {
  for (var k = li; k < DS_TARGETS * N_ANGLE; k += 64u) {
    atomicStore(&ds_counts[k], 0u);
  }
  workgroupBarrier();
  // The keypoint's level pixel (0-based) and the last pixel, for clamped reads.
  let centre = vec2<i32>(i32(round_away(kp.x)), i32(round_away(kp.y))) - 1;
  let last = vec2<i32>(i32(P.w), i32(P.h)) - 1;
  let chunks = ds_table[0];
  for (var c = li; c < chunks; c += 64u) {
    var totals: array<u32, N_ANGLE>;
    for (var a = 0u; a < N_ANGLE; a++) {
      totals[a] = 0u;
    }
    let end = ds_table[2u + 3u * c];
    var e = ds_table[1u + 3u * c];
    while (e < end) {
      let batch_end = min(e + DS_BATCH, end);
      var sums = vec4<u32>(0u);
      for (; e < batch_end; e++) {
        let packed = ds_table[e];
        let offset = vec2<i32>(i32(packed << 16u) >> 16u, i32(packed) >> 16u);
        let p = clamp(centre + offset, vec2<i32>(0), last);
        let at = (u32(p.y) * P.w + u32(p.x)) * DS_WORDS;
        var counts = vec2<u32>(dcount[at], 0u);
        if (DS_WORDS > 1u) {
          counts.y = dcount[at + 1u];
        }
        sums += ds_spread(counts);
      }
      for (var a = 0u; a < N_ANGLE; a++) {
        totals[a] += ds_byte(sums, a);
      }
    }
    let targets = ds_table[3u + 3u * c];
    ds_add(targets & 3u, totals);
    let cell = (targets >> 2u) & DS_NO_CELL;
    if (cell != DS_NO_CELL) {
      ds_add(DS_CELLS + cell, totals);
    }
    let second_cell = (targets >> 14u) & DS_NO_CELL;
    if (second_cell != DS_NO_CELL) {
      ds_add(DS_CELLS + second_cell, totals);
    }
  }
  workgroupBarrier();
}

// The level's keypoint count and first slot, alike in every invocation.
fn ds_level(li: u32) -> vec2<u32> {
  if (li == 0u) {
    ds_count = atomicLoad(&counters[0]);
    ds_base = kp_off();
  }
  return vec2<u32>(workgroupUniformLoad(&ds_count), workgroupUniformLoad(&ds_base));
}

// One workgroup per possible keypoint of the level (workgroups past the level's
// count return): counts its disk into ds_raw; the primary direction has the most
// votes; the runner-up goes to ori2 when second orientations are on (flags bit
// 0) and it has more than 0.8 of the primary's votes.
@compute @workgroup_size(64)
fn describe(@builtin(workgroup_id) wg: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
            @builtin(local_invocation_index) li: u32) {
  let i = wg.y * nwg.x + wg.x;
  let level = ds_level(li);
  if (i >= level.x) {
    return;
  }
  let slot = level.y + i;
  ds_count_disk(li, kps[slot]);
  let raw = i * DS_RAW;
  for (var k = li; k < DS_TARGETS * N_ANGLE; k += 64u) {
    ds_raw[raw + k] = atomicLoad(&ds_counts[k]);
  }
  if (li == 0u) {
    var votes: array<u32, N_ANGLE>;
    for (var a = 0u; a < N_ANGLE; a++) {
      votes[a] = 0u;
      for (var q = 0u; q < 4u; q++) {
        votes[a] += atomicLoad(&ds_counts[q * N_ANGLE + a]);
      }
    }
    var primary = 0u;
    var runner = NO_ORI2;
    if (N_ANGLE > 1u) {
      runner = 1u;
      if (votes[1] > votes[0]) {
        primary = 1u;
        runner = 0u;
      }
      for (var t = 2u; t < N_ANGLE; t++) {
        if (votes[t] > votes[primary]) {
          runner = primary;
          primary = t;
        } else if (votes[t] > votes[runner]) {
          runner = t;
        }
      }
    }
    var second = NO_ORI2;
    if ((P.flags & 1u) != 0u && runner != NO_ORI2 &&
        f32(votes[runner]) > 0.8 * f32(votes[primary])) {
      second = runner;
    }
    ori2[slot] = second;
    ds_raw[raw + DS_TARGETS * N_ANGLE] = primary;
  }
}

// Numbers the level's second orientations in keypoint order: ori2 of a keypoint
// with one becomes (extra number << ORI2_DIR_BITS) | direction; the count goes to
// counters[2].
@compute @workgroup_size(256)
fn compact_extra(@builtin(local_invocation_index) li: u32) {
  if (li == 0u) {
    wg_count = atomicLoad(&counters[0]);
    wg_base = kp_off();
  }
  let n = workgroupUniformLoad(&wg_count);
  let off = workgroupUniformLoad(&wg_base);
  let per = (n + 255u) / 256u;
  let k0 = min(li * per, n);
  let k1 = min(k0 + per, n);
  var extras = 0u;
  for (var k = k0; k < k1; k++) {
    if (ori2[off + k] != NO_ORI2) {
      extras += 1u;
    }
  }
  let before = wg_prefix2(li, extras, 0u);
  var e = before.x;
  for (var k = k0; k < k1; k++) {
    let v = ori2[off + k];
    if (v != NO_ORI2) {
      ori2[off + k] = (e << ORI2_DIR_BITS) | v;
      e += 1u;
    }
  }
  if (li == 255u) {
    atomicStore(&counters[2], wg_tot_a);
  }
}

// Histogram index of descriptor element k, turned to the start sector and the
// primary direction.
fn ds_src(k: u32, start: u32, pd: u32) -> u32 {
  let t = k / (N_R * N_ANGLE);
  let r = (k / N_ANGLE) % N_R;
  let a = k % N_ANGLE;
  return DS_CELLS * N_ANGLE + (((t + start) % N_TAN) * N_R + r) * N_ANGLE + (a + pd) % N_ANGLE;
}

// A 1-based level position at full resolution. Every pyramid step samples its
// source at (x + 0.5) * ratio - 0.5, so the steps compose to the ratio of the
// full size (src_w, src_h) to the level's size, with pixel centres aligned.
fn full_resolution(v: f32, full: u32, level: u32) -> f32 {
  return (v - 0.5) * (f32(full) / f32(level)) + 0.5;
}

// Writes the descriptor of the counts in ds_cnt turned to the direction pd and to
// the start sector (pd, or the opposite sector when pd's samples lie mostly in
// the lower quadrants), with unit L2 norm, its 8-bit copy with the copy's scale,
// the start sector and the keypoint at full resolution (pad: the level's scale).
fn ds_write(li: u32, slot: u32, kp: Kp, pd: u32) {
  // The norm and the largest count do not depend on the turn: each invocation
  // takes every 64th cell count, invocation 0 adds the 64 parts in order.
  var part_sq = 0.0;
  var part_max = 0u;
  for (var k = li; k < DES_DIM; k += 64u) {
    let c = ds_cnt[DS_CELLS * N_ANGLE + k];
    part_sq += f32(c) * f32(c);
    part_max = max(part_max, c);
  }
  ds_part_sq[li] = part_sq;
  ds_part_max[li] = part_max;
  workgroupBarrier();
  if (li == 0u) {
    var qbest = 0u;
    for (var q = 1u; q < 4u; q++) {
      if (ds_cnt[q * N_ANGLE + pd] > ds_cnt[qbest * N_ANGLE + pd]) {
        qbest = q;
      }
    }
    var start = pd;
    if (qbest >= 2u) {
      start = (pd + N_ANGLE) % N_TAN;
    }
    var sq = 0.0;
    var m = 0u;
    for (var k = 0u; k < 64u; k++) {
      sq += ds_part_sq[k];
      m = max(m, ds_part_max[k]);
    }
    let inv = 1.0 / sqrt(max(sq, 1e-12));
    kdir[slot] = start;
    dsc[slot] = f32(m) * inv / 255.0;
    kps[slot] = Kp(full_resolution(kp.x, P.src_w, P.w), full_resolution(kp.y, P.src_h, P.h),
                   kp.score, P.scale);
    ds_inv = inv;
    ds_start = start;
    ds_max = max(m, 1u);
  }
  workgroupBarrier();
  let inv = ds_inv;
  let start = ds_start;
  let m = ds_max;
  for (var k = li; k < DES_DIM; k += 64u) {
    des[slot * DES_DIM + k] = f32(ds_cnt[ds_src(k, start, pd)]) * inv;
  }
  for (var w = li; w < NN_VEC; w += 64u) {
    var word = 0u;
    for (var e = 0u; e < 4u; e++) {
      let c = ds_cnt[ds_src(4u * w + e, start, pd)];
      word |= ((c * 255u + m / 2u) / m) << (8u * e);
    }
    desq[slot * NN_VEC + w] = word;
  }
  workgroupBarrier();
}

// One workgroup per base keypoint i of the level: its descriptor at its primary
// direction into its slot and, when it has a second orientation, the descriptor
// at that direction into the slot after the level's base keypoints that
// compact_extra numbered (slots at or past MAX_KP are not written). The extra
// keypoint shares the base's position and score.
@compute @workgroup_size(64)
fn describe_write(@builtin(workgroup_id) wg: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
                  @builtin(local_invocation_index) li: u32) {
  let i = wg.y * nwg.x + wg.x;
  let level = ds_level(li);
  let n = level.x;
  if (i >= n) {
    return;
  }
  let off = level.y;
  let slot = off + i;
  let raw = i * DS_RAW;
  for (var k = li; k < DS_TARGETS * N_ANGLE; k += 64u) {
    ds_cnt[k] = ds_raw[raw + k];
  }
  let kp = kps[slot];
  if (li == 0u) {
    ds_pd = ds_raw[raw + DS_TARGETS * N_ANGLE];
    let v = ori2[slot];
    var extra_slot = NO_ORI2;
    if (v != NO_ORI2) {
      extra_slot = off + n + (v >> ORI2_DIR_BITS);
      ds_second = v & ((1u << ORI2_DIR_BITS) - 1u);
    }
    ds_slot = extra_slot;
  }
  let pd = workgroupUniformLoad(&ds_pd);
  let extra_slot = workgroupUniformLoad(&ds_slot);
  let second = workgroupUniformLoad(&ds_second);
  ds_write(li, slot, kp, pd);
  if (extra_slot < MAX_KP) {
    ds_write(li, extra_slot, kp, second);
  }
}

// Closes level db_offset: records its first slot and counts (with extras when
// n_db is 1) and advances the side's running offset.
@compute @workgroup_size(1)
fn level_done() {
  let off = atomicLoad(&counters[6]);
  var room = 0u;
  if (off < MAX_KP) {
    room = MAX_KP - off;
  }
  let n = min(min(atomicLoad(&counters[0]), P.max_points), room);
  var extras = 0u;
  if (P.n_db == 1u && n > 0u) {
    extras = min(atomicLoad(&counters[2]), room - n);
  }
  let record = LEVEL_REC + 4u * P.db_offset;
  if (record + 3u < arrayLength(&counters)) {
    atomicStore(&counters[record], off);
    atomicStore(&counters[record + 1u], n + extras);
    atomicStore(&counters[record + 2u], n);
  }
  atomicStore(&counters[6], off + n + extras);
}

// ---- Automatic threshold -----------------------------------------------------------

var<workgroup> mh_bins: array<atomic<u32>, 256>;

// Histogram of log2 |steered response| over every pixel, direction and scale:
// bin b covers [b/8 - 20, (b + 1)/8 - 20); zero responses and smaller go to bin 0,
// larger to bin 255. Workgroups cover 8 x FOG_ROWS pixels.
@compute @workgroup_size(8, 8)
fn mag_hist(@builtin(workgroup_id) wg: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>) {
  let li = lid.y * 8u + lid.x;
  for (var k = li; k < 256u; k += 64u) {
    atomicStore(&mh_bins[k], 0u);
  }
  let r = fog_responses(wg.xy, lid.xy);
  for (var j = 0u; j < 2u; j++) {
    let p = fog_pixel(wg.xy, lid.xy, j);
    if (p.x >= P.w || p.y >= P.h) {
      continue;
    }
    for (var t = 0u; t < N_ANGLE; t++) {
      let c = fog_dir[t].x;
      let s = fog_dir[t].y;
      for (var i = 0u; i < N_SIGMA; i++) {
        let a = abs(c * r[j].rx[i] + s * r[j].ry[i]);
        var bin = 0u;
        if (a > 0.0) {
          bin = u32(clamp(floor((log2(a) + 20.0) / 0.125), 0.0, 255.0));
        }
        atomicAdd(&mh_bins[bin], 1u);
      }
    }
  }
  workgroupBarrier();
  for (var k = li; k < 256u; k += 64u) {
    let c = atomicLoad(&mh_bins[k]);
    if (c != 0u) {
      atomicAdd(&magb[k], c);
    }
  }
}
