// Client of the machine-learning service reached under the server's plugin
// resource path: forecasting jobs, holidays, outlier detectors, their alerts
// and forecasts. Every answer comes in one envelope whose "data" is the result.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "mlapi/records.h"
#include "orvcom/core.h"

namespace transport {
class RoundTripper;
}
namespace backend {
struct QueryDataResponse;
}

namespace mlapi {

// Prometheus duration notation (y, w, d, h, m, s, ms, largest first): "1h30m",
// "1d", "0s". Nanoseconds with millisecond resolution.
core::Result<std::int64_t> ParseDuration(std::string_view text);
std::string FormatDuration(std::int64_t nanos);

struct BasicAuth {
  std::string Username;
  std::optional<std::string> Password;
};

struct Config {
  std::string BearerToken;                     // empty: none
  std::optional<mlapi::BasicAuth> BasicAuth;          // sent as "Authorization: Basic" when there is no token
  std::shared_ptr<transport::RoundTripper> Client;  // none: New builds one
  std::int64_t NumRetries = 0;                 // attempts after the first
  std::chrono::milliseconds RetryPause{5000};  // between attempts
};

class Client {
 public:
  // Fails when the base URL does not parse.
  static core::Result<std::shared_ptr<Client>> New(const std::string& baseURL, Config cfg);

  core::Result<Job> NewJob(const core::Context& ctx, const Job& job) const;
  core::Result<std::vector<Job>> Jobs(const core::Context& ctx) const;
  core::Result<Job> GetJob(const core::Context& ctx, const std::string& id) const;
  core::Result<Job> UpdateJob(const core::Context& ctx, const Job& job) const;
  core::Status DeleteJob(const core::Context& ctx, const std::string& id) const;
  core::Result<Job> LinkHolidaysToJob(const core::Context& ctx, const std::string& id,
                                      const std::vector<std::string>& holidays) const;
  core::Result<backend::QueryDataResponse> ForecastJob(const core::Context& ctx, const ForecastRequest& req) const;

  core::Result<Holiday> NewHoliday(const core::Context& ctx, const Holiday& holiday) const;
  core::Result<std::vector<Holiday>> Holidays(const core::Context& ctx) const;
  core::Result<Holiday> GetHoliday(const core::Context& ctx, const std::string& id) const;
  core::Result<Holiday> UpdateHoliday(const core::Context& ctx, const Holiday& holiday) const;
  core::Status DeleteHoliday(const core::Context& ctx, const std::string& id) const;

  core::Result<OutlierDetector> NewOutlierDetector(const core::Context& ctx, const OutlierDetector& d) const;
  core::Result<std::vector<OutlierDetector>> OutlierDetectors(const core::Context& ctx) const;
  core::Result<OutlierDetector> GetOutlierDetector(const core::Context& ctx, const std::string& id) const;
  core::Result<OutlierDetector> UpdateOutlierDetector(const core::Context& ctx, const OutlierDetector& d) const;
  core::Status DeleteOutlierDetector(const core::Context& ctx, const std::string& id) const;

  core::Result<Alert> NewJobAlert(const core::Context& ctx, const std::string& jobID, const Alert& a) const;
  core::Result<std::vector<Alert>> JobAlerts(const core::Context& ctx, const std::string& jobID) const;
  core::Result<Alert> JobAlert(const core::Context& ctx, const std::string& jobID, const std::string& id) const;
  core::Result<Alert> UpdateJobAlert(const core::Context& ctx, const std::string& jobID, const Alert& a) const;
  core::Status DeleteJobAlert(const core::Context& ctx, const std::string& jobID, const std::string& id) const;
  core::Result<Alert> NewOutlierAlert(const core::Context& ctx, const std::string& outlierID, const Alert& a) const;
  core::Result<std::vector<Alert>> OutlierAlerts(const core::Context& ctx, const std::string& outlierID) const;
  core::Result<Alert> OutlierAlert(const core::Context& ctx, const std::string& outlierID,
                                   const std::string& id) const;
  core::Result<Alert> UpdateOutlierAlert(const core::Context& ctx, const std::string& outlierID,
                                         const Alert& a) const;
  core::Status DeleteOutlierAlert(const core::Context& ctx, const std::string& outlierID,
                                  const std::string& id) const;

  // One operation of the table: its method and path template.
  struct Operation;

 private:
  Client() = default;
  // Sends with retries; the body of a successful answer, checked to be one
  // when `decode` is set.
  core::Result<std::string> request(const core::Context& ctx, const Operation& op,
                                    const std::vector<std::string>& ids, const std::optional<std::string>& body) const;
  // Sends a bodiless operation whose answer is not read (the deletions).
  core::Status send(const core::Context& ctx, const Operation& op, const std::vector<std::string>& ids) const;
  template <typename T>
  core::Result<T> call(const core::Context& ctx, const Operation& op, const std::vector<std::string>& ids,
                       const std::optional<std::string>& body) const;

  Config config_;
  std::string origin_;    // scheme://host[:port]
  std::string basePath_;  // normalised, without trailing slash
  std::string authorization_;
};

}  // namespace mlapi
