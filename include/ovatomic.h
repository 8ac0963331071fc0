#pragma once
// Relaxed atomic access to plain words that several threads of one process share without a lock:
// statistics rows in shared memory, the breadcrumb ring, the process clock. The layouts stay plain
// (other processes read them as they are); only the accesses are made indivisible, so a reader
// sees an old or a new value, never a torn one, and the compiler keeps every store.

#include <atomic>

template <typename T>
inline T ov_relaxed_load(const T &word) {
  return std::atomic_ref<T>(const_cast<T &>(word)).load(std::memory_order_relaxed);
}

template <typename T, typename U>
inline void ov_relaxed_store(T &word, U value) {
  std::atomic_ref<T>(word).store(static_cast<T>(value), std::memory_order_relaxed);
}

template <typename T, typename U>
inline T ov_relaxed_add(T &word, U delta) {
  return std::atomic_ref<T>(word).fetch_add(static_cast<T>(delta), std::memory_order_relaxed);
}
