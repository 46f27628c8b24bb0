/*
 * Builds the display text of an install error by visiting its variant, with one overload for each
 * kind.
 */
#include "install/error.h"

#include <fmt/format.h>

namespace install {

namespace {

// `std::visit` needs an overload for every alternative of `Kind`, so a kind added to the variant
// without one here does not compile.
struct Display {
  std::string operator()(const InstallError::Io& e) const { return fmt::format("erro de arquivo: {}", e.message); }
  std::string operator()(const InstallError::Checksum& e) const {
    return fmt::format("checksum não confere (esperado {}, obtido {})", e.expected, e.got);
  }
  std::string operator()(const InstallError::Signature& e) const {
    return fmt::format("assinatura inválida: {}", e.message);
  }
  std::string operator()(const InstallError::ScriptPath& e) const {
    return fmt::format("caminho de script recusado ({}): {}", e.path, e.reason);
  }
  std::string operator()(const InstallError::InvalidApp& e) const {
    return fmt::format("nome de aplicativo inválido: {}", e.name);
  }
  std::string operator()(const InstallError::HealthcheckNotLoopback& e) const {
    return fmt::format("healthcheck fora de loopback: {}", e.url);
  }
  // The message goes in unchanged after the step: step "swap" with message "x" gives "passo swap
  // falhou: x".
  std::string operator()(const InstallError::Step& e) const {
    return fmt::format("passo {} falhou: {}", e.step, e.message);
  }
  // This kind carries no data, so its text is fixed.
  std::string operator()(const InstallError::Cancelled&) const { return "cancelado pelo usuário"; }
};

}  // namespace

std::string InstallError::display() const { return std::visit(Display{}, kind_); }

}  // namespace install
