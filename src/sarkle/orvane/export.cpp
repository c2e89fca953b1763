#include "sarkle/orvane/export.h"

#include "core/context.h"
#include "sarkle/orvane/client_api.h"

namespace sarkle::orvane {

core::Status Export(const core::Context& ctx, const ExportRequest& request, std::ostream& events,
                    Console& console) {
  ServerAPIFactory api = request.API ? request.API : ClientServerAPIFactory();
  Registry registry = NewRegistry({NewProvider(request.Server, std::move(api))});
  WriterRecorder recorder(events, EventToPlainText);
  std::string_view format = request.OutputFormat;
  if (format.starts_with("sarkle-")) format.remove_prefix(7);
  PullOptions options{request.Dir, false, std::string(format), request.Targets, true};
  return Pull(ctx, registry, options, recorder, console);
}

std::vector<std::string> ExportKinds() {
  std::vector<std::string> kinds;
  for (const auto& h : NewRegistry({NewProvider({}, nullptr)}).HandlerOrder) kinds.push_back(h->Kind());
  return kinds;
}

}  // namespace sarkle::orvane
