// The source of templates by id (or id and version) for subgraph composition and rewrite
// rules. The application supplies none; tests use the in-memory implementation.
#pragma once

#include <optional>
#include <string>

#include "graph/template.hpp"

namespace vemro {

class TemplateLibrary {
 public:
  virtual ~TemplateLibrary() = default;
  virtual std::optional<GraphTemplate> get(const std::string& template_id) const = 0;
  virtual std::optional<GraphTemplate> get_version(const std::string& template_id, const std::string& version) const = 0;
};

}  // namespace vemro
