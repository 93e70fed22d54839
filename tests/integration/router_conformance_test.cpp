// Conformance of the command router with the page's command list: every command in the table
// has the listed mode, rejects a call that lacks its first required argument with the exact
// text naming that key and command, and rejects wrong kinds with the reader's message.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>

#include "command/app_states.hpp"
#include "command/headless_host.hpp"
#include "app/router.hpp"
#include "patience.hpp"

namespace vemro::app {
namespace {

using command::AppStates;
using command::CommandContext;
using command::HeadlessHost;
using command::Invoke;
using command::Mode;
using command::Resolver;

// The page's command list: name, mode (S/A) and arguments in reading order as key:kind. Kinds:
// str, str?, bool?, i64, u16, u32, u64?, usize?, json, bytes, record, channel.
const char* const kCommandList[] = {
    "get_opened_files S",
    "db_new S path:str",
    "db_open S path:str",
    "db_save_as S path:str",
    "db_get_current S",
    "db_list_projects S",
    "db_get_project S id:str",
    "db_create_project S name:str description:str? parentId:str?",
    "db_update_project S id:str name:str? description:str? parentId:str? unsetParent:bool?",
    "db_delete_project S id:str",
    "db_list_workflow_folders S",
    "db_get_workflow_folder S id:str",
    "db_create_workflow_folder S name:str description:str? parentId:str?",
    "db_update_workflow_folder S id:str name:str? description:str? parentId:str? unsetParent:bool?",
    "db_delete_workflow_folder S id:str",
    "db_assign_workflow_to_folder S workflowId:str folderId:str",
    "db_assign_workflow_to_project S workflowId:str projectId:str",
    "db_unassign_workflow_from_folder S workflowId:str",
    "db_list_workflows S",
    "db_create_workflow S name:str graphJson:str description:str? templateId:str?",
    "db_get_workflow_detail S id:str",
    "db_update_workflow S id:str name:str? description:str? graphJson:str? status:str? metadata:str?",
    "db_delete_workflow S id:str",
    "db_list_steps S workflowId:str",
    "db_get_run_status S workflowId:str",
    "db_get_enriched_results S projectId:str",
    "db_run_workflow A workflowId:str configJson:str",
    "db_resume_workflow A workflowId:str configJson:str",
    "db_pause_workflow A workflowId:str",
    "db_query_results S workflowId:str",
    "db_get_result_structure S rowId:i64",
    "db_save_structure S structure:json name:str projectId:str?",
    "db_move_or_copy_result S rowId:i64 projectId:str",
    "db_update_result_label S rowId:i64 label:str",
    "db_delete_result S rowId:i64",
    "db_serialize_structure S structure:json format:str?",
    "db_export_structure S structure:json path:str format:str?",
    "db_browse_files S dir:str?",
    "db_browse_directory S dir:str?",
    "db_read_file S path:str",
    "db_write_file S path:str content:str",
    "db_fs_mkdir S path:str",
    "db_fs_copy S source:str destination:str",
    "db_fs_move S source:str destination:str",
    "db_fs_rename S oldPath:str newPath:str",
    "db_fs_delete S path:str",
    "ssh_connect A config:record",
    "ssh_submit_otp A submission:record",
    "ssh_keygen A",
    "ssh_key_store A endpointKey:str privateOpenssh:str",
    "ssh_key_load A endpointKey:str",
    "ssh_install_pubkey A sessionId:str publicOpenssh:str",
    "pty_spawn A cols:u16 rows:u16 cwd:str? shell:str?",
    "pty_write A id:u32 data:str",
    "pty_resize A id:u32 cols:u16 rows:u16",
    "pty_kill A id:u32",
    "ssh_pty_open A sessionId:str cols:u16 rows:u16 onOutput:channel",
    "ssh_pty_write A sessionId:str channelId:str data:bytes",
    "ssh_pty_resize A sessionId:str channelId:str cols:u16 rows:u16",
    "ssh_pty_close A sessionId:str channelId:str",
    "ssh_exec A sessionId:str cmd:str timeoutMs:u64?",
    "sftp_list A sessionId:str path:str",
    "sftp_stat A sessionId:str path:str",
    "sftp_read A sessionId:str path:str maxBytes:usize?",
    "sftp_read_bytes A sessionId:str path:str",
    "sftp_write A sessionId:str path:str content:str",
    "sftp_mkdir A sessionId:str path:str",
    "sftp_remove A sessionId:str path:str",
    "sftp_rename A sessionId:str from:str to:str",
};

// One argument of a listed command: the key the page sends and its kind as written after the
// colon, where a trailing "?" marks it optional.
struct ArgDesc {
  std::string key, kind;
};
struct CommandDesc {
  std::string name;
  Mode mode;
  std::vector<ArgDesc> args;
};

// Splits each line on whitespace: the first word is the name, the second the mode, and each later
// word is cut at its first colon into key and kind. Any mode word other than "S" reads as Async.
// For example, "pty_resize A id:u32 cols:u16 rows:u16" becomes pty_resize, Async, with three
// arguments. The result is a map, so it is sorted by name and not in reading order, and a repeated
// name would keep only its last line.
std::map<std::string, CommandDesc> command_list() {
  std::map<std::string, CommandDesc> out;
  for (const char* line : kCommandList) {
    std::istringstream in(line);
    CommandDesc d;
    std::string mode, arg;
    in >> d.name >> mode;
    d.mode = mode == "S" ? Mode::Sync : Mode::Async;
    while (in >> arg) {
      // Every listed word has a colon; without one, find gives npos, npos + 1 wraps to 0, and both
      // key and kind would be the whole word.
      auto colon = arg.find(':');
      d.args.push_back({arg.substr(0, colon), arg.substr(colon + 1)});
    }
    out[d.name] = d;
  }
  return out;
}

// A resolver that a test can wait on.
struct Waiter : Resolver {
  // Guards done, ok and text, which the handler's thread writes and the test thread reads.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  std::string text;
  void resolve(std::string v) override { settle(true, std::move(v)); }
  void reject(std::string e) override { settle(false, std::move(e)); }
  // Only the first answer counts: a later resolve or reject finds done set and leaves ok and text
  // as they were.
  void settle(bool good, std::string t) {
    std::lock_guard<std::mutex> g(m);
    if (done) return;
    done = true;
    ok = good;
    text = std::move(t);
    cv.notify_all();
  }
  // The predicate makes the wait also see an answer that arrived before wait() began. The result
  // is false when no answer comes within the patience-scaled 30 s.
  bool wait() {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, test::patience(std::chrono::seconds(30)), [&] { return done; });
  }
};

class RouterConformance : public ::testing::Test {
 protected:
  // The commands' work ends before the states and the context go.
  ~RouterConformance() override { host_.join(); }

  // The host gets a callback that does nothing with what it is handed.
  HeadlessHost host_{[](std::string_view, const std::string&) {}};
  AppStates states_;
  // Members are built in declaration order, and ctx_ is built from host_ and states_, so it has to
  // stay declared after both.
  CommandContext ctx_{host_, states_};

  // Runs a command and waits for its answer: (ok, text).
  std::pair<bool, std::string> call(const std::string& cmd, Json args) {
    // The waiter is handed to the invocation as a shared pointer, so it does not depend on this
    // frame for its lifetime.
    auto w = std::make_shared<Waiter>();
    // invoke_handler returns false for a name it does not know; no answer would then come, and the
    // wait below would fail after its timeout.
    EXPECT_TRUE(invoke_handler(Invoke{cmd, std::move(args), w}, ctx_)) << cmd;
    EXPECT_TRUE(w->wait()) << cmd << " never answered";
    // After a timed-out wait this returns (false, "").
    return {w->ok, w->text};
  }
};

// A valid value of each kind, used for the arguments before the one under test.
Json valid_value(const std::string& kind) {
  // The value 1 fits every integer kind, including u16 and u32. Kinds with no branch here, json
  // and record, get an empty object.
  if (kind == "str" || kind == "str?") return "x";
  if (kind == "bool?") return true;
  if (kind == "i64" || kind == "u16" || kind == "u32" || kind == "u64?" || kind == "usize?") return 1;
  if (kind == "bytes") return Json::array({1, 2});
  if (kind == "channel") return Json{{"__channel", "out"}};
  return Json::object();
}

// The count of 69 checks that the list parsed fully. The loop then requires each table entry to be
// listed with the same mode.
TEST_F(RouterConformance, EveryTableRowIsAListedCommandWithItsMode) {
  auto list = command_list();
  EXPECT_EQ(list.size(), 69u);
  for (const auto& e : command_table()) {
    auto it = list.find(std::string(e.name));
    ASSERT_NE(it, list.end()) << e.name << " is not a listed command";
    EXPECT_EQ(e.mode, it->second.mode) << e.name;
  }
}

// Reads kCommandList directly because command_list() sorts by name, and this test needs the listed
// order to compare with the table.
TEST_F(RouterConformance, TableHoldsExactlyTheListedCommandsInOrder) {
  std::vector<std::string> listed, table;
  std::map<std::string, Mode> listed_modes;
  for (const char* line : kCommandList) {
    std::istringstream in(line);
    std::string name, mode;
    in >> name >> mode;
    listed.push_back(name);
    listed_modes[name] = mode == "S" ? Mode::Sync : Mode::Async;
  }
  for (const auto& e : command_table()) {
    table.push_back(std::string(e.name));
    auto it = listed_modes.find(std::string(e.name));
    if (it != listed_modes.end()) {
      EXPECT_EQ(e.mode, it->second) << e.name;
    }
    // An entry counts as handled if it has either a direct handler or a deferred one.
    EXPECT_TRUE(e.handler || e.deferred) << e.name << " has no handler";
  }
  EXPECT_EQ(table.size(), 69u);
  EXPECT_EQ(table, listed);
  size_t async = 0;
  for (const auto& e : command_table()) async += e.mode == Mode::Async;
  EXPECT_EQ(async, 26u);
}

// For each command, the answer has to name the first argument whose kind has no "?". Commands with
// no required argument, such as get_opened_files or db_browse_files, are skipped.
TEST_F(RouterConformance, MissingFirstRequiredArgumentNamesKeyAndCommand) {
  auto list = command_list();
  for (const auto& e : command_table()) {
    const CommandDesc& d = list.at(std::string(e.name));
    auto first = std::find_if(d.args.begin(), d.args.end(), [](const ArgDesc& a) { return a.kind.back() != '?'; });
    if (first == d.args.end()) continue;
    // Everything before the first required argument is optional; give it anyway, plus an
    // unrelated key and a key named like an injected state, which must be ignored.
    Json args = {{"unrelated", 1}, {"state", "ignored"}};
    for (auto a = d.args.begin(); a != first; ++a) args[a->key] = valid_value(a->kind);
    auto [ok, text] = call(d.name, args);
    EXPECT_FALSE(ok) << d.name;
    // For db_open, for example, the exact text is "invalid args `path` for command `db_open`:
    // command db_open missing required key path".
    EXPECT_EQ(text, "invalid args `" + first->key + "` for command `" + d.name + "`: command " + d.name +
                        " missing required key " + first->key);
    // Null in a required slot is read as the wrong kind, not as absence (a JSON value may be
    // null).
    if (first->kind == "json") continue;
    args[first->key] = nullptr;
    std::tie(ok, text) = call(d.name, args);
    EXPECT_FALSE(ok) << d.name;
    // rfind(prefix, 0) == 0 checks only the start, because what the reader says after "invalid
    // type: null" depends on the kind.
    EXPECT_EQ(text.rfind("invalid args `" + first->key + "` for command `" + d.name + "`: invalid type: null", 0), 0u)
        << d.name << ": " << text;
  }
}

// For every argument position whose kind has a bad value in the table, the earlier arguments get
// valid values, this one gets the bad value, and later ones are left out. The exact message
// therefore also shows that arguments are read in listed order: the bad value is reported, not a
// missing later key. For instance, pty_resize with id 80.5 must answer "invalid args `id` for
// command `pty_resize`: invalid type: floating point `80.5`, expected u32".
TEST_F(RouterConformance, WrongKindsGiveTheReadersMessage) {
  auto list = command_list();
  struct Bad {
    const char* kind;
    Json value;
    const char* reason;
  } bads[] = {
      {"str", 5, "invalid type: integer `5`, expected a string"},
      {"i64", "7", "invalid type: string \"7\", expected i64"},
      {"u16", 70000, "invalid value: integer `70000`, expected u16"},
      {"u16", "22", "invalid type: string \"22\", expected u16"},
      {"u32", 80.5, "invalid type: floating point `80.5`, expected u32"},
      {"u32", -1, "invalid value: integer `-1`, expected u32"},
      {"bytes", "abc", "invalid type: string \"abc\", expected a sequence"},
      {"bytes", Json::array({256}), "invalid value: integer `256`, expected u8"},
      {"u64?", -5, "invalid value: integer `-5`, expected u64"},
      {"str?", true, "invalid type: boolean `true`, expected a string"},
  };
  int checked = 0;
  for (const auto& e : command_table()) {
    const CommandDesc& d = list.at(std::string(e.name));
    for (size_t i = 0; i < d.args.size(); ++i) {
      for (const auto& b : bads) {
        if (d.args[i].kind != b.kind) continue;
        Json args = Json::object();
        for (size_t j = 0; j < i; ++j) args[d.args[j].key] = valid_value(d.args[j].kind);
        args[d.args[i].key] = b.value;
        auto [ok, text] = call(d.name, args);
        EXPECT_FALSE(ok) << d.name;
        EXPECT_EQ(text, "invalid args `" + d.args[i].key + "` for command `" + d.name + "`: " + b.reason);
        ++checked;
      }
    }
  }
  // Fails if no listed kind matched any bad value, so a mistyped kind name cannot make the loop
  // check nothing.
  EXPECT_GT(checked, 0);
}

// Only the exact name is found: a change of case, a trailing space, a prefix or the empty name
// each make invoke_handler return false.
TEST_F(RouterConformance, NamesAreExactAndCaseSensitive) {
  for (const char* name : {"DB_GET_CURRENT", "db_get_current ", "Get_opened_files", "db_", ""}) {
    auto w = std::make_shared<Waiter>();
    EXPECT_FALSE(invoke_handler(Invoke{name, Json::object(), w}, ctx_)) << name;
  }
  EXPECT_EQ(command_not_found_text("DB_GET_CURRENT"), "command DB_GET_CURRENT not found");
}

}  // namespace
}  // namespace vemro::app
