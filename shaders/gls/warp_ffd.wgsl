// The spline warp: like the image module's homography warp, with a cubic B-spline
// displacement added either before the homography (lattice on the source image)
// or after it (lattice on the canvas's frame). The host puts the Texel alias in
// front and the image module's sampling helpers (texel_sampling.wgsl) behind, so
// that with a zero lattice both warps give the same bits.

// The first twenty fields of the image module's block, so one block binds to both.
struct Params {
  w: u32,
  h: u32,
  src_w: u32,
  src_h: u32,
  n_sigma: u32,
  n_angle: u32,
  n_r: u32,
  max_points: u32,
  tau: f32,
  radius: f32,
  min_contrast: f32,
  scale: f32,
  nt: f32,
  inlier2: f32,
  n_query: u32,
  n_db: u32,
  seed: u32,
  n_trials: u32,
  grid: u32,
  kp_offset: u32,
}

// gx x gy lattice points over an rw x rh image; (ox, oy) turns an output pixel
// into a pixel of the destination frame; _0 is 1 when the lattice lives on the
// source image.
struct F {
  gx: u32,
  gy: u32,
  rw: u32,
  rh: u32,
  ox: f32,
  oy: f32,
  _0: f32,
  _1: f32,
}

@group(0) @binding(0) var<uniform> P: Params;
@group(0) @binding(1) var<storage, read> src_f: array<Texel>;
@group(0) @binding(2) var<storage, read_write> dst_f: array<Texel>;
@group(0) @binding(4) var<storage, read> cps: array<f32>;
@group(0) @binding(5) var<uniform> u: F;
@group(0) @binding(16) var<storage, read_write> affine: array<f32>;

// Uniform cubic B-spline basis at t in [0, 1].
fn bspline(t: f32) -> vec4<f32> {
  let t2 = t * t;
  let t3 = t2 * t;
  let s = 1.0 - t;
  return vec4<f32>(s * s * s / 6.0, (3.0 * t3 - 6.0 * t2 + 4.0) / 6.0,
                   (-3.0 * t3 + 3.0 * t2 + 3.0 * t + 1.0) / 6.0, t3 / 6.0);
}

// Displacement in pixels at the 0-based position (xf, yf) of the lattice's image;
// zero outside it. Control points are in half-image units.
fn ffd(xf: f32, yf: f32) -> vec2<f32> {
  let gx = max(u.gx, 2u);
  let gy = max(u.gy, 2u);
  let rw = f32(max(u.rw, 2u));
  let rh = f32(max(u.rh, 2u));
  if (!(xf >= 0.0 && yf >= 0.0 && xf <= rw - 1.0 && yf <= rh - 1.0)) {
    return vec2<f32>(0.0, 0.0);
  }
  let hx = max(rw, 1.0) * 0.5;
  let hy = max(rh, 1.0) * 0.5;
  let spx = max(rw - 1.0, 1.0) / f32(gx - 1u);
  let spy = max(rh - 1.0, 1.0) / f32(gy - 1u);
  let su = xf / spx;
  let sv = yf / spy;
  let iu = floor(su);
  let iv = floor(sv);
  let bu = bspline(clamp(su - iu, 0.0, 1.0));
  let bv = bspline(clamp(sv - iv, 0.0, 1.0));
  var d = vec2<f32>(0.0, 0.0);
  for (var jj = 0; jj < 4; jj++) {
    let j = clamp(i32(iv) - 1 + jj, 0, i32(gy) - 1);
    for (var ii = 0; ii < 4; ii++) {
      let i = clamp(i32(iu) - 1 + ii, 0, i32(gx) - 1);
      let o = 2u * (u32(j) * gx + u32(i));
      d += bu[ii] * bv[jj] * vec2<f32>(cps[o] * hx, cps[o + 1u] * hy);
    }
  }
  return d;
}

@compute @workgroup_size(8, 8)
fn warp_ffd(@builtin(global_invocation_id) g: vec3<u32>) {
  if (g.x >= P.w || g.y >= P.h) {
    return;
  }
  let i = g.y * P.w + g.x;
  let m = load_affine();
  let det = det3(m);
  if (!(abs(det) >= 1e-12)) {
    dst_f[i] = store_t(0.0);
    return;
  }
  if (u._0 > 0.5) {
    let q = inverse3_apply(m, det, vec3<f32>(f32(g.x) + 1.0, f32(g.y) + 1.0, 1.0));
    if (!(abs(q.z) >= 1e-8)) {
      dst_f[i] = store_t(0.0);
      return;
    }
    let p = vec2<f32>(q.x / q.z - 1.0, q.y / q.z - 1.0);
    let s = p + ffd(p.x, p.y);
    dst_f[i] = store_t(sample_src(s.x, s.y));
    return;
  }
  let d = ffd(f32(g.x) + u.ox, f32(g.y) + u.oy);
  let q = inverse3_apply(m, det, vec3<f32>(f32(g.x) + 1.0 + d.x, f32(g.y) + 1.0 + d.y, 1.0));
  if (!(abs(q.z) >= 1e-8)) {
    dst_f[i] = store_t(0.0);
    return;
  }
  dst_f[i] = store_t(sample_src(q.x / q.z - 1.0, q.y / q.z - 1.0));
}
