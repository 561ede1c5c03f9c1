// Speed of the settings text (print and read back), the number printer and the
// event log, host only. One line per case: the best of several runs.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/event_log.h"
#include "core/json_writer.h"
#include "core/settings.h"

using pm::bench::bestMilliseconds;

int main() {
  // Each timed run prints or reads this many texts, so one text's cost is the run time over
  // kTexts: 20 ms over 2000 texts is 10 us per text.
  constexpr int kTexts = 2000;
  pm::Settings settings;
  std::string text;
  double writeMs = bestMilliseconds(5, [&] {
    for (int i = 0; i < kTexts; ++i) {
      text.clear();
      // Clearing first makes each pass a fresh print, so after the loop `text` holds exactly one
      // settings text, which the reading case below takes as its input.
      pm::writeSettingsJson(text, settings);
    }
  });
  std::printf("settings_print     %5d texts of %zu bytes  %8.2f ms  %6.2f us/text\n", kTexts, text.size(),
              writeMs, writeMs * 1e3 / kTexts);

  double readMs = bestMilliseconds(5, [&] {
    // Reads back the text just printed from these same settings, so every call applies the values
    // they already hold; the result is discarded.
    for (int i = 0; i < kTexts; ++i) (void)pm::applySettingsJson(settings, text);
  });
  std::printf("settings_configure %5d texts of %zu bytes  %8.2f ms  %6.2f us/text\n", kTexts, text.size(),
              readMs, readMs * 1e3 / kTexts);

  constexpr int kNumbers = 200000;
  std::mt19937_64 random(1);
  std::vector<double> values(kNumbers);
  for (double& value : values) {
    // The mask clears the sign bit and the lowest exponent bit, so the exponent field is never all
    // ones and no infinity or NaN comes out; every value is positive.
    uint64_t bits = random() & 0x7FEFFFFFFFFFFFFFull;  // finite
    std::memcpy(&value, &bits, sizeof value);
  }
  std::vector<double> everyday(kNumbers);
  std::uniform_real_distribution<double> poseEntry(-1000, 1000);
  for (double& value : everyday) value = poseEntry(random);
  for (auto [name, sample] : {std::pair{"any double", &values}, std::pair{"pose entries", &everyday}}) {
    char digits[pm::kMaxPositionalLength];
    size_t total = 0;
    double printMs = bestMilliseconds(5, [&] {
      // Summing the returned lengths keeps each call's result in use.
      for (double value : *sample) total += pm::formatShortestPositional(value, digits);
    });
    std::printf("number_text        %-22s %8.2f ms  %6.1f ns/value\n", name, printMs,
                printMs * 1e6 / kNumbers);
  }

  constexpr int kEvents = 100000;
  const double pose[9] = {1.01, 0.02, -3.5, -0.02, 0.99, 4.25, 1e-5, -2e-5, 1};
  std::vector<float> cps(32, 0.0125f);
  pm::EventLog log;
  double trailMs = bestMilliseconds(5, [&] {
    // Each run starts from an empty log, so logBytes below is what one run of kEvents lines
    // leaves.
    log = pm::EventLog{};
    for (int i = 0; i < kEvents; ++i) {
      double inverse = 0.5;
      pm::trailEvent(log, "GN \xc3\x97" "0.5", 0.61, 0.6, &inverse, pose, cps.data(), cps.size());
    }
  });
  size_t logBytes = log.pending().size();
  std::vector<char> drained(1 << 16);
  // One run only: the first run drains the log empty, so a second would time nothing.
  double drainMs = bestMilliseconds(1, [&] {
    while (log.drain(drained.data(), drained.size()) != 0) {
    }
  });
  std::printf("trail_events       %6d lines, %5.1f MB  %8.2f ms  %6.2f us/line\n", kEvents, logBytes / 1e6,
              trailMs, trailMs * 1e3 / kEvents);
  std::printf("events_drain       64 KiB reads           %8.2f ms  %6.1f MB/s\n", drainMs,
              logBytes / 1e3 / drainMs);
  return 0;
}
