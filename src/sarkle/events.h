// Events of a pull, the recorder that counts and writes them, and the console
// notes and log lines of the resource-file export.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace sarkle {

using EventSeverity = std::uint8_t;

struct EventType {
  EventSeverity Severity = 0;
  std::string ID;
  std::string HumanReadable;

  auto operator<=>(const EventType&) const = default;
  bool operator==(const EventType&) const = default;
};

extern const EventType ResourceNotFound;  // 0 "resource-not-found" "not found"
extern const EventType ResourcePulled;    // 1 "resource-pulled" "pulled"
extern const EventType ResourceFailure;   // 2 "resource-failure" "failed"

struct Event {
  EventType Type;
  std::string ResourceRef;
  std::string Details;
};

using EventFormatter = std::function<std::string(const Event&)>;

// "<ref> <word>: <details>\n", or "<ref> <word>\n" without details.
std::string EventToPlainText(const Event& event);

// "1 <noun>" or "<n> <noun>s".
std::string Pluraliser(long long count, std::string_view noun);

// Counts per event type. Copies share one count table.
struct Summary {
  std::shared_ptr<std::map<EventType, long long>> EventCounts =
      std::make_shared<std::map<EventType, long long>>();

  // "<n> <noun>s <word>" for every non-zero count, joined by ", ".
  std::string AsString(std::string_view noun) const;
};

// Receives every outcome of a pull.
class EventsRecorder {
 public:
  virtual ~EventsRecorder() = default;
  virtual void Record(const Event& event) = 0;
};

// Counts each event and writes its text to a stream in one write; write
// errors are ignored.
class WriterRecorder : public EventsRecorder {
 public:
  WriterRecorder(std::ostream& out, EventFormatter formatter, sarkle::Summary summary = {});
  void Record(const Event& event) override;
  // Shares the count table.
  sarkle::Summary Summary() const { return summary_; }

 private:
  std::ostream* out_;
  EventFormatter formatter_;
  sarkle::Summary summary_;
};

// Coloured notes (green, yellow, red) on one stream and the levelled log
// (level info) on another.
class Console {
 public:
  Console(std::ostream& notes, std::ostream& log, bool colour);
  // Standard output and standard error; colour only on a terminal, without
  // "NO_COLOR" set and with "TERM" other than "dumb".
  static Console& Default();

  void Info(std::string_view object, std::string_view message);
  void Info(std::string_view message);
  void Warn(std::string_view object, std::string_view message);
  void Warn(std::string_view message);
  void Error(std::string_view object, std::string_view message);
  void Error(std::string_view message);

  void LogInfo(std::string_view message);
  // Below the log level: not written.
  void LogDebug(std::string_view message) {}

 private:
  void Note(int colour, std::string_view object, bool has_object, std::string_view message);

  std::ostream* notes_;
  std::ostream* log_;
  bool colour_;
};

// Whether colour codes may be written to a stream with the given descriptor.
bool ColourWanted(int fd);

}  // namespace sarkle
