// The reader registration with the manager and the connection of a down request.
#include <fcntl.h>
#include <unistd.h>

#include "ovadmin.h"
#include "ovipc.h"
#include "ovmem.h"
#include "ovmsg.h"
#include "ovshm_attach.h"

int _orvane_reg_flag = 0;
int _orvane_fd = -1;

int _mox_register(int *fd, int kind, int attach) {
  _orvane_my_tproc = kind;
  mox_reg_t reg{};
  reg.procname = "ADM";
  const int r = _register_to_mox_once(&reg);
  if (r < 0) return r;
  if (attach && _init_shm_sub(reg.shmkey, reg.shmkey2, reg.shmsize) < 0) {
    close(reg.moxfd);
    return -1;
  }
  // The tools this library runs must not inherit the manager connection.
  fcntl(reg.moxfd, F_SETFD, FD_CLOEXEC);
  *fd = reg.moxfd;
  return 1;
}

int _mox_close(int fd, int kind, int detach) {
  _orvane_my_tproc = kind;
  const int sent = _ovsend_procmsg_nodata(fd, UNREGISTER, 0, 0, 0);
  if (sent >= 0) {
    if (header_t *hp = _ovread_procmsg_sync(fd)) OVMEM_FREE(hp);
  }
  if (detach) _shm_detach_sub();
  close(fd);
  return sent;
}

void ovadmin_drop_reader() {
  if (!_orvane_reg_flag) return;
  _mox_close(_orvane_fd, TPROC_ADM, 1);
  _orvane_fd = -1;
  _orvane_reg_flag = 0;
}
