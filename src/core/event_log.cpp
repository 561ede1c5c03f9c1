/*
 * Builds the event log's JSON records and manages its buffer. Each producer writes one record
 * through a JsonWriter into the log's scratch string, and appendRecord copies it into items as a
 * line only when the whole record was written. drain hands whole lines to the host and advances
 * head. appendLine compacts the drained prefix before it grows the buffer. The number helpers
 * format values for log texts and spell non-finite values as words.
 */
#include "core/event_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "core/json_writer.h"

namespace pm {
namespace {

// A sign, 309 integer digits, the point and the digits after it.
constexpr size_t kMaxFixedLength = 400;

// Builds one record in the log's scratch and appends it as a line; a record that
// cannot be built is dropped whole.
template <class Write>
void appendRecord(EventLog& log, Write write) {
  // scratch is reused for every record, so its capacity persists. A throw from the writer leaves a
  // partial record there, and returning before appendLine discards it.
  try {
    log.scratch.clear();
    JsonWriter writer(log.scratch);
    write(writer);
  } catch (const std::exception&) {
    return;
  }
  log.appendLine(log.scratch);
}

void controlPoints(JsonWriter& writer, const float* values, size_t count) {
  writer.key("cps");
  if (values) {
    writer.numbers(values, count);
  } else {
    writer.null();
  }
}

}  // namespace

void EventLog::appendLine(std::string_view line) {
  // Compacting only when the line would not fit avoids moving bytes on every append; after the
  // erase the existing capacity may already be enough.
  if (items.size() + line.size() + 1 > items.capacity() && head > 0) {
    items.erase(0, head);  // room may already be there once drained lines go
    head = 0;
  }
  size_t needed = items.size() + line.size() + 1;
  if (needed > items.capacity()) {
    // Grow by half again, so a log the host rarely reads is copied rarely.
    size_t limit = items.max_size();
    // For needed 1000 this gives 1000 + 500 + 128 = 1628. Comparing against limit - needed/2 - 128
    // keeps the sum from passing max_size, and max_size itself is used instead.
    size_t grown = needed > limit - needed / 2 - 128 ? limit : needed + needed / 2 + 128;
    try {
      items.reserve(grown);
    } catch (const std::exception&) {
      return;  // the line is dropped; what is there stays whole
    }
  }
  items.append(line);
  items.push_back('\n');
}

size_t EventLog::drain(char* out, size_t capacity) {
  std::string_view lines = pending();
  size_t take = lines.size();
  if (capacity < take) {
    // Searches only the first capacity bytes for the last newline. For pending "ab\ncd\n" and
    // capacity 4, the newline at index 2 gives take 3, and "cd\n" stays. With capacity 0 there is
    // nothing to search.
    size_t lastNewline = capacity == 0 ? std::string_view::npos : lines.rfind('\n', capacity - 1);
    take = lastNewline == std::string_view::npos ? 0 : lastNewline + 1;
  }
  if (take == 0) return 0;
  std::memcpy(out, lines.data(), take);
  head += take;
  // Once every line is drained, head returns to zero.
  if (head == items.size()) {
    items.clear();  // keeps the capacity
    head = 0;
  }
  return take;
}

void logText(EventLog& log, std::string_view text) {
  text = text.substr(0, kLogMessageLimit);
  appendRecord(log, [&](JsonWriter& writer) {
    writer.beginObject().key("kind").text("log").key("text").text(text).endObject();
  });
}

namespace {

// "nan", "inf" or "-inf", or empty for a finite value.
std::string_view nonFiniteText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return {};
}

}  // namespace

std::string fixedText(double value, int digits) {
  if (std::string_view special = nonFiniteText(value); !special.empty()) return std::string(special);
  char text[kMaxFixedLength];
  // snprintf stops at the buffer's end but returns the full length, so the min keeps the count to
  // the bytes actually held.
  const int length = std::snprintf(text, sizeof text, "%.*f", digits, value);
  return std::string(text, length > 0 ? std::min<size_t>(size_t(length), sizeof text - 1) : 0);
}

std::string scientificText(double value, int digits) {
  if (std::string_view special = nonFiniteText(value); !special.empty()) return std::string(special);
  char text[64];
  const int length = std::snprintf(text, sizeof text, "%.*e", digits, value);
  // An error, or a text that does not fit in 64 bytes, gives an empty string.
  if (length <= 0 || size_t(length) >= sizeof text) return {};
  const std::string_view all(text, size_t(length));
  const size_t e = all.find('e');
  if (e == std::string_view::npos) return std::string(all);
  // Rewrites the exponent as a plain integer. atoi drops a '+' and leading zeros, so "1.50e-02"
  // becomes "1.50e-2" and "3.00e+00" becomes "3.00e0".
  return std::string(all.substr(0, e + 1)) + std::to_string(std::atoi(text + e + 1));
}

void logMessage(EventLog& log, const char* format, ...) {
  // The extra byte holds vsnprintf's terminator, so kLogMessageLimit characters fit. The returned
  // length counts the untruncated message, hence the min below.
  char message[kLogMessageLimit + 1];
  va_list arguments;
  va_start(arguments, format);
  int length = std::vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  if (length < 0) return;
  logText(log, std::string_view(message, std::min(size_t(length), kLogMessageLimit)));
}

void poseEvent(EventLog& log, const double pose[9], const float* controlPointValues,
               size_t count) {
  appendRecord(log, [&](JsonWriter& writer) {
    writer.beginObject().key("kind").text("pose").key("H").numbers(pose, 9);
    controlPoints(writer, controlPointValues, count);
    writer.endObject();
  });
}

void trailEvent(EventLog& log, std::string_view label, double score, double forward,
                const double* inverse, const double pose[9], const float* controlPointValues,
                size_t count) {
  appendRecord(log, [&](JsonWriter& writer) {
    writer.beginObject().key("kind").text("trail").key("label").text(label);
    writer.key("score").number(score).key("fwd").number(forward).key("inv");
    // A null inverse is written as JSON null, not as a number.
    if (inverse) {
      writer.number(*inverse);
    } else {
      writer.null();
    }
    writer.key("H").numbers(pose, 9);
    controlPoints(writer, controlPointValues, count);
    writer.endObject();
  });
}

}  // namespace pm
