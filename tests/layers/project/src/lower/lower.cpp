/*
 * Yields 2, the size of a two-element vector cast to int.
 */
#include "src/lower/lower.hpp"

#include <vector>

int lower_value() { return static_cast<int>(std::vector<int>{1, 2}.size()); }
