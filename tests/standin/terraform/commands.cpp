/*
 * Maps a command name to a handler that imitates one Terraform subcommand, steered by the
 * invocation's options and environment variables. The plan and show handlers are linked: plan
 * stores a JSON document in the file given by -out, and show prints that file unchanged. Nothing
 * is kept in memory between handlers; what they share is on disk. Generated configuration comes
 * from ConfigSources and planned values from ImportPlan, with fixture files named in the
 * environment tried before import blocks.
 */
#include "commands.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "config_source.h"
#include "import_source.h"
#include "registry.h"

namespace fs = std::filesystem;

namespace standin {
namespace {

std::string version(const Invocation& inv) { return inv.Env("STANDIN_TF_VERSION").value_or("1.8.5"); }

// STANDIN_TF_PROVIDERS: "registry.terraform.io/orvane/orvane=3.1.0,...".
std::vector<std::pair<std::string, std::string>> providers(const Invocation& inv) {
  std::vector<std::pair<std::string, std::string>> out;
  std::stringstream list(inv.Env("STANDIN_TF_PROVIDERS").value_or(""));
  std::string item;
  while (std::getline(list, item, ',')) {
    size_t eq = item.find('=');
    // Splits at the first '=', so "a/b=3.1.0" gives name "a/b" and version "3.1.0". Items without
    // '=', empty ones included, are dropped.
    if (eq != std::string::npos) out.emplace_back(item.substr(0, eq), item.substr(eq + 1));
  }
  return out;
}

// Leaves `out` untouched when the file cannot be opened, so callers can go on to another source.
// An empty file counts as success with empty text.
bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

int versionCmd(const Invocation& inv) {
  // Releases before 0.13 print text only; STANDIN_TF_VERSION_TEXT plays one.
  if (inv.HasFlag("-json") && !inv.Env("STANDIN_TF_VERSION_TEXT")) {
    // Starts as an explicit object so that an empty provider list prints as {} and not as null.
    nlohmann::json sel = nlohmann::json::object();
    for (const auto& [name, v] : providers(inv)) sel[name] = v;
    nlohmann::json doc{{"terraform_version", version(inv)},
                       {"platform", "linux_amd64"},
                       {"provider_selections", sel},
                       {"terraform_outdated", false}};
    std::cout << doc.dump(2) << "\n";
    return 0;
  }
  std::cout << "Terraform v" << version(inv) << "\non linux_amd64\n";
  for (const auto& [name, v] : providers(inv)) std::cout << "+ provider " << name << " v" << v << "\n";
  return 0;
}

int initCmd(const Invocation& inv) {
  std::error_code ec;
  fs::create_directories(fs::path(inv.cwd) / ".terraform" / "providers", ec);
  writeFile((fs::path(inv.cwd) / ".terraform.lock.hcl").string(),
            "# This file is maintained automatically by \"terraform init\".\n"
            "# Manual edits may be lost in future updates.\n");
  std::cout << "Terraform has been successfully initialized!\n";
  return 0;
}

int planCmd(const Invocation& inv) {
  if (auto out = inv.Option("generate-config-out")) {
    // Checked before a source is tried, so an existing file is not overwritten and no provider
    // reads are spent on it.
    if (fs::exists(*out)) {
      std::cerr << "Error: Target generated file already exists\n";
      return 1;
    }
    for (const auto& source : ConfigSources()) {
      if (!source->Applies(inv)) continue;
      std::string text, error;
      // A failed render may still hand back partial text. If it left `text` empty, the write is
      // skipped and no file appears.
      const bool rendered = source->Render(inv, text, error);
      // What was generated is written even when the plan fails afterwards.
      if ((rendered || !text.empty()) && !writeFile(*out, text)) {
        std::cerr << "Error: cannot write " << *out << "\n";
        return 1;
      }
      if (!rendered) {
        std::cerr << "Error: " << error << "\n";
        return 1;
      }
      break;
    }
  }
  if (auto out = inv.Option("out")) {
    // The plan file holds the JSON that "show -json <file>" prints.
    std::string plan;
    std::string error;
    // The branch is empty because readFile has already filled `plan` inside the condition. An
    // unset or unreadable fixture falls through to ImportPlan, which returns nullopt without
    // import blocks (the minimal document follows) and an empty string with `error` set when reads
    // failed.
    if (auto fixture = inv.Env("STANDIN_TF_PLAN_JSON"); fixture && readFile(*fixture, plan)) {
    } else if (auto imported = ImportPlan(inv, CatalogueLookup(), error)) {
      if (!error.empty()) {
        std::cerr << "Error: " << error << "\n";
        return 1;
      }
      plan = *imported;
    } else {
      plan = nlohmann::json{{"format_version", "1.2"}, {"terraform_version", version(inv)}}.dump();
    }
    if (!writeFile(*out, plan)) {
      std::cerr << "Error: cannot write plan " << *out << "\n";
      return 1;
    }
  }
  // Terraform's -detailed-exitcode uses 2 for a plan that succeeded and has changes.
  return 2;
}

int showCmd(const Invocation& inv) {
  auto positional = inv.Positional();
  std::string doc;
  if (!positional.empty()) {
    if (!readFile(positional.back(), doc)) {
      std::cerr << "Error: Failed to read the given file as a state or plan file\n";
      return 1;
    }
  } else if (auto fixture = inv.Env("STANDIN_TF_STATE_JSON"); !fixture || !readFile(*fixture, doc)) {
    // Unlike a file named on the command line, the state fixture is optional, so a minimal
    // document takes its place.
    doc = nlohmann::json{{"format_version", "1.0"}, {"terraform_version", version(inv)}}.dump();
  }
  std::cout << doc << "\n";
  return 0;
}

int applyCmd(const Invocation&) {
  std::cout << "Apply complete!\n";
  return 0;
}

}  // namespace

Command FindCommand(std::string_view name) {
  static const std::pair<std::string_view, Command> table[] = {
      {"version", versionCmd}, {"init", initCmd}, {"plan", planCmd}, {"show", showCmd}, {"apply", applyCmd}};
  for (const auto& [n, c] : table)
    if (n == name) return c;
  return nullptr;
}

}  // namespace standin
