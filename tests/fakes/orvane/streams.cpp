/*
 * Makes large bodies piece by piece, one plain and one gzip-compressed; each call returns the next
 * piece, and an empty string once all is sent.
 */
#include "fakes/orvane/streams.h"

#include <zlib.h>

#include <algorithm>
#include <memory>

namespace fakes {

std::function<std::string()> FilledBody(std::uint64_t total) {
  // Shared, so copies of the function continue one count.
  auto left = std::make_shared<std::uint64_t>(total);
  return [left] {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(*left, 1 << 20));
    *left -= n;
    return std::string(n, 'x');
  };
}

std::function<std::string()> GzipZerosBody(std::uint64_t total) {
  struct State {
    z_stream z{};
    std::uint64_t left = 0;
    bool done = false;
    ~State() { deflateEnd(&z); }
  };
  auto st = std::make_shared<State>();
  st->left = total;
  // 15 is the largest window; adding 16 selects the gzip format.
  deflateInit2(&st->z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  return [st] {
    static const std::string zeros(1 << 20, '\0');
    std::string out;
    // deflate may take a whole block and put out nothing yet; returning that would look like the
    // end.
    while (out.empty() && !st->done) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(st->left, zeros.size()));
      st->left -= n;
      st->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      st->z.avail_in = static_cast<uInt>(n);
      char buf[1 << 16];
      do {
        st->z.next_out = reinterpret_cast<Bytef*>(buf);
        st->z.avail_out = sizeof buf;
        if (deflate(&st->z, st->left == 0 ? Z_FINISH : Z_NO_FLUSH) == Z_STREAM_END) st->done = true;
        out.append(buf, sizeof buf - st->z.avail_out);
      } while (st->z.avail_out == 0);
    }
    return out;
  };
}

}  // namespace fakes
