// The two sidecar processes: the calculation back end "vemro-server" and the agent bridge
// "vemro-agent". At setup this process finds each one running on its loopback port or starts it
// from the folder of the executable, relays its output into the log, and tells the page of the
// window "main" the agent port; at shut-down it stops only the sidecars it started.
//
// Everything here but the relays runs on the main thread during setup, bounded by the probes'
// time-outs. Each relay reads on a thread of its own for its sidecar's lifetime.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/sidecar_state.hpp"
#include "app/startup.hpp"
#include "core/result.hpp"
#include "process/process.hpp"

namespace vemro::app {

// The environment the sidecar steps read, taken once at start-up.
struct SidecarEnv {
  // The search-path variables, as raw operating-system strings.
  std::optional<std::string> home, userprofile, path, appdata, localappdata;
  // SERVER_PORT and VEMRO_AGENT_PORT; a value that is not valid UTF-8 counts as unset.
  std::optional<std::string> server_port, agent_port;

  static SidecarEnv from_process();
};

struct SidecarTimings {
  std::chrono::milliseconds backend_connect{500};
  std::chrono::milliseconds agent_connect{400};
  std::chrono::milliseconds agent_read{700};  // silence allowed before each read
  // The whole health reply is read within this time and up to this many bytes, so a service
  // that trickles bytes cannot hold start-up back.
  std::chrono::milliseconds agent_reply_total{2000};
  size_t agent_reply_limit = 64 * 1024;
};

struct SidecarOptions {
  SidecarEnv env = SidecarEnv::from_process();
  // The folder the sidecar programs are taken from, or why it is unknown.
  Result<std::string, std::string> exe_dir = process::current_exe_dir();
  SidecarTimings timings;
};

// The window whose page is told the agent port.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kBackendSidecar = "vemro-server";
inline constexpr std::string_view kAgentSidecar = "vemro-agent";
inline constexpr std::string_view kDefaultBackendPort = "8000";
inline constexpr uint16_t kDefaultAgentPort = 8001;
inline constexpr std::string_view kAgentMarker = "vemro-agent";
// The agent's health request: three lines and an empty one, 60 bytes.
inline constexpr std::string_view kAgentHealthRequest =
    "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
// Ports tried after a taken agent port.
inline constexpr int kAgentPortCandidates = 49;

// ---------------------------------------------------------------- search path

// Appends `candidate` to `dirs` when it is an existing folder (symbolic links followed) whose
// exact text has not been added before.
void add_dir(std::vector<std::string>& dirs, std::set<std::string>& added, const std::string& candidate);

// The PATH both sidecars get: tool folders under the home folder, the node version manager's
// folders, the npm and pnpm folders of APPDATA / LOCALAPPDATA, /usr/local/bin, /opt/homebrew/bin,
// then the entries of PATH, each existing folder once, joined with ":". Empty when a folder's
// text holds a ":".
std::string build_agent_cli_path(const SidecarEnv& env);
std::string build_agent_cli_path();

// ---------------------------------------------------------------- ports and probes

// SERVER_PORT, or "8000".
std::string backend_port_text(const SidecarEnv& env);
// The port of "127.0.0.1:<text>" when that is a valid socket address (decimal digits only, at
// most 65535).
std::optional<uint16_t> parse_backend_port(std::string_view text);
// VEMRO_AGENT_PORT: an optional "+" and decimal digits, at most 65535; otherwise 8001.
uint16_t parse_agent_port(const std::optional<std::string>& value);

// True when a TCP connection to 127.0.0.1:<port> succeeds within the time-out (closed at once).
bool tcp_connects(uint16_t port, std::chrono::milliseconds timeout);

// The agent's health exchange on 127.0.0.1:<port>: the reply text (empty when it is not valid
// UTF-8), or none when the connection or the request failed.
std::optional<std::string> agent_health_reply(uint16_t port, const SidecarTimings& timings);
bool agent_running(uint16_t port, const SidecarTimings& timings);

// True when a TCP listener can be bound on 127.0.0.1:<port> (released at once).
bool can_bind(uint16_t port);
// The agent port when it binds; otherwise (with the warn line) the first of the next 49 ports,
// never beyond 65535, that binds; otherwise the agent port itself.
uint16_t choose_agent_port(uint16_t port);

// "window.__VEMRO_AGENT_PORT__ = 8001;"
std::string agent_port_script(uint16_t port);

// ---------------------------------------------------------------- relays

enum class Sidecar { Backend, Agent };

// Logs a sidecar's events until its receiver ends: output lines (valid UTF-8 only, trimmed) at
// info, error-output lines at warn, read errors at error, and the termination, after which it
// returns.
void relay_output(Sidecar which, process::EventReceiver& events);
// The same on a thread of its own; what it sets when it has ended (already set when the thread
// could not start).
std::shared_ptr<RelayDone> start_relay(Sidecar which, process::EventReceiver events);

// How long shut-down waits for a stopped sidecar's relay to log the termination.
inline constexpr std::chrono::milliseconds kRelayFlushWait{1000};

// ---------------------------------------------------------------- the setup step

// Finds the back end running or starts it; a started one is stored in `state`.
void start_backend(BackendState& state, const SidecarOptions& options, const std::string& search_path);
// Finds the agent bridge running or starts it, on a free port when its port is taken; a started
// one is stored in `state`. The port the page is told, or none when the bridge is not available.
std::optional<uint16_t> start_agent(AgentState& state, const SidecarOptions& options, const std::string& search_path);
// Tells the page of "main" the agent port: a document-start script for every later load, and
// the same script evaluated in the page now. Failures are ignored; nothing happens without a
// window "main". Main thread only.
void tell_page_agent_port(WindowScripts& windows, uint16_t port);

// The whole sidecar step of setup, in order: the search path, the back end, the agent bridge,
// the agent-port script. Main thread only.
void start_sidecars(command::AppStates& states, WindowScripts& windows, const SidecarOptions& options = {});

// Registers the sidecar setup step and the shut-down hooks "stop back end" and "stop agent
// bridge" (called by install_subsystem_hooks).
void register_sidecar_hooks();

// ---------------------------------------------------------------- shut-down

// Stops the back end when this process started it (its whole group, also when it has already
// ended), then waits at most kRelayFlushWait for its relay to log the termination; otherwise
// logs that it was external. A poisoned lock skips the step; a failed kill is ignored.
void stop_backend(BackendState& state, std::chrono::milliseconds grace = process::kDefaultKillGrace);
// Stops the agent bridge when this process started it, as the back end; otherwise does nothing.
void stop_agent(AgentState& state, std::chrono::milliseconds grace = process::kDefaultKillGrace);

}  // namespace vemro::app
