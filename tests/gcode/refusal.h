// Test helper: the message of the exception a call throws, checked to be of
// the expected type.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <typeinfo>

namespace plintera::driver::testing {

template <typename Exception = std::exception>
std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception type " << typeid(e).name() << ": " << e.what();
    return std::string("wrong type: ") + e.what();
  }
  return "";
}

}  // namespace plintera::driver::testing
