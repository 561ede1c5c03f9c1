// ---- plane correlation helpers ----
// Shared by the modules that score every lag of two feature stacks by FFT (the
// dense maps and the sweep), which append this text to their own: the real
// planes of a stack sample, the spectra of two real planes packed in one complex
// plane, and the similarity of one lag's moment sums. The similarity needs
// smi.wgsl's copula functions, which those modules append as well.

const NO_PAIR: u32 = 0xFFFFFFFFu;
// Below this mean local variance of a side's whitened features (1 over the whole
// image) the side shows no contrast at a lag. Rounding leaves about 1e-7.
const FLAT_TRACE: f32 = 1e-4;

// The index of a 1-D kernel laid out by Gpu.flat.
fn flat_index(gid: vec3<u32>, nwg: vec3<u32>) -> u32 {
  return gid.x + gid.y * nwg.x * 256u;
}

fn is_nan(x: f32) -> bool {
  return (bitcast<u32>(x) & 0x7fffffffu) > 0x7f800000u;
}

// Real plane of a premultiplied sample s = [w, w·f0, ..., w·f3]: 0 the weight,
// 1..4 the weighted features, 5..14 w·f_i·f_j in upper-triangle order.
fn real_plane(s: array<f32, 5>, r: u32) -> f32 {
  if (r < 5u) { return s[r]; }
  if (s[0] <= 1e-6) { return 0.0; }
  let first = array<u32, 10>(0u, 0u, 0u, 0u, 1u, 1u, 1u, 2u, 2u, 3u);
  let second = array<u32, 10>(0u, 1u, 2u, 3u, 1u, 2u, 3u, 2u, 3u, 3u);
  let i = first[r - 5u];
  let j = second[r - 5u];
  return s[1u + i] * s[1u + j] / s[0];
}

// The real plane held by a slot: the slot itself without a mask, else the
// slot-th set bit of the mask (0 when there is none).
fn slot_plane(slot: u32, mask: u32) -> u32 {
  if (mask == 0u) { return slot; }
  var seen = 0u;
  for (var p = 0u; p < 15u; p++) {
    if ((mask & (1u << p)) != 0u) {
      if (seen == slot) { return p; }
      seen += 1u;
    }
  }
  return 0u;
}

// The spectrum of slot r at a point from its packed complex plane: Z at the point
// and Z' at the mirror point; the even slot is the real part's, the odd one the
// imaginary part's.
fn unpack(r: u32, z: vec2<f32>, zm: vec2<f32>) -> vec2<f32> {
  if ((r & 1u) == 0u) { return 0.5 * vec2<f32>(z.x + zm.x, z.y - zm.y); }
  return 0.5 * vec2<f32>(z.y + zm.y, zm.x - z.x);
}

// A·conj(B).
fn cross_spectrum(a: vec2<f32>, b: vec2<f32>) -> vec2<f32> {
  return vec2<f32>(a.x * b.x + a.y * b.y, a.y * b.x - a.x * b.y);
}

// Lower Cholesky factor of a 4x4 (row-major); ok false when a pivot is not > 0.
struct Factor4 {
  l: array<f32, 16>,
  ok: bool,
}

fn factor4(g: array<f32, 16>) -> Factor4 {
  var r: Factor4;
  r.ok = true;
  for (var j = 0u; j < 4u; j++) {
    var d = g[5u * j];
    for (var k = 0u; k < j; k++) { d -= r.l[4u * j + k] * r.l[4u * j + k]; }
    if (!(d > 0.0)) {
      r.ok = false;
      return r;
    }
    let root = sqrt(d);
    r.l[5u * j] = root;
    for (var i = j + 1u; i < 4u; i++) {
      var s = g[4u * i + j];
      for (var k = 0u; k < j; k++) { s -= r.l[4u * i + k] * r.l[4u * j + k]; }
      r.l[4u * i + j] = s / root;
    }
  }
  return r;
}

// Upper-triangle index of (i, j): row offsets 0, 4, 7, 9.
fn tri(i: u32, j: u32) -> u32 {
  let a = min(i, j);
  let b = max(i, j);
  return 4u * a - a * (a + 1u) / 2u + b;
}

// The similarity per unit of overlap of one lag: m holds its moment sums divided
// by the overlap (entry 0 unread, entries the kind does not use unread). Kind 0:
// the global SMI, Σ of the squared cross-covariances clamped to [−1, 1]; 1: the
// exact SMI ‖L_A⁻¹·C·L_B⁻ᵀ‖², each side whitened by its own ridged covariance,
// 0 when a side shows no contrast or a factor fails; 2 and 3: the copula scores
// E4 and λmax. nf: the features compared, 3 or 4.
fn moment_smi(m: array<f32, 45>, kind: u32, nf: u32, ridge: f32) -> f32 {
  if (kind >= 2u) { return copula_score(m, kind, ridge); }
  var c: array<f32, 16>;
  for (var i = 0u; i < nf; i++) {
    for (var j = 0u; j < nf; j++) { c[4u * i + j] = m[9u + 4u * i + j] - m[1u + i] * m[5u + j]; }
  }
  if (kind == 0u) {
    var acc = 0.0;
    for (var k = 0u; k < 16u; k++) {
      let v = clamp(c[k], -1.0, 1.0);
      acc += v * v;
    }
    return acc;
  }

  var ga = array<f32, 16>(1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0);
  var gb = ga;
  var trace_a = 0.0;
  var trace_b = 0.0;
  for (var i = 0u; i < nf; i++) {
    for (var j = 0u; j < nf; j++) {
      ga[4u * i + j] = m[25u + tri(i, j)] - m[1u + i] * m[1u + j];
      gb[4u * i + j] = m[35u + tri(i, j)] - m[5u + i] * m[5u + j];
    }
    trace_a += ga[5u * i];
    trace_b += gb[5u * i];
  }
  // The whitened features vary by about 1 per plane; a side whose planes barely
  // vary over this overlap (a blank image, a uniform background) carries no
  // information, and whitening it would only blow up the FFT's rounding noise.
  if (min(trace_a, trace_b) < FLAT_TRACE * 4.0) { return 0.0; }
  let ridge_a = ridge * max(trace_a / 4.0, 1e-12);
  let ridge_b = ridge * max(trace_b / 4.0, 1e-12);
  for (var i = 0u; i < nf; i++) {
    ga[5u * i] += ridge_a;
    gb[5u * i] += ridge_b;
  }
  let fa = factor4(ga);
  let fb = factor4(gb);
  if (!fa.ok || !fb.ok) { return 0.0; }
  // X = L_A⁻¹·C, column by column.
  var x: array<f32, 16>;
  for (var j = 0u; j < 4u; j++) {
    for (var i = 0u; i < 4u; i++) {
      var s = c[4u * i + j];
      for (var k = 0u; k < i; k++) { s -= fa.l[4u * i + k] * x[4u * k + j]; }
      x[4u * i + j] = s / fa.l[5u * i];
    }
  }
  // Y = X·L_B⁻ᵀ, row by row (L_B·yᵀ = xᵀ).
  var acc = 0.0;
  for (var r = 0u; r < 4u; r++) {
    var y: array<f32, 4>;
    for (var i = 0u; i < 4u; i++) {
      var s = x[4u * r + i];
      for (var k = 0u; k < i; k++) { s -= fb.l[4u * i + k] * y[k]; }
      y[i] = s / fb.l[5u * i];
      acc += y[i] * y[i];
    }
  }
  return acc;
}
