#include <malloc.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/StartUnit.h"

int main(int argc, char** argv) {
  // One heap for all threads instead of eight per core: every request runs on a thread of its
  // own, and a heap per thread kept freed blocks apart (5 to 7 MiB of a 10,000-file first sync;
  // with two heaps, the second still held 14 MiB of free blocks in a 100,000-file upload). Small
  // blocks come from each thread's cache without the heap's lock, so the time does not change.
  // MALLOC_ARENA_MAX still decides when it is set.
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 1);
  std::vector<std::string> args(argv + 1, argv + argc);
  return varnel::RunProgram(args);
}
