// cfgref: writes the keyword reference (docs/configuration.md) from the compiler's tables.
//   cfgref                 the reference on standard output
//   cfgref -o FILE         the reference into FILE
//   cfgref --check FILE    exit 1, naming the first differing line, when FILE is not current
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "cfl_refdoc.h"

namespace {

int check(const char *path, const std::string &want) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cfgref: cannot read %s\n", path);
    return 1;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string have = buf.str();
  if (have == want) return 0;
  std::istringstream a(have), b(want);
  std::string la, lb;
  for (int line = 1;; line++) {
    const bool ga = static_cast<bool>(std::getline(a, la)), gb = static_cast<bool>(std::getline(b, lb));
    if (!ga && !gb) break;
    if (ga != gb || la != lb) {
      std::fprintf(stderr,
                   "cfgref: %s is not what the keyword tables give, first at line %d:\n  file:   %s\n"
                   "  tables: %s\nRegenerate it with the configuration-doc build target.\n",
                   path, line, ga ? la.c_str() : "(end of file)", gb ? lb.c_str() : "(end of text)");
      break;
    }
  }
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string doc = cfl_reference_markdown();
  if (argc == 1) {
    std::cout << doc;
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--check") == 0) return check(argv[2], doc);
  if (argc == 3 && std::strcmp(argv[1], "-o") == 0) {
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << doc;
    out.close();
    if (!out) {
      std::fprintf(stderr, "cfgref: cannot write %s\n", argv[2]);
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "usage: cfgref [-o FILE | --check FILE]\n");
  return 2;
}
