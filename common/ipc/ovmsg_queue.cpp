// The outgoing message queue of a link: a singly linked list of cells with a message and a byte
// count, so that bounds can be checked without walking it.
#include "ovmsg_queue.h"

#include "ovhooks.h"
#include "ovmem.h"
#include "ovown.h"

namespace {

// The message size is recorded once here, so the pop subtracts exactly what the push added even if
// the message changes while it is queued. A failed allocation gives null, and the pushes then
// return -1 with the queue untouched.
cmsg_t *new_cell(header_t *hp) {
  auto *cell = static_cast<cmsg_t *>(OVMEM_ALLOC(sizeof(cmsg_t), "msg queue", OVMEM_GENERAL));
  if (cell == nullptr) return nullptr;
  cell->hp = hp;
  cell->next = nullptr;
  cell->size = ovmsg_size(hp);
  return cell;
}

void counted_in(ovmsg_queue_t *q, const cmsg_t *cell) {
  q->count++;
  q->bytes += cell->size;
}

}  // namespace

int ovmsg_queue_push(ovmsg_queue_t *q, header_t *hp) {
  cmsg_t *cell = new_cell(hp);
  if (cell == nullptr) return -1;
  if (q->tail != nullptr)
    q->tail->next = cell;
  else
    q->head = cell;
  q->tail = cell;
  counted_in(q, cell);
  return 1;
}

int ovmsg_queue_push_urgent(ovmsg_queue_t *q, header_t *hp) {
  cmsg_t *cell = new_cell(hp);
  if (cell == nullptr) return -1;
  cell->next = q->head;
  q->head = cell;
  // On an empty queue the urgent cell is also the last one; with tail left null, the next ordinary
  // push would overwrite head and lose it.
  if (q->tail == nullptr) q->tail = cell;
  counted_in(q, cell);
  return 1;
}

header_t *ovmsg_queue_pop(ovmsg_queue_t *q) {
  if (q->head == nullptr) return nullptr;
  const ov_owned<cmsg_t> cell(q->head);
  q->head = cell->next;
  if (q->head == nullptr) q->tail = nullptr;
  q->count--;
  q->bytes -= cell->size;
  return cell->hp;
}

int ovmsg_queue_drop_all(ovmsg_queue_t *q, int (*release)(header_t *)) {
  int dropped = 0;
  for (cmsg_t *next = q->head; next != nullptr; ++dropped) {
    const ov_owned<cmsg_t> cell(next);
    next = cell->next;
    if (cell->hp != nullptr) (release != nullptr ? release : ovhooks_free_unshared)(cell->hp);
  }
  *q = ovmsg_queue_t{};
  return dropped;
}

bool ovmsg_queue_fits(const ovmsg_queue_t *q, const header_t *hp, const ovmsg_queue_limit_t &lim) {
  // An empty queue accepts a message of any size, so one larger than max_bytes can still go out.
  // Otherwise, with max_msgs 10, a count of 9 fits and 10 does not; a limit of zero is off.
  if (q->count == 0) return true;
  if (lim.max_msgs > 0 && q->count + 1 > lim.max_msgs) return false;
  if (lim.max_bytes > 0 && q->bytes + ovmsg_size(hp) > lim.max_bytes) return false;
  return true;
}
