/*
 * Declares upper_value() and includes lower/lower.hpp by a path without the src prefix.
 */
#pragma once

#include "lower/lower.hpp"

int upper_value();
