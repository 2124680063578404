/* A plain program for the executable check: built several ways by tests/supervision.cmake. */
int main(void) { return 0; }
