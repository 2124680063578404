/*
 * Declares the int function that upper_value() builds on, guarded against double inclusion.
 */
#pragma once

int lower_value();
