// rows_scores: the rows of a batch's output planes transformed back after
// corr_columns, and every shift of each row scored. The host prepends
// sweep_shared.wgsl, the table's constants (N_OUT, NF, KIND, ...), sweep_score
// written out for the score kind, and NX (the plane width), R0 (NX/8), ITEMS and
// SC (1/NX); it appends the entry point, whose row transform it writes out for
// NX, then the plane-correlation helpers and the copula functions.

@group(0) @binding(1) var<storage, read> corr: array<vec2<f32>>;
@group(0) @binding(7) var<storage, read> tw: array<vec2<f32>>;

var<workgroup> sa: array<vec2<f32>, NX>;
var<workgroup> partial: array<f32, 8>;

// Whether some moving cell reaches lag index i of n: below the batch's span, or
// one of the fixed window's negative lags.
fn lag_reached(i: u32, span: u32, fwin: u32, n: u32) -> bool {
  return i < span || i + fwin > n;
}

// (a − c) mod n for a shift that may be negative.
fn wrap_lag(a: u32, c: u32, n: u32) -> u32 {
  let d = i32(a) - i32(c);
  return u32(((d % i32(n)) + i32(n)) % i32(n));
}

// The overlap at lag (zx, zy) of the candidate whose output planes start at ic:
// that point of plane 0's real part, summed directly from row zy (still
// transformed along the columns only) by the workgroup's 8 invocations; 0 at a
// lag no moving cell reaches, as the transform would give but for rounding.
fn overlap_at(ic: u32, zx: u32, zy: u32, t: u32) -> f32 {
  let reached = lag_reached(zy, u.span_y, u.fwin_y, u.ny) && lag_reached(zx, u.span_x, u.fwin_x, NX);
  var sum = 0.0;
  for (var kx = t; reached && kx < NX; kx += 8u) {
    let z = corr[ic + zy * NX + kx];
    let w = tw[(kx * zx) % NX];
    sum += z.x * w.x - z.y * w.y;
  }
  partial[t] = sum;
  workgroupBarrier();
  sum = 0.0;
  for (var k = 0u; k < 8u; k++) { sum += partial[k]; }
  return sum * SC;
}
