// Data responses: status helpers, JSON form and deep copies.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "runtime/records.h"

namespace backend {

inline bool StatusIsValid(int32_t s) { return s >= 100 && s <= 599; }
// The standard reason phrase; that of 500 for a status without one.
std::string StatusText(int32_t s);
// 504 for a time-out (core::kTimeout, a context's deadline), 401 for a refused
// permission, 502 for a failed request (transport::kURLError), network operation
// (net::kOpError, the SOCKS dialer's too) or refused connection, else 500.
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
