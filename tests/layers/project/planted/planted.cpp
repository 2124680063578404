/*
 * Implements planted_value() by forwarding the result of upper_value(), holding no state.
 */
#include "lower/lower.hpp"
#include "lower_extra/extra.hpp"
#include "upper/upper.hpp"

int planted_value() { return upper_value(); }
