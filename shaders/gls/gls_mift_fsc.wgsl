// The FSC on matches: affine hypotheses through three randomly drawn matches,
// each trial drawn at its own index from its own generator, counted against the
// packed point pairs, and the trial with the most inliers (the lower trial index
// on ties) written to `affine`. The host records, for one draw over a slice:
// zero_pack, pack_fsc, fsc_pretest, fsc_trial and fsc_reduce; over a
// correspondence pool: zero_pack, pack_corr, fsc_pretest, fsc_trial and
// fsc_reduce. Level pair after level pair, it records pack_fsc,
// fsc_pretest_trial (both counts in one pass) and fsc_keep_corr, which reduces,
// pools and leaves the counters of a draw zero for the next pair.
//
// Counters: [1] the best count of the last reduction, [2] packed pairs, [3]
// pooled correspondences, [4] listed (valid) trials, [5] trials the pre-test
// kept.

const MAX_TRIALS: u32 = 100000u;
const NO_TRIAL: u32 = 0xffffffffu;
const FSC_ATTEMPTS: u32 = 24u;
// Invocations of a counting workgroup; trials each counts, kept in registers
// so that every staged pair serves many trials; trials per counting workgroup;
// pairs staged in workgroup memory per round.
const FSC_LANES: u32 = 32u;
const FSC_PER_INVOCATION: u32 = 32u;
const FSC_GROUP: u32 = FSC_LANES * FSC_PER_INVOCATION;
const FSC_STAGED: u32 = 256u;
const FSC_PRETEST_PAIRS: u32 = 64u;
const FSC_PRETEST_INLIERS: u32 = 2u;
// A sampled query without a match: no map of real points sends it within reach.
const FSC_NO_PAIR: vec4<f32> = vec4<f32>(0.0, 0.0, 1e30, 1e30);
// Below this many drawable pairs every valid trial is counted in full.
const FSC_PRETEST_MIN_PAIRS: u32 = 2u * FSC_PRETEST_PAIRS;

// The 32-bit PCG output hash (RXS-M-XS).
fn pcg(v: u32) -> u32 {
  let x = v * 747796405u + 2891336453u;
  let w = ((x >> ((x >> 28u) + 4u)) ^ x) * 277803737u;
  return (w >> 22u) ^ w;
}

struct FscHypothesis {
  valid: bool,
  row0: vec3<f32>,  // a, b, tx
  row1: vec3<f32>,  // c, d, ty
}

// The affine map through three point pairs, valid when its triangle is not
// degenerate, it keeps orientation and its local scale lies in
// [scale_lo, scale_hi].
fn fsc_solve(a0: vec2<f32>, a1: vec2<f32>, a2: vec2<f32>,
             b0: vec2<f32>, b1: vec2<f32>, b2: vec2<f32>) -> FscHypothesis {
  var h = FscHypothesis(false, vec3<f32>(0.0), vec3<f32>(0.0));
  let r0 = vec3<f32>(a0, 1.0);
  let r1 = vec3<f32>(a1, 1.0);
  let r2 = vec3<f32>(a2, 1.0);
  let c0 = cross(r1, r2);
  let c1 = cross(r2, r0);
  let c2 = cross(r0, r1);
  let det = dot(r0, c0);
  if (!(abs(det) >= 1e-8)) {
    return h;
  }
  // The inverse's columns are c0, c1, c2 over det.
  h.row0 = (c0 * b0.x + c1 * b1.x + c2 * b2.x) / det;
  h.row1 = (c0 * b0.y + c1 * b1.y + c2 * b2.y) / det;
  let area = h.row0.x * h.row1.y - h.row0.y * h.row1.x;
  if (!(area > 0.0)) {
    return h;
  }
  let scale = sqrt(area);
  h.valid = scale >= P.scale_lo && scale <= P.scale_hi;
  return h;
}

fn fsc_store(t: u32, h: FscHypothesis) {
  trials[t].n_inl = 0u;
  if (!h.valid) {
    return;
  }
  trials[t].a = h.row0.x;
  trials[t].b = h.row0.y;
  trials[t].tx = h.row0.z;
  trials[t].c = h.row1.x;
  trials[t].d = h.row1.y;
  trials[t].ty = h.row1.z;
  let k = atomicAdd(&counters[4], 1u);
  fsc_list[k] = t;
}

@compute @workgroup_size(1)
fn zero_pack() {
  atomicStore(&counters[2], 0u);
  atomicStore(&counters[4], 0u);
  atomicStore(&counters[5], 0u);
}

// The pre-test's sample: drawable pair i goes to slot i / stride of fsc_pre
// when it is a multiple of the stride, FSC_NO_PAIR when it has no match.
fn fsc_pretest_store(i: u32, pair: vec4<f32>) {
  if (P.n_query < FSC_PRETEST_MIN_PAIRS) {
    return;
  }
  let stride = P.n_query / FSC_PRETEST_PAIRS;
  if (i % stride == 0u && i / stride < FSC_PRETEST_PAIRS) {
    fsc_pre[i / stride] = pair;
  }
}

// Query i of the slice: its pair goes to fsc_xy when its match passes the match
// test.
fn pack_match(i: u32) {
  if (i >= P.n_query) {
    return;
  }
  let q = P.q_offset + i;
  let j = match_of(q);
  if (j == NO_MATCH) {
    fsc_pretest_store(i, FSC_NO_PAIR);
    return;
  }
  let pair = vec4<f32>(kps[q].x, kps[q].y, kps_b[j].x, kps_b[j].y);
  fsc_pretest_store(i, pair);
  let k = atomicAdd(&counters[2], 1u);
  fsc_xy[k] = pair;
}

// Correspondence k of the pool: counters[2] = n_query pairs, pair k from corr[k].
fn pack_pooled(k: u32) {
  if (k == 0u) {
    atomicStore(&counters[2], P.n_query);
  }
  if (k >= P.n_query) {
    return;
  }
  let c = corr[k];
  fsc_xy[k] = vec4<f32>(kps[c.q].x, kps[c.q].y, kps_b[c.d].x, kps_b[c.d].y);
  fsc_pretest_store(k, fsc_xy[k]);
}

// One point pair a trial may draw: drawn index i is query i of the slice with its
// match (b_slot NO_MATCH when it has none), or correspondence i of the pool.
struct FscPair {
  b_slot: u32,
  a: vec2<f32>,
  b: vec2<f32>,
}

fn fsc_pair(pooled: bool, i: u32) -> FscPair {
  var slot_a = P.q_offset + i;
  var slot_b: u32;
  if (pooled) {
    let c = corr[i];
    slot_a = c.q;
    slot_b = c.d;
  } else {
    // As pack_match sees it, so that trials need not wait for the packing.
    slot_b = match_of(slot_a);
    if (slot_b == NO_MATCH) {
      return FscPair(NO_MATCH, vec2<f32>(0.0), vec2<f32>(0.0));
    }
  }
  return FscPair(slot_b, vec2<f32>(kps[slot_a].x, kps[slot_a].y),
                 vec2<f32>(kps_b[slot_b].x, kps_b[slot_b].y));
}

// Trial t: up to 24 attempts at three distinct indices below n_query from the
// trial's own generator, each of whose pairs has a match, with three different
// B keypoints; the first such triple is solved (invalid when none is found).
fn fsc_draw(t: u32, pooled: bool) -> FscHypothesis {
  let n = P.n_query;
  if (n < 3u) {
    return FscHypothesis(false, vec3<f32>(0.0), vec3<f32>(0.0));
  }
  var r = pcg(P.seed + 17u * t + 1u);
  for (var attempt = 0u; attempt < FSC_ATTEMPTS; attempt++) {
    r = pcg(r);
    let i0 = r % n;
    r = pcg(r);
    let i1 = r % n;
    r = pcg(r);
    let i2 = r % n;
    if (i0 == i1 || i0 == i2 || i1 == i2) {
      continue;
    }
    let p0 = fsc_pair(pooled, i0);
    let p1 = fsc_pair(pooled, i1);
    let p2 = fsc_pair(pooled, i2);
    if (p0.b_slot == NO_MATCH || p1.b_slot == NO_MATCH || p2.b_slot == NO_MATCH ||
        p0.b_slot == p1.b_slot || p0.b_slot == p2.b_slot || p1.b_slot == p2.b_slot) {
      continue;
    }
    return fsc_solve(p0.a, p1.a, p2.a, p0.b, p1.b, p2.b);
  }
  return FscHypothesis(false, vec3<f32>(0.0), vec3<f32>(0.0));
}

fn fsc_trials() -> u32 {
  return min(P.n_trials, MAX_TRIALS);
}

// Invocation i packs query i of the slice and draws trial i through three
// matched queries: a trial reads the matches, not the packed pairs.
@compute @workgroup_size(64)
fn pack_fsc(@builtin(global_invocation_id) g: vec3<u32>) {
  pack_match(g.x);
  if (g.x < fsc_trials()) {
    fsc_store(g.x, fsc_draw(g.x, false));
  }
}

// Invocation i packs correspondence i of the pool and draws trial i through
// three of them.
@compute @workgroup_size(64)
fn pack_corr(@builtin(global_invocation_id) g: vec3<u32>) {
  pack_pooled(g.x);
  if (g.x < fsc_trials()) {
    fsc_store(g.x, fsc_draw(g.x, true));
  }
}

// ---- Counting --------------------------------------------------------------------

var<workgroup> ft_listed: u32;
var<workgroup> ft_pairs_n: u32;
var<workgroup> ft_pairs: array<vec4<f32>, FSC_STAGED>;
var<workgroup> ft_best: array<vec2<u32>, FSC_LANES>;

// (count, trial) a beats b: more inliers, or as many and a lower trial index; a
// count of 0 never wins.
fn fsc_beats(a: vec2<u32>, b: vec2<u32>) -> bool {
  return a.x > b.x || (a.x == b.x && a.x > 0u && a.y < b.y);
}

// The inlier counts of the trials of list positions FSC_GROUP g ...
// FSC_GROUP (g + 1) - 1 of counting workgroup g, FSC_PER_INVOCATION per
// invocation, against n_pairs pairs of fsc_pre (the pre-test) or fsc_xy.
struct FscCounts {
  ids: array<u32, FSC_PER_INVOCATION>,
  counts: array<u32, FSC_PER_INVOCATION>,
}

// Pairs base ... base + FSC_STAGED - 1 of fsc_pre (the pre-test) or fsc_xy into
// ft_pairs, zero beyond n_pairs.
fn fsc_stage(base: u32, n_pairs: u32, pretest: bool, lid: u32) {
  for (var j = 0u; j < FSC_STAGED / FSC_LANES; j++) {
    let k = base + j * FSC_LANES + lid;
    var pair = vec4<f32>(0.0);
    if (k < n_pairs) {
      if (pretest) {
        pair = fsc_pre[k];
      } else {
        pair = fsc_xy[k];
      }
    }
    ft_pairs[j * FSC_LANES + lid] = pair;
  }
}

// Whether the map (row0; row1) sends the point p (x, y, 1) within the inlier
// distance of b: the one test every count makes.
fn fsc_inlier(row0: vec3<f32>, row1: vec3<f32>, p: vec3<f32>, b: vec2<f32>) -> bool {
  let dx = dot(row0, p) - b.x;
  let dy = dot(row1, p) - b.y;
  return dx * dx + dy * dy < P.inlier2;
}

fn fsc_count(first: u32, listed: u32, n_pairs: u32, pretest: bool, lid: u32) -> FscCounts {
  var out: FscCounts;
  var row0: array<vec3<f32>, FSC_PER_INVOCATION>;
  var row1: array<vec3<f32>, FSC_PER_INVOCATION>;
  for (var j = 0u; j < FSC_PER_INVOCATION; j++) {
    let p = first + j * FSC_LANES + lid;
    out.ids[j] = NO_TRIAL;
    out.counts[j] = 0u;
    row0[j] = vec3<f32>(0.0);
    row1[j] = vec3<f32>(0.0);
    if (p < listed) {
      var t: u32;
      if (pretest) {
        t = fsc_list[p];
      } else {
        t = fsc_keep[p];
      }
      let tr = trials[t];
      out.ids[j] = t;
      row0[j] = vec3<f32>(tr.a, tr.b, tr.tx);
      row1[j] = vec3<f32>(tr.c, tr.d, tr.ty);
    }
  }
  for (var base = 0u; base < n_pairs; base += FSC_STAGED) {
    fsc_stage(base, n_pairs, pretest, lid);
    workgroupBarrier();
    let m = min(FSC_STAGED, n_pairs - base);
    for (var k = 0u; k < m; k++) {
      let pair = ft_pairs[k];
      let p = vec3<f32>(pair.x, pair.y, 1.0);
      for (var j = 0u; j < FSC_PER_INVOCATION; j++) {
        if (fsc_inlier(row0[j], row1[j], p, pair.zw)) {
          out.counts[j] += 1u;
        }
      }
    }
    workgroupBarrier();
  }
  return out;
}

// Workgroup g keeps the listed trials of its FSC_GROUP list positions that pass
// the pre-test (all of them when there are too few pairs for one) in fsc_keep.
@compute @workgroup_size(FSC_LANES)
fn fsc_pretest(@builtin(workgroup_id) wg: vec3<u32>, @builtin(local_invocation_index) lid: u32) {
  if (lid == 0u) {
    ft_listed = atomicLoad(&counters[4]);
  }
  let listed = workgroupUniformLoad(&ft_listed);
  let first = wg.x * FSC_GROUP;
  if (first >= listed) {
    return;
  }
  if (P.n_query < FSC_PRETEST_MIN_PAIRS) {
    for (var j = 0u; j < FSC_PER_INVOCATION; j++) {
      let p = first + j * FSC_LANES + lid;
      if (p < listed) {
        fsc_keep[atomicAdd(&counters[5], 1u)] = fsc_list[p];
      }
    }
    return;
  }
  let counted = fsc_count(first, listed, FSC_PRETEST_PAIRS, true, lid);
  for (var j = 0u; j < FSC_PER_INVOCATION; j++) {
    if (counted.ids[j] != NO_TRIAL && counted.counts[j] >= FSC_PRETEST_INLIERS) {
      fsc_keep[atomicAdd(&counters[5], 1u)] = counted.ids[j];
    }
  }
}

// Workgroup g counts the kept trials of list positions FSC_GROUP g ...
// FSC_GROUP (g + 1) - 1 against every packed pair; its best trial goes to
// trials[FSC_GROUP g].pad (NO_TRIAL when none has an inlier or it has no kept
// trial). The host runs a workgroup for every FSC_GROUP drawn trials.
@compute @workgroup_size(FSC_LANES)
fn fsc_trial(@builtin(workgroup_id) wg: vec3<u32>, @builtin(local_invocation_index) lid: u32) {
  if (lid == 0u) {
    ft_listed = atomicLoad(&counters[5]);
    ft_pairs_n = atomicLoad(&counters[2]);
  }
  let listed = workgroupUniformLoad(&ft_listed);
  let n_pairs = workgroupUniformLoad(&ft_pairs_n);
  let first = wg.x * FSC_GROUP;
  if (first >= listed) {
    // The reductions read every counting workgroup's slot.
    if (lid == 0u) {
      trials[first].pad = NO_TRIAL;
    }
    return;
  }
  fsc_store_counts(fsc_count(first, listed, n_pairs, false, lid), first, lid);
}

// The counts of a counting workgroup's trials into their records and its best
// trial into trials[first].pad.
fn fsc_store_counts(counted: FscCounts, first: u32, lid: u32) {
  var best = vec2<u32>(0u, NO_TRIAL);
  for (var j = 0u; j < FSC_PER_INVOCATION; j++) {
    if (counted.ids[j] == NO_TRIAL) {
      continue;
    }
    trials[counted.ids[j]].n_inl = counted.counts[j];
    let candidate = vec2<u32>(counted.counts[j], counted.ids[j]);
    if (fsc_beats(candidate, best)) {
      best = candidate;
    }
  }
  ft_best[lid] = best;
  workgroupBarrier();
  if (lid == 0u) {
    var winner = ft_best[0];
    for (var k = 1u; k < FSC_LANES; k++) {
      if (fsc_beats(ft_best[k], winner)) {
        winner = ft_best[k];
      }
    }
    trials[first].pad = winner.y;
  }
}

// Trials an invocation counts at once in fsc_count_kept.
const FSC_BLOCK: u32 = 4u;

// fsc_count for the `kept` trials of fsc_keep from list position `first`
// against every packed pair, FSC_BLOCK trials per invocation at a time, so that
// the work follows the trials kept rather than the workgroup's FSC_GROUP.
fn fsc_count_kept(first: u32, kept: u32, n_pairs: u32, lid: u32) -> FscCounts {
  var out: FscCounts;
  for (var j = 0u; j < FSC_PER_INVOCATION; j++) {
    out.ids[j] = NO_TRIAL;
    out.counts[j] = 0u;
  }
  let blocks = (kept + FSC_LANES * FSC_BLOCK - 1u) / (FSC_LANES * FSC_BLOCK);
  for (var block = 0u; block < blocks; block++) {
    var row0: array<vec3<f32>, FSC_BLOCK>;
    var row1: array<vec3<f32>, FSC_BLOCK>;
    var counts: array<u32, FSC_BLOCK>;
    for (var i = 0u; i < FSC_BLOCK; i++) {
      let j = block * FSC_BLOCK + i;
      let p = j * FSC_LANES + lid;
      row0[i] = vec3<f32>(0.0);
      row1[i] = vec3<f32>(0.0);
      counts[i] = 0u;
      if (p < kept) {
        let t = fsc_keep[first + p];
        let tr = trials[t];
        out.ids[j] = t;
        row0[i] = vec3<f32>(tr.a, tr.b, tr.tx);
        row1[i] = vec3<f32>(tr.c, tr.d, tr.ty);
      }
    }
    for (var base = 0u; base < n_pairs; base += FSC_STAGED) {
      fsc_stage(base, n_pairs, false, lid);
      workgroupBarrier();
      let m = min(FSC_STAGED, n_pairs - base);
      for (var k = 0u; k < m; k++) {
        let pair = ft_pairs[k];
        let p = vec3<f32>(pair.x, pair.y, 1.0);
        for (var i = 0u; i < FSC_BLOCK; i++) {
          if (fsc_inlier(row0[i], row1[i], p, pair.zw)) {
            counts[i] += 1u;
          }
        }
      }
      workgroupBarrier();
    }
    for (var i = 0u; i < FSC_BLOCK; i++) {
      out.counts[block * FSC_BLOCK + i] = counts[i];
    }
  }
  return out;
}

var<workgroup> fp_kept: atomic<u32>;
var<workgroup> fp_kept_n: u32;

// fsc_pretest and fsc_trial in one pass for a draw of a level pair: workgroup g
// keeps the trials of its FSC_GROUP list positions that pass the pre-test in
// its own stretch of fsc_keep (from list position FSC_GROUP g) and counts them
// there, its best trial going to trials[FSC_GROUP g].pad as fsc_trial's does.
@compute @workgroup_size(FSC_LANES)
fn fsc_pretest_trial(@builtin(workgroup_id) wg: vec3<u32>,
                     @builtin(local_invocation_index) lid: u32) {
  if (lid == 0u) {
    ft_listed = atomicLoad(&counters[4]);
    ft_pairs_n = atomicLoad(&counters[2]);
    atomicStore(&fp_kept, 0u);
  }
  let listed = workgroupUniformLoad(&ft_listed);
  let n_pairs = workgroupUniformLoad(&ft_pairs_n);
  let first = wg.x * FSC_GROUP;
  if (first >= listed) {
    if (lid == 0u) {
      trials[first].pad = NO_TRIAL;
    }
    return;
  }
  if (P.n_query < FSC_PRETEST_MIN_PAIRS) {
    for (var j = 0u; j < FSC_PER_INVOCATION; j++) {
      let p = first + j * FSC_LANES + lid;
      if (p < listed) {
        fsc_keep[p] = fsc_list[p];
      }
    }
    if (lid == 0u) {
      atomicStore(&fp_kept, min(FSC_GROUP, listed - first));
    }
  } else {
    let counted = fsc_count(first, listed, FSC_PRETEST_PAIRS, true, lid);
    for (var j = 0u; j < FSC_PER_INVOCATION; j++) {
      if (counted.ids[j] != NO_TRIAL && counted.counts[j] >= FSC_PRETEST_INLIERS) {
        fsc_keep[first + atomicAdd(&fp_kept, 1u)] = counted.ids[j];
      }
    }
  }
  // The stretch of fsc_keep and its length, for every invocation.
  storageBarrier();
  workgroupBarrier();
  if (lid == 0u) {
    fp_kept_n = atomicLoad(&fp_kept);
  }
  let kept = workgroupUniformLoad(&fp_kept_n);
  // A stretch that fills most slots is counted as fsc_trial counts, every
  // staged pair serving all of an invocation's trials.
  if (kept > FSC_GROUP / 2u) {
    fsc_store_counts(fsc_count(first, first + kept, n_pairs, false, lid), first, lid);
  } else {
    fsc_store_counts(fsc_count_kept(first, kept, n_pairs, lid), first, lid);
  }
}

var<workgroup> fr_best: array<vec2<u32>, 256>;

// The winner over every counting workgroup, by the same order in a tree over
// `lanes` invocations (a power of two up to 256); every invocation gets it.
fn fsc_winner(lid: u32, lanes: u32) -> vec2<u32> {
  let groups = (fsc_trials() + FSC_GROUP - 1u) / FSC_GROUP;
  var best = vec2<u32>(0u, NO_TRIAL);
  for (var g = lid; g < groups; g += lanes) {
    let t = trials[g * FSC_GROUP].pad;
    if (t == NO_TRIAL) {
      continue;
    }
    let candidate = vec2<u32>(trials[t].n_inl, t);
    if (fsc_beats(candidate, best)) {
      best = candidate;
    }
  }
  fr_best[lid] = best;
  workgroupBarrier();
  for (var stride = lanes / 2u; stride > 0u; stride >>= 1u) {
    if (lid < stride && fsc_beats(fr_best[lid + stride], fr_best[lid])) {
      fr_best[lid] = fr_best[lid + stride];
    }
    workgroupBarrier();
  }
  return fr_best[0];
}

// The identity and counters[1] = 0 when no trial has an inlier, else the
// winner's map and count.
fn fsc_store_winner(winner: vec2<u32>) {
  if (winner.x == 0u) {
    affine[0] = 1.0;
    affine[1] = 0.0;
    affine[2] = 0.0;
    affine[3] = 0.0;
    affine[4] = 1.0;
    affine[5] = 0.0;
    atomicStore(&counters[1], 0u);
  } else {
    let tr = trials[winner.y];
    affine[0] = tr.a;
    affine[1] = tr.b;
    affine[2] = tr.tx;
    affine[3] = tr.c;
    affine[4] = tr.d;
    affine[5] = tr.ty;
    atomicStore(&counters[1], winner.x);
  }
  affine[6] = 0.0;
  affine[7] = 0.0;
  affine[8] = 1.0;
}

// The winner into `affine` and counters[1].
@compute @workgroup_size(256)
fn fsc_reduce(@builtin(local_invocation_index) lid: u32) {
  let winner = fsc_winner(lid, 256u);
  if (lid == 0u) {
    fsc_store_winner(winner);
  }
}

// Pools query i of the slice when the map (row0; row1) sends it within the
// inlier distance of its match.
fn keep_pair(i: u32, row0: vec3<f32>, row1: vec3<f32>) {
  if (i >= P.n_query) {
    return;
  }
  let q = P.q_offset + i;
  let j = match_of(q);
  if (j == NO_MATCH) {
    return;
  }
  let a = kps[q];
  let b = kps_b[j];
  let dx = row0.x * a.x + row0.y * a.y + row0.z - b.x;
  let dy = row1.x * a.x + row1.y * a.y + row1.z - b.y;
  if (dx * dx + dy * dy < P.inlier2) {
    let s = atomicAdd(&counters[3], 1u);
    if (s < arrayLength(&corr)) {
      corr[s] = Corr(q, j);
    }
  }
}

// Pools every matched query of the slice that the reduced winner sends within
// the inlier distance of its match (nothing when no trial won).
@compute @workgroup_size(64)
fn keep_corr(@builtin(global_invocation_id) g: vec3<u32>) {
  if (atomicLoad(&counters[1]) == 0u) {
    return;
  }
  keep_pair(g.x, vec3<f32>(affine[0], affine[1], affine[2]),
            vec3<f32>(affine[3], affine[4], affine[5]));
}

// fsc_reduce and keep_corr in one pass for a draw of a level pair: every
// workgroup reduces the winner itself, the first one stores it and zeroes the
// draw's counters ([2], [4], [5]), which no invocation here reads.
@compute @workgroup_size(64)
fn fsc_keep_corr(@builtin(global_invocation_id) g: vec3<u32>,
                 @builtin(workgroup_id) wg: vec3<u32>,
                 @builtin(local_invocation_index) lid: u32) {
  let winner = fsc_winner(lid, 64u);
  if (wg.x == 0u && lid == 0u) {
    fsc_store_winner(winner);
    atomicStore(&counters[2], 0u);
    atomicStore(&counters[4], 0u);
    atomicStore(&counters[5], 0u);
  }
  if (winner.x == 0u) {
    return;
  }
  let tr = trials[winner.y];
  keep_pair(g.x, vec3<f32>(tr.a, tr.b, tr.tx), vec3<f32>(tr.c, tr.d, tr.ty));
}
