/*
 * Forwards upper_value(), which is 3 with the upper and lower sources under src.
 */
#include "src/lower/lower.hpp"
#include "src/lower_extra/extra.hpp"
#include "src/upper/upper.hpp"

int planted_value() { return upper_value(); }
