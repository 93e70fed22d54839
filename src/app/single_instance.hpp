// Single instance per user (the "single-instance" plug-in): the first process holds an
// exclusive `flock` on a lock file and listens on a Unix socket, both in a 0700 folder of the
// user; a later launch finds the lock taken, hands its argument list and working folder over the
// socket, waits for the acknowledgement and ends (status 0) before any display work.
//
// The listener checks the peer's uid (SO_PEERCRED) and caps the message size; the descriptors
// are close-on-exec, so sidecars never inherit the lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace vemro::app {

struct HandOver {
  std::vector<std::string> args;  // the second launch's full argument list, program path first
  std::string cwd;                // its working folder
};

// The folder of the lock and the socket: "$XDG_RUNTIME_DIR/<identifier>" when XDG_RUNTIME_DIR is
// an absolute path, else "/tmp/<identifier>-<uid>".
std::string single_instance_dir();

// The wire form of a hand-over (magic, length, then the argument count, each argument and the
// working folder as length-prefixed bytes); exposed for the tests.
std::string encode_hand_over(const HandOver& h);
// Reads a body (what follows the 12-byte header); an error text for a malformed one.
Result<HandOver, std::string> decode_hand_over_body(std::string_view body);

inline constexpr size_t kHandOverMaxBytes = 1 << 20;  // body size cap
inline constexpr size_t kHandOverMaxArgs = 65536;

class SingleInstance {
 public:
  enum class Election { Primary, HandedOver };
  // Called on the listener thread for every accepted hand-over, before it is acknowledged.
  using Callback = std::function<void(HandOver)>;

  struct Options {
    std::string dir;  // empty: single_instance_dir()
    std::chrono::milliseconds handover_timeout{5000};  // the second launch's whole wait
    std::chrono::milliseconds read_timeout{2000};      // the listener's wait for one message
  };

  SingleInstance();
  explicit SingleInstance(Options options);
  ~SingleInstance();  // stops listening and releases the lock
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Becomes the primary instance (lock held, listening; `on_hand_over` receives later launches)
  // or hands `mine` over to the running one. An error text when the folder is unsafe or the
  // running instance does not answer in time.
  Result<Election, std::string> elect(const HandOver& mine, Callback on_hand_over);

  // Stops listening, removes the socket and drops the lock (before a restart starts the new
  // process). Safe to call more than once.
  void release();

  const std::string& dir() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemro::app
