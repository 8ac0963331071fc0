#pragma once
// Calls the runtime library makes into the program that links it. A program fills the members it
// replaces once at start, before its first log line or message:
//
//   ovhooks_install({.abend_control = mox_abend_control, .reply_to_tproc = mox_reply_to_tproc});
//
// A member left null keeps the library's own form, so ovhooks_install({}) restores them all. The
// library reaches the table through the functions of the same names (_orvane_abend_control,
// log_request_to_selector, free_cache_hp, reply_to_tproc); a program never defines those names
// itself, and a hook of the wrong type does not compile.
//
// The data the library reads from the program are library-owned variables the program assigns:
// tproc, tproc_size, mox_tprocp and my_nodeno (ovipc.h).

struct header;

struct ovhooks_t {
  // The program's abnormal end, run by ovlog_quit before it exits (library: returns 1).
  int (*abend_control)() = nullptr;
  // Hands a line made on a handler worker thread to the event-loop thread (library: prints it on
  // standard output unless noconsole).
  void (*log_request_to_selector)(char *buf, int len, int noconsole) = nullptr;
  // Releases a sent message, honouring the holder count of shared messages; returns 1.
  int (*free_cache_hp)(struct header *hp) = nullptr;
  // Writes the current message of channel i and then its queue; 1 done or would block, -1 the
  // channel was closed after a write error (library: closes the descriptor at once).
  int (*reply_to_tproc)(int i) = nullptr;
};

// A free_cache_hp for a program that shares no message (the manager): every word of its messages
// is data, its own values and those it copies from peers alike, and none is read as a holder
// count. Frees the message; returns 1.
int ovhooks_free_unshared(struct header *hp);

// Replaces the whole table; null members take the library's forms.
void ovhooks_install(const ovhooks_t &hooks);

// The program's hook, or the library's form where the program left the member null.
template <typename F>
F ovhook_or(F program, F library) {
  return program != nullptr ? program : library;
}
