#pragma once
// The statistics reports of `stat` and `svrinfo`: the collectors of ovstat_collect.h read the
// rows, and two printers turn them into the console's lines and the back end's json-c documents.

#include "ovstat_collect.h"

struct json_object;

// --- Console ---

// Each prints the usage of its command row on a bad option.
int stat_cmd_process(int argc, char **argv, const char *usage);
int svrinfo_cmd_process(int argc, char **argv, const char *usage);

// --- Back end ---

// The JSON answer of `stat` (argv[0] the command word) or `svrinfo`: the document, or an
// error object; *rc is 1 or -1. The caller releases the tree.
json_object *stat_json(int argc, char **argv, const char *node_name, int *rc);
json_object *svrinfo_json(int argc, char **argv, const char *node_name, int *rc);
