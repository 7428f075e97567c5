/*
 * Hands the arguments after the program name to Main; an argc of 0 gives an empty list.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "agent.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return fernwick::agent::Main(args, stdout, stderr);
}
