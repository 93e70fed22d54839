// A stand-in for the process in plug-in tests: it records what the plug-ins asked of it instead
// of exiting or restarting.
#pragma once

#include <string>
#include <vector>

#include "shell/plugins/plugins.hpp"

namespace vemro::shell::plugins::testing {

class FakeProcess : public ProcessControl {
 public:
  std::vector<std::string> calls;
  void exit(int code) override { calls.push_back("exit " + std::to_string(code)); }
  Result<void, std::string> restart() override {
    calls.push_back("restart");
    return {};
  }
};

}  // namespace vemro::shell::plugins::testing
