#pragma once

// The version text of this build: product, release and fix level, platform,
// descriptor-set size, build number, event mechanism and build date.
extern "C++" const char *ov_version_text();

// Prints the version text and a newline on standard output (the -v/-V option of every program).
void ov_print_version();
