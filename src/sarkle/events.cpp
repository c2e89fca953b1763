/*
 * Turns each outcome of a pull into a line of text and keeps a tally for the summary. Record
 * counts an event in the table behind Summary, then formats and writes it; copies of that Summary
 * share the table, so AsString on an earlier copy includes later events. Console works apart from
 * this, with notes and log lines on two streams.
 */
#include "sarkle/events.h"

#include <cstdlib>
#include <iostream>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

namespace sarkle {

// The number leads the defaulted comparison, so it sets the order in a summary: not found, pulled,
// failed.
const EventType ResourceNotFound{0, "resource-not-found", "not found"};
const EventType ResourcePulled{1, "resource-pulled", "pulled"};
const EventType ResourceFailure{2, "resource-failure", "failed"};

std::string EventToPlainText(const Event& event) {
  if (event.Details.empty()) return fmt::format("{} {}\n", event.ResourceRef, event.Type.HumanReadable);
  return fmt::format("{} {}: {}\n", event.ResourceRef, event.Type.HumanReadable, event.Details);
}

std::string Pluraliser(long long count, std::string_view noun) {
  if (count == 1) return fmt::format("1 {}", noun);
  return fmt::format("{} {}s", count, noun);
}

std::string Summary::AsString(std::string_view noun) const {
  std::string out;
  // Follows the map's key order. With noun "file", counts of 2 pulled and 1 failed give "2 files
  // pulled, 1 file failed"; a table without non-zero counts gives "".
  for (const auto& [type, count] : *EventCounts) {
    if (count == 0) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", Pluraliser(count, noun), type.HumanReadable);
  }
  return out;
}

WriterRecorder::WriterRecorder(std::ostream& out, EventFormatter formatter, sarkle::Summary summary)
    : out_(&out), formatter_(std::move(formatter)), summary_(std::move(summary)) {}

void WriterRecorder::Record(const Event& event) {
  // A type's first event starts from zero. Counting comes before the write, so failed output does
  // not lose the event.
  ++(*summary_.EventCounts)[event.Type];
  std::string text = formatter_ ? formatter_(event) : EventToPlainText(event);
  out_->write(text.data(), static_cast<std::streamsize>(text.size()));
  out_->flush();
  // Error flags left set would make the stream refuse later events.
  out_->clear();
}

bool ColourWanted(int fd) {
  if (!::isatty(fd)) return false;
  const char* no_colour = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset.
  if (no_colour != nullptr && *no_colour != '\0') return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

Console::Console(std::ostream& notes, std::ostream& log, bool colour)
    : notes_(&notes), log_(&log), colour_(colour) {}

Console& Console::Default() {
  // Colour is decided once, at the first call, from standard output alone.
  static Console console(std::cout, std::cerr, ColourWanted(STDOUT_FILENO));
  return console;
}

void Console::Note(int colour, std::string_view object, bool has_object, std::string_view message) {
  // Only the message is coloured; the reset code keeps colour off whatever follows.
  std::string text = colour_ ? fmt::format("\x1b[{}m{}\x1b[0m", colour, message) : std::string(message);
  std::string line = has_object ? fmt::format("{} {}\n", object, text) : text + "\n";
  notes_->write(line.data(), static_cast<std::streamsize>(line.size()));
  notes_->flush();
  notes_->clear();
}

void Console::Info(std::string_view object, std::string_view message) { Note(32, object, true, message); }
void Console::Info(std::string_view message) { Note(32, {}, false, message); }
void Console::Warn(std::string_view object, std::string_view message) { Note(33, object, true, message); }
void Console::Warn(std::string_view message) { Note(33, {}, false, message); }
void Console::Error(std::string_view object, std::string_view message) { Note(31, object, true, message); }
void Console::Error(std::string_view message) { Note(31, {}, false, message); }

void Console::LogInfo(std::string_view message) {
  std::string line = fmt::format("[INFO] {}\n", message);
  log_->write(line.data(), static_cast<std::streamsize>(line.size()));
  log_->flush();
  log_->clear();
}

}  // namespace sarkle
