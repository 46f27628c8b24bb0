#pragma once

#include "util/result.h"

#include <expected>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace install {

// The error of the install layer. Its display text is what a command hands to the UI
// unchanged and what background work writes to the launcher log.
class InstallError {
 public:
  // An operating-system error (file, folder, pipe, process status), with its own text.
  struct Io {
    std::string message;
    bool operator==(const Io&) const = default;
  };
  struct Checksum {
    std::string expected;
    std::string got;
    bool operator==(const Checksum&) const = default;
  };
  struct Signature {
    std::string message;
    bool operator==(const Signature&) const = default;
  };
  struct ScriptPath {
    std::string path;
    std::string reason;
    bool operator==(const ScriptPath&) const = default;
  };
  struct InvalidApp {
    std::string name;
    bool operator==(const InvalidApp&) const = default;
  };
  struct HealthcheckNotLoopback {
    std::string url;
    bool operator==(const HealthcheckNotLoopback&) const = default;
  };
  // `step` is a short step word or the path of the program that failed.
  struct Step {
    std::string step;
    std::string message;
    bool operator==(const Step&) const = default;
  };
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };

  using Kind = std::variant<Io, Checksum, Signature, ScriptPath, InvalidApp, HealthcheckNotLoopback, Step, Cancelled>;

  // Any one kind converts to an error: `return fail(InstallError::Checksum{expected, got});`.
  // Debian 12's clang-format cannot lay out a requires clause.
  // clang-format off
  template <class T>
    requires std::is_constructible_v<Kind, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, InstallError>)
  InstallError(T&& kind) : kind_(std::forward<T>(kind)) {}  // NOLINT(google-explicit-constructor)
  // clang-format on

  static InstallError io(std::string message) { return Io{std::move(message)}; }
  static InstallError io(const std::error_code& error) { return Io{error.message()}; }
  static InstallError step(std::string step, std::string message) { return Step{std::move(step), std::move(message)}; }
  static InstallError cancelled() { return Cancelled{}; }

  const Kind& kind() const { return kind_; }

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind_);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(kind_);
  }

  // "erro de arquivo: ...", "passo {} falhou: {}", "cancelado pelo usuário", ...
  std::string display() const;

  friend bool operator==(const InstallError&, const InstallError&) = default;

 private:
  Kind kind_;
};

template <class T>
using Result = util::Expected<T, InstallError>;

// The error value of `Result`, for early returns: `return fail(InstallError::io(ec));`.
inline std::unexpected<InstallError> fail(InstallError error) { return std::unexpected(std::move(error)); }

}  // namespace install
