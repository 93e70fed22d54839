// Public-key installation: the checks on the key text and the script that adds it to the
// account's ~/.ssh/authorized_keys on the server.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vemro::ssh {

// The script that appends `trimmed_key` (one line) to ~/.ssh/authorized_keys unless the file
// already holds it in a line that is not a comment (a key found only in a commented-out line
// cannot log in, and is appended), printing "already-present" or "installed". As ssh-copy-id does,
// it creates ~/.ssh (0700) and the file (0600) only where missing, leaves the modes of existing
// ones (and a ~/.ssh that is a link) as they are, and first ends a last line that has no line
// feed, so the new key never joins the line before it. A file it cannot read stops it with
// grep's message and status, before anything is written.
std::string install_script(std::string_view trimmed_key);

// Trims a public-key line (Unicode White_Space at both ends) and checks it: the trimmed text, or
// the refusal text ("refusing to install: ...") when it does not begin as an OpenSSH public key
// does or spans more than one line.
Result<std::string, std::string> accept_public_key(std::string_view text);

}  // namespace vemro::ssh
