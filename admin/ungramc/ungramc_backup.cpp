// The compiler's backups: "<8 hex digits of the time>.<source name>" in config/.ORVANE.
#include <dirent.h>

#include <cctype>
#include <cstdio>

#include "ungramc.h"

// The scan stops at the first character that fails, so a name shorter than eight characters is
// refused at its terminator and nothing past it is read. The outputs are written only on success.
bool ungramc_backup_name(const char *name, time_t *when, std::string *config) {
  unsigned long v = 0;
  for (int i = 0; i < 8; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (!std::isxdigit(c)) return false;
    // Each digit moves the earlier ones up four bits: "0000001f" ends as 1 << 4 | 15, which is 31.
    v = v << 4 | static_cast<unsigned long>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
  }
  if (name[8] != '.') return false;
  *when = static_cast<time_t>(v);
  *config = name + 9;
  return true;
}

int ungramc_backups(const std::string &dir, std::vector<ungramc_backup> *out) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  while (const dirent *e = readdir(d)) {
    ungramc_backup b;
    // This also drops "." and "..", whose first character is no hexadecimal digit.
    if (!ungramc_backup_name(e->d_name, &b.when, &b.config)) continue;
    b.file = e->d_name;
    out->push_back(std::move(b));
  }
  closedir(d);
  return 1;
}

void ungramc_list(const std::vector<ungramc_backup> &backups) {
  std::printf("-------------------------------------------------------\n"
              " version   backup_time                    config_name\n"
              "-------------------------------------------------------\n");
  int version = 0;
  for (const ungramc_backup &b : backups) {
    // A zero time is shown as the current time.
    const time_t t = b.when != 0 ? b.when : std::time(nullptr);
    struct tm tm {};
    localtime_r(&t, &tm);
    // Numbering starts at 1, matching what -n takes.
    std::printf("%8d   [%04d-%02d-%02dT%02d:%02d:%02d]   %s\n", ++version, tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, b.config.c_str());
  }
  if (backups.empty()) std::printf(" none\n");
  std::printf("\n");
}
