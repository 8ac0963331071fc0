#pragma once
// The manager's commands as the handler takes them on its manager link.

#include "ovmsg.h"

// Dispatches one message from the manager link (slot i); the handler called owns hp.
void kiv_mox_command(int i, header_t *hp);
int kiv_down_request_msg(int i, header_t *hp);
int nping_request_msg(int i, header_t *hp);
int pyl_register_notify_msg(int i, header_t *hp);
int dump_kivinfo_request_msg(int i, header_t *hp);
// Logs the refusal of a REGISTER naming a handler index outside the node.
void kiv_refuse_kiv_index(int k);
// Writes the manager link's current message and queue, blocking, up to the first short write.
void kiv_flush_mox_link();
// Writes the manager link's pending output blocking, then sends UNREGISTER and reads (and drops)
// the answer. Used by every normal end.
void kiv_unregister();
// The end of a normal stop: UNREGISTER to the manager, the process row cleared, the unwind,
// exit status 0.
[[noreturn]] void kiv_exit_unregistered();
