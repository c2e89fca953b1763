// Live reload: the websocket endpoint that open pages connect to, the hub of
// connections, and the "saved" notices pushed to them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "sarkle/resource.h"

namespace sarkle::preview {

class Connection;

// The process's connections. Initialize starts the hub's thread, which alone
// adds and removes connections; Reload reads a snapshot.
class Hub {
 public:
  static Hub& Default();

  void Initialize();
  void Register(std::shared_ptr<Connection> conn);
  void Unregister(std::shared_ptr<Connection> conn);

  // Pushes a "saved" notice of a dashboard to every connected page; any other
  // kind is "only dashboards supported for live reload at present".
  core::Status Reload(std::string_view kind, std::string_view name, const Value& spec);

  struct State;

 private:
  Hub();
  std::shared_ptr<State> state_;
};

// The push message of a saved dashboard on "1/orvane/dashboard/uid/<uid>".
std::string DashboardPush(std::string_view uid, const Value& spec);

// The replies to one websocket message: each newline-separated piece handled
// as a connect or subscribe request; client_id is replaced by a connect.
std::vector<std::string> HandleMessage(std::string_view message, std::string& client_id);

// A random version-4 UUID in its 36-character text form.
std::string NewUUID();

}  // namespace sarkle::preview
