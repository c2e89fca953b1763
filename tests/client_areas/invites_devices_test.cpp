// The organisation's invitations and the devices the server has seen.
#include <gtest/gtest.h>

#include "area_case.h"
#include "client/devices/devices_client.h"
#include "client/formats.h"
#include "client/org_invites/org_invites_client.h"

namespace {

using area_test::Is;
using area_test::Names;
using area_test::Text;

// The base supplies the server and api that both TEST_F bodies use. GoogleTest builds a new
// fixture object for each test, so the two tests do not share these members and can run in either
// order.
struct InvitesDevices : area_test::AreaServer {
  // The base is complete before this body runs, and this body runs before the test does, so the
  // areas are in place by the time Run is called. Both are needed: the first test calls only
  // OrgInvites, the second only Devices.
  InvitesDevices() { Load({"org_invites", "devices"}); }
};

// The list rows keep three outcomes apart: an empty body decodes to null, [] stays an empty list,
// and a 404 is an undocumented error for this call although RevokeInvite has a type for it. The
// 412 row answers with "not json" to prove that this body is never parsed; parsing it would give a
// decode error instead of the typed one. An empty invitation code is not refused by the client:
// the path becomes /api/org/invites//revoke, with its empty segment kept.
TEST_F(InvitesDevices, Invitations) {
  using namespace client::org_invites;
  auto form = std::make_shared<models::AddInviteForm>();
  form->LoginOrEmail = "ann@example.org";
  form->Role = "Viewer";
  area_test::Run(server, *api, {
      {"pending", [](auto& a) { return Text(a.OrgInvites->GetPendingOrgInvites()); },
       "GET", "/api/org/invites", {}, std::nullopt,
       R"([GET /org/invites][200] getPendingOrgInvitesOk [{"code":"c1","createdOn":"2024-05-01T10:00:00.000Z","email":"ann@example.org","emailSent":true,"emailSentOn":"0001-01-01T00:00:00.000Z","id":3,"invitedByLogin":"admin","name":"Ann","orgId":1,"role":"Viewer","status":"InvitePending"}])"},
      {"pending, empty body: no list", [](auto& a) { return Text(a.OrgInvites->GetPendingOrgInvites()); },
       "GET", "/api/org/invites", {}, std::nullopt, "[GET /org/invites][200] getPendingOrgInvitesOk null", 0, nullptr,
       fakes::Reply::JSON(200, "")},
      {"pending, [] stays an empty list", [](auto& a) { return Text(a.OrgInvites->GetPendingOrgInvites()); },
       "GET", "/api/org/invites", {}, std::nullopt, "[GET /org/invites][200] getPendingOrgInvitesOk []", 0, nullptr,
       fakes::Reply::JSON(200, "[]")},
      {"pending answered 404 is undocumented", [](auto& a) { return Text(a.OrgInvites->GetPendingOrgInvites()); },
       "GET", "/api/org/invites", {}, std::nullopt, "[GET /org/invites] getPendingOrgInvites (status 404): {}", 404,
       nullptr, fakes::Reply::JSON(404, "{}")},
      {"add", [form](auto& a) { return Text(a.OrgInvites->AddOrgInvite(form)); },
       "POST", "/api/org/invites", {}, std::string(R"({"loginOrEmail":"ann@example.org","role":"Viewer"})"),
       R"([POST /org/invites][200] addOrgInviteOk {"message":"Created invite for ann@example.org"})"},
      {"add answered 412: the body is not read", [form](auto& a) { return Text(a.OrgInvites->AddOrgInvite(form)); },
       "POST", "/api/org/invites", {}, std::string(R"({"loginOrEmail":"ann@example.org","role":"Viewer"})"),
       "[POST /org/invites][412] addOrgInvitePreconditionFailed", 412, Is<AddOrgInvitePreconditionFailed>,
       fakes::Reply::JSON(412, "not json")},
      {"add answered 400", [form](auto& a) { return Text(a.OrgInvites->AddOrgInvite(form)); },
       "POST", "/api/org/invites", {}, std::string(R"({"loginOrEmail":"ann@example.org","role":"Viewer"})"),
       R"([POST /org/invites][400] addOrgInviteBadRequest {"message":"bad role"})", 400, Is<AddOrgInviteBadRequest>,
       fakes::Reply::JSON(400, R"({"message":"bad role"})")},
      {"revoke", [](auto& a) { return Text(a.OrgInvites->RevokeInvite("c1")); },
       "DELETE", "/api/org/invites/c1/revoke", {}, std::nullopt,
       R"([DELETE /org/invites/{invitation_code}/revoke][200] revokeInviteOk {"message":"Invite revoked"})"},
      {"revoke of an unknown code", [](auto& a) { return Text(a.OrgInvites->RevokeInvite("gone")); },
       "DELETE", "/api/org/invites/gone/revoke", {}, std::nullopt,
       R"([DELETE /org/invites/{invitation_code}/revoke][404] revokeInviteNotFound {"message":"Invite not found"})", 404,
       Is<RevokeInviteNotFound>},
      {"revoke with an empty code keeps the segment", [](auto& a) { return Text(a.OrgInvites->RevokeInvite("")); },
       "DELETE", "/api/org/invites//revoke", {}, std::nullopt,
       "[DELETE /org/invites/{invitation_code}/revoke][200] revokeInviteOk {}", 0, nullptr, fakes::Reply::JSON(200, "")},
  });
}

// The two calls treat the last-seen value differently. ListDevices keeps it as text, so "5 minutes
// ago" comes back unchanged, while SearchDevices decodes it as a date-time and fails on the same
// words, naming DeviceSearchHitDTO.lastSeenAt in the error. A change that gives both records one
// type would break one of these rows.
TEST_F(InvitesDevices, Devices) {
  using namespace client::devices;
  // A status of 0 does not always mean success. In the two decode rows the server answers 200 but
  // the call still fails, and the check makes sure that the error does not pass for a status
  // error: IsCode(e, 200) has to be false. The search rows also fix the spelling of the operation:
  // a typed text starts with searchDevices, the undocumented one with SearchDevices.
  area_test::Run(server, *api, {
      {"list: the last-seen text is kept as it is", [](auto& a) { return Text(a.Devices->ListDevices()); },
       "GET", "/api/stats", {}, std::nullopt,
       R"([GET /stats][200] listDevicesOk [{"clientIp":"192.0.2.10","createdAt":"2024-05-01T10:00:00.000Z","deviceId":"dev1","lastSeenAt":"5 minutes ago","updatedAt":"2024-05-02T10:00:00.000Z","userAgent":"agent/1.0"},null])"},
      {"list, empty body: no list", [](auto& a) { return Text(a.Devices->ListDevices()); },
       "GET", "/api/stats", {}, std::nullopt, "[GET /stats][200] listDevicesOk null", 0, nullptr,
       fakes::Reply::JSON(200, "")},
      {"list answered with an object fails to decode", [](auto& a) { return Text(a.Devices->ListDevices()); },
       "GET", "/api/stats", {}, std::nullopt,
       "payload: cannot decode an object into an array", 0,
       [](const core::Error& e) { return !client::IsCode(e, 200); }, fakes::Reply::JSON(200, "{}")},
      {"list answered 404", [](auto& a) { return Text(a.Devices->ListDevices()); },
       "GET", "/api/stats", {}, std::nullopt, R"([GET /stats][404] listDevicesNotFound {"message":"x"})", 404,
       Is<ListDevicesNotFound>, fakes::Reply::JSON(404, R"({"message":"x"})")},
      {"list answered 400 is undocumented", [](auto& a) { return Text(a.Devices->ListDevices()); },
       "GET", "/api/stats", {}, std::nullopt, "[GET /stats] listDevices (status 400): {}", 400, nullptr,
       fakes::Reply::JSON(400, "{}")},
      {"search: a POST with neither body nor query", [](auto& a) { return Text(a.Devices->SearchDevices()); },
       "POST", "/api/search", {}, std::nullopt,
       R"([POST /search][200] searchDevicesOk {"devices":[{"createdAt":"0001-01-01T00:00:00.000Z","deviceId":"dev1","lastSeenAt":"2024-05-02T09:00:00.000Z","updatedAt":"0001-01-01T00:00:00.000Z"}],"page":1,"perPage":50,"totalCount":1})"},
      {"search, a last-seen text that is no date-time fails to decode",
       [](auto& a) { return Text(a.Devices->SearchDevices()); },
       "POST", "/api/search", {}, std::nullopt,
       R"(DeviceSearchHitDTO.lastSeenAt: parsing time "5 minutes ago": not an RFC 3339 date-time)", 0,
       [](const core::Error& e) { return !client::IsCode(e, 200); },
       fakes::Reply::JSON(200, R"({"devices":[{"lastSeenAt":"5 minutes ago"}]})")},
      {"search, empty body: devices null, zero counts left out", [](auto& a) { return Text(a.Devices->SearchDevices()); },
       "POST", "/api/search", {}, std::nullopt, R"([POST /search][200] searchDevicesOk {"devices":null})", 0, nullptr,
       fakes::Reply::JSON(200, "")},
      {"search answered 500", [](auto& a) { return Text(a.Devices->SearchDevices()); },
       "POST", "/api/search", {}, std::nullopt,
       R"([POST /search][500] searchDevicesInternalServerError {"message":"x"})", 500,
       Is<SearchDevicesInternalServerError>, fakes::Reply::JSON(500, R"({"message":"x"})")},
      {"search answered 409: the operation id keeps its capital", [](auto& a) { return Text(a.Devices->SearchDevices()); },
       "POST", "/api/search", {}, std::nullopt, "[POST /search] SearchDevices (status 409): {}", 409, nullptr,
       fakes::Reply::JSON(409, "{}")},
  });
}

// Works on the records directly, without a server. Validate gives something that tests as false
// when nothing is wrong, so EXPECT_FALSE here means the record is valid.
TEST(InvitesDevicesRecords, Validation) {
  const auto& formats = *client::Formats::Default();
  models::AddInviteForm form;
  // The sending test uses "Viewer"; the lower-case form is refused, so case counts. The failure is
  // reported under the JSON key "role", not the member name Role.
  form.Role = "viewer";
  EXPECT_EQ(Names(form.Validate(formats)), std::vector<std::string>{"role"});
  // An empty role counts as not given, so the list of allowed values is not applied to it.
  form.Role = "";
  EXPECT_FALSE(form.Validate(formats));

  models::TempUserDTO invite;
  // Unlike the role in the form, the status of an invitation that was read is not held to a fixed
  // list.
  invite.Status = "anything at all";
  EXPECT_FALSE(invite.Validate(formats));

  models::SearchDeviceQueryResult result;
  // ASSERT rather than EXPECT, because the two checks below would say nothing about a record that
  // was not decoded.
  ASSERT_TRUE(result.UnmarshalBinary(R"({"devices":[null,{"deviceId":"d"}],"page":0})"));
  // The null device is skipped rather than reported, and neither the missing date-times of the
  // second one nor page 0 is a failure.
  EXPECT_FALSE(result.Validate(formats));
  // Writing the record back is not a plain echo. The null device keeps its place, the second gains
  // its three date-times as zero values, and page, read as 0, is left out together with the other
  // counts.
  EXPECT_EQ(*result.MarshalBinary(),
            R"({"devices":[null,{"createdAt":"0001-01-01T00:00:00.000Z","deviceId":"d","lastSeenAt":"0001-01-01T00:00:00.000Z","updatedAt":"0001-01-01T00:00:00.000Z"}]})");
}

}  // namespace
