#pragma once
// The console's output collected as for the remote daemon, so that the tests can read it.
#include <unistd.h>

#include <string>

#include "korad.h"

struct collect {
  collect() {
    adm = adm_state_s{};
    adm.rflag = true;
  }
  std::string take() {
    std::string t = adm_reply_text();
    int p[2];
    if (pipe(p) == 0) {
      send_to_rac(p[1]);
      close(p[0]);
      close(p[1]);
    }
    return t;
  }
};
