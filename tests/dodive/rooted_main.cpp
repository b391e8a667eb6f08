// The dodive executable with every fixed host location moved under a test folder:
//
//   dodive_rooted ROOT [arguments of dodive...]
//
// Tests start this instead of the installed program so a server they run never touches the
// machine's own /etc/haproxy or /var/lib/dodi-ve. Everything but the paths is the real program.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/dodive/app.h"
#include "paths/paths.h"

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] != '/') {
    std::fprintf(stderr, "usage: dodive_rooted /absolute/root [dodive arguments...]\n");
    return 2;
  }
  dodive::paths::Set(dodive::paths::Paths::UnderRoot(argv[1]));
  std::vector<std::string> args(argv + 2, argv + argc);
  return dodive::app::Main(args);
}
