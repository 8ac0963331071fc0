#pragma once
/* Names that generated C sources use as function names. Plain C, for the tools that link only the
   C library. */

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when name is a C identifier (a letter or '_', then letters, digits or '_'), else 0. */
int ov_c_identifier(const char *name);

#ifdef __cplusplus
}
#endif
