/*
 * Opens a server span when a call's initial metadata arrives and ends it when the status is about
 * to be sent. AddServerTracing gives the global provider and propagator to a factory, which passes
 * them to a new interceptor for each call. While a span is open it sits in a map keyed by the
 * call's server context, which is where ServerSpan finds it. One mutex guards that map, since
 * calls run on several threads.
 */
#include "runtime/grpc_tracing.h"

#include <map>
#include <mutex>
#include <string>

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

#include "core/context.h"
#include "core/sync.h"
#include "runtime/otel.h"

namespace backend {
namespace {

core::Mutex g_mu;
// Callers hold g_mu. The map is never deleted, so no static destructor can remove it under a call
// that ends during exit.
std::map<const grpc::ServerContextBase*, std::shared_ptr<Span>>& Open() {
  static auto* m = new std::map<const grpc::ServerContextBase*, std::shared_ptr<Span>>();
  return *m;
}

class SpanInterceptor : public grpc::experimental::Interceptor {
 public:
  SpanInterceptor(grpc::experimental::ServerRpcInfo* info, std::shared_ptr<otel::TracerProvider> provider,
                  std::shared_ptr<otel::Propagator> propagator)
      : info_(info), provider_(std::move(provider)), propagator_(std::move(propagator)) {}
  // Covers a call that ends without sending a status; after a normal finish span_ is empty and
  // this does nothing.
  ~SpanInterceptor() override { Finish(nullptr); }

  void Intercept(grpc::experimental::InterceptorBatchMethods* m) override {
    using grpc::experimental::InterceptionHookPoints;
    if (m->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) Begin(m);
    if (m->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      grpc::Status st = m->GetSendStatus();
      Finish(&st);
    }
    // The batch goes on only after this call, so it is made whichever hook points matched.
    m->Proceed();
  }

 private:
  void Begin(grpc::experimental::InterceptorBatchMethods* m) {
    auto* md = m->GetRecvInitialMetadata();
    otel::Extracted ex;
    // Without metadata ex stays empty and the span starts without a remote parent.
    if (md) {
      propagator_->Extract(
          [md](std::string_view key) -> std::optional<std::string> {
            auto it = md->find(grpc::string_ref(key.data(), key.size()));
            if (it == md->end()) return std::nullopt;
            // Metadata values are not null-terminated, so the copy needs the explicit size.
            return std::string(it->second.data(), it->second.size());
          },
          ex);
    }
    std::string method = info_->method();
    // "/pkg.Service/Get" becomes the span name "pkg.Service/Get", which is split below into
    // service "pkg.Service" and method "Get".
    if (!method.empty() && method[0] == '/') method.erase(0, 1);
    auto [ctx, span] = provider_->StartSpan(core::Context::Background(), method, otel::SpanKind::Server,
                                            ex.span ? &*ex.span : nullptr);
    span_ = span;
    span_->SetAttribute("rpc.system", "grpc");
    if (auto slash = method.find('/'); slash != std::string::npos) {
      span_->SetAttribute("rpc.service", method.substr(0, slash));
      span_->SetAttribute("rpc.method", method.substr(slash + 1));
    }
    std::lock_guard lock(g_mu);
    Open()[info_->server_context()] = span_;
  }

  void Finish(const grpc::Status* st) {
    // Makes a second call harmless, and also covers a call for which Begin never ran.
    if (!span_) return;
    {
      std::lock_guard lock(g_mu);
      // Erased before the span ends, so ServerSpan can't hand out an ended span, and a later
      // context at the same address finds no stale entry.
      Open().erase(info_->server_context());
    }
    if (st) {
      span_->SetAttribute("rpc.grpc.status_code", static_cast<int64_t>(st->error_code()));
      if (!st->ok()) span_->SetError(core::Error(st->error_message()));
    }
    span_->End();
    span_.reset();
  }

  grpc::experimental::ServerRpcInfo* info_;
  std::shared_ptr<otel::TracerProvider> provider_;
  std::shared_ptr<otel::Propagator> propagator_;
  std::shared_ptr<Span> span_;
};

class SpanInterceptorFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  SpanInterceptorFactory(std::shared_ptr<otel::TracerProvider> provider, std::shared_ptr<otel::Propagator> propagator)
      : provider_(std::move(provider)), propagator_(std::move(propagator)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    return new SpanInterceptor(info, provider_, propagator_);
  }

 private:
  std::shared_ptr<otel::TracerProvider> provider_;
  std::shared_ptr<otel::Propagator> propagator_;
};

}  // namespace

void AddServerTracing(grpc::ServerBuilder& builder) {
  auto provider = otel::GlobalProvider();
  auto propagator = otel::GlobalPropagator();
  if (!provider || !propagator) return;
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
  creators.push_back(std::make_unique<SpanInterceptorFactory>(std::move(provider), std::move(propagator)));
  // This sets the builder's whole list of creators, so another such call on the same builder would
  // replace the tracing.
  builder.experimental().SetInterceptorCreators(std::move(creators));
}

std::shared_ptr<Span> ServerSpan(const grpc::ServerContextBase* sc) {
  std::lock_guard lock(g_mu);
  auto it = Open().find(sc);
  // The returned pointer shares ownership, so the span object stays valid even if the call
  // finishes meanwhile.
  return it == Open().end() ? nullptr : it->second;
}

}  // namespace backend
