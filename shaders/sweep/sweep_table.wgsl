// The sweep's kernel that follows the plane-pair table: every candidate (or the
// fixed image) sampled onto its window of the coarse canvas as the table's real
// planes, two per complex plane, ready for the forward transforms.
//
// The host builds this module once per table and score kind and prepends what
// the table fixes: the constants N_REAL, N_CPLX, N_OUT, NF and KIND, and
// pack_planes(v, o, area), the real slots of sample v written from planes_out[o]
// on, one plane every `area` elements, unrolled over the table's planes so that
// no kernel indexes a local array by a value it only knows at run time (which a
// CPU device runs through memory). It then appends sweep_shared.wgsl, this text,
// the plane-correlation helpers and smi.wgsl's copula functions.

@group(0) @binding(4) var<storage, read_write> planes_out: array<vec2<f32>>;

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
