/*
 * Switches timestamp profiling on a device and turns the per-pipeline timings it gathers into a
 * text report. setProfiling makes the query set and its resolve buffer once and then keeps them.
 * takeProfileReport first has the Gpu collect pending timings, then takes the device's profile
 * list, which leaves that list empty, and writes the report through appendPiece so that each
 * piece's end offset is recorded. ProfileReport::fittingLength uses those offsets to cut the text
 * only between whole pieces.
 */
#include "gpu/profile.h"

#include <algorithm>
#include <cstdio>

#include "gpu/device.h"
#include "gpu/gpu.h"

namespace pm {
namespace {

// Entries past the first 512 of the taken list are dropped before sorting, so which entries are
// dropped depends on list order, not on time.
constexpr size_t kMaxReportedPipelines = 512;

// Each piece pushes its end offset, so pieceEnds is ascending and its last value equals
// text.size().
void appendPiece(ProfileReport& report, std::string_view piece) {
  report.text.append(piece);
  report.pieceEnds.push_back(report.text.size());
}

// Writes three pieces; 1.5 ms and 12 dispatches give "    1.500", " ms " and "    12". A negative
// snprintf result becomes an empty piece.
void appendTimeAndCount(ProfileReport& report, double milliseconds, uint32_t count) {
  char number[48];
  int n = std::snprintf(number, sizeof number, "%9.3f", milliseconds);
  appendPiece(report, std::string_view(number, size_t(std::max(n, 0))));
  appendPiece(report, " ms ");
  n = std::snprintf(number, sizeof number, "%6u", count);
  appendPiece(report, std::string_view(number, size_t(std::max(n, 0))));
}

}  // namespace

// Switching off always succeeds and keeps the query set. A refused switch-on leaves profiling as
// it was.
bool setProfiling(GpuDevice& device, bool on) {
  if (on && !device.timestampsSupported) return false;
  if (on && !device.querySet) {
    WGPUQuerySetDescriptor descriptor{};
    descriptor.type = WGPUQueryType_Timestamp;
    descriptor.count = kTimestampQueryCount;
    device.querySet = device.api.wgpuDeviceCreateQuerySet(device.device, &descriptor);
    WGPUBufferDescriptor resolve{};
    resolve.usage = WGPUBufferUsage_QueryResolve | WGPUBufferUsage_CopySrc;
    // Each timestamp resolves to 8 bytes, so the buffer holds one 64-bit value per query.
    resolve.size = uint64_t(kTimestampQueryCount) * 8;
    device.resolveBuffer = device.api.wgpuDeviceCreateBuffer(device.device, &resolve);
    if (!device.querySet || !device.resolveBuffer) {
      // Keep nothing half made: a later call tries again from the start.
      if (device.querySet) device.api.wgpuQuerySetRelease(device.querySet);
      if (device.resolveBuffer) {
        device.api.wgpuBufferDestroy(device.resolveBuffer);
        device.api.wgpuBufferRelease(device.resolveBuffer);
      }
      device.querySet = nullptr;
      device.resolveBuffer = nullptr;
      return false;
    }
  }
  // Reached when switching off, or when switching on with both objects in place.
  device.profiling = on;
  return true;
}

// Stops at the first end past capacity. Ends {9,13,19} with capacity 15 give 13. An empty report,
// or a first piece that is too long, gives 0.
size_t ProfileReport::fittingLength(size_t capacity) const {
  size_t length = 0;
  for (size_t end : pieceEnds) {
    if (end > capacity) break;
    length = end;
  }
  return length;
}

ProfileReport takeProfileReport(Gpu& gpu) {
  // Collecting before the swap puts timings that are still pending into this report.
  gpu.collectTimings();
  GpuDevice& device = *gpu.device;
  std::vector<ProfileEntry> entries;
  entries.swap(device.profile);
  if (entries.size() > kMaxReportedPipelines) entries.resize(kMaxReportedPipelines);
  // stable_sort keeps list order among equal totals.
  std::stable_sort(entries.begin(), entries.end(), [](const ProfileEntry& a, const ProfileEntry& b) {
    return a.totalNanoseconds > b.totalNanoseconds;
  });
  double total = 0;
  uint32_t dispatches = 0;
  for (const ProfileEntry& entry : entries) {
    total += entry.totalNanoseconds;
    dispatches += entry.dispatchCount;
  }
  ProfileReport report;
  appendTimeAndCount(report, total * 1e-6, dispatches);
  appendPiece(report, " dispatches  total\n");
  for (const ProfileEntry& entry : entries) {
    appendTimeAndCount(report, entry.totalNanoseconds * 1e-6, entry.dispatchCount);
    appendPiece(report, "  ");
    // A pipeline with no label is printed as "?".
    std::string_view label = gpu.labelOf(entry.pipelineId);
    appendPiece(report, label.empty() ? std::string_view("?") : label);
    appendPiece(report, "\n");
  }
  return report;
}

}  // namespace pm
