// Turns a database operation's outcome into the page's answer.
#pragma once

#include <string>
#include <vector>

#include "command/invoke.hpp"
#include "core/json.hpp"

namespace vemro::db {

// A record (or list of records) written in field order, or the error text unchanged.
template <class T>
command::CommandResult respond(Result<T, std::string>&& r) {
  if (!r.ok()) return Err(std::move(r).error());
  return command::json_record(r.value());
}

// JSON text the operation has already written, or the error text unchanged.
inline command::CommandResult respond_json_text(Result<std::string, std::string>&& r) {
  if (!r.ok()) return Err(std::move(r).error());
  return command::JsonText{std::move(r).value()};
}

inline command::CommandResult respond(Result<void, std::string>&& r) {
  if (!r.ok()) return Err(std::move(r).error());
  return command::json_null();
}

}  // namespace vemro::db
