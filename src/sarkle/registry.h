// Providers (one per remote service), handlers (one per object kind), and the
// registry that gathers them and matches them against resource selectors.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "sarkle/resource.h"

namespace core {
class Context;
}

namespace sarkle {

// The resource API group of every document of this system.
inline constexpr std::string_view kResourceGroup = "sarkle.orvane.dev";

// "not found": a remote object that does not exist.
extern const core::Sentinel ErrNotFound;
// "handler not found": no handler for a kind.
extern const core::Sentinel ErrHandlerNotFound;
// Marks the error of UnrecognisedFormatError.
extern const core::Sentinel ErrUnrecognisedFormat;

// "unrecognized format for <file>"
core::Error UnrecognisedFormatError(std::string_view file);

// A parse problem that does not stop the work.
struct Warning {
  core::Error Err;
  std::string message() const;
};
// True exactly when the value holds a Warning (no unwrapping).
bool IsWarning(const std::any& value);

class Handler;

// One remote service.
class Provider : public std::enable_shared_from_this<Provider> {
 public:
  virtual ~Provider() = default;
  // Group() and Version() joined by "/".
  virtual std::string APIVersion() const;
  // A new list of handlers built on this provider, in a fixed order.
  virtual std::vector<std::shared_ptr<Handler>> GetHandlers() = 0;
  virtual std::string Group() const = 0;
  virtual std::string Name() const = 0;
  virtual core::Status Validate() const = 0;
  virtual std::string Version() const = 0;
};

// One object kind. Operations that talk to the remote service take the
// request's context.
class Handler {
 public:
  virtual ~Handler() = default;

  virtual std::string APIVersion() const = 0;
  // Creates the object in the remote service.
  virtual core::Status Add(const core::Context& ctx, const Resource& resource) = 0;
  // Whether an untyped parsed document belongs to this kind.
  virtual bool Detect(const Value& raw) const = 0;
  // The remote object as a complete document; a missing object gives an
  // error that is ErrNotFound.
  virtual core::Result<Resource> GetByUID(const core::Context& ctx, const std::string& uid) = 0;
  virtual core::Result<Resource> GetRemote(const core::Context& ctx, const Resource& resource) = 0;
  virtual core::Result<std::string> GetSpecUID(const Resource& resource) const = 0;
  virtual core::Result<std::string> GetUID(const Resource& resource) const = 0;
  virtual std::string Kind() const = 0;
  // Identifiers of every remote object of the kind, each accepted by GetByUID.
  virtual core::Result<std::vector<std::string>> ListRemote(const core::Context& ctx) = 0;
  // The document to send, given the remote one when it exists.
  virtual Resource Prepare(const std::optional<Resource>& existing, const Resource& resource) = 0;
  // The file path relative to the output directory, ending in "." and ext.
  virtual std::string ResourceFilePath(const Resource& resource, std::string_view ext) const = 0;
  // The kind's documents in the order they must be applied.
  virtual Resources Sort(const Resources& resources) const = 0;
  // The document as written to a file: server-managed fields removed.
  virtual Resource Unprepare(const Resource& resource) = 0;
  virtual core::Status Update(const core::Context& ctx, const Resource& existing,
                              const Resource& resource) = 0;
  virtual bool UsesFolders() const = 0;
  virtual core::Status Validate(const Resource& resource) const = 0;
  // Whether GetByUID, Unprepare and ResourceFilePath may run on several
  // threads at once.
  virtual bool ConcurrentGetByUID() const { return false; }
};

// The defaults every handler builds on.
class BaseHandler : public Handler {
 public:
  BaseHandler(std::shared_ptr<sarkle::Provider> provider, std::string kind, bool uses_folders)
      : provider_(std::move(provider)), kind_(std::move(kind)), uses_folders_(uses_folders) {}

  const std::shared_ptr<sarkle::Provider>& Provider() const { return provider_; }

  // The provider's APIVersion().
  std::string APIVersion() const override;
  std::string Kind() const override { return kind_; }
  bool UsesFolders() const override { return uses_folders_; }
  // A copy sharing the document, unchanged.
  Resource Unprepare(const Resource& resource) override { return resource; }
  Resource Prepare(const std::optional<Resource>& existing, const Resource& resource) override {
    return resource;
  }
  // metadata "name".
  core::Result<std::string> GetUID(const Resource& resource) const override;
  Resources Sort(const Resources& resources) const override { return resources; }
  bool Detect(const Value& raw) const override { return false; }

 private:
  std::shared_ptr<sarkle::Provider> provider_;
  std::string kind_;
  bool uses_folders_;
};

// The reverse proxy to a remote service, used by the preview server.
class ReverseProxy;

// A provider that can proxy preview requests to its remote service.
class ProxyProvider {
 public:
  virtual ~ProxyProvider() = default;
  virtual core::Result<std::shared_ptr<ReverseProxy>> SetupProxy(const core::Context& ctx) = 0;
};

struct ParserOptions {
  std::string DefaultResourceKind;
  std::string DefaultFolderUID;
};

// The documents a parse read and its problems, each a core::Error or, for a
// problem that does not stop the work, a Warning.
struct ParseResult {
  Resources Documents;
  std::vector<std::any> Errors;

  // The problems as one multi-error; none when there are none.
  core::Status Err() const;
};

// Reads the documents of a file or directory.
class Parser {
 public:
  virtual ~Parser() = default;
  virtual ParseResult Parse(const std::string& path, const ParserOptions& options) = 0;
};

class Registry {
 public:
  // Providers in the given order; handlers keyed by kind (a later one of a
  // kind replaces an earlier), and every handler in registration order.
  std::vector<std::shared_ptr<Provider>> Providers;
  std::map<std::string, std::shared_ptr<Handler>> Handlers;
  std::vector<std::shared_ptr<Handler>> HandlerOrder;

  // Exact (case-sensitive) lookup; a missing kind gives
  // "couldn't find a handler for <kind>: handler not found" (ErrHandlerNotFound).
  core::Result<std::shared_ptr<Handler>> GetHandler(std::string_view kind) const;
  // The handlers' sorts in registration order; kinds without a handler are dropped.
  Resources Sort(const Resources& resources) const;
  // The kind of the first handler that recognises a map with string keys, or "".
  std::string Detect(const Value& value) const;
  // The one provider that can proxy, nullptr when none; two are an error.
  core::Result<ProxyProvider*> GetProxyProvider() const;
};

Registry NewRegistry(std::vector<std::shared_ptr<Provider>> providers);

// Whether a handler is selected by the targets (an empty list selects all).
bool HandlerMatchesTarget(const Handler& handler, const std::vector<std::string>& targets);
bool HandlerMatchesTarget(std::string_view kind, const std::vector<std::string>& targets);
// Whether an object of a kind is selected by the targets (an empty list
// selects all).
bool ResourceMatchesTarget(std::string_view kind, std::string_view uid,
                           const std::vector<std::string>& targets);

// Glob matching of a whole text: "*" any run, "?" one character, "[...]" a
// class (with "!" or "^" negation and ranges), "{a,b}" alternatives, "\" an
// escape. std::nullopt when the pattern does not compile.
std::optional<bool> GlobMatch(std::string_view pattern, std::string_view text);

}  // namespace sarkle
