// The report resource's time and text rules, open to the tests.
#pragma once

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "client/record.h"
#include "core/error.h"

namespace core::tz {
class Zone;
}

namespace orvane::report {

// "<number> <unit>" with one blank; unit hours, days, weeks or months.
core::Result<std::pair<int64_t, std::string>> parseCustomReportInterval(const std::string& value);
// Split at every ",", no trimming; and the reverse.
std::vector<std::string> SplitComma(const std::string& text);
std::string JoinComma(const std::vector<std::string>& parts);
// A date without zone is taken as UTC and written in the zone's offset; one
// with an offset is accepted only under "GMT".
core::Result<models::DateTime> formatDate(const std::string& text, const core::tz::Zone& zone);
core::Result<models::DateTime> checkTimezoneFormatDate(const std::string& text, const core::tz::Zone& zone);
// RFC 3339 with whole seconds, in the offset the value carries.
std::string WholeSeconds(const models::DateTime& t);
// (stored instant, new instant, skip): skip when only the stored text has an
// offset and the new one has none.
struct DateTimes {
  models::DateTime::TimePoint stored, next;
  bool skip;
};
DateTimes checkDateTime(const std::string& stored, const std::string& next);
bool checkStartTimeDiff(const std::string& stored, const std::string& next, models::DateTime::TimePoint now);
bool checkEndTimeDiff(const std::string& stored, const std::string& next);
bool IsTimeText(const std::string& text);

}  // namespace orvane::report
