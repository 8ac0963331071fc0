#pragma once
// The source of a reply body that is a range of a file: where its bytes come from (the file's
// mapping, where only the kernel may read them, or read into a buffer), how far the file really
// goes, and how much of the range is left. The HTTP/1 writer and the HTTP/2 framer both take a
// static body's bytes from it; the static server sets it up (the descriptor, the mapping it may
// lend for a while) and each writer moves it on as the client takes the bytes.
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

struct kiv_body {
  int fd = -1;                // read by offset, never moved (it may be shared); not the body's to close
  const char *map = nullptr;  // the whole file mapped, while its lender allows; null: bytes are read
  int64_t off = 0;            // the file offset of the body's next byte
  int64_t left = 0;           // the bytes the reply still owes
  int64_t end = 0;            // where the file ends as last seen: mapped bytes stop there
};

// The next bytes of b, at most want, where they lie in the mapping, *len of them; null (*len 0)
// without a mapping, or when the file as last seen ends at b's next byte (cut short since the
// reply began: the client is told by the connection's end). Only the kernel may read them, as
// the source of a write: a file cut short meanwhile fails that write (EFAULT), where a read by
// the process itself would be killed (SIGBUS).
const char *kiv_body_mapped(const kiv_body &b, int64_t want, size_t *len);

// The body's bytes from skip bytes past its next one read into the n buffers of iov: the bytes
// read, every one unless the file ends first (fewer, 0 at its end: it was cut short since the
// reply began), or -1 with errno.
ssize_t kiv_body_read(const kiv_body &b, int64_t skip, const iovec *iov, int n);

// Asks the file where it ends now: a file cut short since it was last seen lowers b.end, so that
// the mapped bytes stop at its new end (the page of that end reads zeros past it, bytes the file
// never had). false when the file's status cannot be had (b is as it was).
bool kiv_body_see_end(kiv_body &b);

// n bytes of the body went out.
inline void kiv_body_taken(kiv_body &b, int64_t n) {
  b.off += n;
  b.left -= n;
}

// One piece of a write that carries body bytes: bytes in memory (mem set: a head, a frame
// header), or len bytes of the body that follow those of the write's earlier body pieces (mem
// null).
struct kiv_body_piece {
  const unsigned char *mem;
  size_t len;
};

// The n pieces as the buffers of one write (iov, n of them), the body's pieces from where they
// lie in the mapping, b's next byte the first; false when a body piece is not mapped (it must
// be read: kiv_body_rest).
bool kiv_body_in_place(const kiv_body &b, const kiv_body_piece *pieces, int n, iovec *iov);

// Copies the n buffers of iov one after the other to to, where the process itself reads them
// (bytes of a body's mapping among them): false, the copy left unfinished, when a file was cut
// short under its mapping meanwhile. The fault such a read takes is caught on the copying thread
// by the handler kiv_body_guard_install sets, instead of ending the process.
bool kiv_body_copy_mapped(unsigned char *to, const iovec *iov, int n);

// Sets the SIGBUS handler of kiv_body_copy_mapped; a fault outside such a copy goes to fallback
// (the process's own handler for fatal signals), then to the default action. false when the
// handler could not be set.
bool kiv_body_guard_install(void (*fallback)(int));

// What of the n pieces is left after a write took the first taken bytes, laid into out: bytes in
// memory copied, the body's bytes read from the file (b's next byte the write's first body byte).
// The bytes placed, or -1: the file ended before them (errno 0: cut short since the reply began)
// or its read failed (errno).
ssize_t kiv_body_rest(const kiv_body &b, const kiv_body_piece *pieces, int n, size_t taken, unsigned char *out);
