// Fuzz target: the bridge's answer decoding. The first two bytes choose the status code, the
// third the length of the content type that follows; the rest is the body. Every answer must
// turn into a success or a StructuredError whose texts are valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text.hpp"
#include "tools/http_bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  vemro::http_bridge::HttpReply reply;
  reply.status = 100 + ((data[0] << 8 | data[1]) % 500);
  if (data[0] & 0x80) reply.status = 200 + (data[1] % 100);  // mostly 2xx
  size_t ct_len = data[2] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  if (ct_len > rest.size()) ct_len = rest.size();
  reply.content_type = std::string(rest.substr(0, ct_len));
  reply.body = rest.substr(ct_len);

  auto out = vemro::http_bridge::decode_reply(reply);
  if (out.ok()) {
    for (const auto& a : out.value().artifacts)
      if (a.id.empty() || !vemro::text::is_valid_utf8(a.id)) std::abort();
    (void)vemro::to_json_text(out.value().outputs);
  } else {
    const auto& e = out.error();
    if (!vemro::text::is_valid_utf8(e.message)) std::abort();
    (void)vemro::to_json_text(e.details);
  }
  if (!vemro::text::is_valid_utf8(vemro::http_bridge::decode_body_text(reply.content_type, reply.body))) std::abort();
  (void)vemro::http_bridge::request_body("tool", "step", vemro::parse_json(reply.body).value_or(vemro::Json()));
  return 0;
}
