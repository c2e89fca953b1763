// Frame as a text table.
#include <fmt/format.h>

#include "data/encode.h"
#include "data/frame.h"

namespace data {
namespace {

// "2024-01-02 03:04:05.5 +0000 UTC": fraction without trailing zeros, offset, zone abbreviation.
std::string TimeText(const Time& t) {
  // Shifting the seconds by the zone offset makes ToCivil yield local clock time. The offset is in
  // whole seconds, so the nanoseconds need no change.
  auto [offset, abbrev] = ZoneAt(t);
  CivilTime c = ToCivil(t.sec + offset);
  std::string out = DateTimeText(c, t.nsec, ' ');
  // The sign is split off so that division works on a positive number: -12600 gives 3 hours and
  // 210 % 60 = 30 minutes, printed as -0330.
  int a = offset < 0 ? -offset : offset;
  out += fmt::format(" {}{:02d}{:02d} {}", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60, abbrev);
  return out;
}

std::string CellText(const Field& f, int64_t row) {
  auto [v, present] = f.ConcreteAt(row);
  if (!present || !v.has_value()) return "null";
  // Nullable and plain fields share the cases below. Each any_cast must name the exact type held
  // for that field type, or it throws.
  switch (NonNullableType(f.Type())) {
#define DATA_INT(T, Name) \
  case FieldType##Name: return std::to_string(std::any_cast<T>(v));
    DATA_INT(int8_t, Int8) DATA_INT(int16_t, Int16) DATA_INT(int32_t, Int32) DATA_INT(int64_t, Int64)
    DATA_INT(uint8_t, Uint8) DATA_INT(uint16_t, Uint16) DATA_INT(uint32_t, Uint32) DATA_INT(uint64_t, Uint64)
#undef DATA_INT
    case FieldTypeFloat32: return FormatFloat(std::any_cast<float>(v), true, FloatForm::kShort);
    case FieldTypeFloat64: return FormatFloat(std::any_cast<double>(v), false, FloatForm::kShort);
    case FieldTypeString: return std::any_cast<std::string>(v);
    case FieldTypeBool: return std::any_cast<bool>(v) ? "true" : "false";
    case FieldTypeTime: return TimeText(std::any_cast<Time>(v));
    case FieldTypeJSON: return std::string(std::any_cast<RawJSON>(v).view());
    case FieldTypeEnum: return std::to_string(std::any_cast<EnumItemIndex>(v).v);
    default: return "";
  }
}

// Yields at least one line, even for empty text, and a trailing newline adds an empty last line.
// The views point into s, which must outlive them.
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string_view::npos; start = nl + 1) out.push_back(s.substr(start, nl - start));
  out.push_back(s.substr(start));
  return out;
}

// Counts UTF-8 code points by skipping continuation bytes, so a two-byte é counts as 1. Wide or
// combining characters are not treated specially.
size_t Width(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Border, "+" at crossings, "|" between columns, a rule under the header, left aligned.
std::string Render(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  if (header.empty()) return "";
  std::vector<size_t> width(header.size(), 0);
  // Widens each column to its longest line. A row must not have more cells than the header,
  // because width is indexed by cell position.
  auto measure = [&](const std::vector<std::string>& cells) {
    for (size_t c = 0; c < cells.size(); ++c)
      for (auto line : Lines(cells[c])) width[c] = std::max(width[c], Width(line));
  };
  measure(header);
  for (auto& r : rows) measure(r);
  std::string rule = "+";
  // The extra 2 matches the single space that emit puts on each side of a cell.
  for (size_t w : width) rule += std::string(w + 2, '-') + "+";
  rule += '\n';
  std::string out = rule;
  // Prints one table row over as many text lines as its tallest cell needs; shorter cells are
  // filled with blanks.
  auto emit = [&](const std::vector<std::string>& cells) {
    std::vector<std::vector<std::string_view>> split;
    size_t height = 1;
    for (auto& cell : cells) {
      split.push_back(Lines(cell));
      height = std::max(height, split.back().size());
    }
    for (size_t l = 0; l < height; ++l) {
      out += '|';
      for (size_t c = 0; c < cells.size(); ++c) {
        std::string_view text = l < split[c].size() ? split[c][l] : std::string_view();
        out += ' ';
        out += text;
        out += std::string(width[c] - Width(text) + 1, ' ');
        out += '|';
      }
      out += '\n';
    }
  };
  emit(header);
  out += rule;
  for (auto& r : rows) emit(r);
  // Without rows, the rule under the header already closes the table.
  if (!rows.empty()) out += rule;
  return out;
}

}  // namespace

// Builds the header and cell texts, cuts them to the limits and hands them to Render. The
// dimensions line gives the frame's full size even when the table is cut. A RowLen failure is
// passed on.
core::Result<std::string> Frame::StringTable(int64_t maxFields, int64_t maxRows) const {
  if (maxFields == 1)
    return core::Fail(core::Error(
        fmt::format("maxFields must be less than 0 (unlimited) or greather than 2, got {}", maxFields)));
  auto rows = RowLen();
  if (!rows) return core::Fail(rows.error());
  const int64_t fields = static_cast<int64_t>(Fields.size());
  std::string out = fmt::format("Name: {}\nDimensions: {} Fields by {} Rows\n", Name, fields, *rows);

  // The marker column counts toward the limit: with 10 fields and maxFields 3, two are shown and
  // the third column reads "...+8 field...". Zero or a negative limit shows all fields.
  bool cut_fields = maxFields > 0 && maxFields < fields;
  int64_t shown = cut_fields ? maxFields - 1 : fields;
  std::vector<std::string> header;
  for (int64_t i = 0; i < shown; ++i) {
    const Field& f = *Fields[static_cast<size_t>(i)];
    header.push_back(fmt::format("Name: {}\nLabels: {}\nType: {}", f.Name, f.Labels ? LabelsString(*f.Labels) : "",
                                 String(f.Type())));
  }
  if (cut_fields) header.push_back(fmt::format("...+{} field...", fields - maxFields + 1));

  int64_t take = *rows;
  bool cut_rows = false;
  if (maxRows == 0) {
    take = 0;
  } else if (maxRows > 0 && maxRows < *rows) {
    // The marker row likewise takes one of the allowed rows: maxRows 5 of 20 prints four and a row
    // of dots. Zero prints no rows, and a negative limit prints all.
    take = maxRows - 1;
    cut_rows = true;
  }
  std::vector<std::vector<std::string>> body;
  for (int64_t r = 0; r < take; ++r) {
    std::vector<std::string> cells;
    for (int64_t i = 0; i < shown; ++i) cells.push_back(CellText(*Fields[static_cast<size_t>(i)], r));
    // Keeps the row as long as the header, which has the marker column too.
    if (cut_fields) cells.push_back("...");
    body.push_back(std::move(cells));
  }
  if (cut_rows) body.emplace_back(header.size(), "...");
  return out + Render(header, body);
}

}  // namespace data
