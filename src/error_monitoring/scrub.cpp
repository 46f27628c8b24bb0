#include "error_monitoring/scrub.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace error_monitoring {

namespace {

using Span = std::pair<std::size_t, std::size_t>;  // [first, last) of the text to remove

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alpha(char c) { return is_upper(c) || is_lower(c); }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return is_blank(c) || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_quote(char c) { return c == '"' || c == '\''; }
char lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowercase(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

// The text with `spans` (in order, not overlapping) replaced by the removal mark.
std::string replace(std::string_view text, const std::vector<Span>& spans) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const auto& [first, last] : spans) {
    out.append(text.substr(at, first - at));
    out.append(kRemoved);
    at = last;
  }
  out.append(text.substr(at));
  return out;
}

bool removed_at(std::string_view text, std::size_t at) { return text.substr(at).starts_with(kRemoved); }

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && is_blank(text[at])) {
    ++at;
  }
  return at;
}

// The end of the quoted text whose opening quote is at `open`: the position of the closing
// quote (a backslash escapes the next character), or the end of the text.
std::size_t closing_quote(std::string_view text, std::size_t open) {
  const char quote = text[open];
  std::size_t at = open + 1;
  while (at < text.size() && text[at] != quote) {
    at += text[at] == '\\' ? 2 : 1;
  }
  return std::min(at, text.size());
}

// The user part of an address: from after "://" up to the last "@" before the address ends.
// The last "@", because a password may hold one of its own.
std::string address_credentials(std::string_view text) {
  std::vector<Span> spans;
  std::size_t from = 0;
  while (true) {
    const std::size_t scheme_end = text.find("://", from);
    if (scheme_end == std::string_view::npos) {
      break;
    }
    const std::size_t first = scheme_end + 3;
    std::size_t end = first;
    while (end < text.size() && !is_space(text[end]) && !is_quote(text[end]) && text[end] != '<' && text[end] != '>') {
      ++end;
    }
    const std::size_t at = text.substr(first, end - first).rfind('@');
    if (at != std::string_view::npos && at > 0 && !removed_at(text, first)) {
      spans.emplace_back(first, first + at);
    }
    from = end;
  }
  return replace(text, spans);
}

bool is_token_char(char c) {
  return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

// The credentials after an authorisation scheme word ("Bearer abc", "Basic dXNlcjpwYXNz").
std::string scheme_tokens(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kSchemes = {"bearer", "basic", "digest"};
  std::vector<Span> spans;
  const std::string lowered = lowercase(text);
  std::size_t at = 0;
  while (at < text.size()) {
    if (!is_alpha(text[at]) || (at > 0 && is_alnum(text[at - 1]))) {
      ++at;
      continue;
    }
    std::size_t word_end = at;
    while (word_end < text.size() && is_alpha(text[word_end])) {
      ++word_end;
    }
    const std::string_view word = std::string_view(lowered).substr(at, word_end - at);
    const std::size_t token = skip_blanks(text, word_end);
    std::size_t token_end = token;
    while (token_end < text.size() && is_token_char(text[token_end])) {
      ++token_end;
    }
    if (std::ranges::find(kSchemes, word) != kSchemes.end() && token > word_end && token_end > token &&
        !removed_at(text, token)) {
      spans.emplace_back(token, token_end);
      at = token_end;
      continue;
    }
    at = word_end;
  }
  return replace(text, spans);
}

bool is_name_char(char c) { return is_alnum(c) || c == '_' || c == '-' || c == '.'; }

// The words of a name: split at "_", "-", "." and where lower case turns to upper case.
std::vector<std::string> words_of(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool separator = c == '_' || c == '-' || c == '.';
    const bool camel_break = i > 0 && is_upper(c) && is_lower(name[i - 1]);
    if ((separator || camel_break) && !word.empty()) {
      words.push_back(word);
      word.clear();
    }
    if (!separator) {
      word.push_back(lower(c));
    }
  }
  if (!word.empty()) {
    words.push_back(word);
  }
  return words;
}

// A name under which a secret is kept: "password", "DATABASE_URL", "accessToken", "x-api-key",
// "pin", "admin_pin", ...
bool names_a_secret(std::string_view name) {
  static constexpr std::array<std::string_view, 15> kParts = {
      "password",    "passwd",     "senha",        "secret",      "token",         "apikey", "api_key",   "api-key",
      "private_key", "privatekey", "database_url", "databaseurl", "authorization", "cookie", "credential"};
  static constexpr std::array<std::string_view, 5> kWords = {"pin", "otp", "pwd", "pass", "key"};
  const std::string lowered = lowercase(name);
  for (const auto part : kParts) {
    if (lowered.find(part) != std::string::npos) {
      return true;
    }
  }
  const auto words = words_of(name);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const bool listed = std::ranges::find(kWords, words[i]) != kWords.end();
    // "key" alone names too much ("chave" of a JSON reader's message); it counts as "api key",
    // "private key" or "secret key".
    if (listed && (words[i] != "key" || (i > 0 && (words[i - 1] == "api" || words[i - 1] == "private")))) {
      return true;
    }
  }
  return false;
}

// The value after a name that calls it a secret: `password=x`, `token: x`, `"pin": "x"`.
std::string named_secrets(std::string_view text) {
  std::vector<Span> spans;
  std::size_t at = 0;
  while (at < text.size()) {
    if (!is_name_char(text[at]) || (at > 0 && is_name_char(text[at - 1]))) {
      ++at;
      continue;
    }
    std::size_t name_end = at;
    while (name_end < text.size() && is_name_char(text[name_end])) {
      ++name_end;
    }
    const std::string_view name = text.substr(at, name_end - at);
    at = name_end;
    if (!names_a_secret(name)) {
      continue;
    }
    std::size_t p = name_end;
    if (p < text.size() && is_quote(text[p])) {
      ++p;  // the closing quote of a JSON key
    }
    p = skip_blanks(text, p);
    if (p >= text.size() || (text[p] != '=' && text[p] != ':')) {
      continue;
    }
    p = skip_blanks(text, p + 1);
    if (p >= text.size() || removed_at(text, p)) {
      continue;
    }
    if (is_quote(text[p])) {
      const std::size_t close = closing_quote(text, p);
      if (close > p + 1 && !removed_at(text, p + 1)) {
        spans.emplace_back(p + 1, close);
      }
      at = close;
      continue;
    }
    std::size_t value_end = p;
    auto ends_value = [](char c) {
      return is_space(c) || c == ',' || c == ';' || c == '&' || c == ')' || c == '}' || c == ']' || is_quote(c) ||
             c == '<' || c == '>';
    };
    while (value_end < text.size() && !ends_value(text[value_end])) {
      ++value_end;
    }
    if (value_end > p) {
      spans.emplace_back(p, value_end);
      at = value_end;
    }
  }
  return replace(text, spans);
}

// The value of an environment assignment `NAME=value` (a name of upper-case letters, digits and
// "_"). One that starts its line (after blanks and an optional "export ") is a line of an
// environment file: its value is the rest of the line, blanks included.
std::string environment_assignments(std::string_view text) {
  std::vector<Span> spans;
  std::size_t at = 0;
  while (at < text.size()) {
    const bool starts_name = is_upper(text[at]) && (at == 0 || !(is_alnum(text[at - 1]) || text[at - 1] == '_'));
    if (!starts_name) {
      ++at;
      continue;
    }
    std::size_t name_end = at;
    while (name_end < text.size() && (is_upper(text[name_end]) || is_digit(text[name_end]) || text[name_end] == '_')) {
      ++name_end;
    }
    if (name_end - at < 2 || name_end >= text.size() || text[name_end] != '=') {
      at = name_end;
      continue;
    }
    std::size_t line_start = text.rfind('\n', at);
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    std::string_view before = text.substr(line_start, at - line_start);
    while (!before.empty() && is_blank(before.front())) {
      before.remove_prefix(1);
    }
    const bool whole_line = before.empty() || before == "export ";
    const std::size_t value = name_end + 1;
    std::size_t value_end = value;
    if (value < text.size() && is_quote(text[value]) && !whole_line) {
      const std::size_t close = closing_quote(text, value);
      if (close > value + 1 && !removed_at(text, value + 1)) {
        spans.emplace_back(value + 1, close);
      }
      at = close;
      continue;
    }
    while (value_end < text.size() && text[value_end] != '\n' && (whole_line || !is_space(text[value_end]))) {
      ++value_end;
    }
    if (value_end > value && text[value_end - 1] == '\r') {
      --value_end;
    }
    if (value_end > value && !(removed_at(text, value) && value + kRemoved.size() == value_end)) {
      spans.emplace_back(value, value_end);
    }
    at = std::max(value_end, value);
  }
  return replace(text, spans);
}

bool is_base64url(char c) { return is_alnum(c) || c == '-' || c == '_'; }

// JSON Web Tokens: "eyJ", then two or three base64url parts joined by dots.
std::string web_tokens(std::string_view text) {
  std::vector<Span> spans;
  std::size_t from = 0;
  while (true) {
    const std::size_t first = text.find("eyJ", from);
    if (first == std::string_view::npos) {
      break;
    }
    from = first + 3;
    if (first > 0 && is_base64url(text[first - 1])) {
      continue;
    }
    std::size_t end = first;
    int dots = 0;
    while (end < text.size() && (is_base64url(text[end]) || (text[end] == '.' && dots < 2))) {
      dots += text[end] == '.' ? 1 : 0;
      ++end;
    }
    while (text[end - 1] == '.') {  // a full stop after the token
      --end;
      --dots;
    }
    if (dots >= 1) {
      spans.emplace_back(first, end);
      from = end;
    }
  }
  return replace(text, spans);
}

bool is_local_part(char c) { return is_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-'; }
bool is_domain_char(char c) { return is_alnum(c) || c == '.' || c == '-'; }

// E-mail addresses: a local part, "@", and a domain whose last label is made of letters.
std::string email_addresses(std::string_view text) {
  std::vector<Span> spans;
  std::size_t last_end = 0;
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    std::size_t first = at;
    while (first > last_end && is_local_part(text[first - 1])) {
      --first;
    }
    std::size_t end = at + 1;
    while (end < text.size() && is_domain_char(text[end])) {
      ++end;
    }
    while (end > at + 1 && (text[end - 1] == '.' || text[end - 1] == '-')) {
      --end;
    }
    const std::string_view domain = text.substr(at + 1, end - at - 1);
    const std::size_t dot = domain.rfind('.');
    if (first == at || dot == std::string_view::npos || dot == 0) {
      continue;
    }
    const std::string_view top = domain.substr(dot + 1);
    if (top.size() < 2 || !std::ranges::all_of(top, is_alpha)) {
      continue;
    }
    spans.emplace_back(first, end);
    last_end = end;
  }
  return replace(text, spans);
}

// Phone numbers: "+" and 10 to 15 digits with blanks, dashes, dots and brackets between them;
// and the national form "(11) 91234-5678" / "(11) 1234-5678".
std::string phone_numbers(std::string_view text) {
  std::vector<Span> spans;
  std::size_t at = 0;
  auto digits_at = [&](std::size_t p, std::size_t count) {
    if (p + count > text.size()) {
      return false;
    }
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(p),
                       text.begin() + static_cast<std::ptrdiff_t>(p + count), is_digit);
  };
  while (at < text.size()) {
    const bool word_start = at == 0 || !is_alnum(text[at - 1]);
    if (text[at] == '+' && word_start && at + 1 < text.size() && is_digit(text[at + 1])) {
      std::size_t end = at + 1;
      std::size_t last_digit = at;
      int digits = 0;
      while (end < text.size() && (is_digit(text[end]) || text[end] == ' ' || text[end] == '-' || text[end] == '.' ||
                                   text[end] == '(' || text[end] == ')')) {
        if (is_digit(text[end])) {
          ++digits;
          last_digit = end;
        }
        ++end;
      }
      if (digits >= 10 && digits <= 15) {
        spans.emplace_back(at, last_digit + 1);
        at = last_digit + 1;
        continue;
      }
      at = end;
      continue;
    }
    if (text[at] == '(' && digits_at(at + 1, 2) && at + 3 < text.size() && text[at + 3] == ')') {
      std::size_t p = skip_blanks(text, at + 4);
      std::size_t first_group = 0;
      while (p + first_group < text.size() && is_digit(text[p + first_group])) {
        ++first_group;
      }
      p += first_group;
      const bool dash = p < text.size() && text[p] == '-';
      if ((first_group == 4 || first_group == 5) && dash && digits_at(p + 1, 4) &&
          (p + 5 == text.size() || !is_digit(text[p + 5]))) {
        spans.emplace_back(at, p + 5);
        at = p + 5;
        continue;
      }
    }
    ++at;
  }
  return replace(text, spans);
}

// Runs that look generated: 32 or more hexadecimal digits, or 40 or more letters, digits, "_"
// and "-" with upper case, lower case and digits all present.
std::string generated_tokens(std::string_view text) {
  constexpr std::size_t kHexRun = 32;
  constexpr std::size_t kMixedRun = 40;
  std::vector<Span> spans;
  std::size_t at = 0;
  while (at < text.size()) {
    if (!is_base64url(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && is_base64url(text[end])) {
      ++end;
    }
    const std::string_view run = text.substr(at, end - at);
    const bool mixed =
        std::ranges::any_of(run, is_upper) && std::ranges::any_of(run, is_lower) && std::ranges::any_of(run, is_digit);
    if (run.size() >= kMixedRun && mixed) {
      spans.emplace_back(at, end);
    } else {
      for (std::size_t p = at; p < end;) {
        if (!is_hex(text[p])) {
          ++p;
          continue;
        }
        std::size_t hex_end = p;
        while (hex_end < end && is_hex(text[hex_end])) {
          ++hex_end;
        }
        if (hex_end - p >= kHexRun) {
          spans.emplace_back(p, hex_end);
        }
        p = hex_end;
      }
    }
    at = end;
  }
  return replace(text, spans);
}

}  // namespace

std::string scrub(std::string_view text) {
  std::string out = address_credentials(text);
  out = scheme_tokens(out);
  out = named_secrets(out);
  out = environment_assignments(out);
  out = web_tokens(out);
  out = email_addresses(out);
  out = phone_numbers(out);
  return generated_tokens(out);
}

}  // namespace error_monitoring
