// The logging facade. Every subsystem logs through it with its origin prefix in the message
// ("[Vemro] ", "[Vemro SSH] ", "[PTY 3] ", "[WorkflowEngine] ", ...). Lines above the maximum
// level (Info unless changed) are dropped before formatting reaches a sink.
//
// diag:: is the workflow library's own diagnostics output, separate from the application log:
// nothing is recorded unless a receiver is installed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vemro::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4 };

std::string_view level_name(Level l);  // "ERROR", "WARN", "INFO", "DEBUG"

struct Record {
  Level level;
  std::string message;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& r) = 0;
  virtual void flush() {}
};

// Keeps every record, for tests.
class CaptureSink : public Sink {
 public:
  void write(const Record& r) override;
  std::vector<Record> records() const;
  std::vector<std::string> messages() const;
  bool contains(std::string_view message) const;
  void clear();

 private:
  mutable std::mutex m_;
  std::vector<Record> records_;
};

// Writes "[YYYY-MM-DD][HH:MM:SS][LEVEL] message" lines to standard error.
std::shared_ptr<Sink> make_stderr_sink();
// Appends the same lines to a file (created with its folder when missing); nullptr on failure.
std::shared_ptr<Sink> make_file_sink(const std::string& path);

void set_max_level(Level l);
Level max_level();
inline bool enabled(Level l);

void add_sink(std::shared_ptr<Sink> s);
void remove_sink(const std::shared_ptr<Sink>& s);
void clear_sinks();
void flush();

void write(Level l, std::string message);

template <class... A>
void error(fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Error)) write(Level::Error, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Warn)) write(Level::Warn, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Info)) write(Level::Info, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Debug)) write(Level::Debug, fmt::format(f, std::forward<A>(a)...));
}

inline bool enabled(Level l) { return static_cast<int>(l) <= static_cast<int>(max_level()); }

}  // namespace vemro::log

namespace vemro::diag {

using Receiver = std::function<void(log::Level, const std::string&)>;
// Installs (or, with an empty function, removes) the receiver of diagnostic lines.
void set_receiver(Receiver r);
void emit(log::Level l, std::string message);

template <class... A>
void error(fmt::format_string<A...> f, A&&... a) {
  emit(log::Level::Error, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(fmt::format_string<A...> f, A&&... a) {
  emit(log::Level::Warn, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(fmt::format_string<A...> f, A&&... a) {
  emit(log::Level::Info, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace vemro::diag
