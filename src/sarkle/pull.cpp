#include "sarkle/pull.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "sarkle/layout.h"
#include "sarkle/registry.h"

namespace sarkle {

std::string MultiError::Text() const {
  if (errors_.size() == 1) return fmt::format("1 error occurred:\n\t* {}\n\n", errors_.front().message());
  std::string list;
  for (size_t i = 0; i < errors_.size(); ++i) {
    if (i) list += "\n\t";
    list += "* " + errors_[i].message();
  }
  return fmt::format("{} errors occurred:\n\t{}\n\n", errors_.size(), list);
}

core::Error MultiError::ToError() const {
  core::Error e(Text());
  for (const core::Sentinel* s : {&ErrNotFound, &ErrHandlerNotFound, &ErrUnrecognisedFormat}) {
    for (const core::Error& member : errors_) {
      if (member.Is(*s)) {
        e.SetSentinel(*s);
        break;
      }
    }
  }
  if (!errors_.empty()) e.SetCause(errors_.front());
  return e;
}

core::Status MultiError::ToStatus() const {
  if (errors_.empty()) return {};
  return core::Fail(ToError());
}

core::Result<Formatted> Format(const Registry& registry, std::string_view dir,
                               const Resource& resource, std::string_view format, bool only_spec) {
  const Value& value = only_spec ? resource.Spec() : resource.Body();
  Formatted out;
  core::Result<std::string> content;
  if (format == "json") {
    content = EncodeJSON(value);
    out.Extension = "json";
  } else {
    content = EncodeYAML(value);
    out.Extension = "yaml";
  }
  if (!content) return core::Fail(content.error());
  out.Content = std::move(*content);

  auto handler = registry.GetHandler(resource.Kind());
  if (!handler) return core::Fail(handler.error());
  auto path = JoinInside(dir, (*handler)->ResourceFilePath(resource, out.Extension));
  if (!path) return core::Fail(path.error());
  out.Path = std::move(*path);
  return out;
}

namespace {

core::Error Errno(std::string_view op, const std::string& path, int err) {
  return core::Error::Format("{} {}: {}", op, path, std::strerror(err));
}

core::Status MakeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return core::Fail(core::Error::Format("mkdir {}: not a directory", dir.string()));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = MakeDirs(dir.parent_path()); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return core::Fail(Errno("mkdir", dir, errno));
  return {};
}

}  // namespace

core::Status WriteFile(const std::string& path, std::string_view content) {
  std::filesystem::path p(path);
  if (auto r = MakeDirs(p.parent_path()); !r) return r;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return core::Fail(Errno("open", path, errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return core::Fail(Errno("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return core::Fail(Errno("close", path, errno));
  return {};
}

core::Result<MultiError> PullAll(const core::Context& ctx, const Registry& registry,
                                 const PullOptions& options, EventsRecorder& recorder, Console& console) {
  struct stat st{};
  if (::stat(options.Dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return core::Failf("pull {} must be a directory", options.Dir);
  } else if (errno != ENOENT) {
    return core::Fail(Errno("stat", options.Dir, errno));
  }
  MultiError errors;

  console.LogInfo(fmt::format("Pulling resources to {}", options.Dir));

  // Collects the error and records the failure; true when the pull must stop.
  auto failed = [&](const core::Error& err, const std::string& ref, std::string_view what) {
    errors.Append(err);
    if (err.Is(ErrNotFound) && what == "pulling resource")
      recorder.Record({ResourceNotFound, ref, ""});
    else
      recorder.Record({ResourceFailure, ref, fmt::format("failed {}: {}", what, err.message())});
    return !options.ContinueOnError;
  };

  for (const auto& [kind, handler] : registry.Handlers) {
    if (auto err = ctx.Err()) {
      errors.Append(*err);
      return errors;
    }
    if (!HandlerMatchesTarget(*handler, options.Targets)) {
      console.Info(kind, "skipped");
      continue;
    }
    console.LogDebug(fmt::format("Listing remote values for handler {}", kind));
    auto uids = handler->ListRemote(ctx);
    if (!uids) {
      if (failed(uids.error(), kind, "listing remote values")) return errors;
      continue;
    }
    if (uids->empty()) {
      console.Info("No resources found");
      continue;
    }
    console.Warn(fmt::format("Pulling {} resources", uids->size()));
    for (const std::string& uid : *uids) {
      if (!ResourceMatchesTarget(kind, uid, options.Targets)) continue;
      if (auto err = ctx.Err()) {
        errors.Append(*err);
        return errors;
      }
      auto fetched = handler->GetByUID(ctx, uid);
      if (!fetched) {
        if (failed(fetched.error(), uid, "pulling resource")) return errors;
        continue;
      }
      Resource resource = handler->Unprepare(*fetched);
      std::string ref = resource.Ref().String();
      auto formatted = Format(registry, options.Dir, resource, options.Format, options.OnlySpec);
      if (!formatted) {
        if (failed(formatted.error(), ref, "formatting resource")) return errors;
        continue;
      }
      if (auto w = WriteFile(formatted->Path, formatted->Content); !w) {
        if (failed(w.error(), ref, "writing resource to file")) return errors;
        continue;
      }
      recorder.Record({ResourcePulled, ref, ""});
    }
  }
  return errors;
}

core::Status Pull(const core::Context& ctx, const Registry& registry, const PullOptions& options,
                  EventsRecorder& recorder, Console& console) {
  auto errors = PullAll(ctx, registry, options, recorder, console);
  if (!errors) return core::Fail(errors.error());
  return errors->ToStatus();
}

}  // namespace sarkle
