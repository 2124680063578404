/*
 * Prints the program's version and channel, then exits with success.
 */
#include <cstdio>

int main() {
  std::printf("brask-tolva-free %s (%s)\n", TOLVA_VERSION, TOLVA_CHANNEL);
  return 0;
}
