// Boost.Beast types shared by the HTTP server and the live-reload endpoint
// (this library's own files only).
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

namespace sarkle::preview {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using BeastRequest = http::request<http::string_body>;

// Upgrades the request on the socket (which belongs to ioc, otherwise idle)
// and serves the connection until it ends; a failed upgrade logs
// "Error upgrading websocket: ...".
void ServeLiveReload(const std::shared_ptr<boost::asio::io_context>& ioc, tcp::socket socket, const BeastRequest& req);

}  // namespace sarkle::preview
