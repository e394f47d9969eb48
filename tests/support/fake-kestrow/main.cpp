/*
 * Routes the command line to one of three fakes: the recognition server, the whisper server
 * (runServer with true), or the CLI, which gets every argument after "-m parlowen.cli".
 */
#include "tests/support/fake-kestrow/FakeKestrow.hpp"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "-m" && args[1] == "parlowen.kestrow_server") return fakekestrow::runServer(false);
  if (args.size() == 1 && args[0] == "--whisper-server") return fakekestrow::runServer(true);
  if (args.size() >= 2 && args[0] == "-m" && args[1] == "parlowen.cli") {
    return fakekestrow::runCli(std::vector<std::string>(args.begin() + 2, args.end()));
  }
  std::fputs("usage: fake-kestrow -m parlowen.cli <subcommand> ... | -m parlowen.kestrow_server | --whisper-server\n",
             stderr);
  // Any other line, such as "-m" with another module or extra server arguments, prints the usage
  // and exits with status 2.
  return 2;
}
