// Fuzz target: the editor-graph reader and conversion, then validation and input resolution of
// what it produced. Any input must fail cleanly or convert; nothing may crash, hang or recurse
// without bound.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/svelteflow.hpp"
#include "graph/resolver.hpp"
#include "graph/validate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vemro;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = svelteflow_to_template(text, "wf");
  if (!t.ok()) {
    if (t.error().kind() != ConversionError::Kind::JsonParse) std::abort();
    (void)t.error().to_string();
    return 0;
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
  return 0;
}
