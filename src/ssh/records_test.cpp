/*
 * Tests the JSON readers of ConnectConfig and OtpSubmission and the writer of ConnectResult, by
 * exact values and exact message texts. read_config parses the text with Json::parse and decodes
 * it through from_json_value, giving either the record or a JsonError whose to_string is compared
 * with the expected message. The case tables pair one input with one message each, covering
 * missing keys, unknown or out-of-range methods, wrong types, bad ports, the nested jump record,
 * the array form of OtpSubmission and inputs that are not objects at all.
 */
#include "ssh/records.hpp"

#include <gtest/gtest.h>

namespace vemro::ssh {
namespace {

Result<ConnectConfig, JsonError> read_config(const char* text) {
  return from_json_value<ConnectConfig>(Json::parse(text));
}

TEST(ConnectConfigReader, AcceptedForms) {
  // The password keeps its blanks, and the absent port takes its default of 22.
  auto c = read_config(R"({"host":"h","username":"u","method":"password","password":" pw "})");
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(c->port, 22);
  EXPECT_FALSE(c->jump);
  EXPECT_EQ(std::get<PasswordAuth>(c->auth).password, " pw ");

  // "jump": null counts as no jump host.
  EXPECT_FALSE(read_config(R"({"host":"h","username":"u","method":"password","password":"p","jump":null})")->jump);
  // publickey with none of its keys leaves all three absent.
  auto pk = read_config(R"({"host":"h","username":"u","method":"publickey"})");
  ASSERT_TRUE(pk.ok());
  auto& k = std::get<PublicKeyAuth>(pk->auth);
  EXPECT_FALSE(k.key_path || k.key_content || k.passphrase);
  // The method given as its index, 1 for publickey.
  EXPECT_TRUE(std::holds_alternative<PublicKeyAuth>(read_config(R"({"host":"h","username":"u","method":1})")->auth));
  // A key the variant does not know, here "password", is ignored.
  EXPECT_TRUE(std::holds_alternative<KeyboardInteractiveAuth>(
      read_config(R"({"host":"h","username":"u","method":"keyboard-interactive","password":"x"})")->auth));

  // The nested jump's own "jump" key is ignored, and its port takes 22 whatever the target's 2222.
  auto j = read_config(R"({"host":"t","port":2222,"username":"u","method":"keyboard-interactive",
      "jump":{"host":"j","username":"ju","method":"publickey","key_path":"/k","jump":{"ignored":1}}})");
  ASSERT_TRUE(j.ok()) << j.error().to_string();
  EXPECT_EQ(j->port, 2222);
  ASSERT_TRUE(j->jump);
  EXPECT_EQ(j->jump->host, "j");
  EXPECT_EQ(j->jump->port, 22);
  EXPECT_EQ(*std::get<PublicKeyAuth>(j->jump->auth).key_path, "/k");
}

TEST(ConnectConfigReader, Messages) {
  // Each input fails at the first error met; a message from the nested jump, as for "jump":{},
  // names the field with no "jump." in front.
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"username":"u","method":"password","password":"p"})", "missing field `host`"},
      {R"({"host":"h","method":"password","password":"p"})", "missing field `username`"},
      {R"({"host":"h","username":"u"})", "missing field `method`"},
      {R"({"host":"h","username":"u","method":"password"})", "missing field `password`"},
      {R"({"host":"h","username":"u","method":"Password","password":"p"})",
       "unknown variant `Password`, expected one of `password`, `publickey`, `keyboard-interactive`"},
      {R"({"host":"h","username":"u","method":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"host":"h","username":"u","method":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"host":"h","username":"u","method":"password","password":5})", "invalid type: integer `5`, expected a string"},
      {R"({"host":"h","username":"u","method":"publickey","key_path":[]})", "invalid type: sequence, expected a string"},
      {R"({"host":"h","port":70000,"username":"u","method":2})", "invalid value: integer `70000`, expected u16"},
      {R"({"host":"h","port":-1,"username":"u","method":2})", "invalid value: integer `-1`, expected u16"},
      {R"({"host":"h","port":"22","username":"u","method":2})", "invalid type: string \"22\", expected u16"},
      {R"({"host":5,"username":"u","method":2})", "invalid type: integer `5`, expected a string"},
      {R"({"host":"h","username":"u","method":2,"jump":{}})", "missing field `host`"},
      {R"({"host":"h","username":"u","method":2,"jump":[]})", "invalid type: sequence, expected struct JumpConfig"},
      {R"(["h","u"])", "invalid type: sequence, expected struct ConnectConfig"},
      {R"("h")", "invalid type: string \"h\", expected struct ConnectConfig"},
  };
  for (const auto& c : cases) {
    auto r = read_config(c.json);
    // ASSERT stops a case that parses, so the message is only compared on failure.
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().to_string(), c.message) << c.json;
  }
}

TEST(OtpSubmissionReader, FormsAndMessages) {
  // The object form ignores the unknown key "x".
  auto o = from_json_value<OtpSubmission>(Json::parse(R"({"pending_id":"p","responses":["1","2"],"x":1})"));
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->responses, (std::vector<std::string>{"1", "2"}));
  // The array form: pending_id first, then the list of answers.
  auto a = from_json_value<OtpSubmission>(Json::parse(R"(["p",[]])"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->pending_id, "p");
  // Too few elements report the length reached; too many report the full count as "fewer
  // elements".
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"responses":[]})", "missing field `pending_id`"},
      {R"({"pending_id":"p"})", "missing field `responses`"},
      {R"({"pending_id":"p","responses":"1"})", "invalid type: string \"1\", expected a sequence"},
      {R"({"pending_id":"p","responses":[1]})", "invalid type: integer `1`, expected a string"},
      {R"(["p"])", "invalid length 1, expected struct OtpSubmission with 2 elements"},
      {R"([])", "invalid length 0, expected struct OtpSubmission with 2 elements"},
      {R"(["p",[],3])", "invalid length 3, expected fewer elements in array"},
      {R"(7)", "invalid type: integer `7`, expected struct OtpSubmission"},
  };
  for (const auto& c : cases) {
    auto r = from_json_value<OtpSubmission>(Json::parse(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().to_string(), c.message) << c.json;
  }
}

TEST(ConnectResultWriter, KeyOrderAndOmissions) {
  // The four first keys always appear, even empty; empty pending_id, prompts and instructions do
  // not.
  EXPECT_EQ(to_json_string(ConnectResult::session("s")),
            R"({"connected":true,"session_id":"s","needs_otp":false,"message":""})");
  // With no prompts and no instructions, only pending_id is added.
  EXPECT_EQ(to_json_string(ConnectResult::challenge("p", {}, "")),
            R"({"connected":false,"session_id":"","needs_otp":true,"message":"","pending_id":"p"})");
  // Each prompt is written as an object with prompt before echo, then instructions last.
  EXPECT_EQ(to_json_string(ConnectResult::challenge("p", {{"Code: ", false}, {"Name", true}}, "Enter it")),
            R"({"connected":false,"session_id":"","needs_otp":true,"message":"","pending_id":"p",)"
            R"("prompts":[{"prompt":"Code: ","echo":false},{"prompt":"Name","echo":true}],"instructions":"Enter it"})");
}

}  // namespace
}  // namespace vemro::ssh
