/*
 * Copies remote objects into local files and gathers what went wrong on the way. PullAll lists
 * each matching handler's objects, has Prepare fetch and format them, and hands the result to
 * WriteFile. Once a first object has arrived, PrepareAhead may run Prepare on worker threads,
 * while the calling thread still writes files and records events in list order. Failures collect
 * in a MultiError, which Pull turns into one status. Workers share the registry, the handler and
 * the context with the caller, so a handler must allow concurrent fetches before they are used.
 */
#include "sarkle/pull.h"

#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/sync.h"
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
  // Each sentinel is looked for across the members and set at most once, so a caller can test the
  // combined error for "not found" whichever member carried it.
  for (const core::Sentinel* s : {&ErrNotFound, &ErrHandlerNotFound, &ErrUnrecognisedFormat}) {
    for (const core::Error& member : errors_) {
      if (member.Is(*s)) {
        e.SetSentinel(*s);
        break;
      }
    }
  }
  // Only the first member becomes the cause; the others survive in the text and the sentinels.
  if (!errors_.empty()) e.SetCause(errors_.front());
  return e;
}

core::Status MultiError::ToStatus() const {
  if (errors_.empty()) return {};
  return core::Fail(ToError());
}

// Builds the content and the path in memory and writes nothing. The extension must be set before
// the handler is asked for its file path, which takes it as an argument. Encoding comes first, so
// an encoding failure is reported ahead of a missing handler.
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

// Climbs to the nearest existing ancestor, then creates directories on the way back down. For
// "out/a/b" with only "out" present, it makes "out/a" and then "out/a/b". An empty path, the
// parent of a bare file name, needs nothing.
core::Status MakeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return core::Fail(core::Error::Format("mkdir {}: not a directory", dir.string()));
  }
  // The root directory is its own parent, so without the comparison the recursion would have no
  // end there.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = MakeDirs(dir.parent_path()); !r) return r;
  }
  // Another process may create the directory between the stat and this call, so EEXIST is not a
  // failure.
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
    // A write may accept fewer bytes than offered. If 4096 of 10000 go out, the next round starts
    // at offset 4096 with 5904 left.
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return core::Fail(Errno("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return core::Fail(Errno("close", path, errno));
  return {};
}

namespace {

// One object fetched, unprepared and formatted: what is left is writing it.
struct Prepared {
  core::Result<Formatted> formatted;  // or the failure of `stage`
  std::string ref;                    // the identifier until fetched, then "Kind.name"
  std::string_view stage;             // "pulling resource" or "formatting resource"
};

// Runs on the calling thread or on a worker. The stage reads "formatting resource" on success as
// well, which is how PullAll knows that the fetch itself worked.
Prepared Prepare(const core::Context& ctx, const Registry& registry, Handler& handler, const std::string& uid,
                 const PullOptions& options) {
  auto fetched = handler.GetByUID(ctx, uid);
  if (!fetched) return {core::Fail(fetched.error()), uid, "pulling resource"};
  Resource resource = handler.Unprepare(*fetched);
  std::string ref = resource.Ref().String();
  return {Format(registry, options.Dir, resource, options.Format, options.OnlySpec), std::move(ref),
          "formatting resource"};
}

// Prepares the objects 0..count-1 on worker threads, at most twice as many
// ahead of the one the caller takes next as there are workers; the caller
// takes them in order. Workers still running when it ends finish their object
// and stop.
class PrepareAhead {
 public:
  // Must not throw.
  using Work = std::function<Prepared(size_t)>;

  // The window comes from the requested worker count, before it is capped at the number of
  // objects: 4 workers for 3 objects give 3 threads and a window of 8. Threads start in the body,
  // when the members they use are ready.
  PrepareAhead(size_t workers, size_t count, Work work)
      : work_(std::move(work)), slots_(count), window_(2 * workers) {
    workers = std::min(workers, count);
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Run(); });
  }
  ~PrepareAhead() {
    {
      // Setting the flag under the lock keeps a worker from missing the wake-up between testing
      // its condition and going to sleep.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    room_.notify_all();
  }
  PrepareAhead(const PrepareAhead&) = delete;
  PrepareAhead& operator=(const PrepareAhead&) = delete;

  // Object i, once ready; i counts up from 0 by one.
  Prepared Take(size_t i) {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return slots_[i].has_value(); });
    Prepared p = std::move(*slots_[i]);
    slots_[i].reset();
    // Moves the window on by one object, which is why waking a single worker is enough.
    taken_ = i + 1;
    lock.unlock();
    // One more object may start.
    room_.notify_one();
    return p;
  }

 private:
  void Run() {
    for (;;) {
      size_t i;
      {
        std::unique_lock lock(mu_);
        // With a window of 8 and nothing taken, objects 0 to 7 may start; object 8 waits until the
        // caller has taken object 0. This bounds how many finished objects are held in memory.
        room_.wait(lock, [&] { return stop_ || next_ >= slots_.size() || next_ < taken_ + window_; });
        if (stop_ || next_ >= slots_.size()) return;
        i = next_++;
      }
      // The fetch runs outside the lock, so workers do not hold up each other or the caller.
      Prepared p = work_(i);
      bool next_taken;
      {
        std::lock_guard lock(mu_);
        slots_[i] = std::move(p);
        // If the caller is due to take object 2 and object 3 finishes first, no signal is sent;
        // Take finds object 3 in its slot later without waiting.
        next_taken = i == taken_;
      }
      // Only the object the caller takes next wakes it.
      if (next_taken) ready_.notify_one();
    }
  }

  Work work_;
  core::Mutex mu_;
  core::CondVar ready_, room_;
  // One slot per object, filled by a worker and emptied again by Take.
  std::vector<std::optional<Prepared>> slots_;
  size_t window_;
  // The next object to start, and the one the caller takes next; both are guarded by the mutex.
  size_t next_ = 0, taken_ = 0;
  bool stop_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

}  // namespace

core::Result<MultiError> PullAll(const core::Context& ctx, const Registry& registry,
                                 const PullOptions& options, EventsRecorder& recorder, Console& console) {
  struct stat st{};
  if (::stat(options.Dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return core::Failf("pull {} must be a directory", options.Dir);
  } else if (errno != ENOENT) {
    // A missing directory is accepted here because WriteFile creates it with the first file.
    return core::Fail(Errno("stat", options.Dir, errno));
  }
  MultiError errors;

  console.LogInfo(fmt::format("Pulling resources to {}", options.Dir));

  // Collects the error and records the failure; true when the pull must stop.
  auto failed = [&](const core::Error& err, const std::string& ref, std::string_view what) {
    errors.Append(err);
    // Only a failed fetch counts as not found; the same sentinel from another stage is recorded as
    // a failure.
    if (err.Is(ErrNotFound) && what == "pulling resource")
      recorder.Record({ResourceNotFound, ref, ""});
    else
      recorder.Record({ResourceFailure, ref, fmt::format("failed {}: {}", what, err.message())});
    return !options.ContinueOnError;
  };

  // Writes a prepared object; true when the pull must stop.
  auto finish = [&](Prepared& p) {
    if (!p.formatted) return failed(p.formatted.error(), p.ref, p.stage);
    if (auto w = WriteFile(p.formatted->Path, p.formatted->Content); !w)
      return failed(w.error(), p.ref, "writing resource to file");
    recorder.Record({ResourcePulled, p.ref, ""});
    return false;
  };

  for (const auto& [kind, handler] : registry.Handlers) {
    if (auto err = ctx.Err()) {
      // A cancelled context joins the collected errors, so the caller still receives the earlier
      // ones.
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
    // These point into the listed identifiers, which must stay unchanged while workers run. The
    // pipeline is declared later and so is destroyed, with its threads joined, before both lists.
    std::vector<const std::string*> selected;
    for (const std::string& uid : *uids)
      if (ResourceMatchesTarget(kind, uid, options.Targets)) selected.push_back(&uid);

    // Objects are fetched one at a time until one arrives; then, where the
    // handler allows it, several at once. A failure only ends the pull
    // without continue-on-error, and then nothing is fetched ahead.
    const bool ahead = options.ContinueOnError && options.Concurrency > 1 && handler->ConcurrentGetByUID();
    std::unique_ptr<PrepareAhead> pipeline;
    size_t first_ahead = 0;
    for (size_t i = 0; i < selected.size(); ++i) {
      if (auto err = ctx.Err()) {
        errors.Append(*err);
        return errors;
      }
      // The pipeline counts from its own start: if object 0 fails to arrive and object 1 does, the
      // pipeline begins at object 2, and i = 2 takes its item 0.
      Prepared p = pipeline ? pipeline->Take(i - first_ahead) : Prepare(ctx, registry, *handler, *selected[i], options);
      const bool fetched = p.stage != "pulling resource";
      if (finish(p)) return errors;
      if (ahead && !pipeline && fetched && i + 1 < selected.size()) {
        first_ahead = i + 1;
        // The start index is captured by value because the local variable is destroyed before the
        // pipeline has joined its workers.
        pipeline = std::make_unique<PrepareAhead>(
            options.Concurrency, selected.size() - first_ahead, [&, first_ahead](size_t k) -> Prepared {
              const std::string& uid = *selected[first_ahead + k];
              // Nothing more leaves once the request has ended.
              if (auto err = ctx.Err()) return {core::Fail(*err), uid, "pulling resource"};
              // An exception on a worker would end the process: it fails the object.
              try {
                return Prepare(ctx, registry, *handler, uid, options);
              } catch (const std::exception& e) {
                return {core::Fail(core::Error(e.what())), uid, "pulling resource"};
              }
            });
      }
    }
  }
  return errors;
}

core::Status Pull(const core::Context& ctx, const Registry& registry, const PullOptions& options,
                  EventsRecorder& recorder, Console& console) {
  auto errors = PullAll(ctx, registry, options, recorder, console);
  // An error here means that the output path was refused; failures of single objects arrive inside
  // the MultiError instead.
  if (!errors) return core::Fail(errors.error());
  return errors->ToStatus();
}

}  // namespace sarkle
