/*
 * Turns errors and C++ type names into the text that a failed match shows.
 */
#include "support/matchers.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace testing_support {

std::string error_text(const std::string& error) { return error; }

std::string error_text(const std::error_code& error) { return error.message(); }

namespace matchers_detail {

std::string type_name(const std::type_info& type) {
  int status = 0;
  // The demangled name is allocated with malloc, hence `free` as deleter; when demangling fails,
  // the mangled name is returned.
  const std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                         &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace matchers_detail

}  // namespace testing_support
