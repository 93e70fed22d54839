#include "ssh/commands.hpp"

#include "ssh/connect.hpp"
#include "ssh/pins.hpp"
#include "ssh/ssh_state.hpp"

namespace vemro::ssh::commands {

void ssh_connect(const app::Args& args, app::CommandContext& ctx, std::shared_ptr<app::Resolver> res) {
  auto config = args.record<ConnectConfig>("config");
  auto dir = ctx.app.app_data_dir();
  if (!dir.ok()) {
    res->reject("could not resolve app data dir: " + dir.error());
    return;
  }
  std::string pins_path = dir.value() + "/" + kPinFileName;
  ssh::ssh_connect(ctx.states.ssh(), std::move(config), std::move(pins_path),
                   [res](ConnectResult r) { res->resolve(to_json_string(r)); });
}

void ssh_submit_otp(const app::Args& args, app::CommandContext& ctx, std::shared_ptr<app::Resolver> res) {
  auto submission = args.record<OtpSubmission>("submission");
  ssh::ssh_submit_otp(ctx.states.ssh(), std::move(submission),
                      [res](ConnectResult r) { res->resolve(to_json_string(r)); });
}

}  // namespace vemro::ssh::commands
