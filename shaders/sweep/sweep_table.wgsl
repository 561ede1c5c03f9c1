// The sweep's kernels that follow the plane-pair table: every candidate sampled
// onto its window of the coarse canvas, correlated with the fixed image's window
// at every shift by FFT, and scored per shift from the moment sums.
//
// The host builds this module once per table and score kind and prepends what
// the table fixes: the constants N_REAL, N_CPLX, N_OUT, NF and KIND, and three
// functions unrolled over the table's planes, so that no kernel indexes a local
// array by a value it only knows at run time (which a CPU device runs through
// memory):
//   pack_planes(v, o, area): the real slots of sample v, two per complex plane,
//     written from planes_out[o] on, one plane every `area` elements;
//   cross_spectra(ia, t, tm, ow, owm, area): the output spectra of a point t and
//     of its mirror point tm from the packed spectra of a candidate (spectra_a
//     from ia) and of the fixed image (spectra_b), written from planes_out[ow]
//     and planes_out[owm] on;
//   moment_ratios(ic, area, den): the correlations of one shift (corr from ic)
//     divided by den, in the moment-sum order, 0 where the table makes none.
// It then appends sweep_shared.wgsl, this text, the plane-correlation helpers and
// smi.wgsl's copula functions.

@group(0) @binding(1) var<storage, read> spectra_a: array<vec2<f32>>;
@group(0) @binding(2) var<storage, read> spectra_b: array<vec2<f32>>;
@group(0) @binding(4) var<storage, read_write> planes_out: array<vec2<f32>>;
@group(0) @binding(1) var<storage, read> corr: array<vec2<f32>>;

// ---- packing ----

struct Sample {
  head: vec4<f32>,  // planes 0..3
  tail: f32,        // plane 4
}

// Adds the bilinear blend of the stack (il, src_w x src_h) at 0-based (x, y);
// nothing when a neighbour lies outside the stack.
fn tap(s: ptr<function, Sample>, x: f32, y: f32) {
  let x0 = floor(x);
  let y0 = floor(y);
  if (!(x0 >= 0.0 && y0 >= 0.0 && x0 + 1.0 < f32(u.src_w) && y0 + 1.0 < f32(u.src_h))) { return; }
  let fx = x - x0;
  let fy = y - y0;
  let p = u32(y0) * u.src_w + u32(x0);
  let q = p + u.src_w;
  let w00 = (1.0 - fx) * (1.0 - fy);
  let w10 = fx * (1.0 - fy);
  let w01 = (1.0 - fx) * fy;
  let w11 = fx * fy;
  (*s).head += w00 * il[2u * p] + w10 * il[2u * p + 2u] + w01 * il[2u * q] + w11 * il[2u * q + 2u];
  (*s).tail += w00 * il[2u * p + 1u].x + w10 * il[2u * p + 3u].x + w01 * il[2u * q + 1u].x +
               w11 * il[2u * q + 3u].x;
}

// Point (x, y) of image gid.z's planes (planes_out): canvas cell (x0 + x, y0 + y)
// of its window, averaged over k x k taps mapped through its record, as the
// table's real slots two per complex plane; 0 outside the window or the canvas.
@compute @workgroup_size(8, 8, 1)
fn pack_sweep(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  let b = gid.z;
  if (x >= u.nx || y >= u.ny) { return; }
  let r = RECORD * (u.cand0 + b);
  let cx = u32(in_c[r + 10u]) + x;
  let cy = u32(in_c[r + 11u]) + y;
  var s: Sample;
  if (x < u.win_x && y < u.win_y && cx < u.grid && cy < u.grid) {
    let k = max(u32(in_c[r + 9u]), 1u);
    let row0 = vec3<f32>(in_c[r], in_c[r + 1u], in_c[r + 2u]);
    let row1 = vec3<f32>(in_c[r + 3u], in_c[r + 4u], in_c[r + 5u]);
    let row2 = vec3<f32>(in_c[r + 6u], in_c[r + 7u], in_c[r + 8u]);
    for (var ty = 0u; ty < k; ty++) {
      let py = u.oy + (f32(cy) + (f32(ty) + 0.5) / f32(k)) * u.cell;
      for (var tx = 0u; tx < k; tx++) {
        let px = u.ox + (f32(cx) + (f32(tx) + 0.5) / f32(k)) * u.cell;
        let p = vec3<f32>(px, py, 1.0);
        let qz = dot(row2, p);
        if (abs(qz) < 1e-8) { continue; }
        tap(&s, dot(row0, p) / qz - 1.0, dot(row1, p) / qz - 1.0);
      }
    }
    let taps = 1.0 / f32(k * k);
    s.head *= taps;
    s.tail *= taps;
  }
  let v = array<f32, 5>(s.head.x, s.head.y, s.head.z, s.head.w, s.tail);
  let area = u.nx * u.ny;
  pack_planes(v, b * N_CPLX * area + y * u.nx + x, area);
}

// ---- correlation ----

// Output planes b·N_OUT + o (planes_out) of candidate b = gid.z at a point t of
// the half plane y ≤ ny/2 (x ≤ nx/2 on the rows y = 0 and ny/2, which are their
// own mirror rows) and at its mirror point: for every pair-list entry o the two
// correlation spectra as X1 + i·X2; after the inverse transform its real part is
// correlation 2o and its imaginary part correlation 2o + 1, as circular
// cross-correlations R(t) = Σ_q moving[q + t]·fixed[q]. The packed planes are
// read once per pair of points.
@compute @workgroup_size(256)
fn cmul_sweep(@builtin(global_invocation_id) gid: vec3<u32>,
              @builtin(num_workgroups) nwg: vec3<u32>) {
  let area = u.nx * u.ny;
  let t = flat_index(gid, nwg);
  let half_y = u.ny / 2u;
  if (t >= (half_y + 1u) * u.nx) { return; }
  let b = gid.z;
  let x = t % u.nx;
  let y = t / u.nx;
  if ((y == 0u || y == half_y) && x > u.nx / 2u) { return; }
  let tm = ((u.ny - y) % u.ny) * u.nx + (u.nx - x) % u.nx;
  let ow = b * N_OUT * area;
  cross_spectra(b * N_CPLX * area, t, tm, ow + t, ow + tm, area);
}

// ---- the per-shift score ----

// (a − c) mod n for a shift that may be negative.
fn wrap_lag(a: u32, c: u32, n: u32) -> u32 {
  let d = i32(a) - i32(c);
  return u32(((d % i32(n)) + i32(n)) % i32(n));
}

// Score map of candidate gid.z (out_a, nx·ny): n times the similarity of the
// sums at each shift, 0 where the overlap n falls below max(min_n, 8 % of the
// overlap at the shift that leaves the moving image where the candidate put it).
// The overlap n is correlation 0, the real part of output 0.
@compute @workgroup_size(256)
fn combine_sweep(@builtin(global_invocation_id) gid: vec3<u32>,
                 @builtin(num_workgroups) nwg: vec3<u32>) {
  let area = u.nx * u.ny;
  let t = flat_index(gid, nwg);
  if (t >= area) { return; }
  let b = gid.z;
  let r = RECORD * (u.cand0 + b);
  let zx = wrap_lag(u.fx0, u32(in_c[r + 10u]), u.nx);
  let zy = wrap_lag(u.fy0, u32(in_c[r + 11u]), u.ny);
  let ic = b * N_OUT * area;
  let n = corr[ic + t].x;
  let floor_n = max(f32(u.min_n), 0.08 * max(corr[ic + zy * u.nx + zx].x, 0.0));
  var score = 0.0;
  if (n >= floor_n) {
    let den = max(n, 1e-8);
    score = n * moment_smi(moment_ratios(ic + t, area, den), KIND, NF, u.ridge);
    if (is_nan(score)) { score = 0.0; }
  }
  out_a[b * area + t] = score;
}
