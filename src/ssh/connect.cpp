/*
 * Opens an SSH session for the caller, either straight to the host or through a jump host, and
 * reports through a single callback a session id, a keyboard-interactive challenge or a failure.
 * Each connection is started asynchronously, then authenticated inside its completion callback.
 * When the server asks for codes, the live connection is parked in the state as a pending entry
 * tagged with its stage (direct, jump host, or target behind a jump). ssh_submit_otp takes that
 * entry, answers the prompts on the connection's own thread and then carries on from the recorded
 * stage. That stage may be registering the session or going on through the tunnel to the target.
 */
#include "ssh/connect.hpp"

#include "core/log.hpp"
#include "ssh/auth.hpp"
#include "ssh/pins.hpp"

namespace vemro::ssh {

// Reported when answer_kbdint says the connection was lost while waiting for the user's code.
const char* const kOtpExpiredText =
    "OTP session expired: the SSH server closed the connection while                           "
    "waiting for the code (switching to another app to read it can                           "
    "suspend Vemro long enough to time out). Please connect again.";

namespace {

std::string endpoint(const std::string& host, uint16_t port) { return host + ":" + std::to_string(port); }

// fd stays -1 for a connection made by host and port; the target behind a jump host is given the
// tunnel's descriptor instead. The handler is copied into the verifier lambda, so the host-key
// check outlives the caller's MobileHandler.
Connection::Params params_for(const std::string& host, uint16_t port, const std::string& user, const TransportOptions& o,
                          const MobileHandler& handler, int fd = -1) {
  Connection::Params s;
  s.host = host;
  s.port = port;
  s.username = user;
  s.fd = fd;
  s.options = o;
  s.verify_host_key = [handler](std::string_view blob) { return handler.verify_host_key(blob); };
  return s;
}

// Registers the session and switches its connection to session mode.
std::string register_session(SshState& state, const std::shared_ptr<Connection>& conn, const std::string& host,
                             const std::string& user, std::shared_ptr<Connection> jump) {
  // The connection is switched to session mode before the session is inserted; the id returned is
  // the one the state assigns on insert.
  conn->enter_session_mode();
  return state.insert(SshSession::new_inner(conn, host, user, std::move(jump)));
}

}  // namespace

void ssh_connect(SshState& state, ConnectConfig cfg, std::string pins_path, ConnectDone done) {
  // Refused before anything is resolved, connected or pinned.
  if (auto bad = nul_byte_field(cfg)) return done(ConnectResult::failed(std::move(*bad)));
  // Read once; the jump path captures the same options and reuses them for the target connection.
  TransportOptions opts = state.transport_options();
  SshState* st = &state;
  if (!cfg.jump) {
    MobileHandler h{cfg.host, cfg.port, pins_path};
    // Copied before h is handed to params_for; the copy and the verifier's handler share one flag.
    // After a failed start it tells a changed host key apart from any other connect error.
    auto mismatch = h.host_key_mismatch;
    Connection::start(
        params_for(cfg.host, cfg.port, cfg.username, opts, h),
        [st, cfg, mismatch, done](Result<std::shared_ptr<Connection>, std::string> r) {
          if (!r.ok()) {
            if (mismatch->load())
              done(ConnectResult::failed("Host key for " + endpoint(cfg.host, cfg.port) +
                                         " CHANGED — refusing to connect (possible man-in-the-middle). If the host "
                                         "key legitimately changed, remove its entry from ssh_known_hosts.json and "
                                         "reconnect."));
            else
              done(ConnectResult::failed("SSH connect to " + endpoint(cfg.host, cfg.port) + " failed: " + r.error()));
            return;
          }
          auto conn = std::move(r).value();
          // Authentication runs inside the start callback with the connection just made; each of
          // the three outcomes ends the request with exactly one call to done.
          AuthOutcome o = authenticate(conn->raw(), cfg.username, cfg.auth);
          switch (o.kind) {
            case AuthOutcome::Authenticated: {
              std::string id = register_session(*st, conn, cfg.host, cfg.username, nullptr);
              log::info("[Vemro SSH] connected session {} ({}@{}:{})", id, cfg.username, cfg.host, cfg.port);
              done(ConnectResult::session(id));
              return;
            }
            case AuthOutcome::Challenge: {
              size_t n = o.prompts.size();
              // The pending entry keeps the connection alive until the codes are submitted;
              // DirectStage means success needs only registration.
              std::string pid = st->insert_pending(PendingAuth{cfg.host, cfg.username, DirectStage{}, conn});
              log::info("[Vemro SSH] keyboard-interactive challenge for {}@{}:{} — pending {} ({} prompt(s))",
                        cfg.username, cfg.host, cfg.port, pid, n);
              done(ConnectResult::challenge(pid, std::move(o.prompts), std::move(o.instructions)));
              return;
            }
            case AuthOutcome::Failed: done(ConnectResult::failed(o.message)); return;
          }
        });
    return;
  }
  // The target's host, port, user and auth are packed into a JumpConfig so that the same shape can
  // be carried through the jump host's callbacks and pending stage.
  const JumpConfig jump = *cfg.jump;
  JumpConfig target{cfg.host, cfg.port, cfg.username, cfg.auth};
  MobileHandler h{jump.host, jump.port, pins_path};
  auto mismatch = h.host_key_mismatch;
  Connection::start(
      params_for(jump.host, jump.port, jump.username, opts, h),
      [st, jump, target, pins_path, opts, mismatch, done](Result<std::shared_ptr<Connection>, std::string> r) {
        if (!r.ok()) {
          if (mismatch->load())
            done(ConnectResult::failed("Jump host key for " + endpoint(jump.host, jump.port) +
                                       " CHANGED — refusing to connect (possible man-in-the-middle)."));
          else
            done(ConnectResult::failed("SSH connect to jump host " + endpoint(jump.host, jump.port) +
                                       " failed: " + r.error()));
          return;
        }
        auto conn = std::move(r).value();
        AuthOutcome o = authenticate(conn->raw(), jump.username, jump.auth);
        switch (o.kind) {
          case AuthOutcome::Authenticated:
            proceed_to_target(*st, target, pins_path, conn, opts, done);
            return;
          case AuthOutcome::Challenge: {
            // JumpHostStage saves what proceed_to_target needs (target, pins path, options), so a
            // successful OTP round on the jump host can resume the chain.
            std::string pid =
                st->insert_pending(PendingAuth{jump.host, jump.username, JumpHostStage{target, pins_path, opts}, conn});
            done(ConnectResult::challenge(pid, std::move(o.prompts), std::move(o.instructions)));
            return;
          }
          case AuthOutcome::Failed: done(ConnectResult::failed(o.message)); return;
        }
      });
}

// Called once the jump host is authenticated, either directly or after its OTP. The jump
// connection enters session mode, then a tunnel to the target is opened, and the target connection
// is started over the tunnel's descriptor.
void proceed_to_target(SshState& state, JumpConfig target, std::string pins_path, std::shared_ptr<Connection> jump,
                       TransportOptions opts, ConnectDone done) {
  SshState* st = &state;
  jump->enter_session_mode();
  auto jump_conn = jump;
  // jump_conn is captured so the jump connection is handed to register_session, or to a pending
  // stage, along with the target connection.
  jump->open_tunnel(target.host, target.port, [st, target, pins_path, opts, jump_conn, done](Result<int, std::string> fd) {
    if (!fd.ok()) {
      done(ConnectResult::failed("Jump: could not open tunnel to " + endpoint(target.host, target.port) + ": " +
                                 fd.error()));
      return;
    }
    MobileHandler h{target.host, target.port, pins_path};
    auto mismatch = h.host_key_mismatch;
    // The target gets its own MobileHandler and mismatch flag, so its host key is checked against
    // its own pin, separate from the jump host's.
    Connection::start(
        params_for(target.host, target.port, target.username, opts, h, fd.value()),
        [st, target, jump_conn, mismatch, done](Result<std::shared_ptr<Connection>, std::string> r) {
          if (!r.ok()) {
            if (mismatch->load())
              done(ConnectResult::failed("Target host key for " + endpoint(target.host, target.port) +
                                         " CHANGED — refusing to connect (possible man-in-the-middle)."));
            else
              done(ConnectResult::failed("SSH connect to target " + endpoint(target.host, target.port) +
                                         " over jump host failed: " + r.error()));
            return;
          }
          auto conn = std::move(r).value();
          AuthOutcome o = authenticate(conn->raw(), target.username, target.auth);
          switch (o.kind) {
            case AuthOutcome::Authenticated: {
              std::string id = register_session(*st, conn, target.host, target.username, jump_conn);
              log::info("[Vemro SSH] connected tunnelled session {} ({}@{} via jump)", id, target.username,
                        target.host);
              done(ConnectResult::session(id));
              return;
            }
            case AuthOutcome::Challenge: {
              // The jump handle is kept in the stage so that, on success, the session is
              // registered together with its jump connection.
              std::string pid = st->insert_pending(
                  PendingAuth{target.host, target.username, TunnelledTargetStage{jump_conn}, conn});
              done(ConnectResult::challenge(pid, std::move(o.prompts), std::move(o.instructions)));
              return;
            }
            case AuthOutcome::Failed: done(ConnectResult::failed(o.message)); return;
          }
        });
  });
}

void ssh_submit_otp(SshState& state, OtpSubmission sub, ConnectDone done) {
  // take_pending removes the entry, so each pending id can be answered once; an unknown, expired
  // or reused id fails without touching any connection.
  auto taken = state.take_pending(sub.pending_id);
  if (!taken) {
    done(ConnectResult::failed("no pending OTP session (expired or already used)"));
    return;
  }
  SshState* st = &state;
  auto pending = std::make_shared<PendingAuth>(std::move(*taken));
  auto conn = pending->handle;
  // The answer is sent on the connection's own thread, which hands in the raw session; pending is
  // shared so it can be reinserted or read after the reply.
  conn->post([st, pending, responses = std::move(sub.responses), done](ssh_session s) {
    KbdintReply r = answer_kbdint(s, responses);
    switch (r.kind) {
      case KbdintReply::Lost: done(ConnectResult::failed(kOtpExpiredText)); return;
      case KbdintReply::Error: done(ConnectResult::failed("OTP error: " + r.error)); return;
      case KbdintReply::Rejected: done(ConnectResult::failed("OTP rejected")); return;
      case KbdintReply::Info: {
        size_t n = r.prompts.size();
        // Another round: a copy of the entry is inserted again, under the new id returned here,
        // since taking removed the old one.
        std::string pid = st->insert_pending(*pending);
        log::info("[Vemro SSH] keyboard-interactive needs another round — pending {} ({} prompt(s))", pid, n);
        done(ConnectResult::challenge(pid, std::move(r.prompts), std::move(r.instructions)));
        return;
      }
      case KbdintReply::Success: break;
    }
    // On success the stage picks the next step: a direct session or a tunnelled target is
    // registered (the latter with its jump handle), and an authenticated jump host goes on to open
    // the tunnel to the target.
    if (std::holds_alternative<DirectStage>(pending->stage)) {
      std::string id = register_session(*st, pending->handle, pending->host, pending->username, nullptr);
      log::info("[Vemro SSH] keyboard-interactive auth complete — session {} ({}@{})", id, pending->username,
                pending->host);
      done(ConnectResult::session(id));
    } else if (auto* t = std::get_if<TunnelledTargetStage>(&pending->stage)) {
      std::string id = register_session(*st, pending->handle, pending->host, pending->username, t->jump_handle);
      log::info("[Vemro SSH] tunnelled keyboard-interactive auth complete — session {} ({}@{} via jump)", id,
                pending->username, pending->host);
      done(ConnectResult::session(id));
    } else {
      auto& j = std::get<JumpHostStage>(pending->stage);
      log::info("[Vemro SSH] jump host {} authenticated — opening tunnel", pending->host);
      proceed_to_target(*st, j.target, j.pins_path, pending->handle, j.config, done);
    }
  });
}

}  // namespace vemro::ssh
