#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("quorrin %s\n", PARLOWEN_VERSION);
    return 0;
  }
  std::fprintf(stderr, "quorrin: the recognition road is not built yet\n");
  return 0;
}
