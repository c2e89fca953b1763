/*
 * Pushes reloaded dashboards to the connected pages over websockets and answers the pages' own
 * messages. ServeLiveReload runs one connection on the calling thread until it ends, with reads
 * and writes chained on that connection's io_context. Hub keeps the set of connections: Register
 * and Unregister only queue a change, which a single background thread applies, so Hub::Initialize
 * has to run before registrations take effect. Reload copies the set and queues the same message
 * on each connection from whatever thread calls it.
 */
#include "sarkle/preview/live.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "core/limits.h"
#include "core/text.h"
#include "sarkle/preview/log.h"
#include "sarkle/preview/net.h"

namespace sarkle::preview {

namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;

namespace {

constexpr size_t kQueueCapacity = 256;
// Limits one incoming message to 1048576 bytes; a longer one fails the read, which ends the
// connection.
constexpr size_t kMaxMessageBytes = 1 << 20;

}  // namespace

// One connected page: the socket, its writer (an asynchronous write chain on
// the connection's own io_context) and at most kQueueCapacity queued messages.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<asio::io_context> ioc, tcp::socket socket) : ioc_(std::move(ioc)), ws_(std::move(socket)) {}

  websocket::stream<tcp::socket>& ws() { return ws_; }
  std::string& client_id() { return client_id_; }
  std::string ClientID() {
    // The reader changes the ID while Reload may read it from another thread.
    std::lock_guard lock(id_mu_);
    return client_id_;
  }
  void SetClientID(std::string id) {
    std::lock_guard lock(id_mu_);
    client_id_ = std::move(id);
  }

  // Queues a message; false when the queue is full (the caller closes the
  // connection) or the connection is closed (the message is dropped).
  bool Send(std::string message) {
    if (closed_) return true;
    // The slot is reserved before the check, so concurrent senders cannot overshoot: with 255
    // pending this message becomes the 256th, with 256 it is refused and the slot given back.
    if (pending_.fetch_add(1) >= kQueueCapacity) {
      pending_.fetch_sub(1);
      return false;
    }
    // Posting hands the message to the thread running ioc_, so queue_ needs no lock; self keeps
    // the connection alive until then.
    asio::post(*ioc_, [self = shared_from_this(), m = std::move(message)]() mutable {
      self->queue_.push_back(std::move(m));
      // A size of 1 means no write is under way. Otherwise the running write's handler continues
      // the chain, as the stream allows only one write at a time.
      if (self->queue_.size() == 1) self->WriteNext();
    });
    return true;
  }

  // Ends the connection once: its writer stops and its reader fails.
  void Close() {
    if (closed_.exchange(true)) return;
    // The socket is touched on ioc_ only, since Close may come from the hub's thread. Closing it
    // makes outstanding reads and writes complete with an error.
    asio::post(*ioc_, [self = shared_from_this()] {
      boost::system::error_code ec;
      boost::beast::get_lowest_layer(self->ws_).shutdown(tcp::socket::shutdown_both, ec);
      boost::beast::get_lowest_layer(self->ws_).close(ec);
    });
  }

 private:
  void WriteNext() {
    if (queue_.empty() || closed_) return;
    ws_.text(true);
    // The buffer refers to the front string, which therefore stays queued until the handler runs;
    // adding to the back of a deque does not move it.
    ws_.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](boost::beast::error_code ec, size_t) {
      self->queue_.pop_front();
      self->pending_.fetch_sub(1);
      if (ec) {
        self->Close();
        return;
      }
      self->WriteNext();
    });
  }

  // Shared so that a message posted after the connection ended stays safe.
  std::shared_ptr<asio::io_context> ioc_;
  // Declared after ioc_ and so destroyed before it, as the socket needs its context alive.
  websocket::stream<tcp::socket> ws_;
  std::deque<std::string> queue_;  // touched on ioc_ only
  std::atomic<size_t> pending_{0};
  std::atomic<bool> closed_{false};
  std::mutex id_mu_;
  std::string client_id_;
};

// mu guards the queue of changes and set_mu the set itself. The two are not held together, so
// registering does not wait for a copy of the set. Changes apply in the order queued, so an add
// takes effect before a later removal of the same connection.
struct Hub::State {
  struct Change {
    bool add;
    std::shared_ptr<Connection> conn;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Change> changes;
  std::once_flag started;
  std::mutex set_mu;
  std::set<std::shared_ptr<Connection>> connections;

  void Run() {
    for (;;) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !changes.empty(); });
      Change c = std::move(changes.front());
      changes.pop_front();
      lock.unlock();
      std::lock_guard set_lock(set_mu);
      if (c.add) {
        connections.insert(c.conn);
      } else if (connections.erase(c.conn) > 0) {
        // Only a connection still in the set is closed here, so a repeated Unregister does
        // nothing.
        c.conn->Close();
      }
    }
  }

  void Push(bool add, std::shared_ptr<Connection> conn) {
    {
      std::lock_guard lock(mu);
      changes.push_back({add, std::move(conn)});
    }
    cv.notify_one();
  }
};

Hub::Hub() : state_(std::make_shared<State>()) {}

Hub& Hub::Default() {
  // Never deleted, so connections still running at program exit do not lose their hub.
  static Hub* hub = new Hub();
  return *hub;
}

void Hub::Initialize() {
  // The thread holds its own reference to the state, which thus outlives the Hub object; further
  // calls start nothing.
  std::call_once(state_->started, [s = state_] { std::thread([s] { s->Run(); }).detach(); });
}

void Hub::Register(std::shared_ptr<Connection> conn) { state_->Push(true, std::move(conn)); }
void Hub::Unregister(std::shared_ptr<Connection> conn) { state_->Push(false, std::move(conn)); }

std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The system random source failed: no identifier can be drawn honestly.
    std::fputs("[ERROR] cannot draw a random client identifier\n", stderr);
    std::abort();
  }
  // Sets the version 4 and variant bits, keeping the rest random: 0xff becomes 0x4f here and 0xbf
  // in byte 8.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

std::string DashboardPush(std::string_view uid, const Value& spec) {
  std::string channel = fmt::format("1/orvane/dashboard/uid/{}", uid);
  Value msg = {{"push",
                {{"channel", channel},
                 {"pub",
                  {{"data",
                    {{"uid", uid},
                     {"action", "saved"},
                     {"user", {{"id", 1}, {"login", "admin"}}},
                     {"dashboard", {{"uid", uid}, {"folderID", 0}, {"IsFolder", false}, {"data", spec}}}}}}}}}};
  // Invalid UTF-8 in the spec is replaced, where the default handler would throw.
  return msg.dump(-1, ' ', false, Value::error_handler_t::replace);
}

// One message may hold several JSON commands, one per line, each handled on its own: a bad line is
// logged and the rest still run. A connect stores a new ID in client_id, which later subscribes
// report.
std::vector<std::string> HandleMessage(std::string_view message, std::string& client_id) {
  std::vector<std::string> replies;
  size_t start = 0;
  for (;;) {
    size_t nl = message.find('\n', start);
    std::string_view piece = message.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Text failing the depth check is not parsed and takes the same discarded value as invalid
    // JSON, so one branch reports both.
    Value v = core::CheckJSONDepth(piece, "message") ? Value::parse(piece, nullptr, false) : Value(Value::value_t::discarded);
    auto id_of = [](const Value& obj) -> core::Result<std::int64_t> {
      auto it = obj.find("id");
      // An absent or null id counts as 0, while "7" or 7.5 is an error.
      if (it == obj.end() || it->is_null()) return 0;
      if (!it->is_number_integer()) return core::Failf("\"id\" is not an integer");
      return it->get<std::int64_t>();
    };
    if (v.is_discarded() || !v.is_object()) {
      std::fprintf(stderr, "Error parsing websocket message: invalid JSON %s\n",
                   Value(std::string(piece)).dump(-1, ' ', false, Value::error_handler_t::replace).c_str());
    } else if (v.contains("connect")) {
      auto id = id_of(v);
      if (!id) {
        std::fprintf(stderr, "Error handling connection request: %s\n", id.error().what());
      } else {
        client_id = NewUUID();
        Value reply = {{"id", *id}, {"connect", {{"client", client_id}, {"ping", 25}, {"pong", true}}}};
        replies.push_back(reply.dump());
      }
    } else if (v.contains("subscribe")) {
      auto id = id_of(v);
      const Value& sub = v["subscribe"];
      auto channel = sub.is_object() ? sub.find("channel") : sub.end();
      if (!id || !sub.is_object() || (channel != sub.end() && !channel->is_string())) {
        std::fprintf(stderr, "Error handling subscribe request: %s\n",
                     id ? "\"subscribe\" is not an object with a text \"channel\"" : id.error().what());
      } else {
        // A missing channel is accepted and echoed as an empty name.
        std::string ch = channel != sub.end() ? channel->get<std::string>() : std::string();
        replies.push_back(Value{{"id", *id}, {"subscribe", Value::object()}}.dump());
        Value join = {{"push", {{"channel", ch}, {"join", {{"info", {{"user", "1"}, {"client", client_id}}}}}}}};
        replies.push_back(join.dump(-1, ' ', false, Value::error_handler_t::replace));
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return replies;
}

core::Status Hub::Reload(std::string_view kind, std::string_view name, const Value& spec) {
  Logf(Level::kInfo, "Reloading {}/{}", kind, name);
  if (kind != "Dashboard") return core::Failf("only dashboards supported for live reload at present");
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(state_->set_mu);
    // The copy lets the sends run without set_mu and keeps the connections alive if the hub drops
    // them meanwhile.
    conns.assign(state_->connections.begin(), state_->connections.end());
  }
  if (conns.empty()) Log(Level::kWarn, "No connections to notify");
  std::string message = DashboardPush(name, spec);
  for (const auto& conn : conns) {
    if (!conn->Send(message)) {
      Logf(Level::kError, "Error notifying {}: its queue is full; closing it", conn->ClientID());
      // The hub's thread does the removal and closing later; Reload still reports success.
      Unregister(conn);
    }
  }
  return {};
}

namespace {

// Reads messages until the socket fails, queueing the replies.
void ReadLoop(const std::shared_ptr<Connection>& conn, const std::shared_ptr<boost::beast::flat_buffer>& buffer) {
  // Each handler starts the next read only after finishing its message, so one read at most is
  // outstanding and the buffer is not shared.
  conn->ws().async_read(*buffer, [conn, buffer](boost::beast::error_code ec, size_t) {
    if (ec) {
      conn->Close();
      return;
    }
    std::string message = boost::beast::buffers_to_string(buffer->data());
    buffer->consume(buffer->size());
    // HandleMessage works on a copy, stored back once the replies are queued.
    std::string id = conn->ClientID();
    for (std::string& reply : HandleMessage(message, id)) {
      if (!conn->Send(std::move(reply))) {
        Hub::Default().Unregister(conn);
        return;
      }
    }
    conn->SetClientID(std::move(id));
    ReadLoop(conn, buffer);
  });
}

}  // namespace

void ServeLiveReload(const std::shared_ptr<asio::io_context>& ioc, tcp::socket socket, const BeastRequest& req) {
  auto conn = std::make_shared<Connection>(ioc, std::move(socket));
  boost::beast::error_code ec;
  conn->ws().read_message_max(kMaxMessageBytes);
  conn->ws().accept(req, ec);
  if (ec) {
    Logf(Level::kError, "Error upgrading websocket: {}", ec.message());
    return;
  }
  Hub::Default().Register(conn);
  ReadLoop(conn, std::make_shared<boost::beast::flat_buffer>());
  // A context that has already run out of work stays stopped, and run would return at once without
  // this.
  ioc->restart();
  // Blocks until no read, write or posted task is left.
  ioc->run();
  Hub::Default().Unregister(conn);
}

}  // namespace sarkle::preview
