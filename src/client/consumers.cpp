// The decoders of answers that are not JSON.
#include <nlohmann/json.hpp>

#include "client/runtime.h"
#include "core/xml.h"
#include "core/yaml.h"

namespace client {

namespace {

// An empty body counts as blank too, since the search then finds nothing and returns npos.
bool Blank(std::string_view body) { return body.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// A text target takes the body as it came, any other the decoded value.
core::Status Deliver(std::string_view body, const nlohmann::json& value, PayloadTarget& target) {
  if (target.HoldsText()) return target.FromBytes(body);
  return target.FromJSON(value);
}

}  // namespace

// Delivers the first document only; later ones are parsed but dropped. A text target still gets
// the whole body, though only after it has parsed as YAML.
core::Status ConsumeYAML(std::string_view body, PayloadTarget& target) {
  if (Blank(body)) return core::Fail(core::Error(kEmptyBody));
  auto docs = core::ReadYAML(body, "YAML answer");
  if (!docs) return core::Fail(docs.error());
  // A text of comments alone holds no document.
  if (docs->empty()) return core::Fail(core::Error(kEmptyBody));
  return Deliver(body, docs->front(), target);
}

core::Status ConsumeXML(std::string_view body, PayloadTarget& target) {
  if (Blank(body)) return core::Fail(core::Error(kEmptyBody));
  auto value = core::ReadXML(body);
  if (!value) return core::Fail(value.error().Wrap("xml"));
  return Deliver(body, *value, target);
}

// Tests for an empty body rather than a blank one, because blanks are data in CSV: a body of one
// space is a record with the field " ".
core::Status ConsumeCSV(std::string_view body, PayloadTarget& target) {
  if (body.empty()) return core::Fail(core::Error(kEmptyBody));
  auto records = ReadCSV(body);
  if (!records) return core::Fail(records.error().Wrap("csv"));
  return Deliver(body, nlohmann::json(*records), target);
}

core::Status ConsumeText(std::string_view body, PayloadTarget& target) { return target.FromBytes(body); }

// Reads character by character, collecting a field, then a record. The text a,"b""c" gives one
// record with the fields a and b"c. Records may differ in length, and an empty line gives a record
// of one empty field.
core::Result<std::vector<std::vector<std::string>>> ReadCSV(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  size_t line = 1;
  size_t i = 0;
  // The clear calls matter: a moved-from string or vector has an unspecified content, and both are
  // used again for the next record.
  auto end_record = [&] {
    record.push_back(std::move(field));
    field.clear();
    records.push_back(std::move(record));
    record.clear();
  };
  while (i < text.size()) {
    if (text[i] == '"' && field.empty()) {
      // A quoted field runs to the quote that is not doubled.
      const size_t start_line = line;
      ++i;
      for (;;) {
        if (i >= text.size()) return core::Failf("record on line {}: a quoted field is not closed", start_line);
        char c = text[i++];
        if (c == '"') {
          if (i < text.size() && text[i] == '"') {
            field += '"';
            ++i;
            continue;
          }
          break;
        }
        if (c == '\n') ++line;
        field += c;
      }
      // The separator is only looked at here, not consumed; the outer loop then ends the field or
      // the record on it.
      if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r')
        return core::Failf("record on line {}: text after a quoted field", line);
      continue;
    }
    char c = text[i++];
    if (c == ',') {
      record.push_back(std::move(field));
      field.clear();
    } else if (c == '\r' && i < text.size() && text[i] == '\n') {
      // "\r\n" ends the record at the "\n"
    } else if (c == '\n') {
      end_record();
      ++line;
    } else if (c == '"') {
      return core::Failf("record on line {}: a quote inside an unquoted field", line);
    } else {
      field += c;
    }
  }
  // Adds a last record that has no line break. "a,b\n" leaves nothing over, while "a," still owes
  // an empty second field. A closing "" leaves both field and record empty, so only the final
  // quote shows that a record is there.
  if (!field.empty() || !record.empty() || (!text.empty() && text.back() == '"')) end_record();
  return records;
}

}  // namespace client
