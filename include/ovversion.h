#pragma once

// The version text of this build: product, release and fix level, platform,
// descriptor-set size, build number, event mechanism and build date.
const char *ov_version_text();

// Parts of it that replies show: the product word, the three-part release number
// (major.minor.fix) and the platform tag.
const char *ov_version_product();
const char *ov_version_release();
const char *ov_version_platform();

// Prints the version text and a newline on standard output (the -v/-V option of every program).
void ov_print_version();
