/*
 * Answers https requests on a loopback port from a map of path to body, with 404 for paths not in
 * it. One thread accepts connections and hands each to its own worker thread, which does the TLS
 * handshake, reads one request, notes its path and replies after the delay set for it. Tests may
 * add files and delays while the server runs, as a mutex guards the shared maps and lists.
 * Destruction stops the accept loop first and then waits for the workers.
 */
#include "fakes/release/release_server.h"

#include <atomic>
#include <utility>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "fakes/release/release_kit.h"

namespace fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// mu guards files, delays, requests and workers; stopping is atomic because the loops read it
// without the lock. All socket calls are blocking, so io is never run.
struct ReleaseServer::Impl {
  std::string certFile, keyFile;
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  unsigned short port = 0;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::map<std::string, std::string> files;
  std::map<std::string, std::chrono::milliseconds> delays;
  std::vector<std::string> requests;
  std::vector<std::thread> workers;
  std::thread loop;

  void serve() {
    while (!stopping) {
      beast::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec || stopping) break;
      std::lock_guard l(mu);
      workers.emplace_back([this, s = std::move(socket)]() mutable { handle(std::move(s)); });
    }
  }

  void handle(tcp::socket socket) {
    beast::error_code ec;
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(stream, buffer, req, ec);
    if (ec) return;
    const std::string path(req.target());
    std::chrono::milliseconds delay{0};
    http::response<http::string_body> res;
    {
      // The path is recorded before the delay, so a test can see a request that is still being
      // held back. Body and delay are copied here, which lets the wait run without the lock.
      std::lock_guard l(mu);
      requests.push_back(path);
      if (auto d = delays.find(path); d != delays.end()) delay = d->second;
      if (auto f = files.find(path); f != files.end()) {
        res.result(http::status::ok);
        res.body() = f->second;
      } else {
        res.result(http::status::not_found);
        res.body() = "not found\n";
      }
    }
    // Sleeping in 10 ms steps lets a long delay notice stopping soon; the connection then ends
    // without a reply.
    for (auto end = std::chrono::steady_clock::now() + delay; std::chrono::steady_clock::now() < end && !stopping;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (stopping) return;
    res.version(req.version());
    res.set(http::field::content_type, "application/octet-stream");
    res.keep_alive(false);
    res.prepare_payload();
    http::write(stream, res, ec);
    stream.shutdown(ec);
  }
};

ReleaseServer::ReleaseServer(const std::string& workDir) : impl_(std::make_unique<Impl>()) {
  impl_->certFile = workDir + "/release-cert.pem";
  impl_->keyFile = workDir + "/release-key.pem";
  // The certificate is self-signed, so the same file serves as the CA. Clients connect by address
  // and check it against the IP entry in subjectAltName.
  if (RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", impl_->keyFile, "-out", impl_->certFile, "-days", "2", "-subj", "/CN=127.0.0.1",
               "-addext", "subjectAltName=IP:127.0.0.1"}) != 0)
    throw std::runtime_error("cannot make the test certificate");
  impl_->tls.use_certificate_chain_file(impl_->certFile);
  impl_->tls.use_private_key_file(impl_->keyFile, asio::ssl::context::pem);
  // Port 0 lets the system pick a free port, which is read back after binding.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->loop = std::thread([this] { impl_->serve(); });
}

ReleaseServer::~ReleaseServer() {
  impl_->stopping = true;
  {
    // Wakes the blocked accept.
    beast::error_code ec;
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
  }
  // With the accept loop ended, no worker can be added after the swap below. The joins run without
  // mu because a worker may still need it to finish.
  impl_->loop.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard l(impl_->mu);
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.join();
}

void ReleaseServer::Put(const std::string& path, std::string body) {
  std::lock_guard l(impl_->mu);
  impl_->files[path] = std::move(body);
}

void ReleaseServer::Delay(const std::string& path, std::chrono::milliseconds delay) {
  std::lock_guard l(impl_->mu);
  impl_->delays[path] = delay;
}

// Put and Delay match the whole request target, so their paths must include the "/terraform" part
// of this URL.
std::string ReleaseServer::BaseURL() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + "/terraform";
}

std::string ReleaseServer::CAFile() const { return impl_->certFile; }

std::vector<std::string> ReleaseServer::Requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->requests;
}

}  // namespace fakes
