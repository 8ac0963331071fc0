#pragma once
// The CGI server's own declarations: its script slots and its loop.
#include <sys/types.h>

#include "ovsrv.h"

// The script state of one connection slot (slot i belongs to connection record i).
struct cgi_t {
  int status;        // 0 free, 1 output registered
  int fd;            // script output descriptor, -1 none
  pid_t pid;         // running script, -1 none
  int http_status;
  int64_t clen;
  int64_t clen_offset;
};

extern cgi_t *cgi_tab;
extern int cgi_count;
extern int start_spri_elem;

int main_cravel(int argc, char **argv);
int init_cgi(int n);
void init_cgi_elem(cgi_t *s);
int cgi_add(int slot, int fd);
// Ends the running script of a slot and closes its output (the connection of the slot is gone).
void cgi_end_slot(int slot);
// Forgets a reaped child.
void cgi_child_reaped(int pid, int status);
// The request dispatch (answers every request with 500 until CGI requests exist).
int cgi_request_msg(srv_kivc_t *c, header_t *hp);
int send_cgi_error(srv_kivc_t *c);
// One pass of the loop; the loop runs it for ever.
void cravel_loop_once();
// Installs the program's hooks and handlers into the framework.
void cravel_install();
