// Small structure documents for the native tools' tests, peer tests and benchmarks.
#pragma once

#include <string>
#include <vector>

#include "core/json.hpp"

namespace vemro::test {

// One site of a single element at fractional coordinates abc (no xyz, label or properties).
inline Json site_json(const std::string& element, std::vector<double> abc) {
  return Json{{"species", Json::array({Json{{"element", element}, {"occu", 1.0}}})}, {"abc", abc}};
}

// A structure document with the given lattice rows and sites.
inline Json structure_json(std::vector<std::vector<double>> matrix, std::vector<Json> sites) {
  return Json{{"lattice", Json{{"matrix", matrix}}}, {"sites", sites}};
}

// A cubic cell of side `side` holding one site per (element, abc).
inline Json cubic_json(double side, const std::vector<std::pair<std::string, std::vector<double>>>& sites) {
  std::vector<Json> s;
  for (const auto& [e, abc] : sites) s.push_back(site_json(e, abc));
  return structure_json({{side, 0, 0}, {0, side, 0}, {0, 0, side}}, s);
}

// A perovskite cell, sites Sr, Ti, O, O, O.
inline Json perovskite_json() {
  return cubic_json(3.905, {{"Sr", {0, 0, 0}},
                            {"Ti", {0.5, 0.5, 0.5}},
                            {"O", {0.5, 0.5, 0}},
                            {"O", {0.5, 0, 0.5}},
                            {"O", {0, 0.5, 0.5}}});
}

}  // namespace vemro::test
