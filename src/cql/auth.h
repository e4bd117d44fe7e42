// Connection start-up and authentication.
#pragma once

#include <map>
#include <string>

namespace qz::cstar {

// The STARTUP option map as its DEBUG line shows it, "map[K:V ...]", with the value of every
// option whose name suggests a credential (holding pass, pwd, secret, token, credential, auth
// or key in any letter case) written as the password mask.
std::string StartupOptionsText(const std::map<std::string, std::string>& options);

}  // namespace qz::cstar
