/*
 * Adds one to lower_value(), so 2 becomes 3; upper.hpp supplies both declarations.
 */
#include "src/upper/upper.hpp"

int upper_value() { return lower_value() + 1; }
