/* C identifiers: the service-table generators declare and call service names as functions, so
   anything else would make the table fail to compile or compile into something else. */
#include "ovident.h"

#include <ctype.h>
#include <stddef.h>

int ov_c_identifier(const char *name) {
  if (name == NULL || (!isalpha((unsigned char)*name) && *name != '_')) return 0;
  for (const char *p = name; *p != '\0'; ++p)
    if (!isalnum((unsigned char)*p) && *p != '_') return 0;
  return 1;
}
