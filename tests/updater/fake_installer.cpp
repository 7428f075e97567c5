// Stands in for the product's installer: appends one line with its
// arguments, separated by "|", to the file named by FERNWICK_FAKE_INSTALLER_OUT.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* out = std::getenv("FERNWICK_FAKE_INSTALLER_OUT");
  if (out == nullptr) return 2;
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += '|';
    line += argv[i];
  }
  line += '\n';
  std::FILE* f = std::fopen(out, "ab");
  if (f == nullptr) return 3;
  std::fputs(line.c_str(), f);
  std::fclose(f);
  return 0;
}
