/*
 * Calls the annotations operations of the client against a fake server and checks both directions:
 * the request as sent and the text that comes back. The test fills shared command objects first,
 * and area_test::Run then plays a table of calls through one client. The lambdas copy the shared
 * pointers, not the commands, so a command changed later would change the rows that send it. Rows
 * without a reply of their own are answered from the loaded fixtures, the others by the reply at
 * the end of the row.
 */
#include "client/annotations/annotations_client.h"

#include <gtest/gtest.h>

#include "area_case.h"

namespace {

using namespace client::annotations;
using area_test::Is;
using area_test::Text;

// Server and client are shared by the whole table. Run clears the recorded requests and swaps the
// reply before each call, so a row can be added or moved without touching its neighbours.
TEST(AnnotationsArea, Operations) {
  fakes::FakeOrvane server;
  // Rows that carry no reply depend on this area: the ids, tags and messages they expect have to
  // match what the fixtures hold.
  server.LoadArea("annotations");
  auto api = area_test::ClientFor(server);

  auto post = std::make_shared<models::PostAnnotationsCmd>();
  post->Text = "deploy";
  post->DashboardUID = "abc";
  post->PanelID = 2;
  post->Tags = std::vector<std::string>{"ops"};
  // This value does not fit in 32 bits, so the "create" row would also reveal a narrowed field:
  // all 13 digits have to appear in the body.
  post->Time = 1700000000000;
  auto update = std::make_shared<models::UpdateAnnotationsCmd>();
  update->Text = "changed";
  // Assigned but empty is not the same as unset: this list goes out as "tags":[]. Time is left
  // alone and its key is missing from the body.
  update->Tags = std::vector<std::string>{};
  auto patch = std::make_shared<models::PatchAnnotationsCmd>();
  // Tags is never assigned here, so the patch body still carries the key, as "tags":null. Two rows
  // send this command, one answered 200 and one 404.
  patch->Text = "patched";
  auto graphite = std::make_shared<models::PostGraphiteAnnotationsCmd>();
  graphite->What = "deploy";
  graphite->When = 1700000000;
  // Tags is a free JSON value in this command, not a vector of strings, hence the explicit array.
  // The expected body has its keys in alphabetical order, whatever the order of these assignments.
  graphite->Tags = models::JSON::array({"a", "b"});
  graphite->Data = "payload";
  auto mass = std::make_shared<models::MassDeleteAnnotationsCmd>();
  mass->DashboardUID = "abc";
  mass->PanelID = 2;

  // Shared by the three list rows that the fixtures answer. The filters do not change the
  // fixture's answer: even with limit=0 both items come back, so those rows test the query. In the
  // second item the null tags are written out, while keys such as time are simply absent.
  const std::string kList =
      R"([GET /annotations][200] getAnnotationsOk [{"dashboardUID":"abc","id":1,"panelId":2,"tags":["ops"],"text":"deploy","time":1700000000000,"timeEnd":1700000060000},{"id":2,"tags":null,"text":"org-wide"}])";
  // Rows fill Case by position, so a success row that needs its own reply must spell out 0 and
  // nullptr for code and typed first. A status the operation has no record for gives the generic
  // text ending in "(status 400): {}", without the server's message; a documented one gives a
  // typed record, checked with Is.
  area_test::Run(server, *api, {
      {"list without parameters sends no query",
       [](auto& a) { return Text(a.Annotations->GetAnnotations()); },
       "GET", "/api/annotations", {}, std::nullopt, kList},
      {"list filters: repeated tags, false, zero, empty text not sent",
       [](auto& a) {
         // The expected query is sorted by key, not in the order of these calls. Each tag becomes
         // its own pair, so "a,b" stays one value beside "c". The zero limit and the false
         // matchAny are sent because they were set, but the empty dashboard UID is dropped.
         return Text(a.Annotations->GetAnnotations(NewGetAnnotationsParams()
                                                       .WithTags({"a,b", "c"})
                                                       .WithMatchAny(false)
                                                       .WithLimit(0)
                                                       .WithDashboardUID("")
                                                       .WithDashboardID(12)
                                                       .WithFrom(-5)
                                                       .WithTo(10)
                                                       .WithType("annotation")
                                                       .WithAlertID(3)
                                                       .WithPanelID(4)
                                                       .WithUserID(5)));
       },
       "GET", "/api/annotations",
       {{"alertId", "3"}, {"dashboardId", "12"}, {"from", "-5"}, {"limit", "0"}, {"matchAny", "false"}, {"panelId", "4"},
        {"tags", "a,b"}, {"tags", "c"}, {"to", "10"}, {"type", "annotation"}, {"userId", "5"}},
       std::nullopt, kList},
      {"list: an empty tag list sends no key",
       [](auto& a) { return Text(a.Annotations->GetAnnotations(NewGetAnnotationsParams().WithTags({}))); },
       "GET", "/api/annotations", {}, std::nullopt, kList},
      {"list: empty body is an empty list",
       [](auto& a) { return Text(a.Annotations->GetAnnotations()); },
       "GET", "/api/annotations", {}, std::nullopt, "[GET /annotations][200] getAnnotationsOk []", 0, nullptr,
       fakes::Reply::JSON(200, "")},
      {"list answered 400 is undocumented",
       [](auto& a) { return Text(a.Annotations->GetAnnotations()); },
       "GET", "/api/annotations", {}, std::nullopt, "[GET /annotations] getAnnotations (status 400): {}", 400, nullptr,
       fakes::Reply::JSON(400, R"({"message":"bad"})")},
      {"get by id",
       [](auto& a) { return Text(a.Annotations->GetAnnotationByID("1")); },
       "GET", "/api/annotations/1", {}, std::nullopt,
       R"([GET /annotations/{annotation_id}][200] getAnnotationByIdOk {"dashboardId":12,"data":{"k":"v"},"id":1,"tags":["ops","prod"],"text":"deploy","time":1700000000000})"},
      {"get by id answered 404 is an API error with code 404",
       [](auto& a) { return Text(a.Annotations->GetAnnotationByID("404")); },
       "GET", "/api/annotations/404", {}, std::nullopt,
       "[GET /annotations/{annotation_id}] getAnnotationByID (status 404): {}", 404, nullptr,
       fakes::Reply::JSON(404, R"({"message":"Annotation not found"})")},
      {"tags without defaults",
       [](auto& a) { return Text(a.Annotations->GetAnnotationTags()); },
       "GET", "/api/annotations/tags", {}, std::nullopt,
       R"([GET /annotations/tags][200] getAnnotationTagsOk {"result":{"tags":[{"count":3,"tag":"ops"}]}})"},
      {"tags: defaults drop an earlier tag, a later one is sent",
       [](auto& a) {
         // WithDefaults resets what was set before it: "old" is lost and limit becomes 100. Only
         // the tag given afterwards survives, so the query is limit=100 and tag=new. Callers who
         // want defaults have to ask for them first.
         return Text(a.Annotations->GetAnnotationTags(NewGetAnnotationTagsParams().WithTag("old").WithDefaults().WithTag("new")));
       },
       "GET", "/api/annotations/tags", {{"limit", "100"}, {"tag", "new"}}, std::nullopt,
       R"([GET /annotations/tags][200] getAnnotationTagsOk {"result":{"tags":[{"count":3,"tag":"ops"}]}})"},
      {"create",
       [post](auto& a) { return Text(a.Annotations->PostAnnotation(post)); },
       "POST", "/api/annotations", {},
       std::string(R"({"dashboardUID":"abc","panelId":2,"tags":["ops"],"text":"deploy","time":1700000000000})"),
       R"([POST /annotations][200] postAnnotationOk {"id":5,"message":"Annotation added"})"},
      {"create with nothing set writes tags and text as null",
       [](auto& a) { return Text(a.Annotations->PostAnnotation(std::make_shared<models::PostAnnotationsCmd>())); },
       "POST", "/api/annotations", {}, std::string(R"({"tags":null,"text":null})"),
       R"([POST /annotations][400] postAnnotationBadRequest {"message":"text is required"})", 400,
       Is<PostAnnotationBadRequest>, fakes::Reply::JSON(400, R"({"message":"text is required"})")},
      {"graphite create",
       [graphite](auto& a) { return Text(a.Annotations->PostGraphiteAnnotation(graphite)); },
       "POST", "/api/annotations/graphite", {},
       std::string(R"({"data":"payload","tags":["a","b"],"what":"deploy","when":1700000000})"),
       R"([POST /annotations/graphite][200] postGraphiteAnnotationOk {"id":6,"message":"Graphite annotation added"})"},
      {"replace: time 0 is not written, an empty tag list is",
       [update](auto& a) { return Text(a.Annotations->UpdateAnnotation("1", update)); },
       "PUT", "/api/annotations/1", {}, std::string(R"({"tags":[],"text":"changed"})"),
       R"([PUT /annotations/{annotation_id}][200] updateAnnotationOk {"message":"Annotation updated"})"},
      {"patch",
       [patch](auto& a) { return Text(a.Annotations->PatchAnnotation("1", patch)); },
       "PATCH", "/api/annotations/1", {}, std::string(R"({"tags":null,"text":"patched"})"),
       R"([PATCH /annotations/{annotation_id}][200] patchAnnotationOk {"message":"Annotation patched"})"},
      {"patch answered 404 is a typed error",
       [patch](auto& a) { return Text(a.Annotations->PatchAnnotation("404", patch)); },
       "PATCH", "/api/annotations/404", {}, std::string(R"({"tags":null,"text":"patched"})"),
       R"([PATCH /annotations/{annotation_id}][404] patchAnnotationNotFound {"message":"Annotation not found"})", 404,
       Is<PatchAnnotationNotFound>},
      {"mass delete",
       [mass](auto& a) { return Text(a.Annotations->MassDeleteAnnotations(mass)); },
       "POST", "/api/annotations/mass-delete", {}, std::string(R"({"dashboardUID":"abc","panelId":2})"),
       R"([POST /annotations/mass-delete][200] massDeleteAnnotationsOk {"message":"Annotations deleted"})"},
      {"delete",
       [](auto& a) { return Text(a.Annotations->DeleteAnnotationByID("1")); },
       "DELETE", "/api/annotations/1", {}, std::nullopt,
       R"([DELETE /annotations/{annotation_id}][200] deleteAnnotationByIdOk {"message":"Annotation deleted"})"},
      {"delete answered 403",
       [](auto& a) { return Text(a.Annotations->DeleteAnnotationByID("1")); },
       "DELETE", "/api/annotations/1", {}, std::nullopt,
       R"([DELETE /annotations/{annotation_id}][403] deleteAnnotationByIdForbidden {"message":"Forbidden"})", 403,
       Is<DeleteAnnotationByIDForbidden>, fakes::Reply::JSON(403, R"({"message":"Forbidden"})")},
      {"delete answered 404 is an API error",
       [](auto& a) { return Text(a.Annotations->DeleteAnnotationByID("404")); },
       "DELETE", "/api/annotations/404", {}, std::nullopt,
       "[DELETE /annotations/{annotation_id}] deleteAnnotationByID (status 404): {}", 404},
  });
}

}  // namespace
