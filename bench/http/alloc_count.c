/* Heap allocation counter for the benchmarks' counting mode, loaded into a server with LD_PRELOAD.
 *
 * Every process keeps two 64-bit counters, allocations made and bytes asked for, in a file of its
 * own, DIR/alloc.PID (DIR from OV_ALLOC_DIR), mapped shared: the harness reads them before and
 * after a run without stopping or signalling the server. A child made by fork gets a file of its
 * own (the parent's mapping would otherwise count for both); one made by exec loads the counter
 * again. The counter forwards to the C library's own entry points, so it adds no allocation of its
 * own and the server's behaviour stays the same. Frees are not counted: a request that allocates
 * and frees is what the figure is about. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);

struct counts {
    uint64_t calls;
    uint64_t bytes;
};

static struct counts *counts;

static void map_counts(void)
{
    const char *dir = getenv("OV_ALLOC_DIR");
    char path[4096];
    struct counts *c;
    int fd;

    counts = NULL;
    if (!dir || snprintf(path, sizeof path, "%s/alloc.%ld", dir, (long)getpid()) >= (int)sizeof path)
        return;
    fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (ftruncate(fd, sizeof *c) == 0) {
        c = mmap(NULL, sizeof *c, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (c != MAP_FAILED)
            counts = c;
    }
    close(fd);
}

__attribute__((constructor)) static void start(void)
{
    map_counts();
    pthread_atfork(NULL, NULL, map_counts);
}

static void count(size_t bytes)
{
    struct counts *c = counts;
    if (c) {
        __atomic_add_fetch(&c->calls, 1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&c->bytes, bytes, __ATOMIC_RELAXED);
    }
}

void *malloc(size_t n)
{
    count(n);
    return __libc_malloc(n);
}

void *calloc(size_t k, size_t n)
{
    count(k * n);
    return __libc_calloc(k, n);
}

void *realloc(void *p, size_t n)
{
    count(n);
    return __libc_realloc(p, n);
}

void *memalign(size_t align, size_t n)
{
    count(n);
    return __libc_memalign(align, n);
}

void *aligned_alloc(size_t align, size_t n)
{
    count(n);
    return __libc_memalign(align, n);
}

int posix_memalign(void **out, size_t align, size_t n)
{
    void *p;
    if (align < sizeof(void *) || (align & (align - 1)))
        return 22; /* EINVAL */
    count(n);
    p = __libc_memalign(align, n);
    if (!p)
        return 12; /* ENOMEM */
    *out = p;
    return 0;
}
