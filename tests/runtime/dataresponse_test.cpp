#include <gtest/gtest.h>

#include "backend.pb.h"
#include "data/frame.h"
#include "runtime/admission.h"
#include "runtime/convert.h"
#include "runtime/dataresponse.h"

namespace backend {
namespace {

TEST(DataResponseJSON, WriterForms) {
  struct Case {
    const char* name;
    DataResponse r;
    std::string want;
  };
  DataResponse empty_frames;
  empty_frames.Frames.emplace();
  DataResponse failed;
  failed.Error = core::Error("boom");
  failed.ErrorSource = "downstream";
  DataResponse timed_out;
  timed_out.Error = core::Error("slow").SetCause(core::Error(kTimeoutError));
  DataResponse odd;
  odd.Status = 700;
  Case cases[] = {
      {"no frames", DataResponse{}, R"({"status":200})"},
      {"empty frame list", std::move(empty_frames), R"({"status":200,"frames":[]})"},
      {"error", std::move(failed), R"({"error":"boom","errorSource":"downstream","status":500})"},
      {"status from the cause", std::move(timed_out), R"({"error":"slow","errorSource":"","status":504})"},
      {"invalid status", std::move(odd), R"({})"},
  };
  for (auto& c : cases) {
    auto got = MarshalDataResponseJSON(c.r);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(DataResponseJSON, ReadWriteAndCopies) {
  QueryDataResponse q;
  ASSERT_TRUE(UnmarshalQueryDataResponseJSON(
      R"({"results":{"B":{"status":404},"C":{"error":"50% done","errorSource":"plugin"},"A":{"frames":[{"schema":{"refId":"x","fields":[]}}]}}})", q));
  ASSERT_TRUE(q.Responses);
  EXPECT_EQ(q.Responses->at("B").Status, 404);
  EXPECT_FALSE(q.Responses->at("B").Frames);
  EXPECT_EQ(q.Responses->at("C").Error->message(), "50% done");
  auto text = MarshalQueryDataResponseJSON(q);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"results":{"A":{"status":200,"frames":[{"schema":{"refId":"x","fields":[]},"data":{"values":[]}}]},)"
            R"("B":{"status":404},"C":{"error":"50% done","errorSource":"plugin","status":500}}})");
  QueryDataResponse copy;
  DeepCopyInto(q, copy);
  EXPECT_EQ(*MarshalQueryDataResponseJSON(copy), *text);
  EXPECT_NE(copy.Responses->at("A").Frames->at(0), q.Responses->at("A").Frames->at(0));

  struct Bad {
    const char* in;
    const char* want;
  };
  const Bad bad[] = {
      {R"({"results":{},"results":{}})", "read results: already found results"},
      {R"({"foo":1})", "bind l1: unexpected field: foo"},
      {R"({"results":{"A":{"frame":[]}}})", "bind l2: unexpected field: frame"},
      {R"({"results":{"A":{"status":1.5}}})", "ReadInt32"},
  };
  for (auto& b : bad) {
    QueryDataResponse r;
    auto st = UnmarshalQueryDataResponseJSON(b.in, r);
    ASSERT_FALSE(st) << b.in;
    EXPECT_NE(st.error().message().find(b.want), std::string::npos) << st.error().message();
  }
}

TEST(DataResponseProto, FramesStatusAndRefIDs) {
  QueryDataResponse q;
  q.Responses.emplace();
  DataResponse r;
  r.Frames.emplace();
  r.Frames->push_back(std::make_shared<data::Frame>());
  (*q.Responses)["B"] = r;
  pluginv2::QueryDataResponse out;
  ASSERT_TRUE(convert::ToProto(q, out));
  EXPECT_EQ(r.Frames->at(0)->RefID, "B");
  EXPECT_EQ(out.responses().at("B").frames_size(), 1);
  EXPECT_EQ(out.responses().at("B").status(), 200);
  (*q.Responses)["C"].Frames.emplace(1);  // a missing frame
  pluginv2::QueryDataResponse out2;
  auto st = convert::ToProto(q, out2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "frame can not be nil");
}

TEST(Admission, OperationNamesAndConversion) {
  EXPECT_EQ(String(AdmissionRequestOperation::Update), "UPDATE");
  EXPECT_EQ(String(static_cast<AdmissionRequestOperation>(7)), "7");
  pluginv2::AdmissionRequest msg;
  msg.set_object_bytes("o");
  auto req = convert::FromProto(msg);
  EXPECT_EQ(req.Kind.Group + req.Kind.Version + req.Kind.Kind, "");
  EXPECT_EQ(req.ObjectBytes, "o");
  pluginv2::ValidationResponse v;
  convert::ToProto(ValidationResponse{.Allowed = true}, v);
  EXPECT_TRUE(v.allowed());
  EXPECT_FALSE(v.has_result());
  EXPECT_EQ(v.warnings_size(), 0);
}

}  // namespace
}  // namespace backend
