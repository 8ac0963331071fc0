#pragma once
/* Reading a secret from the terminal without echo. Plain C, for the tools that link only the C
   library. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Prints prompt and reads one line with echo off from the controlling terminal (standard input and
   standard error when there is none) into buf (size bytes, NUL-terminated, line end dropped).
   Returns the length; -2 when the line had size characters or more (buf then holds zeros); -1 at
   the end of input before a line or on a read error. Bytes past the buffer never stay in memory. */
int getpass_obuf(const char *prompt, char *buf, size_t size);

#ifdef __cplusplus
}
#endif
