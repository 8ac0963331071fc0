#pragma once
// The link to a cloud domain administration server: one TCP connection in 8-byte frames over
// which the node registers once it is ready, answers pings, receives scale notices for web
// servers and Java engines and learns a backup server address.

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "ovsockaddr.h"

// Frame header on the wire.
struct cwdp_s {
  uint8_t magic[2];     // 0x07, 0x14
  uint8_t type;         // frame type
  uint8_t data;         // a small number (scale notices)
  uint8_t reserved[4];  // [0] body length, [1] 1 when more parts follow, [2..3] 0
};
static_assert(sizeof(cwdp_s) == 8);
static_assert(offsetof(cwdp_s, type) == 2);
static_assert(offsetof(cwdp_s, data) == 3);
static_assert(offsetof(cwdp_s, reserved) == 4);

enum {
  CWDP_REG = 1,
  CWDP_PING = 2,
  CWDP_WEB_SCALE = 3,
  CWDP_WAS_SCALE = 4,
  CWDP_BACKUP_DAS = 5,
  CWDP_UNREG = 11,
  CWDP_PONG = 12,
  CWDP_MOXREG = 21,
};

// Link states.
enum { CLOUD_DOWN = 0, CLOUD_REGISTERED = 1, CLOUD_CONNECTED = 12, CLOUD_CONNECTING = 14 };

// Bits of the DOMAIN's cloud_das_primary_backup_state.
constexpr int32_t CLOUD_PRIMARY = 0x1;
constexpr int32_t CLOUD_BACKUP_KNOWN = 0x10;
constexpr int32_t CLOUD_BACKUP_IN_USE = 0x10000000;

// Seconds: the server must send something this often; a lost link is tried again this late.
constexpr int CLOUD_ALIVE_SECONDS = 20;
constexpr int CLOUD_RETRY_SECONDS = 60;
// Largest message assembled from parts; a server announcing more is dropped.
constexpr int CLOUD_MSG_MAX = 64 * 1024;

struct cloud_das_msg_s {
  cwdp_s msg;         // the frame header last read or being sent
  char body[256];
  int fd;             // -1 none
  int status;
  int trycount;       // connect attempts
  time_t etime;       // deadline of the current state
  int msg_len;        // bytes of a message assembled from parts
  char *msg_body;     // the assembled body, or body
  int msg_type;       // type of a message being assembled, 0 none
};

extern int cloud_das;                // link on
extern cloud_das_msg_s *cdmsgp;
extern int cloud_webscale_started;

// Switches the link on when the DOMAIN names a server or a master port; 1 on, 0 off, -1 failure.
int cloud_das_init();
int init_cloud_das_msg();
void init_cdmsg_elem();
const ov_sockaddr_t *cloud_das_addr_in_use();
int connect_to_cloud_das();
int cloud_das_connect_check(short revents);
int register_to_cloud_das();
int request_from_cloud_das();
int check_if_cloud_das_alive();
int reconnect_to_cloud_das();
int send_to_cloud_das_msg(int type);
// Handles one complete message (tests call it directly).
int cloud_das_handle(int type, int data, const char *body, int len);

// Loop hooks: the descriptor to watch, and one step per pass by state.
void cloud_poll_add(std::vector<pollfd> &fds);
void cloud_poll_handle(const pollfd *fds, size_t n);
// DOWN: UNREG and close; a whole-node DOWN also switches the link off.
void cloud_das_down(int whole_node);
// The manager's end.
void cloud_das_end();
