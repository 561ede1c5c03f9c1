// The GPU climb's own kernels: candidate generators, the candidate pick, the
// gradient combination and the iteration bookkeeping, all working on one state
// buffer so that a whole batch of iterations runs without the host. The score
// and gradient passes between them are smi.wgsl's; the pose algebra (lie.wgsl)
// is appended to this text.
//
// Every kernel here is one workgroup. A kernel skips itself once the climb is
// done (S_DONE) or when its uniform names a gate word that is set; kernels with
// barriers take that answer through gateOff so that all threads agree.

struct ClimbUniform {
  n: u32, nk: u32, homog: u32, sym: u32,
  hop: u32, kind: u32, n_iters: u32, np: u32,
  stride: u32, mx: u32, my: u32, cw: u32,
  ch: u32, fw: u32, fh: u32, first_stage: u32,
  rw: f32, rh: f32, lw: f32, lh: f32,
  ox: f32, oy: f32, p0: f32, p1: f32,
  np1: u32, gate: u32, stored_current: u32, next_in_batch: u32,
}

@group(0) @binding(0) var<uniform> u: ClimbUniform;
@group(0) @binding(1) var<storage, read_write> st: array<f32>;     // the state
@group(0) @binding(2) var<storage, read_write> cand0: array<f32>;  // lane 0: candidate poses
@group(0) @binding(3) var<storage, read_write> cand1: array<f32>;  // lane 1: their inverses
@group(0) @binding(4) var<storage, read> sc0: array<f32>;          // lane-0 scores
@group(0) @binding(5) var<storage, read> sc1: array<f32>;          // lane-1 scores
// Lane-0 and lane-1 tangent rows, or the spline's forward and inverse cell sums;
// ffd_solve reads the live spline from sums0.
@group(0) @binding(6) var<storage, read> sums0: array<f32>;
@group(0) @binding(7) var<storage, read> sums1: array<f32>;
@group(0) @binding(8) var<storage, read_write> pick: array<f32>;   // the picked index
// The hops' map peak record (peak, index bits, zero lag); the candidate pick's
// spline penalties; the spline kernels' input (assembled system, live spline,
// packs).
@group(0) @binding(9) var<storage, read> aux: array<f32>;
// hc_canvas's canvas pose; what the spline kernels write (assembled system, work
// matrix, packs, live spline) and, at 11, its negation.
@group(0) @binding(10) var<storage, read_write> out_main: array<f32>;
@group(0) @binding(11) var<storage, read_write> out_neg: array<f32>;
@group(0) @binding(12) var<storage, read> bend: array<f32>;          // bending energy R
@group(0) @binding(13) var<storage, read_write> penalty: array<f32>; // per pack

// ---- the state (f32 words; flags compare with 0.5) ----
const S_DONE: u32 = 0u;     // the climb has stopped
const S_CUR: u32 = 1u;      // the current pose's score
const S_MOVED: u32 = 2u;    // a stage moved the pose in this iteration
const S_STALL: u32 = 3u;    // iterations in a row without a move
const S_ITER: u32 = 4u;     // iterations done
const S_GNSTOP: u32 = 5u;   // no step beat the score in this iteration's block
const S_NREC: u32 = 6u;     // trail records written
const S_FWD: u32 = 7u;      // the current pose's forward score
const S_INV: u32 = 8u;      // its inverse score (0 when one-way)
const S_START: u32 = 9u;    // the start pose's score
const S_KEPT: u32 = 10u;    // the last pick kept the current pose; its gradient stands
const S_H: u32 = 16u;       // the current pose, row-major
const S_HI: u32 = 25u;      // its inverse
const S_G: u32 = 40u;       // gradient over the tangent coordinates
const S_A: u32 = 48u;       // Gauss-Newton matrix, nk x nk, row stride nk
const S_MU: u32 = 112u;     // step factor of each candidate of the last stage
const S_REC: u32 = 128u;    // the trail
const MAX_REC: u32 = 256u;
const REC: u32 = 16u;
const S_AMPS: u32 = 4224u;  // first line-search ladder
const S_SAMPS: u32 = 4240u; // second line-search ladder
const S_LAM: u32 = 4256u;   // the spline's bending weight λ; < 0 until its first solve
const S_FOK: u32 = 4257u;   // the spline step was solved
const S_FD: u32 = 4272u;    // the spline step δ, one word per parameter

const NO_FLAG: u32 = 0xFFFFFFFFu;
const NO_SCORE: f32 = -3.0e38;
const GRAD_STRIDE: u32 = 44u;
const SUM_SLICES: u32 = 2u;
const TWO_PI: f32 = 6.283185307179586;

// Stage kinds, as the candidate pick and the trail know them.
const KIND_PLAIN: u32 = 0u;
const KIND_GN: u32 = 2u;
const KIND_SPLINE: u32 = 3u;
const KIND_LINE: u32 = 5u;

fn gated() -> bool {
  if (st[S_DONE] > 0.5) { return true; }
  return u.gate != NO_FLAG && st[u.gate] > 0.5;
}

var<workgroup> wg_off: u32;

fn gateOff(l: u32) -> bool {
  if (l == 0u) { wg_off = select(0u, 1u, gated()); }
  return workgroupUniformLoad(&wg_off) == 1u;
}

fn homog() -> bool { return u.homog == 1u; }

fn statePose(at: u32) -> array<f32, 9> {
  var h: array<f32, 9>;
  for (var k = 0u; k < 9u; k++) { h[k] = st[at + k]; }
  return h;
}

// Candidate k: the pose in lane 0, its inverse in lane 1.
fn putCand(k: u32, h: array<f32, 9>) {
  let hi = fromM(invM(toM(h)));
  for (var i = 0u; i < 9u; i++) {
    cand0[9u * k + i] = h[i];
    cand1[9u * k + i] = hi[i];
  }
}

fn putCurrent(k: u32) {
  for (var i = 0u; i < 9u; i++) {
    cand0[9u * k + i] = st[S_H + i];
    cand1[9u * k + i] = st[S_HI + i];
  }
}

fn stateGradient() -> array<f32, 8> {
  var g: array<f32, 8>;
  for (var i = 0u; i < min(u.nk, 8u); i++) { g[i] = st[S_G + i]; }
  return g;
}

// ---- candidate generators ----

// Candidate 0 is the current pose: a stage that only rescores.
@compute @workgroup_size(1)
fn cands_current() {
  if (st[S_DONE] > 0.5) { return; }
  putCurrent(0u);
}

var<workgroup> gn_delta: array<f32, 8>;
var<workgroup> gn_ok: u32;

// Solves (A + 1e-4·diag) δ = ½ g by Gauss-Jordan elimination with partial
// pivoting; false when it is singular or the step is not finite.
fn gnSolve() -> bool {
  let nk = min(u.nk, 8u);
  var m: array<array<f32, 9>, 8>;
  for (var i = 0u; i < nk; i++) {
    for (var j = 0u; j < nk; j++) { m[i][j] = st[S_A + i * nk + j]; }
    m[i][8] = 0.5 * st[S_G + i];
  }
  for (var i = 0u; i < nk; i++) { m[i][i] += 1e-4 * max(m[i][i], 1e-12); }
  for (var c = 0u; c < nk; c++) {
    var p = c;
    var best = abs(m[c][c]);
    for (var r = c + 1u; r < nk; r++) {
      if (abs(m[r][c]) > best) {
        best = abs(m[r][c]);
        p = r;
      }
    }
    if (!(best > 1e-30)) { return false; }
    if (p != c) {
      let row = m[p];
      m[p] = m[c];
      m[c] = row;
    }
    for (var r = 0u; r < nk; r++) {
      if (r == c) { continue; }
      let f = m[r][c] / m[c][c];
      if (f == 0.0) { continue; }
      for (var k = 0u; k < 9u; k++) { m[r][k] -= f * m[c][k]; }
    }
  }
  for (var i = 0u; i < 8u; i++) {
    var d = 0.0;
    if (i < nk) { d = m[i][8] / m[i][i]; }
    if (!(abs(d) < 1e30)) { return false; }
    gn_delta[i] = d;
  }
  return true;
}

// Five Gauss-Newton candidates μ·δ, μ = 0.5, 1, 2, 4, 8, each cut to a tangent
// norm of 0.25, and the current pose as candidate 5.
@compute @workgroup_size(8)
fn gn_cands(@builtin(local_invocation_id) lid: vec3<u32>) {
  let l = lid.x;
  if (gateOff(l)) { return; }
  if (l == 0u) {
    var ok = st[S_GNSTOP] <= 0.5;
    if (ok) { ok = gnSolve(); }
    gn_ok = select(0u, 1u, ok);
  }
  workgroupBarrier();
  if (l < 5u) {
    if (gn_ok == 1u) {
      let mu = 0.5 * f32(1u << l);
      var norm2 = 0.0;
      for (var i = 0u; i < 8u; i++) { norm2 += gn_delta[i] * gn_delta[i]; }
      let stepNorm = mu * sqrt(norm2);
      var scale = mu;
      if (stepNorm > 0.25) { scale = mu * 0.25 / stepNorm; }
      var x: array<f32, 8>;
      for (var i = 0u; i < 8u; i++) { x[i] = scale * gn_delta[i]; }
      putCand(l, composeN(statePose(S_H), x, homog(), u.rw, u.rh));
      st[S_MU + l] = mu;
    } else {
      putCurrent(l);
      st[S_MU + l] = 0.0;
    }
  }
  if (l == 5u) { putCurrent(5u); }
}

// Line-search candidates along the unit gradient, lengths from the ladder u.kind
// selects (0 S_AMPS, 1 S_SAMPS); the current pose as candidate u.n.
@compute @workgroup_size(16)
fn ls_cands(@builtin(local_invocation_id) lid: vec3<u32>) {
  let l = lid.x;
  if (gateOff(l)) { return; }
  let n = min(u.n, 15u);
  let g = stateGradient();
  var norm2 = 0.0;
  for (var i = 0u; i < 8u; i++) { norm2 += g[i] * g[i]; }
  let norm = sqrt(norm2);
  let ok = st[S_GNSTOP] <= 0.5 && norm > 1e-12 && norm < 1e30;
  if (l < n) {
    if (ok) {
      let a = st[select(S_AMPS, S_SAMPS, u.kind == 1u) + l];
      var x: array<f32, 8>;
      for (var i = 0u; i < 8u; i++) { x[i] = a * g[i] / norm; }
      putCand(l, composeN(statePose(S_H), x, homog(), u.rw, u.rh));
      st[S_MU + l] = a;
    } else {
      putCurrent(l);
      st[S_MU + l] = 0.0;
    }
  }
  if (l == n) { putCurrent(n); }
}

// The signed lag of a map column or row of a map `size` cells across.
fn signedLag(index: u32, size: u32) -> i32 {
  return select(i32(index), i32(index) - i32(size), index > size / 2u);
}

// The shift hop: the pose translated by minus the shift map's peak, in canvas
// pixels (u.mx x u.my map of u.cw x u.ch cells over a u.fw x u.fh canvas).
@compute @workgroup_size(1)
fn hop_cand() {
  if (gated()) { return; }
  let idx = bitcast<u32>(aux[1]);
  if (idx < u.mx * u.my) {
    let lx = signedLag(idx % u.mx, u.mx);
    let ly = signedLag(idx / u.mx, u.my);
    let dx = f32(lx) * f32(u.fw) / f32(max(u.cw, 1u));
    let dy = f32(ly) * f32(u.fh) / f32(max(u.ch, 1u));
    putCand(0u, translateL(-dx, -dy, statePose(S_H)));
  } else {
    putCurrent(0u);
  }
  putCurrent(1u);
  st[S_MU] = 0.0;
}

// The roto-scale hop: the turn and scaling of the roto-scale map's peak (u.mx
// cells a side, u.my angles per turn, u.p0 log-scale per row) about (u.ox, u.oy).
@compute @workgroup_size(1)
fn rs_cand() {
  if (gated()) { return; }
  let n = u.mx;
  let idx = bitcast<u32>(aux[1]);
  var moved = false;
  if (idx < n * n) {
    let lx = signedLag(idx % n, n);
    let ly = signedLag(idx / n, n);
    let theta = -(f32(lx) / f32(max(u.my, 1u))) * TWO_PI;
    let sigma = -f32(ly) * u.p0;
    if (abs(theta) >= 2e-4 || abs(sigma) >= 2e-4) {
      let s = simAbout(theta, sigma, u.ox, u.oy);
      putCand(0u, projectGroup(mul3(s, statePose(S_H)), homog()));
      moved = true;
    }
  }
  if (!moved) { putCurrent(0u); }
  putCurrent(1u);
  st[S_MU] = 0.0;
}

// The current pose in the pixels of a canvas whose origin is (u.ox, u.oy).
@compute @workgroup_size(1)
fn hc_canvas() {
  if (gated()) { return; }
  let h = translateL(-u.ox, -u.oy, statePose(S_H));
  for (var k = 0u; k < 9u; k++) { out_main[k] = h[k]; }
}

// The second Gauss-Newton block of an iteration starts afresh.
@compute @workgroup_size(1)
fn gn_reset() {
  if (st[S_DONE] > 0.5) { return; }
  st[S_GNSTOP] = 0.0;
}

// ---- the candidate pick ----

// Candidate k's forward and inverse scores; the current pose (k = u.n) has the
// state's when the stage did not score it again.
fn candidateScores(k: u32) -> vec2<f32> {
  if (k == u.n && u.stored_current == 1u) { return vec2<f32>(st[S_FWD], st[S_INV]); }
  return vec2<f32>(sc0[k], sc1[k]);
}

// The mean score of candidate k over the scored directions, NO_SCORE when one
// of them has none.
fn meanScore(k: u32) -> f32 {
  let s = candidateScores(k);
  if (u.sym == 0u) { return s.x; }
  if (s.x > NO_SCORE && s.y > NO_SCORE) { return 0.5 * (s.x + s.y); }
  return NO_SCORE;
}

fn objective(k: u32) -> f32 {
  let m = meanScore(k);
  if (u.kind == KIND_SPLINE && m > NO_SCORE) { return m - aux[k]; }
  return m;
}

// The improvement rule: beats `current` by more than max(1e-6·|current|, 1e-12).
fn improves(candidate: f32, current: f32) -> bool {
  return candidate > current + max(1e-6 * abs(current), 1e-12);
}

// Takes the best of candidates 0..n−1 that beats the current pose (index n),
// the lowest index on ties, and makes it the current pose with a trail record.
@compute @workgroup_size(1)
fn climb_select() {
  if (gated()) { return; }
  let n = u.n;
  let cur = objective(n);
  var best = n;
  var bestObjective = NO_SCORE;
  for (var i = 0u; i < n; i++) {
    let m = objective(i);
    if (m > NO_SCORE && improves(m, cur) && (best == n || m > bestObjective)) {
      best = i;
      bestObjective = m;
    }
  }
  pick[0] = f32(best);
  if (u.first_stage == 1u) { st[S_START] = cur; }
  // A stage that only rescored the current pose (n = 0) keeps nothing known.
  st[S_KEPT] = select(0.0, 1.0, best == n && n > 0u);
  let mean = meanScore(best);
  let scores = candidateScores(best);
  st[S_CUR] = mean;
  st[S_FWD] = scores.x;
  st[S_INV] = select(0.0, scores.y, u.sym == 1u);
  if (best == n) {
    if (u.kind == KIND_GN || u.kind == KIND_LINE) { st[S_GNSTOP] = 1.0; }
    return;
  }
  for (var i = 0u; i < 9u; i++) {
    st[S_H + i] = cand0[9u * best + i];
    st[S_HI + i] = cand1[9u * best + i];
  }
  st[S_MOVED] = 1.0;
  let r = u32(st[S_NREC]);
  if (r < MAX_REC) {
    let at = S_REC + REC * r;
    st[at] = f32(u.kind);
    st[at + 1u] = st[S_ITER] + 1.0;
    st[at + 2u] = mean;
    st[at + 3u] = st[S_FWD];
    st[at + 4u] = st[S_INV];
    var mu = 0.0;
    if (u.kind == KIND_GN || u.kind == KIND_LINE) { mu = st[S_MU + best]; }
    st[at + 5u] = mu;
    st[at + 6u] = 0.0;
    for (var i = 0u; i < 9u; i++) { st[at + 7u + i] = st[S_H + i]; }
    st[S_NREC] = f32(r + 1u);
  }
}

// ---- the gradient of the picked pose ----

var<workgroup> cc_part: array<f32, 176>;
var<workgroup> cc_sum: array<f32, 88>;

// Entry (q, m), q <= m, of a tangent row's upper triangle.
fn triangleIndex(q: u32, m: u32) -> u32 {
  return 8u + 8u * q - (q * (q - 1u)) / 2u + (m - q);
}

fn unitTangent(i: u32) -> array<f32, 8> {
  var e: array<f32, 8>;
  e[i] = 1.0;
  return e;
}

// Sums each lane's partial tangent rows (u.np rows of lane 0, u.np1 of lane 1
// when symmetric) and stores the gradient and Gauss-Newton matrix; both
// directions are combined in the forward coordinates, the inverse direction
// pulled back through P = −vee(M·hat(e_i)·M⁻¹), M the inverse pose in normalized
// coordinates.
@compute @workgroup_size(256)
fn climb_combine(@builtin(local_invocation_id) lid: vec3<u32>) {
  let l = lid.x;
  if (gateOff(l)) { return; }
  if (l < 2u * GRAD_STRIDE * SUM_SLICES) {
    let sum = l / SUM_SLICES;
    let slice = l % SUM_SLICES;
    let lane = sum / GRAD_STRIDE;
    let k = sum % GRAD_STRIDE;
    var rows = u.np;
    if (lane == 1u) { rows = select(0u, u.np1, u.sym == 1u); }
    let part = (rows + SUM_SLICES - 1u) / SUM_SLICES;
    let first = slice * part;
    let last = min(rows, first + part);
    var s = 0.0;
    for (var r = first; r < last; r++) {
      if (lane == 0u) { s += sums0[r * GRAD_STRIDE + k]; } else { s += sums1[r * GRAD_STRIDE + k]; }
    }
    cc_part[l] = s;
  }
  workgroupBarrier();
  if (l < 2u * GRAD_STRIDE) { cc_sum[l] = cc_part[SUM_SLICES * l] + cc_part[SUM_SLICES * l + 1u]; }
  workgroupBarrier();
  if (l != 0u) { return; }

  let nk = min(u.nk, 8u);
  var g: array<array<f32, 8>, 2>;
  var a: array<array<f32, 64>, 2>;
  for (var lane = 0u; lane < 2u; lane++) {
    let o = lane * GRAD_STRIDE;
    for (var q = 0u; q < nk; q++) {
      g[lane][q] = cc_sum[o + q];
      for (var m = q; m < nk; m++) {
        let v = cc_sum[o + triangleIndex(q, m)];
        a[lane][q * nk + m] = v;
        a[lane][m * nk + q] = v;
      }
    }
  }
  var gOut = g[0];
  var aOut = a[0];
  if (u.sym == 1u) {
    let mInv = toM(destN(u.lw, u.lh)) * toM(statePose(S_HI)) * toM(destNInv(u.rw, u.rh));
    let mFwd = toM(destN(u.rw, u.rh)) * toM(statePose(S_H)) * toM(destNInv(u.lw, u.lh));
    var p: array<array<f32, 8>, 8>;
    for (var i = 0u; i < nk; i++) {
      let row = vee(fromM(mInv * toM(hat(unitTangent(i), homog())) * mFwd), homog());
      for (var j = 0u; j < nk; j++) { p[i][j] = -row[j]; }
    }
    for (var i = 0u; i < nk; i++) {
      var s = 0.0;
      for (var j = 0u; j < nk; j++) { s += p[i][j] * g[1][j]; }
      gOut[i] = 0.5 * (g[0][i] + s);
    }
    for (var i = 0u; i < nk; i++) {
      for (var j = i; j < nk; j++) {
        var s = 0.0;
        for (var x = 0u; x < nk; x++) {
          var t = 0.0;
          for (var y = 0u; y < nk; y++) { t += a[1][x * nk + y] * p[j][y]; }
          s += p[i][x] * t;
        }
        let v = 0.5 * (a[0][i * nk + j] + s);
        aOut[i * nk + j] = v;
        aOut[j * nk + i] = v;
      }
    }
  }
  for (var i = 0u; i < 8u; i++) { st[S_G + i] = select(0.0, gOut[i], i < nk); }
  for (var i = 0u; i < 64u; i++) { st[S_A + i] = select(0.0, aOut[i], i < nk * nk); }
}

// ---- iteration bookkeeping ----

@compute @workgroup_size(1)
fn iter_begin() {
  if (st[S_DONE] > 0.5) { return; }
  st[S_MOVED] = 0.0;
  st[S_GNSTOP] = 0.0;
}

// Counts the iteration and stops the climb after u.n_iters iterations, or when
// it moved nothing: at once without hops, after two such iterations with one.
// An iteration that moved nothing leaves the state as it found it, so the next
// one of the same batch (same canvas, same rotation centre) would repeat it
// exactly and move nothing either: it is counted here instead of run.
@compute @workgroup_size(1)
fn iter_end() {
  if (gated()) { return; }
  let moved = st[S_MOVED] > 0.5;
  var stall = select(st[S_STALL] + 1.0, 0.0, moved);
  var iterations = st[S_ITER] + 1.0;
  if (!moved && u.hop == 1u && stall < 2.0 && u.next_in_batch == 1u &&
      iterations < f32(u.n_iters)) {
    stall += 1.0;
    iterations += 1.0;
  }
  st[S_STALL] = stall;
  st[S_ITER] = iterations;
  let stalled = !moved && (u.hop == 0u || stall >= 2.0);
  if (stalled || iterations >= f32(u.n_iters)) { st[S_DONE] = 1.0; }
}

// ---- the spline step ----
// A Gauss-Newton step on the B-spline lattice with the pose held: the cell sums
// of ffd_cells assembled per pair of control points, the bending energy R added
// with weight λ, a banded Cholesky solve, and six lengths along the step (packs)
// for the candidate pick. The uniform's np is the parameter count 2·K², mx the
// lattice side K, p0 the step cap and p1 the bending-weight factor.

const FFD_MUS: u32 = 6u;   // step lengths tried; pack FFD_MUS is the live spline
const MAX_PARAMS: u32 = 512u;

fn splineParams() -> u32 { return min(u.np, MAX_PARAMS); }

// Half-bandwidth of the system in parameters: control points more than 3
// lattice steps apart in x or y share no pixel.
fn splineBand() -> u32 { return 2u * (3u * u.mx + 3u) + 1u; }

fn cellSum(direction: u32, at: u32) -> f32 {
  if (direction == 0u) { return sums0[at]; }
  return sums1[at];
}

fn finiteOrZero(v: f32) -> f32 { return select(0.0, v, abs(v) < 1e30); }

// One thread per ordered pair (k, l) of control points: the pair's 2x2 block of
// the matrix at np + row·np + column of out_main, and for k = l the gradient at
// 2k, 2k + 1; both directions weigh ½ when symmetric, the inverse one's gradient
// negated (its spline is −c). Recorded as a gated dispatch; it also skips itself
// once the climb is done.
@compute @workgroup_size(64)
fn ffd_assemble(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (st[S_DONE] > 0.5) { return; }
  let side = i32(max(u.mx, 2u));
  let points = u32(side * side);
  let pair = gid.x;
  if (pair >= points * points) { return; }
  let np = splineParams();
  let pk = pair / points;
  let pl = pair % points;
  let ik = i32(pk) % side;
  let jk = i32(pk) / side;
  let il = i32(pl) % side;
  let jl = i32(pl) / side;
  var m = vec3<f32>(0.0);
  var g = vec2<f32>(0.0);
  if (abs(ik - il) <= 3 && abs(jk - jl) <= 3) {
    let directions = select(1u, 2u, u.sym == 1u);
    let weight = select(1.0, 0.5, u.sym == 1u);
    for (var d = 0u; d < directions; d++) {
      var dm = vec3<f32>(0.0);
      var dg = vec2<f32>(0.0);
      for (var iv = max(max(jk, jl) - 2, 0); iv <= min(min(jk, jl) + 1, side - 1); iv++) {
        for (var iu = max(max(ik, il) - 2, 0); iu <= min(min(ik, il) + 1, side - 1); iu++) {
          let base = FFD_CELL * u32(iv * side + iu);
          for (var jj = 0; jj < 4; jj++) {
            if (clamp(iv - 1 + jj, 0, side - 1) != jk) { continue; }
            for (var ii = 0; ii < 4; ii++) {
              if (clamp(iu - 1 + ii, 0, side - 1) != ik) { continue; }
              if (pk == pl) {
                let at = base + FFD_TAPS + 2u * u32(ii + 4 * jj);
                dg += vec2<f32>(cellSum(d, at), cellSum(d, at + 1u));
              }
              for (var jj2 = 0; jj2 < 4; jj2++) {
                if (clamp(iv - 1 + jj2, 0, side - 1) != jl) { continue; }
                for (var ii2 = 0; ii2 < 4; ii2++) {
                  if (clamp(iu - 1 + ii2, 0, side - 1) != il) { continue; }
                  let at = base + 3u * (10u * tri4(u32(ii), u32(ii2)) + tri4(u32(jj), u32(jj2)));
                  dm += vec3<f32>(cellSum(d, at), cellSum(d, at + 1u), cellSum(d, at + 2u));
                }
              }
            }
          }
        }
      }
      if (d == 1u) { dg = -dg; }
      m += weight * dm;
      g += weight * dg;
    }
  }
  let row = 2u * pk;
  let column = 2u * pl;
  out_main[np + row * np + column] = m.x;
  out_main[np + row * np + column + 1u] = m.y;
  out_main[np + (row + 1u) * np + column] = m.y;
  out_main[np + (row + 1u) * np + column + 1u] = m.z;
  if (pk == pl) {
    out_main[row] = finiteOrZero(g.x);
    out_main[row + 1u] = finiteOrZero(g.y);
  }
}

var<workgroup> fs_diag: array<f32, 512>;  // L's diagonal
var<workgroup> fs_value: f32;
var<workgroup> fs_ok: u32;

// Solves (A + λR + damping) δ = ½g − λRc on the band: the assembled system
// (gradient, then matrix) in aux, the live spline c in sums0, R in bend, the work
// matrix in out_main, δ into S_FD with S_FOK. λ = p1·trace(A) at the climb's
// first solve (0 for a trace that is not positive), then fixed. The
// factorisation keeps L's columns in the upper triangle of the work matrix (L_ij
// at [j][i]) and its diagonal in fs_diag, so that each column takes one barrier.
@compute @workgroup_size(256)
fn ffd_solve(@builtin(local_invocation_id) lid: vec3<u32>) {
  let l = lid.x;
  if (gateOff(l)) { return; }
  let np = splineParams();
  let hb = min(splineBand(), max(np, 1u) - 1u);
  if (l == 0u) {
    var lambda = st[S_LAM];
    if (lambda < 0.0) {
      var trace = 0.0;
      for (var i = 0u; i < np; i++) { trace += aux[np + i * np + i]; }
      lambda = select(0.0, u.p1 * trace, trace > 0.0);
      st[S_LAM] = lambda;
    }
    fs_value = lambda;
    fs_ok = 1u;
  }
  let lambda = workgroupUniformLoad(&fs_value);
  // M = A + λR on the band's lower half; b = ½g − λ·R·c.
  for (var e = l; e < np * (hb + 1u); e += 256u) {
    let i = e / (hb + 1u);
    let back = e % (hb + 1u);
    if (back > i) { continue; }
    let at = i * np + i - back;
    out_main[at] = aux[np + at] + lambda * bend[at];
  }
  for (var i = l; i < np; i += 256u) {
    var rc = 0.0;
    for (var j = select(0u, i - hb, i > hb); j <= min(np - 1u, i + hb); j++) {
      rc += bend[i * np + j] * sums0[j];
    }
    st[S_FD + i] = 0.5 * aux[i] - lambda * rc;
  }
  storageBarrier();
  if (l == 0u) {
    var s = 0.0;
    for (var i = 0u; i < np; i++) { s += abs(out_main[i * np + i]); }
    fs_value = 1e-3 * s / f32(max(np, 1u)) + 1e-20;
  }
  // Levenberg-Marquardt damping: points few pixels reach take no huge steps.
  let damping = workgroupUniformLoad(&fs_value);
  for (var i = l; i < np; i += 256u) {
    out_main[i * np + i] = out_main[i * np + i] * 1.01 + damping;
  }
  for (var j = 0u; j < np; j++) {
    storageBarrier();
    workgroupBarrier();
    var d = out_main[j * np + j];
    if (!(d > 0.0)) {
      d = 1e-30;
      if (l == 0u) { fs_ok = 0u; }
    }
    let r = sqrt(d);
    if (l == 0u) { fs_diag[j] = r; }
    let m = min(hb, np - 1u - j);
    for (var e = l; e < m * m; e += 256u) {
      let a = e / m;
      let b = e % m;
      if (b > a) { continue; }
      let i = j + 1u + a;
      let k = j + 1u + b;
      out_main[i * np + k] -= out_main[i * np + j] * out_main[k * np + j] / d;
    }
    for (var e = l; e < m; e += 256u) {
      let i = j + 1u + e;
      out_main[j * np + i] = out_main[i * np + j] / r;
    }
  }
  storageBarrier();
  workgroupBarrier();
  if (l != 0u) { return; }
  // L·y = b, then Lᵀ·δ = y, in place in S_FD.
  for (var i = 0u; i < np; i++) {
    var s = st[S_FD + i];
    for (var k = select(0u, i - hb, i > hb); k < i; k++) { s -= out_main[k * np + i] * st[S_FD + k]; }
    st[S_FD + i] = s / fs_diag[i];
  }
  for (var n = 0u; n < np; n++) {
    let i = np - 1u - n;
    var s = st[S_FD + i];
    for (var k = i + 1u; k <= min(np - 1u, i + hb); k++) { s -= out_main[i * np + k] * st[S_FD + k]; }
    st[S_FD + i] = s / fs_diag[i];
  }
  var ok = fs_ok == 1u;
  for (var i = 0u; i < np; i++) {
    if (!(abs(st[S_FD + i]) < 1e30)) { ok = false; }
  }
  st[S_FOK] = select(0.0, 1.0, ok);
}

var<workgroup> fg_part: array<f32, 448>;
var<workgroup> fg_scale: f32;

// The packs c + μ·scale·δ for μ = 0.5, 1, 2, 4, 8, 16 (scale keeping the
// longest step's largest change at p0) and the live spline c as pack 6, into
// out_main and negated into out_neg (pack t at t·np); each pack's bending
// penalty max(λ, 0)·pᵀRp; every candidate pose is the current one. Without a
// solved step every pack is c.
@compute @workgroup_size(64)
fn ffd_gn_cands(@builtin(local_invocation_id) lid: vec3<u32>) {
  let l = lid.x;
  if (gateOff(l)) { return; }
  let np = splineParams();
  let hb = splineBand();
  let ok = st[S_FOK] > 0.5;
  var largest = 0.0;
  if (ok) {
    for (var i = l; i < np; i += 64u) { largest = max(largest, abs(st[S_FD + i])); }
  }
  fg_part[l] = largest;
  workgroupBarrier();
  if (l == 0u) {
    var m = 0.0;
    for (var k = 0u; k < 64u; k++) { m = max(m, fg_part[k]); }
    fg_scale = select(1.0, u.p0 / (16.0 * m), 16.0 * m > u.p0);
  }
  let scale = workgroupUniformLoad(&fg_scale);
  var f: array<f32, 7>;
  for (var t = 0u; t < FFD_MUS; t++) { f[t] = select(0.0, 0.5 * f32(1u << t) * scale, ok); }
  for (var i = l; i < np; i += 64u) {
    let c = aux[i];
    let d = select(0.0, st[S_FD + i], ok);
    for (var t = 0u; t <= FFD_MUS; t++) {
      let p = c + f[t] * d;
      out_main[t * np + i] = p;
      out_neg[t * np + i] = -p;
    }
  }
  var acc: array<f32, 7>;
  for (var i = l; i < np; i += 64u) {
    let di = select(0.0, st[S_FD + i], ok);
    var pi: array<f32, 7>;
    for (var t = 0u; t <= FFD_MUS; t++) { pi[t] = aux[i] + f[t] * di; }
    for (var j = select(0u, i - hb, i > hb); j <= min(np - 1u, i + hb); j++) {
      let r = bend[i * np + j];
      if (r == 0.0) { continue; }
      let dj = select(0.0, st[S_FD + j], ok);
      for (var t = 0u; t <= FFD_MUS; t++) { acc[t] += pi[t] * r * (aux[j] + f[t] * dj); }
    }
  }
  for (var t = 0u; t <= FFD_MUS; t++) { fg_part[t * 64u + l] = acc[t]; }
  workgroupBarrier();
  if (l <= FFD_MUS) {
    var s = 0.0;
    for (var k = 0u; k < 64u; k++) { s += fg_part[l * 64u + k]; }
    penalty[l] = max(st[S_LAM], 0.0) * s;
    st[S_MU + l] = select(0.0, 0.5 * f32(1u << l), ok && l < FFD_MUS);
    putCurrent(l);
  }
}

// Makes the picked pack (pick[0] < FFD_MUS) the live spline, forward (out_main)
// and negated (out_neg). Recorded as a gated dispatch; it also skips itself once
// the climb is done, so that a stale pick is never applied.
@compute @workgroup_size(64)
fn ffd_apply(@builtin(local_invocation_id) lid: vec3<u32>) {
  if (st[S_DONE] > 0.5) { return; }
  let k = u32(pick[0]);
  if (k >= FFD_MUS) { return; }
  let np = splineParams();
  for (var i = lid.x; i < np; i += 64u) {
    let v = aux[k * np + i];
    out_main[i] = v;
    out_neg[i] = -v;
  }
}
