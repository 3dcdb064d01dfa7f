// SPDX-License-Identifier: MIT
// The few atomic operations the library uses, on the compiler's builtins.
// The library includes no header of the C++ library: a toolchain's
// libstdc++ headers are made for the C library it was built with (Debian's
// for glibc), and the library builds against any C library that way.
#ifndef TRELVO_ATOMIC_H
#define TRELVO_ATOMIC_H

namespace trelvo {

enum memory_order : int {
    memory_order_relaxed = __ATOMIC_RELAXED,
    memory_order_acquire = __ATOMIC_ACQUIRE,
    memory_order_release = __ATOMIC_RELEASE,
    memory_order_acq_rel = __ATOMIC_ACQ_REL,
    memory_order_seq_cst = __ATOMIC_SEQ_CST,
};

// A value read and written atomically; the same interface as std::atomic for
// what is used here, and sequentially consistent unless told otherwise.
template <class T>
class atomic {
    static_assert(__atomic_always_lock_free(sizeof(T), 0), "atomic<T> takes no lock");

  public:
    constexpr atomic() : value_{} {}
    constexpr atomic(T value) : value_(value) {}
    atomic(const atomic &) = delete;
    atomic &operator=(const atomic &) = delete;

    T load(memory_order order = memory_order_seq_cst) const {
        return __atomic_load_n(&value_, order);
    }
    void store(T value, memory_order order = memory_order_seq_cst) {
        __atomic_store_n(&value_, value, order);
    }
    T exchange(T value, memory_order order = memory_order_seq_cst) {
        return __atomic_exchange_n(&value_, value, order);
    }
    bool compare_exchange_strong(T &expected, T desired, memory_order success,
                                 memory_order failure) {
        return __atomic_compare_exchange_n(&value_, &expected, desired, false, success, failure);
    }
    // On failure expected gets the value found, read with acquire (acq_rel
    // is no valid order for a load).
    bool compare_exchange_weak(T &expected, T desired, memory_order order) {
        int failure = order == memory_order_acq_rel   ? __ATOMIC_ACQUIRE
                      : order == memory_order_release ? __ATOMIC_RELAXED
                                                      : order;
        return __atomic_compare_exchange_n(&value_, &expected, desired, true, order, failure);
    }
    T operator++() { return __atomic_add_fetch(&value_, 1, __ATOMIC_SEQ_CST); }
    operator T() const { return load(); }
    T operator=(T value) {
        store(value);
        return value;
    }

  private:
    T value_;  // accessed only through the builtins above
};

}  // namespace trelvo

#endif  // TRELVO_ATOMIC_H
