/*
 * Serves one configurable HTTP answer from a background thread and records the targets asked for.
 * Accept takes a connection, Serve answers it with blocking calls, then Accept is armed again, so
 * connections are handled one at a time. Set and Targets share a mutex with that thread.
 */
#include "fakes/otlp/strategy_server.h"

#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace fakes {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct StrategyServer::Impl {
  asio::io_context io;
  // Port 0 takes a free port, bound here already, so URL() is valid before the thread runs.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  mutable std::mutex mu;
  int status = 404;
  std::string body;
  std::vector<std::string> targets;

  void Accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
      if (ec) return;
      Serve(std::move(sock));
      Accept();
    });
  }
  void Serve(tcp::socket sock) {
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(sock, buf, req, ec);
    if (ec) return;
    http::response<http::string_body> resp;
    {
      // Held only while copying, so a slow client can't block Set.
      std::lock_guard lock(mu);
      targets.emplace_back(req.target());
      resp.result(status);
      resp.body() = body;
    }
    resp.set(http::field::content_type, "application/json");
    resp.keep_alive(false);
    // Sets Content-Length from the body, so it must follow the body's assignment.
    resp.prepare_payload();
    http::write(sock, resp, ec);
  }
};

StrategyServer::StrategyServer() : impl_(std::make_unique<Impl>()) {
  // Queued before run(), which would return at once without work.
  impl_->Accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

StrategyServer::~StrategyServer() {
  impl_->io.stop();
  impl_->thread.join();
}

void StrategyServer::Set(int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->status = status;
  impl_->body = std::move(body);
}

std::string StrategyServer::URL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + "/sampling";
}

std::vector<std::string> StrategyServer::Targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

}  // namespace fakes
