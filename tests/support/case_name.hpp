// Readable names for the cases of a parameterised suite: the case's own
// `name` member, which must be letters, digits and underscores.
//
//   INSTANTIATE_TEST_SUITE_P(Extents, ExtentTest, testing::ValuesIn(extent_cases), vorn_test::case_name);
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace vorn_test {

struct CaseName {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return std::string(info.param.name);
  }
};

inline constexpr CaseName case_name{};

}  // namespace vorn_test
