#pragma once
// The status vocabulary of processes, process slots, connections and listening points: one
// code space shared by every program and shown by the administration tools.

enum {
  OVST_NOT_READY = 0,
  OVST_READY = 1,
  OVST_RUNNING = 2,
  OVST_BLOCKED = 3,  // also a suspended server or service (status of its record)
  OVST_REGISTERED = 4,
  OVST_UNREGISTERED = 5,
  OVST_DOWN_WAIT = 6,
  OVST_CLIENT_END = 7,
  OVST_CLIENT_ABEND = 8,
  OVST_CLIENT_CONNECT = 9,
  OVST_QUEUED = 11,
  OVST_JUST_CONNECTED = 12,
  OVST_NKIV_STARTED = 13,
  OVST_TRYING_TO_CONNECT = 14,
  OVST_LISTEN = 21,
  OVST_BOUND = 22,
  OVST_BINDING = 23,
  OVST_REBOOT_WAIT = 24,
  OVST_BLOCK_LISTEN = 25,
  OVST_CHECK_PING = 26,
};
// Written into shared memory by one program and read by others (and shown by the tools).
static_assert(OVST_READY == 1 && OVST_BLOCKED == 3 && OVST_BLOCK_LISTEN == 25, "status codes are shared-memory values");

constexpr int OVST_STR_COUNT = 28;       // long names, codes 0 to 27
constexpr int OVST_SHORTSTR_COUNT = 27;  // short names, codes 0 to 26

// Names indexed by the code; unused codes have empty names.
extern const char *const _status_str_tab[OVST_STR_COUNT];
extern const char *const _status_shortstr_tab[OVST_SHORTSTR_COUNT];
