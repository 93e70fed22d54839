/*
 * Checks the router's dispatch and the argument readers of command::Args. Each router test builds
 * its own AppStates and a HeadlessHost whose callback ignores everything. It dispatches through
 * invoke_handler with a Capture that records how the call was answered. The reader test parses one
 * JSON payload and checks successful reads. A table of cases then checks the exact ArgError
 * message of each failing read.
 */
#include "app/router.hpp"

#include <gtest/gtest.h>

#include "command/headless_host.hpp"
#include "app/opened_files.hpp"

namespace vemro::app {
namespace {

// Records the answer to a call; resolved and rejected show which side, if any, was called.
struct Capture : command::Resolver {
  std::string value, error;
  bool resolved = false, rejected = false;
  void resolve(std::string v) override {
    value = std::move(v);
    resolved = true;
  }
  void reject(std::string e) override {
    error = std::move(e);
    rejected = true;
  }
};

TEST(Router, GetOpenedFilesTakesTheList) {
  command::AppStates states;
  command::HeadlessHost host([](std::string_view, const std::string&) {});
  command::CommandContext ctx{host, states};
  states.opened().paths.lock().value()->push_back("/a.cif");
  states.opened().paths.lock().value()->push_back("/b c.cif");
  // Each call gets a fresh Capture, and its value is read right after invoke_handler returns. The
  // test therefore relies on get_opened_files being answered synchronously.
  auto call = [&] {
    auto cap = std::make_shared<Capture>();
    EXPECT_TRUE(invoke_handler(command::Invoke{"get_opened_files", Json::object(), cap}, ctx));
    return cap->value;
  };
  EXPECT_EQ(call(), R"(["/a.cif","/b c.cif"])");
  // The first call takes the list, so the second finds it empty.
  EXPECT_EQ(call(), "[]");
  states.opened().paths.poison();
  // A poisoned lock still yields an empty list rather than a rejection.
  EXPECT_EQ(call(), "[]");
}

TEST(Router, UnknownAndCaseDifferentNamesAreNotHandled) {
  command::AppStates states;
  command::HeadlessHost host([](std::string_view, const std::string&) {});
  command::CommandContext ctx{host, states};
  auto cap = std::make_shared<Capture>();
  // Lookup is case-sensitive, so the upper-case name is not found. invoke_handler then leaves the
  // answer to the host, and the resolver is never called.
  EXPECT_FALSE(invoke_handler(command::Invoke{"GET_OPENED_FILES", Json::object(), cap}, ctx));
  EXPECT_FALSE(cap->resolved || cap->rejected);
}

TEST(ArgReaders, KindsAndErrors) {
  // "u" is the largest 64-bit value. "big", "neg", "f" and "str" test range, sign, fractional and
  // string values against the integer readers.
  Json payload = Json::parse(R"({"s":"x","n":null,"b":true,"big":70000,"f":80.5,"neg":-1,"str":"22",
                                 "bytes":[0,255],"badbytes":[256],"u":18446744073709551615})");
  command::Args a("cmd_x", payload);
  EXPECT_EQ(a.str("s"), "x");
  EXPECT_FALSE(a.opt_str("n").has_value());
  EXPECT_FALSE(a.opt_str("absent").has_value());
  EXPECT_EQ(a.opt_bool("b"), true);
  EXPECT_EQ(a.bytes("bytes"), (std::vector<uint8_t>{0, 255}));
  EXPECT_EQ(a.opt_u64("u"), UINT64_MAX);
  struct Case {
    std::function<void()> read;
    const char* error;
  } cases[] = {
      {[&] { a.str("missing"); },
       "invalid args `missing` for command `cmd_x`: command cmd_x missing required key missing"},
      {[&] { a.str("n"); }, "invalid args `n` for command `cmd_x`: invalid type: null, expected a string"},
      {[&] { a.u16("big"); }, "invalid args `big` for command `cmd_x`: invalid value: integer `70000`, expected u16"},
      {[&] { a.u32("f"); }, "invalid args `f` for command `cmd_x`: invalid type: floating point `80.5`, expected u32"},
      {[&] { a.u32("neg"); }, "invalid args `neg` for command `cmd_x`: invalid value: integer `-1`, expected u32"},
      {[&] { a.u16("str"); }, "invalid args `str` for command `cmd_x`: invalid type: string \"22\", expected u16"},
      {[&] { a.bytes("s"); }, "invalid args `s` for command `cmd_x`: invalid type: string \"x\", expected a sequence"},
      {[&] { a.bytes("badbytes"); },
       "invalid args `badbytes` for command `cmd_x`: invalid value: integer `256`, expected u8"},
      {[&] { a.opt_usize("neg"); }, "invalid args `neg` for command `cmd_x`: invalid value: integer `-1`, expected usize"},
      {[&] { a.opt_bool("s"); }, "invalid args `s` for command `cmd_x`: invalid type: string \"x\", expected a boolean"},
  };
  // A read that returns instead of throwing counts as a failure. A thrown ArgError must match the
  // text exactly: the key, the command and the underlying cause.
  for (auto& c : cases) {
    try {
      c.read();
      ADD_FAILURE() << "no error for " << c.error;
    } catch (const command::ArgError& e) {
      EXPECT_EQ(e.message, c.error);
    }
  }
}

}  // namespace
}  // namespace vemro::app
