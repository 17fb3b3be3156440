#include <string>
#include <vector>

#include "app/StartUnit.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return varnel::RunProgram(args);
}
