/*
 * Keeps a process-wide list of sinks, formats records as timestamped lines, and holds the one
 * diagnostic receiver. write checks the level against an atomic maximum, then hands one Record to
 * each sink under a shared lock, so writers run together while add_sink, remove_sink and
 * clear_sinks take the lock alone. A diag receiver is called with its mutex held, so it must not
 * call set_receiver or emit itself.
 */
#include "core/log.hpp"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <shared_mutex>

#include "core/clock.hpp"

namespace vemro::log {

namespace {

// Stored as an int so that enabled can compare levels by number: Error is 1 and Debug is 4, and a
// level above the maximum is dropped.
std::atomic<int> g_max_level{static_cast<int>(Level::Info)};

struct Registry {
  std::shared_mutex m;
  std::vector<std::shared_ptr<Sink>> sinks;
};
Registry& registry() {
  // Never destroyed: logging may happen from threads that outlive static destruction.
  static Registry* r = new Registry;
  return *r;
}

std::string format_line(const Record& r) {
  // Each sink calls this itself, so two sinks may stamp the same record with different times.
  std::string ts = format_rfc3339(now());
  // "YYYY-MM-DDTHH:MM:SS..." -> "[YYYY-MM-DD][HH:MM:SS]"
  std::string date = ts.substr(0, 10), time = ts.substr(11, 8);
  return "[" + date + "][" + time + "][" + std::string(level_name(r.level)) + "] " + r.message + "\n";
}

class FileSink : public Sink {
 public:
  // Owns the stream and closes it when the last shared_ptr to the sink goes.
  explicit FileSink(FILE* f) : f_(f) {}
  ~FileSink() override {
    if (f_) fclose(f_);
  }
  void write(const Record& r) override {
    std::string line = format_line(r);
    std::lock_guard<std::mutex> g(m_);
    fwrite(line.data(), 1, line.size(), f_);
  }
  void flush() override {
    std::lock_guard<std::mutex> g(m_);
    fflush(f_);
  }

 private:
  std::mutex m_;
  FILE* f_;
};

class StderrSink : public Sink {
 public:
  void write(const Record& r) override {
    std::string line = format_line(r);
    // Takes no lock of its own: each line goes out in one fwrite.
    fwrite(line.data(), 1, line.size(), stderr);
  }
  void flush() override { fflush(stderr); }
};

}  // namespace

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  // Reached only for values outside the four named levels.
  return "INFO";
}

void CaptureSink::write(const Record& r) {
  std::lock_guard<std::mutex> g(m_);
  records_.push_back(r);
}
std::vector<Record> CaptureSink::records() const {
  std::lock_guard<std::mutex> g(m_);
  return records_;
}
std::vector<std::string> CaptureSink::messages() const {
  std::lock_guard<std::mutex> g(m_);
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}
bool CaptureSink::contains(std::string_view message) const {
  std::lock_guard<std::mutex> g(m_);
  for (const auto& r : records_)
    if (r.message == message) return true;
  return false;
}
void CaptureSink::clear() {
  std::lock_guard<std::mutex> g(m_);
  records_.clear();
}

std::shared_ptr<Sink> make_stderr_sink() { return std::make_shared<StderrSink>(); }

std::shared_ptr<Sink> make_file_sink(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p(path);
  // A failure here is ignored; the fopen below then fails and nullptr is returned.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  // "a" appends; "e" is the glibc flag for close-on-exec.
  FILE* f = fopen(path.c_str(), "ae");
  if (!f) return nullptr;
  return std::make_shared<FileSink>(f);
}

void set_max_level(Level l) { g_max_level.store(static_cast<int>(l)); }
Level max_level() { return static_cast<Level>(g_max_level.load()); }

void add_sink(std::shared_ptr<Sink> s) {
  auto& r = registry();
  std::unique_lock g(r.m);
  r.sinks.push_back(std::move(s));
}

void remove_sink(const std::shared_ptr<Sink>& s) {
  auto& r = registry();
  std::unique_lock g(r.m);
  // Compares pointers and removes every entry equal to s, duplicates included.
  std::erase(r.sinks, s);
}

void clear_sinks() {
  auto& r = registry();
  std::unique_lock g(r.m);
  r.sinks.clear();
}

void flush() {
  auto& r = registry();
  std::shared_lock g(r.m);
  for (auto& s : r.sinks) s->flush();
}

void write(Level l, std::string message) {
  // Checked again because callers may call write directly; the templates check before formatting.
  if (!enabled(l)) return;
  Record rec{l, std::move(message)};
  auto& r = registry();
  std::shared_lock g(r.m);
  // Sinks run with the shared lock held, so a sink that calls add_sink or remove_sink would block.
  for (auto& s : r.sinks) s->write(rec);
}

}  // namespace vemro::log

namespace vemro::diag {

namespace {
std::mutex& receiver_mutex() {
  // Never destroyed, like the log registry, so emit stays usable during static destruction.
  static std::mutex* m = new std::mutex;
  return *m;
}
Receiver& receiver() {
  static Receiver* r = new Receiver;
  return *r;
}
}  // namespace

void set_receiver(Receiver r) {
  std::lock_guard<std::mutex> g(receiver_mutex());
  receiver() = std::move(r);
}

void emit(log::Level l, std::string message) {
  std::lock_guard<std::mutex> g(receiver_mutex());
  if (receiver()) receiver()(l, message);
}

}  // namespace vemro::diag
