#pragma once

#include <string>
#include <string_view>

namespace error_monitoring {

// What a removed secret reads as in a report.
inline constexpr std::string_view kRemoved = "[removido]";

// `text` with every secret that it shows replaced by "[removido]", for the texts that leave the
// machine in a report (panic messages, thread names). Removes, in this order:
// - the user part of an address ("postgres://user:pass@host" -> "postgres://[removido]@host");
// - the token after "Bearer";
// - the value after a name that calls it a secret, in "name=value", "name: value" and JSON
//   "name": "value" forms (password, senha, secret, token, PIN, OTP, api key, authorization,
//   cookie, credential, DATABASE_URL, ...);
// - the value of an environment assignment ("DATABASE_URL=...", "JWT_SECRET=..."), up to the
//   end of its line when the assignment starts the line (a pasted .env file);
// - JSON Web Tokens;
// - e-mail addresses and phone numbers (international "+55 ...", and "(11) 91234-5678");
// - runs of 32 or more hexadecimal digits, and runs of 40 or more letters, digits, "_" and "-"
//   that mix upper case, lower case and digits (generated passwords, keys and tokens).
// Over-removal is preferred to a leak: a checksum in a message is removed as well.
std::string scrub(std::string_view text);

}  // namespace error_monitoring
