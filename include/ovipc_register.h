#pragma once
// The registration record: what a process tells the manager in REGISTER (101) and what it keeps
// from the reply. It stays in the registering process; only its words travel, in the header.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct moxreg {
  // Filled by the caller.
  const char *svrname;   // server name of a server process (sent in svci.name); null for the other kinds
  const char *procname;  // the caller's process name ("KIV", "SVR", ...); not sent
  int input1;            // sent in rcode: server-group number of a server process, otherwise 0
  int input2;            // sent in etc: services an application server adds at run time, otherwise 0
  // Filled from the reply.
  int moxfd;             // the connected descriptor, kept open as the channel to the manager
  key_t shmkey;          // reply etc: key of segment 1 (segments 2 to 4 use the next keys)
  int shmkey2;           // reply clen: the manager's start time; passed to the attach step, unused there
  int shmsize;           // reply txclii: size of segment 1
  int id1;               // reply rcode: ready handlers (listener), ready server processes (handler), else 0
  int id2;               // reply svci.cd: the slot index the manager gave this process
  int id3;               // reply clid: server index of a server process, otherwise -1
  int seqno;             // reply xid.seqno: a handler's random number 0..65,534, otherwise 0
  int flags;             // reply svci.flags: 1 when id1 is above 0, else 0
  int errcode;           // rcode of a 2101 refusal
};
typedef struct moxreg mox_reg_t;

static_assert(std::is_standard_layout_v<mox_reg_t>);
static_assert(sizeof(key_t) == 4);
static_assert(sizeof(mox_reg_t) == 64);
static_assert(offsetof(mox_reg_t, input1) == 16);
static_assert(offsetof(mox_reg_t, moxfd) == 24);
static_assert(offsetof(mox_reg_t, shmkey) == 28);
static_assert(offsetof(mox_reg_t, errcode) == 60);
