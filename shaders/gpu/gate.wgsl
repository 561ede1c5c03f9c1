// Recomputes the indirect arguments of every gated dispatch from the flags as they
// are at this point of the GPU timeline: a slot runs with its own workgroup counts,
// or with none when the done flag or the slot's own flag is set.
struct GatedSlot { x: u32, y: u32, z: u32, flag: u32 }

@group(0) @binding(0) var<storage, read> slots: array<GatedSlot>;
@group(0) @binding(1) var<storage, read> flags: array<f32>;
@group(0) @binding(2) var<storage, read_write> live: array<u32>;
@group(0) @binding(3) var<uniform> u: vec4<u32>;  // x: slot count, y: done-flag index

const NO_FLAG: u32 = 0xFFFFFFFFu;

@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) g: vec3<u32>) {
  let s = g.x;
  if (s >= u.x) { return; }
  let slot = slots[s];
  var off = flags[u.y] > 0.5;
  if (slot.flag != NO_FLAG && flags[slot.flag] > 0.5) { off = true; }
  if (off) {
    live[3u * s] = 0u;
    live[3u * s + 1u] = 0u;
    live[3u * s + 2u] = 0u;
  } else {
    live[3u * s] = slot.x;
    live[3u * s + 1u] = slot.y;
    live[3u * s + 2u] = slot.z;
  }
}
