// Fuzz target: the editor-graph reader and conversion, then validation and input resolution of
// what it produced. Any input must fail cleanly or convert; nothing may crash, hang or recurse
// without bound. Besides the raw input, the input's tail is spliced into a complete editor graph
// at a place its first two bytes choose, so that the fuzzer reaches nodes and edges without a
// seed corpus.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/svelteflow.hpp"
#include "graph/resolver.hpp"
#include "graph/validate.hpp"

namespace {

constexpr std::string_view kBase =
    R"({"nodes":[{"id":"a","type":"t","x":1,"y":2.5,"params":{"n":"${inputs.k}"}},)"
    R"({"id":"b","type":"t","data":{"label":"B","config":{"s":"${nodes.a.outputs.n} eV"}}},{"id":"c"}],)"
    R"("edges":[{"id":"e1","source":"a","target":"b","sourceHandle":"o","targetHandle":"i"},)"
    R"({"id":"e2","from":"b","to":"c","type":"conditional","label":"l",)"
    R"("condition":{"expression":"${nodes.b.outputs.s}","equals":true}}]})";

void check(std::string_view text) {
  using namespace vemro;
  auto t = svelteflow_to_template(text, "wf");
  if (!t.ok()) {
    if (t.error().kind() != ConversionError::Kind::JsonParse) std::abort();
    (void)t.error().to_string();
    return;
  }
  const GraphTemplate& tmpl = t.value();
  if (tmpl.id != "wf" || tmpl.version != "1.0.0" || !tmpl.metadata.count("sf_edges")) std::abort();
  auto v = validate_template(tmpl);
  if (!v.ok()) (void)v.error().to_string();

  // Every node's config resolves against a run whose nodes have their own configs as outputs.
  GraphRun run;
  run.inputs = Json{{"k", "v"}};
  for (const auto& n : tmpl.nodes) {
    NodeRun r = NodeRun::fresh(n.id);
    r.outputs = n.config;
    run.node_runs.push_back(std::move(r));
  }
  for (const auto& n : tmpl.nodes) {
    auto r = resolve_inputs(run, n);
    if (r.ok())
      (void)to_json_text(r.value());
    else if (r.error().kind() != EngineError::Kind::InputResolution)
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool base_converts = vemro::svelteflow_to_template(kBase, "wf").ok();
  if (!base_converts) std::abort();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text);
  if (size >= 2) {
    size_t at = (size_t(data[0]) << 8 | data[1]) % (kBase.size() + 1);
    std::string spliced(kBase.substr(0, at));
    spliced.append(text.substr(2));
    spliced.append(kBase.substr(at));
    check(spliced);
  }
  return 0;
}
