/*
 * Turns data responses into JSON and back, and builds deep copies on top of that pair. The two
 * marshal functions share WriteResponse and the two unmarshal functions share ReadResponse, so the
 * single and the keyed form follow the same field rules. Writing reports a failure through a
 * status argument, while reading leaves it in the JSONReader, which the callers check at the end.
 * A failed response without a usable HTTP status gets one derived from its error.
 */
#include "runtime/dataresponse.h"

#include <fmt/format.h>

#include "core/context.h"
#include "core/syserror.h"
#include "data/encode.h"
#include "data/framejson.h"
#include "data/json_reader.h"
#include "http/http.h"
#include "runtime/handlers.h"
#include "runtime/netconn.h"

namespace backend {

namespace {

// The time-out test comes first, so an error that is both a URL error and a time-out gives 504,
// not 502.
int32_t Guess(const core::Error& e) {
  if (e.Is(core::kTimeout) || e.Is(core::kDeadlineExceeded)) return 504;
  if (e.Is(core::kPermissionDenied)) return 401;
  if (e.Is(transport::kURLError) || e.Is(net::kOpError) || e.Is(core::kConnectionRefused)) return 502;
  return 500;
}

void WriteResponse(std::string& out, const DataResponse& r, core::Status& st) {
  out += '{';
  bool first = true;
  int32_t status = r.Status;
  if (r.Error) {
    out += "\"error\":";
    data::AppendValueString(out, r.Error->message());
    // An error with an unusable status gets one derived from the error: Status 0 with a time-out
    // is written as 504. Without an error, 0 is written as 200 and another value outside 100 to
    // 599 leaves the field out.
    if (!StatusIsValid(status)) status = ResponseStatusFromError(*r.Error);
    out += ",\"errorSource\":";
    data::AppendValueString(out, r.ErrorSource);
    first = false;
  }
  if (StatusIsValid(status) || status == 0) {
    if (!first) out += ',';
    out += fmt::format("\"status\":{}", status == 0 ? 200 : status);
    first = false;
  }
  if (r.Frames) {
    if (!first) out += ',';
    auto frames = data::MarshalFramesJSON(*r.Frames);
    if (!frames) {
      st = core::Fail(frames.error());
      return;
    }
    out += "\"frames\":" + *frames;
  }
  out += '}';
}

void ReadResponse(data::JSONReader& rd, DataResponse& r) {
  if (!rd.BeginObject()) return;
  bool first = true;
  std::string key;
  while (rd.NextKey(first, key)) {
    if (key == "error") {
      std::string text;
      if (!rd.ReadString(text)) return;
      r.Error = core::Error(text);
    } else if (key == "errorSource") {
      if (!rd.ReadString(r.ErrorSource)) return;
    } else if (key == "status") {
      std::string_view tok;
      if (!rd.ReadNumber(tok)) return;
      auto v = data::ParseSignedToken(tok);
      // Exponents and fractions are refused by their spelling, so 2e2 and 200.0 fail although both
      // equal 200.
      if (!v || *v < INT32_MIN || *v > INT32_MAX || tok.find_first_of(".eE") != std::string_view::npos)
        return rd.Fail("ReadInt32", "overflow or not an integer");
      r.Status = static_cast<int32_t>(*v);
    } else if (key == "frames") {
      bool f_first = true;
      if (!rd.BeginArray()) {
        // BeginArray can answer false without an error; Frames then stays unset and the next key
        // is read.
        if (!rd.ok()) return;
        continue;
      }
      r.Frames.emplace();
      while (rd.More(f_first)) {
        auto f = std::make_shared<data::Frame>();
        try {
          data::ReadFrameJSON(rd, *f);
        } catch (const data::Misuse& e) {
          rd.FailWith(core::Error(e.what()));
        }
        if (!rd.ok()) return;
        r.Frames->push_back(std::move(f));
      }
      if (!rd.ok()) return;
    } else {
      return rd.Fail("bind l2", "unexpected field: " + key);
    }
  }
}

}  // namespace

std::string StatusText(int32_t s) {
  std::string_view phrase = transport::StatusText(s);
  return std::string(phrase.empty() ? transport::StatusText(500) : phrase);
}

int32_t ResponseStatusFromError(const core::Error& err) {
  int32_t s = Guess(err);
  // 500 also means that nothing matched, so only then is the direct cause asked.
  if (s != 500) return s;
  if (err.cause()) return Guess(*err.cause());
  return 500;
}

core::Result<std::string> MarshalDataResponseJSON(const DataResponse& r) {
  std::string out;
  core::Status st = core::Ok();
  WriteResponse(out, r, st);
  if (!st) return core::Fail(st.error());
  return out;
}

core::Result<std::string> MarshalQueryDataResponseJSON(const QueryDataResponse& r) {
  std::string out = "{\"results\":";
  // Unset Responses give {"results":null}, an empty map gives {"results":{}}.
  if (!r.Responses) return out + "null}";
  out += '{';
  bool first = true;
  for (auto& [ref, resp] : *r.Responses) {  // std::map: ascending byte order
    if (!first) out += ',';
    first = false;
    data::AppendValueString(out, ref);
    out += ':';
    core::Status st = core::Ok();
    WriteResponse(out, resp, st);
    if (!st) return core::Fail(st.error());
  }
  return out + "}}";
}

core::Status UnmarshalQueryDataResponseJSON(std::string_view text, QueryDataResponse& r) {
  data::JSONReader rd(text);
  bool seen = false, first = true;
  std::string key;
  if (rd.BeginObject()) {
    while (rd.NextKey(first, key)) {
      if (key != "results") {
        rd.Fail("bind l1", "unexpected field: " + key);
        break;
      }
      if (seen) {
        rd.Fail("read results", "already found results");
        break;
      }
      seen = true;
      std::map<std::string, DataResponse> responses;
      bool r_first = true;
      std::string ref;
      if (rd.BeginObject()) {
        while (rd.NextKey(r_first, ref)) {
          DataResponse resp;
          ReadResponse(rd, resp);
          if (!rd.ok()) break;
          responses[ref] = std::move(resp);
        }
      }
      if (!rd.ok()) break;
      // Assigned only once the whole object has been read, so an error inside results leaves r as
      // it was. A reference id that occurs twice keeps its later response.
      r.Responses = std::move(responses);
    }
  }
  if (!rd.ok()) return core::Fail(*rd.error());
  return core::Ok();
}

core::Result<DataResponse> UnmarshalDataResponseJSON(std::string_view text) {
  data::JSONReader rd(text);
  DataResponse r;
  ReadResponse(rd, r);
  if (!rd.ok()) return core::Fail(*rd.error());
  return r;
}

// Copies by way of the JSON form, so the copy has what that form keeps: Status 0 without an error
// comes back as 200, and the error object is rebuilt from its message alone. A failure in either
// direction gives a blank response.
DataResponse DeepCopy(const DataResponse& r) {
  auto text = MarshalDataResponseJSON(r);
  if (!text) return DataResponse{};
  auto copy = UnmarshalDataResponseJSON(*text);
  return copy ? std::move(*copy) : DataResponse{};
}

void DeepCopyInto(const QueryDataResponse& from, QueryDataResponse& to) {
  if (!from.Responses) {
    to.Responses.reset();
    return;
  }
  // emplace drops what to held before, so from and to must be different objects.
  to.Responses.emplace();
  for (auto& [ref, r] : *from.Responses) (*to.Responses)[ref] = DeepCopy(r);
}

core::Status StreamSender::SendFrame(const data::Frame& frame, int include) {
  auto json = data::FrameToJSON(frame, include);
  if (!json) return core::Fail(json.error());
  return SendBytes(*json);
}

}  // namespace backend
