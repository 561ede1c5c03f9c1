// The keypoint record both feature modules (gls_mift.wgsl, pos_gift.wgsl) share,
// spliced into each by the host.

// A keypoint: 1-based position, score (<= 0: not described), the scale of its
// level.
struct Kp {
  x: f32,
  y: f32,
  score: f32,
  pad: f32,
}

// Rounds half away from zero.
fn round_away(v: f32) -> f32 {
  return sign(v) * floor(abs(v) + 0.5);
}
