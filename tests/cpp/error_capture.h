// error_of: the message of the exception a call throws, for tests that compare exact texts.
#pragma once

#include <string>

#include "util/error.h"

namespace lorq::test_support {

// The message of the E that fn throws, or "" when it throws none. Exceptions of other types
// propagate (and fail the test).
template <typename E = StoreError, typename Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

}  // namespace lorq::test_support
