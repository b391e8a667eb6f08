/*
 * Hands the arguments, without the program name, to app::Main.
 */
#include <string>
#include <vector>

#include "cmd/dodive/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return dodive::app::Main(args);
}
