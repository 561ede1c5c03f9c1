// Per-pipeline GPU timing from timestamp queries, and its text report.
#pragma once

#include <string>
#include <vector>

#include "core/errors.h"

namespace pm {

struct Gpu;
struct GpuDevice;

// Switches timing on or off. Returns false when asked to switch on and the device
// has no timestamp queries. The query set is made on first use and kept.
bool setProfiling(GpuDevice& device, bool on);

// The report of everything timed since the last report, longest first: a total line,
// then one line per pipeline label ("<ms> ms <count>  <label>"). Empties the profile.
// The text is written in pieces (a number, a word, a label): a caller with too
// little room keeps only the pieces that fit whole.
struct ProfileReport {
  std::string text;
  std::vector<size_t> pieceEnds;
  // The length of the longest prefix of whole pieces within `capacity`.
  size_t fittingLength(size_t capacity) const;
};
ProfileReport takeProfileReport(Gpu& gpu);

}  // namespace pm
