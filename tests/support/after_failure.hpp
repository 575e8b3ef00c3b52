// What a call that ends in status 2 or 3 after a device fault leaves in an
// array the caller passed, and the check of it.
#pragma once

#include <string>
#include <vector>

namespace vorn_test {

// As the public header promises for the array: the values passed in (arrays
// that hold caller data: heights changed in place, grids merged into, maps
// written only where something is drawn), anything (pure outputs, whose old
// contents the export never reads or keeps), or per cell the value passed in
// or the value a fault-free call gives.
enum class AfterFailure { as_passed, unspecified, passed_or_result };

// Empty when every cell of `after` has the bits of `passed` (or, where
// `or_this` is given, of `or_this`); otherwise how many cells do not, and
// the first of them.
std::string differing_cells(const std::vector<float>& after, const std::vector<float>& passed,
                            const std::vector<float>* or_this = nullptr);

// Expects `after` as `rule` allows, against the array as passed in and as a
// fault-free call leaves it; `name` names the array in a failure.
void expect_after_failure(AfterFailure rule, const std::vector<float>& after, const std::vector<float>& passed,
                          const std::vector<float>& result, const std::string& name);

}  // namespace vorn_test
