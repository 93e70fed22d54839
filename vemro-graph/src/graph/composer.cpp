/*
 * Flattens a template by replacing each subgraph node with the nodes of the template it
 * references, and keeps templates in a mutex-guarded in-memory library. expand_subgraphs starts an
 * empty chain at depth 0 and calls expand_recursive. That function copies plain nodes, fetches
 * each referenced template, expands it one level deeper with its id held in the chain, and splices
 * its renamed nodes in place of the subgraph node. Once every node is placed, dependencies on
 * subgraph nodes are turned into dependencies on their exit nodes, and references to their outputs
 * are redirected. All reference rewriting goes through find_pattern and replace_pattern over two
 * RE2 patterns, and map_strings applies it to every string inside a JSON value.
 */
#include "graph/composer.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "core/text.hpp"

namespace vemro {

// ---------------------------------------------------------------- template library

void InMemoryTemplateLibrary::add(GraphTemplate t) {
  // All three library methods take this lock, so the erase and the push below happen as one step
  // for readers.
  std::lock_guard lock(m_);
  auto& versions = by_id_[t.id];
  // Removing an equal version before appending moves a re-added version to the end, which makes it
  // the latest: [1.0.0, 2.0.0] plus 1.0.0 again gives [2.0.0, 1.0.0].
  std::erase_if(versions, [&](const GraphTemplate& v) { return v.version == t.version; });
  versions.push_back(std::move(t));
}

std::optional<GraphTemplate> InMemoryTemplateLibrary::get(const std::string& template_id) const {
  std::lock_guard lock(m_);
  auto it = by_id_.find(template_id);
  // back() on an empty vector is undefined, so an id with no versions answers nullopt.
  if (it == by_id_.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::optional<GraphTemplate> InMemoryTemplateLibrary::get_version(const std::string& template_id,
                                                                  const std::string& version) const {
  std::lock_guard lock(m_);
  auto it = by_id_.find(template_id);
  if (it == by_id_.end()) return std::nullopt;
  // At most one version matches, because add removes duplicates.
  for (const auto& t : it->second)
    if (t.version == version) return t;
  return std::nullopt;
}

// ---------------------------------------------------------------- reference patterns

namespace {

// Compiled once, at first use, and then only read. Latin-1 mode makes [^.] and [^}] match any
// byte but those two, so texts that are not valid UTF-8 are scanned bytewise ('.' and '}' never
// occur inside a multi-byte UTF-8 sequence). Never destroyed: runs on pool threads may still
// use them while the process exits.
const RE2& pattern(ReferencePattern p) {
  auto compile = [](const char* text) {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return new RE2(text, options);
  };
  // Function-local statics are initialised once, thread-safely, on first call. For
  // "${nodes.p.outputs.a.b}", group 1 is "p" and group 2 is "a.b".
  static const RE2* nodes_re = compile(R"(\$\{nodes\.([^.]+)\.outputs\.([^}]+)\})");
  static const RE2* inputs_re = compile(R"(\$\{inputs\.([^}]+)\})");
  return p == ReferencePattern::NodeOutput ? *nodes_re : *inputs_re;
}

std::string node_output_ref(std::string_view node_id, std::string_view key) {
  // The doubled braces are fmt's escape for a literal brace, so ("S/p", "s") gives
  // "${nodes.S/p.outputs.s}".
  return fmt::format("${{nodes.{}.outputs.{}}}", node_id, key);
}

}  // namespace

std::optional<PatternMatch> find_pattern(ReferencePattern p, std::string_view text, size_t from) {
  // This cheap check skips the regex when no "${" remains. It also makes an empty text, or a start
  // at its end, yield nothing, which ends the replace loop.
  if (from >= text.size() || text.find("${", from) == std::string_view::npos) return std::nullopt;
  const RE2& re = pattern(p);
  // The whole text is passed with a start offset rather than a substring, so capture pointers can
  // be turned back into offsets into `text`.
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[3];
  if (!re.Match(input, from, text.size(), RE2::UNANCHORED, groups, 3)) return std::nullopt;
  PatternMatch m;
  // The offset is the capture's distance from the text's first byte, because groups point into
  // `text` itself.
  m.begin = static_cast<size_t>(groups[0].data() - text.data());
  m.end = m.begin + groups[0].size();
  m.group1 = std::string_view(groups[1].data(), groups[1].size());
  // Only the node-output pattern has a second group; for input references group2 stays empty.
  if (p == ReferencePattern::NodeOutput) m.group2 = std::string_view(groups[2].data(), groups[2].size());
  return m;
}

std::string replace_pattern(ReferencePattern p, std::string_view text,
                            const std::function<std::optional<std::string>(const PatternMatch&)>& replace) {
  std::string out;
  size_t at = 0;
  // Each match is at least "${inputs.X}" long, so `at` strictly advances and the loop ends.
  while (auto m = find_pattern(p, text, at)) {
    out.append(text.substr(at, m->begin - at));
    if (auto r = replace(*m))
      out += *r;
    else
      out.append(text.substr(m->begin, m->end - m->begin));
    // Resuming after the match in the original text keeps inserted texts from being searched
    // again: "a${inputs.k}b" with k = 1 gives "a1b".
    at = m->end;
  }
  out.append(text.substr(at));
  return out;
}

std::string substitute_input_refs(std::string_view text, const Json& inputs) {
  return replace_pattern(ReferencePattern::Input, text, [&](const PatternMatch& m) -> std::optional<std::string> {
    // Inputs that are not an object fill nothing, so every reference stays as written.
    if (!inputs.is_object()) return std::nullopt;
    auto it = inputs.find(m.group1);
    if (it == inputs.end()) return std::nullopt;
    // A string goes in bare; anything else goes in as compact JSON text, so 520 becomes "520" and
    // null becomes "null".
    return it->is_string() ? it->get<std::string>() : to_json_text(*it);
  });
}

std::string prefix_node_refs(std::string_view text, std::string_view prefix, const IdSet& ids) {
  return replace_pattern(ReferencePattern::NodeOutput, text, [&](const PatternMatch& m) -> std::optional<std::string> {
    if (!ids.count(std::string(m.group1))) return std::nullopt;
    // The output key is kept: with prefix "S", "${nodes.p.outputs.s}" becomes
    // "${nodes.S/p.outputs.s}".
    return node_output_ref(fmt::format("{}/{}", prefix, m.group1), m.group2);
  });
}

Json map_strings(const Json& value, const std::function<Json(const std::string&)>& on_string) {
  switch (value.type()) {
    // on_string may return any JSON kind, which lets a string that is one whole reference become a
    // number or an object.
    case Json::value_t::string: return on_string(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      Json out = Json::array();
      auto& arr = out.get_ref<JsonArray&>();
      arr.reserve(value.size());
      for (const auto& e : value.get_ref<const JsonArray&>()) arr.push_back(map_strings(e, on_string));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      auto& obj = out.get_ref<JsonObject&>();
      // Keys are copied unchanged; only values are mapped.
      for (const auto& [k, v] : value.get_ref<const JsonObject&>())
        obj.emplace_hint(obj.end(), k, map_strings(v, on_string));
      return out;
    }
    // Null, booleans and numbers are returned as they are.
    default: return value;
  }
}

// ---------------------------------------------------------------- reference rewriting

Json rewrite_inputs(const Json& config, const Json& inputs, std::string_view prefix, const IdSet& inner_ids) {
  return map_strings(config, [&](const std::string& s) -> Json {
    // A text that is one whole input reference takes the value itself, whatever its kind; with
    // the key missing it stays as written, for an enclosing level or the run to fill.
    auto first = find_pattern(ReferencePattern::Input, s);
    // The leftmost match must start at byte 0 and end at the last byte, so " ${inputs.cutoff}" is
    // treated as a text with a reference in it.
    if (first && first->begin == 0 && first->end == s.size()) {
      if (inputs.is_object()) {
        auto it = inputs.find(first->group1);
        // The value keeps its kind and is not prefixed: "${inputs.cutoff}" becomes 520, and an
        // input holding "${nodes.p.outputs.s}" stays exactly that.
        if (it != inputs.end()) return *it;
      }
      return s;
    }
    // Node references inside substituted input texts are prefixed too.
    return prefix_node_refs(substitute_input_refs(s, inputs), prefix, inner_ids);
  });
}

std::string rewrite_subgraph_output_ref_str(std::string_view text, const SubgraphOutputsByNode& outputs_by_node,
                                            const SubgraphExitsByNode& exits_by_node) {
  return replace_pattern(
      ReferencePattern::NodeOutput, text, [&](const PatternMatch& m) -> std::optional<std::string> {
        const std::string node(m.group1);
        auto outputs = outputs_by_node.find(node);
        auto exits = exits_by_node.find(node);
        // Ids that are not expanded subgraph nodes of this level are left as written.
        if (outputs == outputs_by_node.end() && exits == exits_by_node.end()) return std::nullopt;
        // A declared graph output wins: its source already names the inner template's final
        // ids, which become ids of this level under the subgraph node's prefix.
        if (outputs != outputs_by_node.end()) {
          // The first declared output with the wanted name counts, because the loop returns at
          // once.
          for (const auto& declared : outputs->second) {
            if (declared.name != m.group2) continue;
            // Every node reference in the declared source gets the subgraph node's prefix; a
            // source without references, such as "plain", is returned as it stands.
            return replace_pattern(ReferencePattern::NodeOutput, declared.source, [&](const PatternMatch& inner) {
              return std::optional<std::string>(node_output_ref(fmt::format("{}/{}", node, inner.group1), inner.group2));
            });
          }
        }
        // With no exit (an empty template) or several exits, no single node can answer for the
        // output, so the reference stays as written.
        if (exits != exits_by_node.end() && exits->second.size() == 1)
          return node_output_ref(exits->second.front(), m.group2);
        return std::nullopt;
      });
}

Json rewrite_subgraph_output_refs(const Json& value, const SubgraphOutputsByNode& outputs_by_node,
                                  const SubgraphExitsByNode& exits_by_node) {
  return map_strings(value, [&](const std::string& s) -> Json {
    return rewrite_subgraph_output_ref_str(s, outputs_by_node, exits_by_node);
  });
}

// ---------------------------------------------------------------- expansion

namespace {

// The chain as a set: {"a", "b"}, each id debug-quoted. Sorted so that the text is stable.
std::string chain_text(const SubgraphChain& chain) {
  // The set is unordered, so it is copied into a vector and sorted to make the message stable.
  std::vector<std::string> ids(chain.begin(), chain.end());
  std::sort(ids.begin(), ids.end());
  std::string out = "{";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += text::debug_quote(ids[i]);
  }
  return out + "}";
}

EngineResult<GraphTemplate> fetch_subgraph(const NodeTemplate& node, const TemplateLibrary& library) {
  // This is reached only for nodes whose subgraph is set, which expand_recursive checks first.
  const SubgraphRef& ref = *node.subgraph;
  // A pinned version must exist exactly; without one, the library's latest version is used.
  if (ref.version) {
    auto t = library.get_version(ref.template_id, *ref.version);
    if (!t)
      return Err(EngineError::validation(fmt::format("Subgraph node '{}': referenced template '{}' version '{}' not found",
                                                     node.id, ref.template_id, *ref.version)));
    return std::move(*t);
  }
  auto t = library.get(ref.template_id);
  if (!t)
    return Err(EngineError::validation(
        fmt::format("Subgraph node '{}': referenced template '{}' not found", node.id, ref.template_id)));
  return std::move(*t);
}

// Appends the nodes of `inner` (already expanded) as they stand in for subgraph node `node`.
// Returns the ids of the exit nodes (inner nodes no other inner node depends on), renamed.
std::vector<std::string> splice_subgraph(const NodeTemplate& node, GraphTemplate& inner,
                                         std::vector<NodeTemplate>& result) {
  const SubgraphRef& ref = *node.subgraph;
  // All inner ids are collected first, so a dependency on a node listed later still counts as
  // inner.
  IdSet inner_ids, entry_ids, depended_ids;
  for (const auto& i : inner.nodes) inner_ids.insert(i.id);
  for (const auto& i : inner.nodes) {
    // A node is an entry when none of its dependencies is an inner node; outside dependencies such
    // as "ext" do not count.
    bool entry = true;
    for (const auto& d : i.depends_on)
      if (inner_ids.count(d)) {
        depended_ids.insert(d);
        entry = false;
      }
    if (entry) entry_ids.insert(i.id);
  }
  auto renamed = [&](std::string_view id) { return fmt::format("{}/{}", node.id, id); };

  std::vector<std::string> exits;
  // A node that any inner node depends on is not an exit; exits keep the inner order.
  for (const auto& i : inner.nodes)
    if (!depended_ids.count(i.id)) exits.push_back(renamed(i.id));

  for (auto& i : inner.nodes) {
    NodeTemplate out;
    out.id = renamed(i.id);
    // For example, S/r becomes S's dependencies {A, a} followed by its own "ext"; A is later
    // replaced by A's exits.
    if (entry_ids.count(i.id)) {
      // An entry node waits for what the subgraph node waited for, then for its own outside
      // dependencies.
      out.depends_on = node.depends_on;
      for (const auto& d : i.depends_on)
        if (!inner_ids.count(d)) out.depends_on.push_back(d);
    } else {
      out.depends_on.reserve(i.depends_on.size());
      // Duplicates are kept: {"p", "ext2", "p"} becomes {"S/p", "ext2", "S/p"}.
      for (const auto& d : i.depends_on) out.depends_on.push_back(inner_ids.count(d) ? renamed(d) : d);
    }
    out.config = rewrite_inputs(i.config, ref.inputs, node.id, inner_ids);
    // These fields are moved out of `inner`, which the caller no longer needs apart from its
    // outputs, read before this call.
    out.metadata = std::move(i.metadata);
    // At nested levels this overwrites the inner record, so original_node_id holds the already
    // prefixed id, such as "B/x".
    out.metadata["subgraph_origin"] = Json{{"parent_node_id", node.id},
                                           {"subgraph_template_id", ref.template_id},
                                           {"original_node_id", i.id}};
    out.tool = std::move(i.tool);
    out.skip_condition = std::move(i.skip_condition);
    out.retry_policy = std::move(i.retry_policy);
    out.repair_policy = std::move(i.repair_policy);
    out.outputs = std::move(i.outputs);
    result.push_back(std::move(out));
  }
  return exits;
}

}  // namespace

EngineResult<GraphTemplate> expand_recursive(const GraphTemplate& t, const TemplateLibrary& library,
                                             size_t depth, SubgraphChain& chain) {
  // Depth 0 is the caller's template: ten referenced levels reach depth 10 and pass, while an
  // eleventh reaches 11 and fails.
  if (depth > kMaxSubgraphDepth)
    return Err(EngineError::validation(
        fmt::format("Subgraph expansion exceeded maximum nesting depth of {}", kMaxSubgraphDepth)));

  std::vector<NodeTemplate> result;
  result.reserve(t.nodes.size());
  SubgraphExitsByNode exits_by_node;
  SubgraphOutputsByNode outputs_by_node;

  for (const NodeTemplate& node : t.nodes) {
    if (!node.subgraph) {
      // Plain nodes are copied now; their dependencies and configuration are rewritten after the
      // loop.
      result.push_back(node);
      continue;
    }
    const std::string& ref_id = node.subgraph->template_id;
    // The caller's own id is never in the chain, so a template that references itself is caught
    // one level down, after a single fetch.
    if (chain.count(ref_id))
      return Err(EngineError::validation(
          fmt::format("Cycle detected in subgraph expansion: template '{}' references itself (chain: {})", ref_id,
                      chain_text(chain))));
    VEMRO_TRY(GraphTemplate fetched, fetch_subgraph(node, library));

    // The id is inserted only for the recursive call and erased after it, so the same template
    // under two siblings is not a cycle.
    chain.insert(ref_id);
    auto expanded = expand_recursive(fetched, library, depth + 1, chain);
    chain.erase(ref_id);
    // Inner failures come back unchanged, still naming the node where they arose.
    if (!expanded.ok()) return Err(std::move(expanded).error());

    // The outputs are copied before splice_subgraph, which moves fields out of the expanded nodes.
    outputs_by_node[node.id] = expanded->outputs;
    exits_by_node[node.id] = splice_subgraph(node, *expanded, result);
  }

  // Dependencies on an expanded subgraph node become dependencies on its exit nodes, and
  // references to its outputs are redirected (skip conditions are left as written).
  if (!exits_by_node.empty()) {
    // This covers spliced nodes too, so an entry node's dependency on a sibling subgraph node
    // becomes that sibling's exits; an empty expansion's dependency vanishes.
    for (auto& node : result) {
      std::vector<std::string> deps;
      deps.reserve(node.depends_on.size());
      for (auto& d : node.depends_on) {
        auto exits = exits_by_node.find(d);
        if (exits == exits_by_node.end())
          deps.push_back(std::move(d));
        else
          deps.insert(deps.end(), exits->second.begin(), exits->second.end());
      }
      node.depends_on = std::move(deps);
      node.config = rewrite_subgraph_output_refs(node.config, outputs_by_node, exits_by_node);
    }
  }

  GraphTemplate out;
  out.id = t.id;
  out.version = t.version;
  out.nodes = std::move(result);
  out.outputs.reserve(t.outputs.size());
  // Graph outputs are redirected like node configurations: "${nodes.S.outputs.e}" becomes
  // "${nodes.S/q.outputs.e}" when S/q is S's single exit.
  for (const auto& o : t.outputs)
    out.outputs.push_back({o.name, rewrite_subgraph_output_ref_str(o.source, outputs_by_node, exits_by_node)});
  out.rewrite_rules = t.rewrite_rules;
  out.metadata = t.metadata;
  return out;
}

EngineResult<GraphTemplate> expand_subgraphs(const GraphTemplate& t, const TemplateLibrary& library) {
  // Each call has its own chain, so separate expansions share no state.
  SubgraphChain chain;
  return expand_recursive(t, library, 0, chain);
}

}  // namespace vemro
