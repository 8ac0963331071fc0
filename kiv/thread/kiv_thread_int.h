#pragma once
// What the helper-thread files share among themselves and their tests.

#include <pthread.h>

#include <cstdint>

#include "kiv_thread.h"
#include "ovatomic.h"
#include "ovshm.h"

extern int _shms_kivthread_rows;     // rows this handler owns (W + S + A + 1 at most)
extern int wtask_schedule;           // 1 FA, else RR
extern pthread_key_t ov_tls_key;

// The statistics row of a thread id, or null for an id outside this handler's rows.
kivthread_stat_t *wtask_row(int wid);
void wtask_row_state(int wid, int status, int task_type);
void wtask_row_add(int wid, uint32_t kivthread_stat_t::*counter);
void wtask_row_add_n(int wid, uint32_t kivthread_stat_t::*counter, uint32_t n);
// The access-log thread was started (or not) by wtask_init, or was stopped by wtask_fini.
void wtask_logger_started(bool running);
// tcount - pcount of a worker's row (0 without a row).
uint32_t wtask_row_load(int wid);

int wtask_pool_init(int count);
void wtask_pool_fini();
// Frees what waits on the drain list without running it (wtask_fini).
void wtask_drop_orphans();
// Frees the heap records still unread on the completion socket once the threads have ended.
void wtask_drop_unread(int fd);
// init_wthr: the calling thread's set-up from its argument record (freed); returns the id.
int wtask_thread_setup(void *arg);
// A thread that cannot hand back its tasks ends: it is marked gone and everything still queued
// on it returns to the loop with an error.
void wthr_abandon(ov_wthr_t *t);
