// The pose algebra in f32, the twin of src/climb/lie.cpp under the same names; a
// module that moves poses carries this text as its tail. Poses are row-major
// array<f32, 9>; products, inverses and the exponential series run on the
// native mat3x3 (column-major), reached through toM and fromM, because chains
// of products over plain arrays miscompile on some drivers.

fn toM(a: array<f32, 9>) -> mat3x3<f32> {
  return mat3x3<f32>(vec3<f32>(a[0], a[3], a[6]), vec3<f32>(a[1], a[4], a[7]),
                     vec3<f32>(a[2], a[5], a[8]));
}

fn fromM(m: mat3x3<f32>) -> array<f32, 9> {
  return array<f32, 9>(m[0].x, m[1].x, m[2].x, m[0].y, m[1].y, m[2].y, m[0].z, m[1].z, m[2].z);
}

fn mul3(a: array<f32, 9>, b: array<f32, 9>) -> array<f32, 9> {
  return fromM(toM(a) * toM(b));
}

// [[iso + al, ga − th, tx], [ga + th, iso − al, ty], [px, py, z]]: iso = sg/3 and
// z = −2·iso for the homography group, iso = sg and a zero last row otherwise.
fn hat(x: array<f32, 8>, homog: bool) -> array<f32, 9> {
  var iso = x[3];
  var z = 0.0;
  var px = 0.0;
  var py = 0.0;
  if (homog) {
    iso = x[3] / 3.0;
    z = -2.0 * iso;
    px = x[6];
    py = x[7];
  }
  return array<f32, 9>(iso + x[4], x[5] - x[2], x[0], x[5] + x[2], iso - x[4], x[1], px, py, z);
}

fn vee(a: array<f32, 9>, homog: bool) -> array<f32, 8> {
  var x: array<f32, 8>;
  x[0] = a[2];
  x[1] = a[5];
  x[2] = (a[3] - a[1]) / 2.0;
  x[5] = (a[3] + a[1]) / 2.0;
  if (homog) {
    let t = (a[0] + a[4] + a[8]) / 3.0;
    let d0 = a[0] - t;
    let d1 = a[4] - t;
    x[3] = 3.0 * (d0 + d1) / 2.0;
    x[4] = (d0 - d1) / 2.0;
    x[6] = a[6];
    x[7] = a[7];
  } else {
    x[3] = (a[0] + a[4]) / 2.0;
    x[4] = (a[0] - a[4]) / 2.0;
  }
  return x;
}

fn expm3Squarings(n: f32) -> u32 {
  if (!(n > 0.5)) { return 0u; }
  return u32(clamp(ceil(log2(2.0 * n)), 0.0, 10.0));
}

// Scaling and squaring with the Taylor series to the 13th power.
fn expm3(a: array<f32, 9>) -> array<f32, 9> {
  var n = 0.0;
  for (var k = 0u; k < 9u; k++) { n = max(n, abs(a[k])); }
  let s = expm3Squarings(n);
  let b = toM(a) * exp2(-f32(s));
  let one = mat3x3<f32>(vec3<f32>(1.0, 0.0, 0.0), vec3<f32>(0.0, 1.0, 0.0),
                        vec3<f32>(0.0, 0.0, 1.0));
  var t = one;
  var p = one;
  for (var k = 1u; k <= 13u; k++) {
    p = (p * b) * (1.0 / f32(k));
    t = t + p;
  }
  for (var k = 0u; k < s; k++) { t = t * t; }
  return fromM(t);
}

fn destN(w: f32, h: f32) -> array<f32, 9> {
  let fw = max(w, 1.0);
  let fh = max(h, 1.0);
  return array<f32, 9>(2.0 / fw, 0.0, -(fw + 1.0) / fw, 0.0, 2.0 / fh, -(fh + 1.0) / fh,
                       0.0, 0.0, 1.0);
}

fn destNInv(w: f32, h: f32) -> array<f32, 9> {
  let fw = max(w, 1.0);
  let fh = max(h, 1.0);
  return array<f32, 9>(fw / 2.0, 0.0, (fw + 1.0) / 2.0, 0.0, fh / 2.0, (fh + 1.0) / 2.0,
                       0.0, 0.0, 1.0);
}

fn projectGroup(h: array<f32, 9>, homog: bool) -> array<f32, 9> {
  var m = h;
  let d = h[8];
  if (abs(d) > 1e-12) {
    for (var k = 0u; k < 9u; k++) { m[k] = h[k] / d; }
  }
  if (!homog) {
    m[6] = 0.0;
    m[7] = 0.0;
    m[8] = 1.0;
  }
  return m;
}

// The pose after the tangent step x, w and h being the fixed image's size.
fn composeN(h0: array<f32, 9>, x: array<f32, 8>, homog: bool, w: f32, h: f32) -> array<f32, 9> {
  let m = toM(destNInv(w, h)) * toM(expm3(hat(x, homog))) * toM(destN(w, h)) * toM(h0);
  return projectGroup(fromM(m), homog);
}

fn translateL(dx: f32, dy: f32, h: array<f32, 9>) -> array<f32, 9> {
  var m = h;
  for (var k = 0u; k < 3u; k++) {
    m[k] = h[k] + dx * h[6u + k];
    m[3u + k] = h[3u + k] + dy * h[6u + k];
  }
  return m;
}

// The inverse by the adjugate (rows: cross products of the columns) over the
// determinant, its magnitude floored at 1e-30, and one Newton step X·(2I − m·X).
fn invM(m: mat3x3<f32>) -> mat3x3<f32> {
  let r0 = cross(m[1], m[2]);
  let r1 = cross(m[2], m[0]);
  let r2 = cross(m[0], m[1]);
  let det = dot(m[0], r0);
  let x = transpose(mat3x3<f32>(r0, r1, r2)) * (1.0 / (sign(det) * max(abs(det), 1e-30)));
  let two = mat3x3<f32>(vec3<f32>(2.0, 0.0, 0.0), vec3<f32>(0.0, 2.0, 0.0),
                        vec3<f32>(0.0, 0.0, 2.0));
  return x * (two - m * x);
}

// X ↦ c + e^σ·R(θ)·(X − c) about (cx, cy).
fn simAbout(theta: f32, sigma: f32, cx: f32, cy: f32) -> array<f32, 9> {
  let s = exp(sigma);
  let c = s * cos(theta);
  let n = s * sin(theta);
  return array<f32, 9>(c, -n, cx - c * cx + n * cy, n, c, cy - n * cx - c * cy, 0.0, 0.0, 1.0);
}
