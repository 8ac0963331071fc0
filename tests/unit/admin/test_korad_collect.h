#pragma once
// The console's output as the tests read it: collected as for the remote daemon (adm.rflag),
// taken and cleared by sending it down a pipe nobody reads.
#include <unistd.h>

#include <string>

#include "korad.h"

namespace ovtest {

inline std::string korad_take_output() {
  std::string t = adm_reply_text();
  int p[2];
  if (pipe(p) == 0) {
    send_to_rac(p[1]);
    close(p[0]);
    close(p[1]);
  }
  return t;
}

}  // namespace ovtest

// A fresh console state whose output is collected.
struct collect {
  collect() {
    adm = adm_state_s{};
    adm.rflag = true;
  }
  std::string take() { return ovtest::korad_take_output(); }
};
