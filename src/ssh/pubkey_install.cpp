#include "ssh/pubkey_install.hpp"

#include "core/text.hpp"
#include "ssh/remote_exec.hpp"

namespace vemro::ssh {

std::string install_script(std::string_view trimmed_key) {
  // The key reaches the shell only inside single quotes; every path is quoted.
  std::string s;
  s += "set -e\n";
  s += "umask 077\n";
  s += "mkdir -p ~/.ssh\n";
  s += "F=~/.ssh/authorized_keys\n";
  s += "KEY=" + shell_single_quote(trimmed_key) + "\n";
  s += "found=1\n";
  s += "if [ -e \"$F\" ]; then\n";
  s += "  found=0\n";
  // Only a line that is not a comment counts: sshd skips a line whose first character after
  // blanks is "#", the usual way to disable a key. The second grep reads all its input (no -q),
  // so the printf before it never meets a closed pipe.
  s += "  lines=$(grep -F -- \"$KEY\" \"$F\") || found=$?\n";
  s += "  if [ \"$found\" -eq 0 ]; then\n";
  s += "    printf '%s\\n' \"$lines\" | grep -v '^[[:blank:]]*#' >/dev/null || found=1\n";
  s += "  fi\n";
  s += "fi\n";
  s += "if [ \"$found\" -eq 0 ]; then\n";
  s += "  echo \"already-present\"\n";
  s += "elif [ \"$found\" -eq 1 ]; then\n";
  s += "  if [ -s \"$F\" ] && [ \"$(tail -c 1 -- \"$F\" | wc -l)\" -eq 0 ]; then\n";
  s += "    echo >> \"$F\"\n";
  s += "  fi\n";
  s += "  printf '%s\\n' \"$KEY\" >> \"$F\"\n";
  s += "  echo \"installed\"\n";
  s += "else\n";
  s += "  exit \"$found\"\n";
  s += "fi";
  return s;
}

Result<std::string, std::string> accept_public_key(std::string_view text) {
  std::string_view t = text::trim(text);
  if (!(t.size() >= 4 && t.substr(0, 4) == "ssh-") && !(t.size() >= 6 && t.substr(0, 6) == "ecdsa-"))
    return Err("refusing to install: not an OpenSSH public key");
  // Each line of authorized_keys is a key of its own: a second line would install whatever it
  // holds, and the look-up for the key would match its lines one by one.
  if (t.find_first_of("\r\n") != std::string_view::npos)
    return Err("refusing to install: the public key spans more than one line");
  return std::string(t);
}

}  // namespace vemro::ssh
