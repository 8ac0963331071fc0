#pragma once
// The process kinds a preceding command can be put in front of.
// Process kind (0 manager, 1 listener, 2 handler, 3 server process) of a PRECEDING_COMMAND Name
// (".mox", ".pyl", ".kiv", ".server", any case), or -1; and the Name of a kind, or null.
int ovpreceding_get_process(const char *name);
const char *ovpreceding_get_process_str(int kind);
