/*
 * Checks the calls for library elements against a fake server, then the rules for an element's
 * kind on the records alone. The first test loads the area, builds the client for that server and
 * hands both to Run with a table; each row gives a call, the request it has to send and the text
 * it has to end in. The second test needs no server: it validates and writes commands in memory.
 * Between them they show that a kind of 0 is treated differently in a query and in a body.
 */
#include "client/library_elements/library_elements_client.h"

#include <gtest/gtest.h>

#include "area_case.h"
#include "client/formats.h"

namespace {

using namespace client::library_elements;
using area_test::Is;
using area_test::Text;

// Besides plain successes, the rows cover how a body that goes missing or cannot be read is
// handled. With status 200 an empty body gives a payload without a result, {}. With 404 an empty
// body still gives the typed error, with a null message. With 404 and "<html>" the parse error
// wins: the caller gets neither GetLibraryElementByUIDNotFound nor an error that IsCode matches to
// 404, which is why that row expects status 0 and checks both.
TEST(LibraryElementsArea, Operations) {
  fakes::FakeOrvane server;
  // The rows that bring no reply of their own depend on this data; for example the plain list has
  // to hold a null between p1 and v1.
  server.LoadArea("library_elements");
  auto api = area_test::ClientFor(server);

  // Both create rows send this command, one answered 200 and one answered 201. Only the first is a
  // success: 201 is not documented for this call and ends as an error, although it is a 2xx
  // status.
  auto create = std::make_shared<models::CreateLibraryElementCommand>();
  create->UID = "new";
  create->Name = "New";
  create->Kind = 1;
  create->FolderUID = "f1";
  // The double braces make an object with one pair, not an array of two strings; the expected body
  // shows it as "model":{"type":"graph"}.
  create->Model = models::JSON{{"type", "graph"}};
  // The name, kind and version set here are the whole expected body,
  // {"kind":1,"name":"Renamed","version":2}. The model and folder are left alone and must not
  // appear in it.
  auto patch = std::make_shared<models::PatchLibraryElementCommand>();
  patch->Name = "Renamed";
  patch->Kind = 1;
  // The version sent is 2 and the successful answer carries 3. The 412 row sends the same 2 and is
  // answered "version mismatch", so a caller has to be ready for that typed error on any update.
  patch->Version = 2;

  area_test::Run(server, *api, {
      {"list without parameters sends no query; null elements stay null",
       [](auto& a) { return Text(a.LibraryElements->GetLibraryElements()); },
       "GET", "/api/library-elements", {}, std::nullopt,
       R"([GET /library-elements][200] getLibraryElementsOk {"result":{"elements":[{"kind":1,"uid":"p1"},null,{"kind":2,"uid":"v1"}],"totalCount":2}})"},
      {"list panels: kind 1 only",
       [](auto& a) { return Text(a.LibraryElements->GetLibraryElements(NewGetLibraryElementsParams().WithKind(1).WithSearchString(""))); },
       "GET", "/api/library-elements", {{"kind", "1"}}, std::nullopt,
       R"([GET /library-elements][200] getLibraryElementsOk {"result":{"elements":[{"kind":1,"model":{"type":"graph"},"name":"Panel one","uid":"p1"}],"page":1,"perPage":100,"totalCount":1}})"},
      {"list: defaults replace what was set",
       [](auto& a) {
         // WithDefaults comes last on purpose: it drops the kind and puts page back from 3 to 1,
         // which leaves page=1 and perPage=100 as the whole query. Setters that should survive
         // have to follow it.
         return Text(a.LibraryElements->GetLibraryElements(NewGetLibraryElementsParams().WithKind(1).WithPage(3).WithDefaults()));
       },
       "GET", "/api/library-elements", {{"page", "1"}, {"perPage", "100"}}, std::nullopt,
       R"([GET /library-elements][200] getLibraryElementsOk {"result":{"elements":[{"kind":1,"uid":"p1"},null,{"kind":2,"uid":"v1"}],"totalCount":2}})"},
      {"list: kind 0 is sent",
       [](auto& a) { return Text(a.LibraryElements->GetLibraryElements(NewGetLibraryElementsParams().WithKind(0))); },
       "GET", "/api/library-elements", {{"kind", "0"}}, std::nullopt,
       R"([GET /library-elements][200] getLibraryElementsOk {"result":{"elements":[{"kind":1,"uid":"p1"},null,{"kind":2,"uid":"v1"}],"totalCount":2}})"},
      {"list answered 403 is undocumented",
       [](auto& a) { return Text(a.LibraryElements->GetLibraryElements()); },
       "GET", "/api/library-elements", {}, std::nullopt, "[GET /library-elements] getLibraryElements (status 403): {}", 403,
       nullptr, fakes::Reply::JSON(403, "{}")},
      {"get by uid: model keys sorted, markup escaped",
       [](auto& a) { return Text(a.LibraryElements->GetLibraryElementByUID("p1")); },
       "GET", "/api/library-elements/p1", {}, std::nullopt,
       R"([GET /library-elements/{library_element_uid}][200] getLibraryElementByUidOk {"result":{"id":4,"kind":1,"meta":{"created":"2026-03-01T00:00:00.000Z","createdBy":{"id":1,"name":"admin"},"folderName":"Ops","folderUid":"f1","updated":"2026-03-02T00:00:00.000Z"},"model":{"a":"\u003cx\u003e","b":true},"name":"Panel one","orgId":1,"type":"graph","uid":"p1","version":2}})"},
      {"get by uid, empty body has no result",
       [](auto& a) { return Text(a.LibraryElements->GetLibraryElementByUID("p1")); },
       "GET", "/api/library-elements/p1", {}, std::nullopt,
       "[GET /library-elements/{library_element_uid}][200] getLibraryElementByUidOk {}", 0, nullptr,
       fakes::Reply::JSON(200, "")},
      {"get by uid, 404",
       [](auto& a) { return Text(a.LibraryElements->GetLibraryElementByUID("missing")); },
       "GET", "/api/library-elements/missing", {}, std::nullopt,
       R"([GET /library-elements/{library_element_uid}][404] getLibraryElementByUidNotFound {"message":"library element could not be found"})",
       404, Is<GetLibraryElementByUIDNotFound>},
      {"get by uid, 404 with an empty body",
       [](auto& a) { return Text(a.LibraryElements->GetLibraryElementByUID("missing")); },
       "GET", "/api/library-elements/missing", {}, std::nullopt,
       R"([GET /library-elements/{library_element_uid}][404] getLibraryElementByUidNotFound {"message":null})", 404,
       Is<GetLibraryElementByUIDNotFound>, fakes::Reply::JSON(404, "")},
      {"get by uid, 404 whose body is not JSON",
       [](auto& a) { return Text(a.LibraryElements->GetLibraryElementByUID("missing")); },
       "GET", "/api/library-elements/missing", {}, std::nullopt,
       "[json.exception.parse_error.101] parse error at line 1, column 1: "
       "syntax error while parsing value - invalid literal; last read: '<'", 0,
       [](const core::Error& e) { return !GetLibraryElementByUIDNotFound::From(e) && !client::IsCode(e, 404); },
       fakes::Reply::JSON(404, "<html>")},
      {"get by name: a blank is escaped",
       [](auto& a) { return Text(a.LibraryElements->GetLibraryElementByName("Panel one")); },
       "GET", "/api/library-elements/name/Panel%20one", {}, std::nullopt,
       R"([GET /library-elements/name/{library_element_name}][200] getLibraryElementByNameOk {"result":[{"name":"Panel one","uid":"p1"}]})"},
      {"connections keep the trailing slash",
       [](auto& a) { return Text(a.LibraryElements->GetLibraryElementConnections("p1")); },
       "GET", "/api/library-elements/p1/connections/", {}, std::nullopt,
       R"([GET /library-elements/{library_element_uid}/connections/][200] getLibraryElementConnectionsOk {"result":[{"connectionId":12,"connectionUid":"abc","created":"2026-03-03T00:00:00.000Z","elementId":4,"id":1,"kind":1}]})"},
      {"create",
       [create](auto& a) { return Text(a.LibraryElements->CreateLibraryElement(create)); },
       "POST", "/api/library-elements", {},
       std::string(R"({"folderUid":"f1","kind":1,"model":{"type":"graph"},"name":"New","uid":"new"})"),
       R"([POST /library-elements][200] createLibraryElementOk {"result":{"orgId":1,"uid":"new"}})"},
      {"create answered 201 is undocumented",
       [create](auto& a) { return Text(a.LibraryElements->CreateLibraryElement(create)); },
       "POST", "/api/library-elements", {},
       std::string(R"({"folderUid":"f1","kind":1,"model":{"type":"graph"},"name":"New","uid":"new"})"),
       "[POST /library-elements] createLibraryElement (status 201): {}", 201, nullptr, fakes::Reply::JSON(201, "{}")},
      {"update",
       [patch](auto& a) { return Text(a.LibraryElements->UpdateLibraryElement("p1", patch)); },
       "PATCH", "/api/library-elements/p1", {}, std::string(R"({"kind":1,"name":"Renamed","version":2})"),
       R"([PATCH /library-elements/{library_element_uid}][200] updateLibraryElementOk {"result":{"orgId":1,"uid":"p1","version":3}})"},
      {"update, 412",
       [patch](auto& a) { return Text(a.LibraryElements->UpdateLibraryElement("p1", patch)); },
       "PATCH", "/api/library-elements/p1", {}, std::string(R"({"kind":1,"name":"Renamed","version":2})"),
       R"([PATCH /library-elements/{library_element_uid}][412] updateLibraryElementPreconditionFailed {"message":"version mismatch"})",
       412, Is<UpdateLibraryElementPreconditionFailed>, fakes::Reply::JSON(412, R"({"message":"version mismatch"})")},
      {"update without a command sends no body",
       [](auto& a) { return Text(a.LibraryElements->UpdateLibraryElement("p1", nullptr)); },
       "PATCH", "/api/library-elements/p1", {}, std::nullopt,
       R"([PATCH /library-elements/{library_element_uid}][200] updateLibraryElementOk {"result":{"orgId":1,"uid":"p1","version":3}})"},
      {"delete",
       [](auto& a) { return Text(a.LibraryElements->DeleteLibraryElementByUID("p1")); },
       "DELETE", "/api/library-elements/p1", {}, std::nullopt,
       R"([DELETE /library-elements/{library_element_uid}][200] deleteLibraryElementByUidOk {"message":"Library element deleted"})"},
      {"delete answered 412 is undocumented",
       [](auto& a) { return Text(a.LibraryElements->DeleteLibraryElementByUID("p1")); },
       "DELETE", "/api/library-elements/p1", {}, std::nullopt,
       "[DELETE /library-elements/{library_element_uid}] deleteLibraryElementByUID (status 412): {}", 412, nullptr,
       fakes::Reply::JSON(412, "{}")},
  });
}

// Kind is checked when an element is created, with three cases: a value outside the list, no
// value, and a record that was read.
TEST(LibraryElementsArea, KindValidation) {
  const auto& formats = *client::Formats::Default();
  models::CreateLibraryElementCommand create;
  // One above the largest allowed value, so it has to be refused.
  create.Kind = 3;
  auto v = create.Validate(formats);
  // Stops the test if there is no failure, because the next line reads through v.
  ASSERT_TRUE(v);
  // The text starts with a heading line, and the failure follows on a line of its own. It calls
  // the field by its JSON key, kind, and lists the allowed values with a blank between them.
  EXPECT_EQ(v->Error(), "validation failure list:\nkind in body should be one of [1 2]");
  // Zero stands for "not set", so it passes although it is not in [1 2].
  create.Kind = 0;
  EXPECT_FALSE(create.Validate(formats));
  // The same zero is also left out when writing, as are the other unset fields, so the server
  // would receive {} with no kind at all. In the list query above, a kind of 0 is sent.
  EXPECT_EQ(*create.MarshalBinary(), "{}");

  // Takes the very value that the create command refused, to show that the rule belongs to the
  // command and not to the kind itself.
  models::LibraryElementDTO dto;
  dto.Kind = 3;  // read records carry the kind unchecked
  EXPECT_FALSE(dto.Validate(formats));
}

}  // namespace
