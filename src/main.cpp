// Process entry: the application's run function does everything.
#include "app.hpp"

int main() { quorrin::run(); }
