// A sampling-strategy endpoint on 127.0.0.1: answers every GET with the
// document set last and records each request target.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace fakes {

class StrategyServer {
 public:
  StrategyServer();
  ~StrategyServer();
  StrategyServer(const StrategyServer&) = delete;
  StrategyServer& operator=(const StrategyServer&) = delete;

  void Set(int status, std::string body);
  std::string URL() const;  // "http://127.0.0.1:<port>/sampling"
  std::vector<std::string> Targets() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
