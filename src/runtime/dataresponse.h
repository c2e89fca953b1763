// Data responses: status helpers, JSON form and deep copies.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "runtime/records.h"

namespace backend {

// Marks for errors whose response status is known: 504, 401 and 502.
extern const core::Sentinel kTimeoutError;     // "timeout"
extern const core::Sentinel kPermissionError;  // "permission denied"
extern const core::Sentinel kNetworkError;     // "network error"

inline bool StatusIsValid(int32_t s) { return s >= 100 && s <= 599; }
// Reason phrase; that of 500 for a status without one.
std::string StatusText(int32_t s);
// 504 time-out, 401 permission, 502 network or URL, else 500 (one level of cause looked at).
int32_t ResponseStatusFromError(const core::Error& err);

// {"error","errorSource","status","frames"}, in that order.
core::Result<std::string> MarshalDataResponseJSON(const DataResponse& r);
// {"results":{refId:response,...}}, reference ids sorted.
core::Result<std::string> MarshalQueryDataResponseJSON(const QueryDataResponse& r);
// Replaces Responses when "results" is present.
core::Status UnmarshalQueryDataResponseJSON(std::string_view text, QueryDataResponse& r);
// Reads one data response object.
core::Result<DataResponse> UnmarshalDataResponseJSON(std::string_view text);

DataResponse DeepCopy(const DataResponse& r);
void DeepCopyInto(const QueryDataResponse& from, QueryDataResponse& to);

}  // namespace backend
