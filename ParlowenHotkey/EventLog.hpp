#pragma once

#include "ParlowenHotkey/EventFields.hpp"
#include "Platform/Core/Clock.hpp"
#include "Platform/Core/Json.hpp"

#include <filesystem>
#include <string>

namespace parlowen {

/// The application's JSON-lines records: the event log
/// "<data root>/logs/native_events.jsonl", and the appender that the other
/// record files (history, local output, feedback) write through.
///
/// Every line is one compact JSON object followed by a line feed. A line is
/// written with one write on a descriptor opened to create-or-append, under a
/// lock per file, so appends from any number of threads never interleave and
/// never overwrite one another, the first line of a new file included. When
/// a file ends in a line cut short (a crash during an append), the append
/// starts with a line feed, so the new line is never glued onto the
/// fragment. The files are only ever appended to, and only when they are
/// regular files (a FIFO or a device in their place takes no line).
class EventLog {
 public:
  /// `dataRoot` is the application data root; `clock` stamps the events and
  /// must outlive the log.
  EventLog(std::filesystem::path dataRoot, const platform::Clock& clock);

  /// Appends one event: the caller's `fields` (an object; null counts as
  /// empty) with "created_at" (now, "YYYY-MM-DDTHH:MM:SSZ") and then "event"
  /// set over any caller field of the same name. Callable from any thread;
  /// every failure is swallowed, and an event that cannot be serialised (a
  /// text that is not UTF-8) is dropped whole.
  void appendNativeEvent(const std::string& event, const platform::Json& fields) const;

  /// Writes `object` as it is as one line of `file`, creating its folder
  /// (with missing parents) and the file as needed. False when the object
  /// cannot be serialised or the line was not written whole. An existing
  /// file that cannot be opened for appending is left untouched.
  static bool appendJSONLine(const platform::Json& object, const std::filesystem::path& file);

  /// "<data root>/logs".
  std::filesystem::path logsDirectory() const { return dataRoot_ / "logs"; }
  /// "<data root>/logs/native_events.jsonl".
  std::filesystem::path nativeEventsFile() const { return logsDirectory() / "native_events.jsonl"; }

 private:
  std::filesystem::path dataRoot_;
  const platform::Clock& clock_;
};

/// The fields as a JSON object, each value of its own type (null for a
/// `nullptr` value).
platform::Json eventFieldsJSON(const EventFields& fields);

}  // namespace parlowen
