// Texel access and bilinear sampling under a homography, shared by the image
// module and the spline-warp module so that both warps compute positions and
// samples alike. The module declares P (with src_w and src_h), src_f and affine.

fn load_t(v: Texel) -> f32 {
  return f32(v);
}

fn store_t(v: f32) -> Texel {
  return Texel(v);
}

// The source at (x, y), edges replicated, on the src_w x src_h grid.
fn at_src(x: i32, y: i32) -> f32 {
  let cx = clamp(x, 0, i32(P.src_w) - 1);
  let cy = clamp(y, 0, i32(P.src_h) - 1);
  return load_t(src_f[u32(cy) * P.src_w + u32(cx)]);
}

// The 3x3 of `affine` (row-major in memory) as a matrix of columns.
fn load_affine() -> mat3x3<f32> {
  return mat3x3<f32>(vec3<f32>(affine[0], affine[3], affine[6]),
                     vec3<f32>(affine[1], affine[4], affine[7]),
                     vec3<f32>(affine[2], affine[5], affine[8]));
}

fn det3(m: mat3x3<f32>) -> f32 {
  return dot(m[0], cross(m[1], m[2]));
}

// inverse3(m) * p: the rows of the inverse are the cross products of the
// columns over the determinant.
fn inverse3_apply(m: mat3x3<f32>, det: f32, p: vec3<f32>) -> vec3<f32> {
  let inv_det = 1.0 / det;
  let r0 = cross(m[1], m[2]) * inv_det;
  let r1 = cross(m[2], m[0]) * inv_det;
  let r2 = cross(m[0], m[1]) * inv_det;
  return vec3<f32>(dot(r0, p), dot(r1, p), dot(r2, p));
}

// Bilinear sample of the src_w x src_h source at the 0-based position (fx, fy);
// 0 outside the source (a NaN position counts as outside).
fn sample_src(fx: f32, fy: f32) -> f32 {
  let inside = fx >= 0.0 && fy >= 0.0 && fx <= f32(P.src_w - 1u) && fy <= f32(P.src_h - 1u);
  if (!inside) {
    return 0.0;
  }
  let x0f = floor(fx);
  let y0f = floor(fy);
  let tx = fx - x0f;
  let ty = fy - y0f;
  let x0 = i32(x0f);
  let y0 = i32(y0f);
  let s00 = at_src(x0, y0);
  let s10 = at_src(x0 + 1, y0);
  let s01 = at_src(x0, y0 + 1);
  let s11 = at_src(x0 + 1, y0 + 1);
  return mix(mix(s00, s10, tx), mix(s01, s11, tx), ty);
}
