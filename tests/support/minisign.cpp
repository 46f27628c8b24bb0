/*
 * Makes a key pair and signatures by running the minisign program and reading back the files it
 * writes. The constructor puts both keys into the object's folder, and each later signature reads
 * the secret key from there. A failed run or an unreadable output file becomes a
 * std::runtime_error.
 */
#include "support/minisign.h"

#include "install/process.h"
#include "support/timing.h"
#include "util/files.h"
#include "util/text.h"

#include <atomic>
#include <stdexcept>
#include <vector>

namespace testing_support {

namespace {

void run_minisign(const std::vector<std::string>& args) {
  auto output = install::process::run_with_options("minisign", args, {}, patient_ms());
  // Only a program that could be run has an output to check; either failure ends in the one throw
  // below.
  if (output) {
    output = install::process::require_success("minisign", std::move(*output));
  }
  if (!output) {
    throw std::runtime_error(output.error().display());
  }
}

}  // namespace

MinisignKey::MinisignKey() {
  const auto pub = dir_.path() / "key.pub";
  run_minisign({"-G", "-W", "-f", "-p", pub.string(), "-s", (dir_.path() / "key.sec").string()});
  const auto text = util::read_file(pub);
  if (!text) {
    throw std::runtime_error("minisign wrote no public key");
  }
  // The key is the line after the untrusted comment.
  const auto lines = util::split_lines(*text);
  public_key_ = std::string(util::trim(lines.size() > 1 ? lines[1] : std::string_view()));
}

std::string MinisignKey::sign(const std::filesystem::path& file, std::string_view trusted_comment) const {
  return run_sign(file, trusted_comment, false);
}

std::string MinisignKey::sign_legacy(const std::filesystem::path& file) const { return run_sign(file, {}, true); }

std::string MinisignKey::run_sign(const std::filesystem::path& file, std::string_view trusted_comment,
                                  bool legacy) const {
  // One atomic counter serves all keys of the process, so signatures made at the same time, even
  // from several threads, go to different files: sig-0.minisig, then sig-1.minisig.
  static std::atomic<int> counter{0};
  const auto out = dir_.path() / ("sig-" + std::to_string(counter++) + ".minisig");
  std::vector<std::string> args{"-S", "-s",        (dir_.path() / "key.sec").string(), "-m", file.string(),
                                "-x", out.string()};
  if (!trusted_comment.empty()) {
    args.insert(args.end(), {"-t", std::string(trusted_comment)});
  }
  if (legacy) {
    args.emplace_back("-l");
  }
  run_minisign(args);
  const auto text = util::read_file(out);
  if (!text) {
    throw std::runtime_error("minisign wrote no signature");
  }
  return *text;
}

}  // namespace testing_support
