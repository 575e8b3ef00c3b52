/*
 * Compares a float array left by a failed call with the array as passed in, and optionally with a
 * fault-free result, cell by cell, then turns the rule for that array into a googletest
 * expectation whose message counts the differing cells and shows the first.
 */
#include "support/after_failure.hpp"

#include <cstddef>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

namespace vorn_test {

std::string differing_cells(const std::vector<float>& after, const std::vector<float>& passed,
                            const std::vector<float>* or_this) {
  std::size_t count = 0, first = 0;
  for (std::size_t k = 0; k < after.size(); ++k) {
    // Bits are compared, not values, so a NaN matches the same NaN and -0 does not match +0.
    const bool same = std::memcmp(&after[k], &passed[k], sizeof(float)) == 0 ||
                      (or_this != nullptr && std::memcmp(&after[k], &(*or_this)[k], sizeof(float)) == 0);
    // The post-increment yields zero only at the first differing cell, whose index is kept.
    if (!same && count++ == 0) first = k;
  }
  if (count == 0) return {};
  std::ostringstream text;
  text << count << " of " << after.size() << " cells differ, first " << first << ": " << after[first] << " against "
       << passed[first];
  if (or_this != nullptr) text << " or " << (*or_this)[first];
  return text.str();
}

void expect_after_failure(AfterFailure rule, const std::vector<float>& after, const std::vector<float>& passed,
                          const std::vector<float>& result, const std::string& name) {
  switch (rule) {
    // Anything is allowed, so nothing is checked.
    case AfterFailure::unspecified: break;
    case AfterFailure::as_passed:
      EXPECT_EQ(differing_cells(after, passed), "") << name << " is not as passed in";
      break;
    case AfterFailure::passed_or_result:
      EXPECT_EQ(differing_cells(after, passed, &result), "")
          << name << " holds cells neither as passed in nor as a fault-free call leaves them";
      break;
  }
}

}  // namespace vorn_test
