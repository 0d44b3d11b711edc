// The application's models, registered once per test process, as main does at start-up.
#pragma once

#include <gtest/gtest.h>

#include <mutex>

#include "models/registration.hpp"

namespace testing_support {

inline void register_models_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    const platform::Status registered = models::register_models();
    ASSERT_TRUE(registered.ok()) << registered.error();
  });
}

}  // namespace testing_support
