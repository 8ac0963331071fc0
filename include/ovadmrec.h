#pragma once
// Records of the administration replies that cross three processes: a handler fills them in its
// answer to INFO, the manager collects the answers of every handler, and the administration
// client reads the collected body.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "ovsockaddr.h"

// INFO option 7: one client connection of one handler.
struct ciout_s {
  int32_t clid;
  int32_t status;
  int32_t pcount;
  int32_t idletime;
  ov_sockaddr_t remote_sa;
  ov_sockaddr_t local_sa;
  char usrname[18];
};
static_assert(std::is_standard_layout_v<ciout_s>);
static_assert(sizeof(ciout_s) == 300);
static_assert(offsetof(ciout_s, remote_sa) == 16);
static_assert(offsetof(ciout_s, local_sa) == 148);
static_assert(offsetof(ciout_s, usrname) == 280);

// INFO option 4: one server as one handler sees it; the manager writes the restart counters.
struct siout_s {
  int32_t kivi;  // handler index
  int32_t qcount;
  int32_t qpcount;
  int32_t emaxcount;
  int32_t status;
  int32_t rscount;
  int32_t rbcount;
};
static_assert(std::is_standard_layout_v<siout_s>);
static_assert(sizeof(siout_s) == 28);
static_assert(offsetof(siout_s, rscount) == 20);
static_assert(offsetof(siout_s, rbcount) == 24);
