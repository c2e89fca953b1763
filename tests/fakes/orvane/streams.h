// Bodies for fakes::Reply::stream that are made as they are sent, so tests can
// answer far more than they could hold.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace fakes {

// `total` bytes of "x".
std::function<std::string()> FilledBody(std::uint64_t total);
// The gzip stream of `total` zero bytes (about a thousandth of that in size).
std::function<std::string()> GzipZerosBody(std::uint64_t total);

}  // namespace fakes
