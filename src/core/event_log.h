// The trace long operations leave for the host: newline-terminated JSON objects
// that collect until pm_events drains them. Only whole lines are ever stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pm {

struct EventLog {
  // Pending lines, oldest first, each ending in '\n', start at `head`; the bytes
  // before it were drained already and are dropped when the buffer next grows, so
  // draining a long log in small reads costs no more than reading it once.
  std::string items;
  size_t head = 0;
  std::string scratch;  // where one record is built before it is appended

  std::string_view pending() const { return std::string_view(items).substr(head); }

  // Appends the bytes and a newline as one line. When the log cannot grow the
  // line is dropped whole; the log stays as it was.
  void appendLine(std::string_view line);

  // Moves the longest run of whole lines that fits in `capacity` bytes into
  // `out` and removes it from the log; returns its length (0 when even the first
  // line does not fit, which then stays for a later call).
  size_t drain(char* out, size_t capacity);
};

// Longest message a "log" record carries; longer messages are cut to this.
inline constexpr size_t kLogMessageLimit = 768;

// Appends a "log" record of the printf-style message, cut to kLogMessageLimit
// bytes (a cut inside a UTF-8 character makes the record carry the byte array).
void logMessage(EventLog& log, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Appends a "log" record of `text`, cut to kLogMessageLimit bytes.
void logText(EventLog& log, std::string_view text);

// Numbers inside log texts: `digits` digits after the point ("12.5"), or one
// significant digit, `digits` more and a plain exponent ("1.50e-2", "3.00e0").
// NaN is "nan" and an infinity "inf" or "-inf" in both.
std::string fixedText(double value, int digits);
std::string scientificText(double value, int digits);

// Records that cannot be stored (memory ran out) are dropped whole; the
// producer carries on.

// Appends a "pose" record: the pose and the control points (none when null).
void poseEvent(EventLog& log, const double pose[9], const float* controlPoints,
               size_t count);

// Appends a "trail" record of one optimisation step. `inverse` null writes null.
void trailEvent(EventLog& log, std::string_view label, double score, double forward,
                const double* inverse, const double pose[9], const float* controlPoints,
                size_t count);

}  // namespace pm
