#include <malloc.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/StartUnit.h"

int main(int argc, char** argv) {
  // Two heaps for all threads instead of eight per core: every request runs on a thread of its
  // own, and a heap per thread kept freed blocks apart (5 to 7 MiB of a 10,000-file first sync,
  // with no change in its time). MALLOC_ARENA_MAX still decides when it is set.
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 2);
  std::vector<std::string> args(argv + 1, argv + argc);
  return varnel::RunProgram(args);
}
