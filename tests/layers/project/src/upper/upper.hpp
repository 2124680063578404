/*
 * Declares upper_value() and also brings lower_value() into scope for its includers.
 */
#pragma once

#include "src/lower/lower.hpp"

int upper_value();
