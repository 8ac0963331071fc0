// ungramc's command line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ovcfg_file.h"
#include "ovversion.h"
#include "ungramc.h"

void ungramc_usage() {
  std::printf(
      "Usage: ungramc [-i binary_config | -n ver] -o text_config | -h | -l\n"
      "            -h: show command line help\n"
      "            -l: list the backup configuration files\n"
      "            -i binary_config: binary configuration file (default = ovconfig)\n"
      "            -n ver: specify the version of backup configuraion file\n"
      "            -o text_config: text configuration file\n"
      "            -v: show version (also -V)\n");
}

namespace {

// A positive decimal number, or 0.
int positive(const char *s) {
  if (*s == '\0') return 0;
  // The digit check comes first because strtol would accept a sign, leading blanks or trailing
  // text: "+3", " 3" and "3x" all give 0 here.
  for (const char *p = s; *p != '\0'; ++p)
    if (*p < '0' || *p > '9') return 0;
  char *end = nullptr;
  const long v = std::strtol(s, &end, 10);
  // The upper limit keeps the cast within int; a number too large for long comes back from strtol
  // as LONG_MAX and so gives 0 too.
  return v > 0 && v <= 1000000000 ? static_cast<int>(v) : 0;
}

}  // namespace

int main_ungramc(int argc, char **argv) {
  const char *in = "ovconfig";
  const char *out = nullptr;
  // Zero means that -n was not given, which works because positive() never passes 0 on as a
  // version.
  int version = 0;
  bool list = false;
  // Silences getopt's own messages; the default case below reports the option instead.
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, "i:n:o:hlVv")) != -1) {
    switch (c) {
      case 'i':
        in = optarg;
        break;
      case 'n':
        version = positive(optarg);
        if (version == 0) {
          UNCFL_MSG("[UNCFL-00005] -n requires a positive number. Specified value=%s ", optarg);
          ungramc_usage();
          return 1;
        }
        break;
      case 'o':
        out = optarg;
        break;
      case 'l':
        list = true;
        break;
      case 'h':
        ungramc_usage();
        return 0;
      case 'v':
      case 'V':
        ov_print_version();
        return 0;
      default:
        UNCFL_MSG("[UNCFL-00006] Unknown option -%c ", optopt);
        ungramc_usage();
        return 0;
    }
  }

  // Declared outside the block because in may point into this string until ungramc_extract
  // returns.
  std::string backup_path;
  if (list || version > 0) {
    char backup_dir[4096];
    if (get_config_filename(backup_dir, ".ORVANE", sizeof backup_dir) < 0) return 1;
    std::vector<ungramc_backup> backups;
    ungramc_backups(backup_dir, &backups);  // no backup directory: no backups
    // The listing wins over -n and needs no -o.
    if (list) {
      ungramc_list(backups);
      return 0;
    }
    // From here version is at least 1, so this check is enough to keep the index version - 1 in
    // range: with three backups, 3 picks backups[2] and 4 is refused.
    if (static_cast<size_t>(version) > backups.size()) {
      UNCFL_MSG("[UNCFL-00008] -n is used, but nothing matches the backup version %d. ", version);
      ungramc_usage();
      return 1;
    }
    // A backup chosen with -n replaces the -i file, whatever the order of the options.
    backup_path = std::string(backup_dir) + "/" + backups[version - 1].file;
    in = backup_path.c_str();
  }
  if (out == nullptr) {
    ungramc_usage();
    return 1;
  }
  return ungramc_extract(in, out) > 0 ? 0 : 1;
}
