/*
 * Turns request bodies into bytes, builds multipart forms and keeps answers in temporary files.
 * setBody picks the encoding from the kind of body and, for values, from the content type;
 * detectContentType supplies a type where none was given. A MultipartWriter collects parts in
 * memory and must be closed before its Body is sent, since Close adds the final delimiter. File
 * contents enter bodies and forms through readFile, which enforces a size limit.
 */
#include "orvcom/body.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "core/limits.h"
#include "core/random.h"
#include "orvcom/core.h"
#include "orvcom/xml.h"
#include "runtime/http.h"

namespace orvcom {

bool IsJSONContentType(std::string_view contentType) {
  // The search is not anchored, so parameters after the type do no harm. The optional group takes
  // a prefix such as "problem+" but cannot run past a semicolon.
  static const std::regex json("(application|text)/([^;]+\\+)?json", std::regex::icase);
  return std::regex_search(std::string(contentType), json);
}

bool IsXMLContentType(std::string_view contentType) {
  // The type must be application or text, so "image/svg+xml" does not match.
  static const std::regex xml("(application|text)/([^;]+\\+)?xml", std::regex::icase);
  return std::regex_search(std::string(contentType), xml);
}

namespace {

core::Result<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Failf("open {}: {}", path.string(), std::strerror(errno));
  std::string out;
  char buf[64 * 1024];
  const std::uint64_t limit = core::MaxAnswerBytes();
  // The last block is usually short: read then reports failure although bytes arrived, and gcount
  // keeps them from being lost.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<size_t>(in.gcount()));
    // Checked after each block, so at most one block beyond the limit is held in memory. A file of
    // exactly the limit passes.
    if (out.size() > limit) return core::Fail(core::SizeError(path.string(), limit));
  }
  if (in.bad()) return core::Failf("read {}: {}", path.string(), std::strerror(errno));
  return out;
}

// Keeps a quote or backslash from ending the quoted header value early: a"b becomes a\"b.
std::string quoteEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string randomHex(size_t bytes) {
  auto& rng = core::ThreadRandom();
  std::string out;
  for (size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", static_cast<unsigned>(rng() & 0xff));
  return out;
}

}  // namespace

core::Result<std::string> setBody(const Body& body, std::string_view contentType) {
  std::string out;
  if (const auto* b = std::get_if<BodyBytes>(&body)) {
    out = b->data;
  } else if (const auto* t = std::get_if<BodyText>(&body)) {
    out = t->text;
  } else if (const auto* f = std::get_if<BodyFile>(&body)) {
    auto data = readFile(f->path);
    if (!data) return data;
    out = std::move(*data);
  } else if (const auto* v = std::get_if<BodyValue>(&body)) {
    // JSON is tested before XML, so a type that matches both is written as JSON. With neither,
    // `out` stays empty and the check at the end fails.
    if (IsJSONContentType(contentType)) {
      auto text = detail::Dump(v->value);
      if (!text) return text;
      out = std::move(*text) + "\n";
    } else if (IsXMLContentType(contentType)) {
      auto text = EncodeXML(v->name, v->value);
      if (!text) return text;
      out = std::move(*text);
    }
  }
  if (out.empty()) return core::Failf("invalid body type {}\n", contentType);
  return out;
}

std::string detectContentType(const Body& body) {
  if (std::holds_alternative<BodyText>(body)) return "text/plain; charset=utf-8";
  if (const auto* b = std::get_if<BodyBytes>(&body)) return backend::DetectContentType(b->data);
  if (std::holds_alternative<std::monostate>(body)) return "text/plain; charset=utf-8";
  // Values, and a file handed over by reference.
  return "application/json; charset=utf-8";
}

// ---- multipart forms

MultipartWriter::MultipartWriter() : boundary_(randomHex(30)) {}

// The line break before a delimiter belongs to the delimiter, not to the part before it. That is
// why the first part has none and the write methods add nothing after their bytes.
void MultipartWriter::begin(std::string_view disposition, std::string_view contentType) {
  body_ += body_.empty() ? "--" : "\r\n--";
  body_ += boundary_ + "\r\n";
  body_ += fmt::format("Content-Disposition: {}\r\n", disposition);
  if (!contentType.empty()) body_ += fmt::format("Content-Type: {}\r\n", contentType);
  body_ += "\r\n";
}

void MultipartWriter::WriteField(std::string_view name, std::string_view value) {
  // Parts offered after Close are dropped without an error.
  if (closed_) return;
  begin(fmt::format("form-data; name=\"{}\"", quoteEscape(name)), "");
  body_ += value;
}

void MultipartWriter::WriteFile(std::string_view field, std::string_view fileName, std::string_view bytes) {
  if (closed_) return;
  begin(fmt::format("form-data; name=\"{}\"; filename=\"{}\"", quoteEscape(field), quoteEscape(fileName)),
        "application/octet-stream");
  body_ += bytes;
}

void MultipartWriter::Close() {
  if (closed_) return;
  // A form without parts becomes just the closing delimiter. The closed_ flag makes a second call
  // do nothing.
  body_ += body_.empty() ? "--" : "\r\n--";
  body_ += boundary_ + "--\r\n";
  closed_ = true;
}

std::string MultipartWriter::FormDataContentType() const {
  // A boundary with characters a token cannot hold is quoted.
  const bool plain = boundary_.find_first_of("()<>@,;:\\\"/[]?= ") == std::string::npos;
  // The random boundary is plain hex and is never quoted; quoting matters for a boundary given to
  // the other constructor.
  return "multipart/form-data; boundary=" + (plain ? boundary_ : "\"" + boundary_ + "\"");
}

core::Status addFile(MultipartWriter& w, std::string_view field, const std::filesystem::path& path) {
  // Works on the text of the path alone: "a/./b/../c.txt" becomes "a/c.txt", sent as "c.txt".
  const std::filesystem::path clean = path.lexically_normal();
  auto data = readFile(clean);
  if (!data) return core::Fail(data.error());
  w.WriteFile(field, clean.filename().string(), *data);
  return core::Ok();
}

// ---- scratch files

core::Result<ScratchFile> writeScratchFile(std::string_view bytes) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  auto& rng = core::ThreadRandom();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path p = dir / fmt::format("HttpClientFile{}", rng() % 1000000000000ULL);
    // O_EXCL makes the open fail when the name exists, so an existing file is never reused; the
    // loop then draws another number. Mode 0600 limits access to the owner.
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return core::Failf("open {}: {}", p.string(), std::strerror(errno));
    }
    std::FILE* f = ::fdopen(fd, "w+b");
    if (!f) {
      ::close(fd);
      std::filesystem::remove(p);
      return core::Failf("open {}: {}", p.string(), std::strerror(errno));
    }
    // From here the shared pointer owns both the stream and the file on disk, so a failed write
    // below also closes and removes it. The error_code overload keeps remove from throwing inside
    // the deleter.
    ScratchFile out{p, std::shared_ptr<std::FILE>(f, [p](std::FILE* file) {
                      std::fclose(file);
                      std::error_code ec;
                      std::filesystem::remove(p, ec);
                    })};
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
      return core::Failf("write {}: {}", p.string(), std::strerror(errno));
    std::fflush(f);
    std::rewind(f);
    return out;
  }
  return core::Failf("no free scratch file name in {}", dir.string());
}

}  // namespace orvcom
