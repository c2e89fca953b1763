/*
 * Maps a playlist and its items between the resource state and the server's playlist API. Read,
 * update and delete find the organisation and the playlist by splitting the resource id, so create
 * must set that id before anything else can work. Create and update send the full item list and
 * then end in ReadPlaylist, which makes the state reflect what the server returns instead of what
 * was sent. The factory at the end ties these functions, the schema, the id format and the lister
 * together.
 */
#include <fmt/format.h>

#include <algorithm>

#include "client/playlists/playlists_client.h"
#include "resources/orvane/internal.h"

namespace orvane {
namespace {

using schema::Attr;
using schema::Diagnostics;
using schema::ResourceData;
using schema::Value;

using Items = std::vector<std::shared_ptr<models::PlaylistItem>>;

// The item blocks as records, sorted by order.
Items expandPlaylistItems(const Value::List& blocks) {
  // The blocks come from a set, which carries no sequence of its own, so `order` alone decides the
  // playing sequence. Blocks with orders 3, 1, 2 are sent as 1, 2, 3; the relative sequence of
  // equal orders is not guaranteed, as std::sort is not stable.
  Items items;
  for (const auto& b : blocks) {
    auto item = std::make_shared<models::PlaylistItem>();
    item->Order = b["order"].AsInt();
    item->Title = b["title"].AsString();
    // Type and value are optional in the schema; one that is not a string leaves the record's
    // field at its default.
    if (b["type"].IsString()) item->Type = b["type"].AsString();
    if (b["value"].IsString()) item->Value = b["value"].AsString();
    items.push_back(std::move(item));
  }
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a->Order < b->Order; });
  return items;
}

// Needs two requests, one for the playlist and one for its items, and writes nothing to the state
// until both have succeeded.
Diagnostics ReadPlaylist(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto resp = oc.api->Playlists->GetPlaylist(oc.rest, Ctx(ctx));
  std::optional<core::Error> err = ErrOf(resp);
  // A successful reply can still describe no playlist: no payload, or one with ID 0 and an empty
  // UID. It is turned into a 404 so that it takes the same path as a playlist the server reports
  // as missing.
  if (resp && (!(*resp)->Payload || ((*resp)->Payload->ID == 0 && (*resp)->Payload->UID.empty())))
    err = core::Error("404").SetHTTP(404);
  if (auto [diags, stop] = common::CheckReadError("playlist", d, err); stop) return diags;
  // Dereferencing is valid only because a failed call or a null payload has become an error above,
  // and the check returns early on it.
  const models::Playlist& p = *(*resp)->Payload;

  // A failure here is reported as a plain error and does not go through the not-found check, since
  // the playlist itself was just read.
  auto items = oc.api->Playlists->GetPlaylistItems(oc.rest, Ctx(ctx));
  if (!items) return schema::Errorf("error getting playlist items: {}", items.error().message());

  d.SetId(MakeOrgResourceID(oc.orgID, oc.rest));
  (void)d.Set("name", p.Name);
  (void)d.Set("interval", p.Interval);
  (void)d.Set("org_id", std::to_string(oc.orgID));
  Value::List blocks;
  // Position counts from 1 and advances for null entries too. It stands in for an order of 0: a
  // third entry with order 0 is stored as 3, while one with order 5 keeps 5.
  int64_t position = 0;
  for (const auto& item : (*items)->Payload) {
    ++position;
    if (!item) continue;
    blocks.push_back(Value::Map{{"type", item->Type},
                                {"value", item->Value},
                                {"order", item->Order == 0 ? position : item->Order},
                                {"title", item->Title}});
  }
  if (auto st = d.Set("item", Value(std::move(blocks))); !st)
    return schema::Errorf("error setting item: {}", st.error().message());
  return {};
}

Diagnostics CreatePlaylist(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromNewOrgResource(Meta(meta), d);
  auto body = std::make_shared<models::CreatePlaylistCommand>();
  body->Name = d.GetString("name");
  body->Interval = d.GetString("interval");
  body->Items = expandPlaylistItems(d.GetList("item"));
  auto resp = oc.api->Playlists->CreatePlaylist(body, Ctx(ctx));
  if (!resp) return schema::Errorf("error creating Playlist: {}", resp.error().message());
  const models::Playlist p = (*resp)->Payload ? *(*resp)->Payload : models::Playlist{};
  // The UID is preferred; with an empty UID and ID 7, the playlist part of the id becomes "7". The
  // id has to be set before the read below, which takes its target from it.
  d.SetId(MakeOrgResourceID(oc.orgID, p.UID.empty() ? std::to_string(p.ID) : p.UID));
  return ReadPlaylist(ctx, d, meta);
}

// Sends the complete item list, not a difference. A failed call returns before the read, so the
// state is not refreshed from the server.
Diagnostics UpdatePlaylist(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto body = std::make_shared<models::UpdatePlaylistCommand>();
  body->Name = d.GetString("name");
  body->Interval = d.GetString("interval");
  body->Items = expandPlaylistItems(d.GetList("item"));
  auto resp = oc.api->Playlists->UpdatePlaylist(oc.rest, body, Ctx(ctx));
  if (!resp) return schema::Errorf("error updating Playlist ({}): {}", oc.rest, resp.error().message());
  return ReadPlaylist(ctx, d, meta);
}

Diagnostics DeletePlaylist(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto resp = oc.api->Playlists->DeletePlaylist(oc.rest, Ctx(ctx));
  // The error goes through the same check as in a read; only the diagnostics are kept, as there is
  // no later step for the stop flag to skip.
  return common::CheckReadError("playlist", d, ErrOf(resp)).first;
}

// One unpaged search; the server's own default limit applies.
core::Result<std::vector<std::string>> listPlaylists(const core::Context& ctx,
                                                     const std::shared_ptr<client::OrvaneHTTPAPI>& api, int64_t org) {
  auto resp = api->Playlists->SearchPlaylists(client::playlists::NewSearchPlaylistsParams().WithContext(ctx));
  if (!resp) return std::unexpected(resp.error());
  std::vector<std::string> ids;
  for (const auto& p : (*resp)->Payload) {
    if (p) ids.push_back(MakeOrgResourceID(org, p->UID));
  }
  return ids;
}

}  // namespace

std::shared_ptr<common::Resource> resourcePlaylist() {
  auto item = std::make_shared<schema::Resource>();
  item->Schema = {
      {"id", Attr({.Type = schema::TypeString, .Computed = true})},
      {"order", Attr({.Type = schema::TypeInt, .Required = true})},
      {"title", Attr({.Type = schema::TypeString, .Required = true})},
      {"type", Attr({.Type = schema::TypeString, .Optional = true})},
      {"value", Attr({.Type = schema::TypeString, .Optional = true})},
  };
  auto r = std::make_shared<schema::Resource>();
  r->Description =
      "\n* [Official documentation](https://docs.orvane.example/dashboards/create-manage-playlists/)\n"
      "* [HTTP API](https://docs.orvane.example/developers/http_api/playlist/)\n";
  // A changed name replaces the playlist, whereas interval and items are updated in place. Items
  // form a set, so moving blocks around in the configuration without changing their `order` is no
  // change.
  r->Schema = {
      {"org_id", orgIDAttribute()},
      {"name", Attr({.Type = schema::TypeString,
                     .Required = true,
                     .ForceNew = true,
                     .Description = "The name of the playlist."})},
      {"interval", Attr({.Type = schema::TypeString, .Required = true})},
      {"item", Attr({.Type = schema::TypeSet, .Required = true, .Elem = item})},
  };
  r->CreateContext = CreatePlaylist;
  r->ReadContext = ReadPlaylist;
  r->UpdateContext = UpdatePlaylist;
  r->DeleteContext = DeletePlaylist;
  // Passing the id through is enough for an import, because ReadPlaylist needs nothing from the
  // state but the id.
  r->Importer = schema::ImportStatePassthroughContext();
  return common::NewLegacySDKResource(
             common::CategoryOrvaneOSS, "orvane_playlist",
             common::NewResourceID({common::OptionalIntIDField("orgID"), common::StringIDField("uid")}), r)
      ->WithLister(listerFunction(listerFunctionOrgResource(listPlaylists)));
}

}  // namespace orvane
