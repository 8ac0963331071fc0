#pragma once
// ungramc: gives back the configuration source stored, scrambled, in a compiled configuration
// file, and lists or picks the compiler's backups.

#include <ctime>
#include <string>
#include <vector>

#include "ovlog.h"

#define UNCFL_MSG(...) ovlog(_orvane_my_logger, OVLOG_WARN, __VA_ARGS__)
#define UNCFL_ERRNO(...) ovlog_errno(_orvane_my_logger, OVLOG_WARN, __VA_ARGS__)

struct ungramc_backup {
  std::string file;    // entry name in the backup directory
  time_t when;         // the 8 hexadecimal digits
  std::string config;  // the configuration name after the '.'
};

// True, with the time and the configuration name, when an entry name is a backup's: 8 hexadecimal
// digits (either case), '.', and a name.
bool ungramc_backup_name(const char *name, time_t *when, std::string *config);
// The backups of dir in the order the directory lists them (version = index + 1); -1 when the
// directory cannot be read, else 1.
int ungramc_backups(const std::string &dir, std::vector<ungramc_backup> *out);
// Prints the listing of -l.
void ungramc_list(const std::vector<ungramc_backup> &backups);

// Writes the source text stored in the compiled file in to the file out; 1, or -1 after a message
// (the output is then removed, or never made when the input is refused before any byte).
int ungramc_extract(const char *in, const char *out);

void ungramc_usage();
int main_ungramc(int argc, char **argv);
