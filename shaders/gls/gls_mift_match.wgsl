// Descriptor matching: the screened nearest-neighbour search of one keypoint
// slice against another, the picks that turn its candidates into matches, the
// mutual check and the correspondence append. Similarity is the dot product of
// unit descriptors (larger is better).
//
// The slices: queries are A slots [q_offset, q_offset + n_query), entries B slots
// [db_offset, db_offset + n_db); the reverse direction swaps the roles. The first
// pass ranks entries by the 8-bit copies (integer dot times the entry's scale)
// and keeps the best two per query and sub-row of a chunk; the pick re-ranks
// those candidates with exact f32 dot products. Every tie goes to the lower
// entry slot and every sum runs in index order, so results do not depend on the
// workgroup schedule. Dead keypoints (score <= 0) are never queries or entries.

// Queries per first-pass workgroup and entries per block; each invocation keeps
// an NN_R x NN_C block of scores.
const NN_QB: u32 = 64u;
const NN_EB: u32 = 64u;
const NN_R: u32 = NN_QB / 8u;
const NN_C: u32 = NN_EB / 8u;
const NO_MATCH: u32 = 0xffffffffu;
// Below every similarity: the score of "no candidate".
const NN_NONE: f32 = -1.0;
// Below every exact dot of unit vectors: "no second candidate" in the ratio pick.
const NN_NO_SECOND: f32 = -1e30;

struct NnSlice {
  q_base: u32,
  n_q: u32,
  e_base: u32,
  n_e: u32,
}

fn nn_slice(reverse: bool) -> NnSlice {
  if (reverse) {
    return NnSlice(P.db_offset, P.n_db, P.q_offset, P.n_query);
  }
  return NnSlice(P.q_offset, P.n_query, P.db_offset, P.n_db);
}

fn query_word(reverse: bool, slot: u32, w: u32) -> u32 {
  if (reverse) {
    return desq_b[slot * NN_VEC + w];
  }
  return desq[slot * NN_VEC + w];
}

fn entry_word(reverse: bool, slot: u32, w: u32) -> u32 {
  if (reverse) {
    return desq[slot * NN_VEC + w];
  }
  return desq_b[slot * NN_VEC + w];
}

fn entry_scale(reverse: bool, slot: u32) -> f32 {
  if (reverse) {
    return dsc[slot];
  }
  return dsc_b[slot];
}

fn alive_a(slot: u32) -> bool {
  return kps[slot].score > 0.0;
}

fn alive_b(slot: u32) -> bool {
  return kps_b[slot].score > 0.0;
}

fn entry_alive(reverse: bool, slot: u32) -> bool {
  if (reverse) {
    return alive_a(slot);
  }
  return alive_b(slot);
}

// The exact similarity of a query and an entry: vec4 dot products summed in
// index order.
fn exact_dot(reverse: bool, q_slot: u32, e_slot: u32) -> f32 {
  var qa = q_slot * DES_DIM;
  var ea = e_slot * DES_DIM;
  var s = 0.0;
  for (var w = 0u; w < NN_VEC; w++) {
    var qv: vec4<f32>;
    var ev: vec4<f32>;
    if (reverse) {
      qv = vec4<f32>(des_b[qa], des_b[qa + 1u], des_b[qa + 2u], des_b[qa + 3u]);
      ev = vec4<f32>(des[ea], des[ea + 1u], des[ea + 2u], des[ea + 3u]);
    } else {
      qv = vec4<f32>(des[qa], des[qa + 1u], des[qa + 2u], des[qa + 3u]);
      ev = vec4<f32>(des_b[ea], des_b[ea + 1u], des_b[ea + 2u], des_b[ea + 3u]);
    }
    s += dot(qv, ev);
    qa += 4u;
    ea += 4u;
  }
  return s;
}

// Sub-rows per chunk and entries per sub-row: a chunk splits into parts of
// nn_sub entries, or stays whole when nn_sub is 0 or covers it.
fn nn_per() -> u32 {
  if (P.nn_sub == 0u || P.nn_sub >= P.nn_chunk) {
    return 1u;
  }
  return (P.nn_chunk + P.nn_sub - 1u) / P.nn_sub;
}

fn nn_sub_len() -> u32 {
  if (P.nn_sub == 0u || P.nn_sub >= P.nn_chunk) {
    return P.nn_chunk;
  }
  return P.nn_sub;
}

// The best two (entry, score) of a set, by larger score and then lower entry.
struct Top2 {
  e1: u32,
  e2: u32,
  s1: f32,
  s2: f32,
}

fn top2_empty() -> Top2 {
  return Top2(NO_MATCH, NO_MATCH, NN_NONE, NN_NONE);
}

fn ranks_before(s: f32, e: u32, s_other: f32, e_other: u32) -> bool {
  return s > s_other || (s == s_other && e < e_other);
}

// Offers a candidate: a new best demotes the old best to second.
fn top2_offer(t: Top2, e: u32, s: f32) -> Top2 {
  if (e == NO_MATCH) {
    return t;
  }
  var r = t;
  if (ranks_before(s, e, r.s1, r.e1)) {
    r.e2 = r.e1;
    r.s2 = r.s1;
    r.e1 = e;
    r.s1 = s;
  } else if (ranks_before(s, e, r.s2, r.e2)) {
    r.e2 = e;
    r.s2 = s;
  }
  return r;
}

fn top2_pack(t: Top2) -> vec4<u32> {
  return vec4<u32>(t.e1, t.e2, bitcast<u32>(t.s1), bitcast<u32>(t.s2));
}

fn top2_merge_packed(t: Top2, v: vec4<u32>) -> Top2 {
  return top2_offer(top2_offer(t, v.x, bitcast<f32>(v.z)), v.y, bitcast<f32>(v.w));
}

// ---- First pass ------------------------------------------------------------------
//
// Workgroup (x, y) takes queries 64x ... 64x + 63 and sub-row y: chunk y / per,
// part y % per. Entries go 64 at a time; the 8-bit descriptors of the 64 queries
// and 64 entries pass through workgroup memory NQ_KC words at a time, packed
// (a CPU device reads each word from workgroup memory lane by lane, so a word
// costs a quarter of its unpacked bytes), and each invocation unpacks the words
// it reads into f32 (which the CPU devices this runs on multiply fastest) and
// accumulates the 8 x 8 block of queries r * 8 + ty and entries c * 8 + tx. Each invocation keeps per query row its best two entries (scan
// order is ascending entry order, so a later entry wins only with a strictly
// larger score); the 8 columns are then merged per query.

var<workgroup> nn_qw: array<u32, NN_QB * NQ_KC>;
var<workgroup> nn_ew: array<u32, NN_EB * NQ_KC>;
var<workgroup> nn_cand: array<vec4<u32>, NN_QB * 8u>;

// The four bytes of a word as f32 values. A score's sum of byte products is exact
// in f32 while DES_DIM * 255^2 < 2^24 (DES_DIM up to 258, the default 216
// included); longer descriptors round it by about 1e-7 of its value.
fn nn_bytes(w: u32) -> vec4<f32> {
  return vec4<f32>(unpack4xU8(w));
}

fn nn_first_pass(reverse: bool, wg: vec3<u32>, nwg: vec3<u32>, lid: u32) {
  let s = nn_slice(reverse);
  let per = nn_per();
  let sub = nn_sub_len();
  let chunk = wg.y / per;
  let part = wg.y % per;
  let start = chunk * P.nn_chunk + part * sub;
  let end = min(min(start + sub, (chunk + 1u) * P.nn_chunk), s.n_e);
  let tx = lid % 8u;
  let ty = lid / 8u;
  let q0 = wg.x * NN_QB;
  var best: array<Top2, NN_R>;
  for (var r = 0u; r < NN_R; r++) {
    best[r] = top2_empty();
  }
  for (var e0 = start; e0 < end; e0 += NN_EB) {
    var acc: array<f32, NN_R * NN_C>;
    for (var k = 0u; k < NN_R * NN_C; k++) {
      acc[k] = 0.0;
    }
    for (var k0 = 0u; k0 < NN_VEC; k0 += NQ_KC) {
      for (var i = lid; i < NN_QB * NQ_KC; i += 64u) {
        let q = q0 + i / NQ_KC;
        var w = 0u;
        if (q < s.n_q) {
          w = query_word(reverse, s.q_base + q, k0 + i % NQ_KC);
        }
        nn_qw[i] = w;
      }
      for (var i = lid; i < NN_EB * NQ_KC; i += 64u) {
        let e = e0 + i / NQ_KC;
        var w = 0u;
        if (e < end) {
          w = entry_word(reverse, s.e_base + e, k0 + i % NQ_KC);
        }
        nn_ew[i] = w;
      }
      workgroupBarrier();
      for (var k = 0u; k < NQ_KC; k++) {
        var ev: array<vec4<f32>, NN_C>;
        for (var c = 0u; c < NN_C; c++) {
          ev[c] = nn_bytes(nn_ew[(c * 8u + tx) * NQ_KC + k]);
        }
        for (var r = 0u; r < NN_R; r++) {
          let qv = nn_bytes(nn_qw[(r * 8u + ty) * NQ_KC + k]);
          for (var c = 0u; c < NN_C; c++) {
            acc[r * NN_C + c] += dot(qv, ev[c]);
          }
        }
      }
      workgroupBarrier();
    }
    for (var c = 0u; c < NN_C; c++) {
      let e = e0 + c * 8u + tx;
      if (e >= end) {
        continue;
      }
      let slot = s.e_base + e;
      if (!entry_alive(reverse, slot)) {
        continue;
      }
      let scale = entry_scale(reverse, slot);
      for (var r = 0u; r < NN_R; r++) {
        best[r] = top2_offer(best[r], slot, acc[r * NN_C + c] * scale);
      }
    }
  }
  for (var r = 0u; r < NN_R; r++) {
    nn_cand[(r * 8u + ty) * 8u + tx] = top2_pack(best[r]);
  }
  workgroupBarrier();
  for (var i = lid; i < NN_QB; i += 64u) {
    let q = q0 + i;
    if (q < s.n_q) {
      var merged = top2_empty();
      for (var t = 0u; t < 8u; t++) {
        merged = top2_merge_packed(merged, nn_cand[i * 8u + t]);
      }
      nn_part[q * nwg.y + wg.y] = top2_pack(merged);
    }
  }
}

@compute @workgroup_size(64)
fn match_nnq(@builtin(workgroup_id) wg: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
             @builtin(local_invocation_index) lid: u32) {
  nn_first_pass(false, wg, nwg, lid);
}

@compute @workgroup_size(64)
fn match_nnq_rev(@builtin(workgroup_id) wg: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
                 @builtin(local_invocation_index) lid: u32) {
  nn_first_pass(true, wg, nwg, lid);
}

// ---- Picks -------------------------------------------------------------------------
//
// Per query: for every chunk, the best two candidates of its sub-rows by the
// 8-bit score, re-ranked by their exact similarity.

struct NnPick {
  e1: u32,
  s1: f32,
  s2: f32,  // the second best exact similarity, NN_NO_SECOND when none
}

fn nn_pick(reverse: bool, query: u32) -> NnPick {
  let s = nn_slice(reverse);
  let q_slot = s.q_base + query;
  let per = nn_per();
  let rows = (s.n_e + P.nn_chunk - 1u) / P.nn_chunk;
  let stride = rows * per;
  var pick = NnPick(NO_MATCH, NN_NO_SECOND, NN_NO_SECOND);
  for (var c = 0u; c < rows; c++) {
    var chunk_best = top2_empty();
    for (var p = 0u; p < per; p++) {
      chunk_best = top2_merge_packed(chunk_best, nn_part[query * stride + c * per + p]);
    }
    for (var k = 0u; k < 2u; k++) {
      var e = chunk_best.e1;
      if (k == 1u) {
        e = chunk_best.e2;
      }
      if (e == NO_MATCH) {
        continue;
      }
      let d = exact_dot(reverse, q_slot, e);
      if (pick.e1 == NO_MATCH || ranks_before(d, e, pick.s1, pick.e1)) {
        if (pick.e1 != NO_MATCH) {
          pick.s2 = pick.s1;
        }
        pick.e1 = e;
        pick.s1 = d;
      } else if (d > pick.s2) {
        pick.s2 = d;
      }
    }
  }
  return pick;
}

// match_j of every live query of the slice: its nearest entry.
@compute @workgroup_size(64)
fn match_nnq_pick(@builtin(global_invocation_id) g: vec3<u32>) {
  let i = g.x;
  if (i >= P.n_query) {
    return;
  }
  let q = P.q_offset + i;
  if (!alive_a(q)) {
    match_j[q] = NO_MATCH;
    return;
  }
  match_j[q] = nn_pick(false, i).e1;
}

// match_rev of every query of the B slice: its nearest A entry.
@compute @workgroup_size(64)
fn match_nnq_rev_pick(@builtin(global_invocation_id) g: vec3<u32>) {
  let i = g.x;
  if (i >= P.n_db) {
    return;
  }
  match_rev[P.db_offset + i] = nn_pick(true, i).e1;
}

// The nearest entry only when it is close enough (squared distance of unit
// descriptors below max_ssd) and clearly closer than the second best (below
// ratio times its squared distance).
@compute @workgroup_size(64)
fn match_nnq_pick_ratio(@builtin(global_invocation_id) g: vec3<u32>) {
  let i = g.x;
  if (i >= P.n_query) {
    return;
  }
  let q = P.q_offset + i;
  match_j[q] = NO_MATCH;
  if (!alive_a(q)) {
    return;
  }
  let pick = nn_pick(false, i);
  if (pick.e1 == NO_MATCH) {
    return;
  }
  let d1 = max(2.0 - 2.0 * pick.s1, 0.0);
  if (d1 >= P.max_ssd) {
    return;
  }
  if (pick.s2 > -1e29 && d1 >= P.ratio * max(2.0 - 2.0 * pick.s2, 0.0)) {
    return;
  }
  match_j[q] = pick.e1;
}

// ---- Mutual check and correspondences ------------------------------------------

// Keeps a query's match only when the reverse search from its entry returns it.
@compute @workgroup_size(64)
fn keep_mutual(@builtin(global_invocation_id) g: vec3<u32>) {
  let i = g.x;
  if (i >= P.n_query) {
    return;
  }
  let q = P.q_offset + i;
  let j = match_j[q];
  if (j == NO_MATCH) {
    return;
  }
  if (j < P.db_offset || j - P.db_offset >= P.n_db || match_rev[j] != q) {
    match_j[q] = NO_MATCH;
  }
}

// The match test: the B slot of a live query of the slice whose match is a live
// entry of the database slice, else NO_MATCH.
fn match_of(q: u32) -> u32 {
  if (q < P.q_offset || q - P.q_offset >= P.n_query || !alive_a(q)) {
    return NO_MATCH;
  }
  let j = match_j[q];
  if (j == NO_MATCH || j < P.db_offset || j - P.db_offset >= P.n_db || !alive_b(j)) {
    return NO_MATCH;
  }
  return j;
}

// Appends every matched query of the slice to `corr` (counted in counters[3],
// which keeps counting past the capacity; the host sizes the pool so that it
// holds every append of a match).
@compute @workgroup_size(64)
fn append_corr(@builtin(global_invocation_id) g: vec3<u32>) {
  let i = g.x;
  if (i >= P.n_query) {
    return;
  }
  let q = P.q_offset + i;
  let j = match_of(q);
  if (j == NO_MATCH) {
    return;
  }
  let s = atomicAdd(&counters[3], 1u);
  if (s < arrayLength(&corr)) {
    corr[s] = Corr(q, j);
  }
}
