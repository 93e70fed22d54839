#include "ssh/sftp/commands.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <system_error>
#include <thread>

#include "command/args.hpp"
#include "command/context.hpp"
#include "core/file_io.hpp"
#include "core/large_pages.hpp"
#include "core/text.hpp"
#include "ssh/held_output.hpp"
#include "ssh/limits.hpp"
#include "ssh/session.hpp"
#include "ssh/sftp/remote.hpp"
#include "ssh/ssh_state.hpp"

namespace vemro::ssh::sftp {

// ---------------------------------------------------------------- results

SftpEntry make_entry(std::string_view name, std::string path, const Attrs& attrs) {
  SftpEntry e;
  e.name = text::lossy_utf8(name);
  e.path = std::move(path);
  e.is_dir = attrs.permissions && (*attrs.permissions & 0040000u) != 0;
  e.size = attrs.size.value_or(0);
  return e;
}

ListingText::ListingText(std::string dir) : dir_(std::move(dir)), text_("]") {}

void ListingText::add(const std::vector<NameEntry>& reply) {
  size_t start = std::string::npos;
  for (const NameEntry& n : reply) {
    if (n.filename == "." || n.filename == "..") continue;
    std::string name = text::lossy_utf8(n.filename);
    std::string path;
    if (dir_.empty())
      path = name;
    else if (dir_.back() == '/')
      path = dir_ + name;
    else
      path = dir_ + "/" + name;
    const std::string entry = to_json_string(make_entry(n.filename, std::move(path), n.attrs));
    make_room_in_large_pages(text_, entry.size() + 2);
    if (start == std::string::npos) {
      if (!parts_.empty()) text_ += ',';
      start = text_.size();
    } else {
      text_ += ',';
    }
    text_ += entry;
  }
  if (start != std::string::npos) parts_.emplace_back(start, text_.size() - start);
}

std::string ListingText::take() && {
  text_ += '[';
  std::reverse(text_.begin(), text_.end());
  const size_t n = text_.size();
  for (const auto& [start, length] : parts_) {
    auto at = text_.begin() + std::ptrdiff_t(n - start - length);
    std::reverse(at, at + std::ptrdiff_t(length));
  }
  return std::move(text_);
}

SftpEntry stat_entry(const std::string& path, const Attrs& attrs) {
  std::string_view p = path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  return make_entry(name, path, attrs);
}

ReadResultText::ReadResultText(std::optional<uint64_t> limit)
    : limit_(limit.value_or(UINT64_MAX)), text_("{\"content\":\"") {}

void ReadResultText::reserve(uint64_t size) {
  constexpr uint64_t kMaxReserved = 512u << 20;
  const uint64_t used = std::min({size, limit_, kMaxReserved});
  make_room_in_large_pages(text_, size_t(used + used / 8 + 64));
}

void ReadResultText::append(std::string_view bytes) {
  const uint64_t room = limit_ - used_;
  if (bytes.size() > room) {
    truncated_ = true;
    bytes = bytes.substr(0, size_t(room));
  }
  used_ += bytes.size();
  body_.append(text_, bytes);
}

std::string ReadResultText::take() && {
  body_.finish(text_);
  text_ += truncated_ ? "\",\"truncated\":true}" : "\",\"truncated\":false}";
  return std::move(text_);
}

void ByteArrayText::reserve(uint64_t size) {
  // At most four characters a byte; larger files grow as they come.
  constexpr uint64_t kMaxReserved = 512u << 20;
  reserve_in_large_pages(text_, size_t(std::min(size, kMaxReserved) * 4 + 2));
}

void ByteArrayText::append(std::string_view bytes) {
  // Small slices keep each piece of text in the cache between its writing and its copy.
  constexpr size_t kSlice = 16u << 10;
  for (size_t off = 0; off < bytes.size(); off += kSlice) {
    if (text_.size() > 1) text_ += ',';
    append_byte_values(text_, bytes.substr(off, kSlice));
  }
}

std::string ByteArrayText::take() && {
  text_ += ']';
  return std::move(text_);
}

// ---------------------------------------------------------------- commands

namespace {

using Outcome = Result<std::string, std::string>;  // JSON text, or the error text
using Operation = std::function<Outcome(SftpClient&)>;

// The client of every command: reads bounded by their setting, read at each call.
ClientOptions client_options() {
  ClientOptions o;
  o.max_read_bytes = sftp_read_limit();
  return o;
}

// The common road: look the session up, open an SFTP session, run the operation, answer.
// Everything after reading the arguments runs on a thread of its own.
void run_sftp(command::CommandContext& ctx, std::string session_id, std::shared_ptr<command::Resolver> res, Operation op,
              ClientOptions options = client_options()) {
  SshState* state = &ctx.states.ssh();
  const auto called_at = std::chrono::steady_clock::now();
  auto work = [state, res, id = std::move(session_id), op = std::move(op), called_at, options] {
    auto session = resolve_session(*state, id);
    if (!session.ok()) return res->reject(std::move(session).error());
    Outcome out = [&]() -> Outcome {
      auto client = open_sftp(*session.value(), options, called_at);
      if (!client.ok()) return Err(std::move(client).error());
      return op(*client.value());
    }();
    if (out.ok())
      res->resolve(std::move(out).value());
    else
      res->reject(std::move(out).error());
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    res->reject(std::string("could not start a thread: ") + e.what());
  }
}

// A remote path holding a NUL byte would reach the server cut short, naming another file: such a
// call is refused before the session is even looked up. True when it was refused.
bool refused_nul(const std::shared_ptr<command::Resolver>& res, std::initializer_list<fileio::NamedText> paths) {
  auto bad = fileio::nul_byte_error(paths);
  if (bad) res->reject(std::move(*bad));
  return bad.has_value();
}

// The commands on one path: `op` works on the expanded path and gives the JSON text of the
// result; its failure becomes "{what}({path}) failed: {error}".
using PathOperation = std::function<Result<std::string, SftpError>(SftpClient&, const std::string& path)>;

void path_command(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res,
                  std::string_view what, PathOperation op) {
  std::string id = args.take_str("sessionId");
  std::string path = args.take_str("path");
  if (refused_nul(res, {{"path", path}})) return;
  run_sftp(ctx, std::move(id), std::move(res), [what, path = std::move(path), op = std::move(op)](SftpClient& c) -> Outcome {
    std::string p = expand_tilde(c, path);
    auto r = op(c, p);
    if (!r.ok()) return Err(std::string(what) + "(" + p + ") failed: " + r.error().to_string());
    return std::move(r).value();
  });
}

// The sink of a whole-file read that writes its reply's text as the file comes, the text's
// share of the budget of all calls held in `held`: past the budget the read ends with its error.
// `held` is kept by the command until its reply has been handed on.
template <class Text>
SftpClient::ReadSink reply_sink(Text& text, HeldOutput& held) {
  SftpClient::ReadSink sink;
  sink.size = [&text](uint64_t size) { text.reserve(size); };
  sink.data = [&text, &held](std::string_view bytes) -> std::optional<SftpError> {
    text.append(bytes);
    if (held.hold(text.size())) return std::nullopt;
    return SftpError{SftpError::Kind::Limit, 0, held_output_limit_text(held.limit())};
  };
  return sink;
}

Result<std::string, SftpError> null_on_success(Result<void, SftpError> r) {
  if (!r.ok()) return Err(std::move(r).error());
  return std::string("null");
}

}  // namespace

void sftp_list(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res) {
  path_command(args, ctx, std::move(res), "read_dir",
               [](SftpClient& c, const std::string& dir) -> Result<std::string, SftpError> {
                 ListingText text(dir);
                 auto r = c.read_dir(dir, [&](std::vector<NameEntry>& reply) { text.add(reply); });
                 if (!r.ok()) return Err(std::move(r).error());
                 return std::move(text).take();
               });
}

void sftp_stat(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res) {
  path_command(args, ctx, std::move(res), "stat",
               [](SftpClient& c, const std::string& p) -> Result<std::string, SftpError> {
                 auto attrs = c.stat(p);
                 if (!attrs.ok()) return Err(std::move(attrs).error());
                 return to_json_string(stat_entry(p, attrs.value()));
               });
}

void sftp_read(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res) {
  // Arguments are read in their listed order: sessionId and path first, then maxBytes.
  std::string id = args.take_str("sessionId");
  std::string path = args.take_str("path");
  std::optional<uint64_t> max_bytes = args.opt_u64("maxBytes");
  if (refused_nul(res, {{"path", path}})) return;
  // One byte beyond the limit tells whether the file is longer; never more is fetched.
  const uint64_t fetch = max_bytes && *max_bytes < UINT64_MAX ? *max_bytes + 1 : UINT64_MAX;
  // A read cut within the bound reads any file: it holds no more than the bound allows.
  ClientOptions options = client_options();
  if (fetch <= options.max_read_bytes + 1) options.max_read_bytes = std::max(options.max_read_bytes, fetch);
  auto held = std::make_shared<HeldOutput>(held_output_limit());
  run_sftp(ctx, std::move(id), std::move(res), [path = std::move(path), max_bytes, fetch, held](SftpClient& c) -> Outcome {
    std::string p = expand_tilde(c, path);
    // The text is written while the rest of the file is on its way.
    ReadResultText text(max_bytes);
    auto r = c.read_file(p, fetch, reply_sink(text, *held));
    if (!r.ok()) return Err("read(" + p + ") failed: " + r.error().to_string());
    return std::move(text).take();
  }, options);
}

void sftp_read_bytes(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res) {
  auto held = std::make_shared<HeldOutput>(held_output_limit());
  path_command(args, ctx, std::move(res), "read_bytes",
               [held](SftpClient& c, const std::string& p) -> Result<std::string, SftpError> {
                 // The text is written while the rest of the file is on its way.
                 ByteArrayText text;
                 auto r = c.read_file(p, UINT64_MAX, reply_sink(text, *held));
                 if (!r.ok()) return Err(std::move(r).error());
                 return std::move(text).take();
               });
}

void sftp_write(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res) {
  std::string id = args.take_str("sessionId");
  std::string path = args.take_str("path");
  // Moved out of the call's arguments, and from there into the write requests: the content is
  // never copied before the SSH client takes it.
  auto content = std::make_shared<const std::string>(args.take_str("content"));
  if (refused_nul(res, {{"path", path}})) return;
  run_sftp(ctx, std::move(id), std::move(res), [path = std::move(path), content](SftpClient& c) -> Outcome {
    std::string p = expand_tilde(c, path);
    auto r = c.write_file(p, *content, content);
    if (!r.ok()) return Err("write(" + p + ") failed: " + r.error().to_string());
    return std::string("null");
  });
}

void sftp_mkdir(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res) {
  path_command(args, ctx, std::move(res), "mkdir",
               [](SftpClient& c, const std::string& p) { return null_on_success(c.mkdir(p)); });
}

void sftp_remove(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res) {
  path_command(args, ctx, std::move(res), "remove",
               [](SftpClient& c, const std::string& p) { return null_on_success(c.remove(p)); });
}

void sftp_rename(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res) {
  std::string id = args.take_str("sessionId");
  std::string from = args.take_str("from");
  std::string to = args.take_str("to");
  if (refused_nul(res, {{"from", from}, {"to", to}})) return;
  run_sftp(ctx, std::move(id), std::move(res), [from = std::move(from), to = std::move(to)](SftpClient& c) -> Outcome {
    std::string f = expand_tilde(c, from);
    std::string t = expand_tilde(c, to);
    auto r = c.rename(f, t);
    if (!r.ok()) return Err("rename(" + f + " -> " + t + ") failed: " + r.error().to_string());
    return std::string("null");
  });
}

}  // namespace vemro::ssh::sftp
