// stockwright-preview --url URL [--user USER] --token TOKEN --path PATH [--port N]
//   [--watch] [--open] [--format yaml|json] [--only-spec] [--context NAME]
#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "sarkle/orvane/client_api.h"
#include "sarkle/orvane/provider.h"
#include "sarkle/preview/server.h"
#include "sarkle/reader/reader.h"

namespace {

constexpr const char* kUsage =
    "usage: stockwright-preview --url URL [--user USER] --token TOKEN --path PATH [--port N] [--watch] [--open]\n"
    "                           [--format yaml|json] [--only-spec] [--context NAME]\n";

// Returns 2 so that main can end with `return Usage(...)`; failures after parsing return 1, which
// lets a script tell a bad command line from a failed start.
int Usage(const std::string& why) {
  std::fprintf(stderr, "%s\n%s", why.c_str(), kUsage);
  return 2;
}

}  // namespace

// Parses the options, builds a provider and registry from them, gets a proxy from the registry's
// proxy provider, and hands both to the preview server. Each stage needs the result of the one
// before, so a failure prints its message and ends the run there.
int main(int argc, char** argv) {
  sarkle::OrvaneConfig config;
  std::string path, format = "yaml", context = "default";
  int port = 8080;
  bool watch = false, open = false, only_spec = false, token_set = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Advancing `i` here consumes the value, so the loop's own `++i` lands on the next option. The
    // next argument is taken as it stands, even if it starts with dashes.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string port_text;
    if (arg == "--url") {
      if (!value(config.URL)) return Usage("--url needs a value");
    } else if (arg == "--user") {
      if (!value(config.User)) return Usage("--user needs a value");
    } else if (arg == "--token") {
      if (!value(config.Token)) return Usage("--token needs a value");
      // Records that the option was given, so an explicitly empty token passes the required check
      // below, while an empty URL or path doesn't.
      token_set = true;
    } else if (arg == "--path") {
      if (!value(path)) return Usage("--path needs a value");
    } else if (arg == "--port") {
      if (!value(port_text)) return Usage("--port needs a value");
      auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
      // `from_chars` stops at the first character that isn't a digit, so "80x" parses as 80 and
      // only the `end` test rejects it. "70000" fits an int and fails the range test; an empty
      // value sets `ec`.
      if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535)
        return Usage("--port needs a number from 0 to 65535");
    } else if (arg == "--format") {
      // A missing value and an unsupported one share this message; the default stays "yaml" when
      // the option is absent.
      if (!value(format) || (format != "yaml" && format != "json")) return Usage("--format is yaml or json");
    } else if (arg == "--context") {
      if (!value(context)) return Usage("--context needs a value");
    } else if (arg == "--watch") {
      watch = true;
    } else if (arg == "--open") {
      open = true;
    } else if (arg == "--only-spec") {
      only_spec = true;
    } else {
      return Usage("unknown argument " + std::string(arg));
    }
  }
  if (config.URL.empty() || path.empty() || !token_set) return Usage("--url, --token and --path are required");

  auto provider = sarkle::orvane::NewProvider(config, sarkle::orvane::ClientServerAPIFactory());
  sarkle::Registry registry = sarkle::NewRegistry({provider});
  auto proxy_provider = registry.GetProxyProvider();
  // There are two ways to fail: the lookup returns an error, or it succeeds with a null provider.
  // `error()` is read only in the first case.
  if (!proxy_provider || !*proxy_provider) {
    std::fprintf(stderr, "%s\n", proxy_provider ? "no proxy provider" : proxy_provider.error().what());
    return 1;
  }
  auto proxy = (*proxy_provider)->SetupProxy(core::Context::Background());
  if (!proxy) {
    std::fprintf(stderr, "%s\n", proxy.error().what());
    return 1;
  }

  sarkle::preview::Server server(registry, *proxy, port, path, "Sarkle Proxy Server");
  server.SetParser(std::make_shared<sarkle::FileParser>(registry, format), {});
  server.SetContext(context);
  server.SetFormatting(only_spec, format);
  if (watch) server.Watch({path});
  if (open) server.OpenBrowser();
  auto st = server.Start();
  // Reaching this point counts as failure even without an error, so no path through main returns
  // 0.
  std::fprintf(stderr, "%s\n", st ? "the server stopped" : st.error().what());
  return 1;
}
