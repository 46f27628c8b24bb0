// The connector's update gate reads versions with `auto_update::versao` and orders them. For
// texts from the input (one a line): a version that reads, written back in its plain form,
// reads as the same version; the order is a total order on every pair and triple among the
// versions seen so far in this process (antisymmetric, transitive, and `==` exactly when
// neither ranks above the other); and the gate updates exactly when the published version
// ranks above the installed one.
#include "services/auto_update.h"
#include "support/fuzz_support.h"

#include <array>
#include <deque>
#include <vector>

using auto_update::Versao;

namespace {

std::string plain_form(const Versao& v) {
  return v.release ? fmt::format("{}.{}.{}", v.major, v.minor, v.patch)
                   : fmt::format("{}.{}.{}-{}", v.major, v.minor, v.patch, v.prerelease);
}

std::string shown(const Versao& v) { return fmt::format("{:?}", plain_form(v)); }

// The versions of earlier inputs, so pairs across inputs are compared too.
std::deque<Versao>& seen() {
  static std::deque<Versao> versions;
  return versions;
}
constexpr std::size_t kKept = 32;

void check_pair(const Versao& a, const Versao& b) {
  const auto ab = a <=> b;
  const auto ba = b <=> a;
  FUZZ_CHECK((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0), "{} and {} are not antisymmetric", shown(a), shown(b));
  FUZZ_CHECK((ab == 0) == (a == b), "{} and {}: order and equality disagree", shown(a), shown(b));
}

void check_triple(const Versao& a, const Versao& b, const Versao& c) {
  if (a <= b && b <= c) {
    FUZZ_CHECK(a <= c, "{} <= {} <= {} but not {} <= {}", shown(a), shown(b), shown(c), shown(a), shown(c));
  }
}

void check_gate(const std::string& installed, const std::string& published) {
  const auto a = auto_update::versao(installed);
  const auto b = auto_update::versao(published);
  const std::array<auto_update::Leitura, 2> free_twice{false, false};
  const auto verdict = auto_update::decidir(true, true, installed, published, free_twice);
  if (!b) {
    FUZZ_CHECK(verdict == auto_update::Verdict::kSemVersaoNova, "unreadable published version gave {}",
               static_cast<int>(verdict));
    return;
  }
  const bool newer = !a || *b > *a;
  FUZZ_CHECK((verdict == auto_update::Verdict::kAtualizar) == newer, "gate from {:?} to {:?} gave {}", installed,
             published, static_cast<int>(verdict));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz_support::as_text(data, size);
  std::vector<std::string> lines;
  while (lines.size() < 4) {
    const auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }

  std::vector<Versao> fresh;
  for (const auto& line : lines) {
    const auto parsed = auto_update::versao(line);
    if (!parsed) {
      continue;
    }
    const auto again = auto_update::versao(plain_form(*parsed));
    FUZZ_CHECK(again && *again == *parsed, "{:?} read as {} which reads back differently", line, shown(*parsed));
    fresh.push_back(*parsed);
  }
  if (lines.size() >= 2) {
    check_gate(lines[0], lines[1]);
  }

  auto& pool = seen();
  for (const auto& v : fresh) {
    pool.push_back(v);
    if (pool.size() > kKept) {
      pool.pop_front();
    }
  }
  for (const auto& a : pool) {
    for (const auto& b : pool) {
      check_pair(a, b);
      for (const auto& c : fresh) {
        check_triple(a, b, c);
        check_triple(a, c, b);
        check_triple(c, a, b);
      }
    }
  }
  return 0;
}
