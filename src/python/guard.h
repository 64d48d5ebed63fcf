// Thread safety of the bound objects. Each native object carries one lock, taken by every method
// for the whole call, so two Python threads never touch one object at once: methods that release
// the interpreter lock for their native work stay safe against any other method. Waiting for an
// object's lock always happens without the interpreter lock, so the holder can finish.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "interrupt.h"

namespace vorn::python {

// A native object as Python holds it: the object and its lock.
template <typename T>
class Guarded : public T {
 public:
  using T::T;
  explicit Guarded(T&& object) : T(std::move(object)) {}

  std::mutex& mutex() const { return mutex_; }

 private:
  mutable std::mutex mutex_;
};

// The lock of `self` for this call.
template <typename T>
std::unique_lock<std::mutex> lockObject(const Guarded<T>* self) {
  std::unique_lock<std::mutex> lock(self->mutex(), std::try_to_lock);
  if (!lock.owns_lock()) {
    pybind11::gil_scoped_release release;
    lock.lock();
  }
  return lock;
}

// The locks of several objects for one call, taken in address order, so that calls locking
// overlapping sets never wait for each other in a cycle; an object listed twice is locked once.
template <typename T>
std::vector<std::unique_lock<std::mutex>> lockObjects(std::vector<const Guarded<T>*> objects) {
  std::sort(objects.begin(), objects.end(), std::less<>());
  objects.erase(std::unique(objects.begin(), objects.end()), objects.end());
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(objects.size());
  for (const Guarded<T>* object : objects) locks.push_back(lockObject(object));
  return locks;
}

// An Interrupt whose check looks for pending signals (Ctrl-C, a Python signal handler) with the
// interpreter lock taken briefly, and abandons the call with whatever the handler raises.
inline Interrupt signalInterrupt() {
  return Interrupt([] {
    pybind11::gil_scoped_acquire acquire;
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
  });
}

}  // namespace vorn::python

namespace pybind11::detail {

// Loads a guarded object only when its __init__ has run: pybind11 would otherwise hand a method
// of a bare `cls.__new__(cls)` fresh, uninitialised memory as the object.
template <typename T>
class type_caster<vorn::python::Guarded<T>> : public type_caster_base<vorn::python::Guarded<T>> {
  using Base = type_caster_base<vorn::python::Guarded<T>>;

 public:
  bool load(handle src, bool convert) {
    if (!Base::load(src, convert)) return false;
    const type_info* info = get_type_info(typeid(vorn::python::Guarded<T>));
    if (info != nullptr && PyObject_TypeCheck(src.ptr(), info->type)) {
      auto* self = reinterpret_cast<instance*>(src.ptr());
      if (!self->get_value_and_holder(info).holder_constructed()) {
        throw type_error(std::string(info->type->tp_name) +
                         " object was never initialised: call its constructor");
      }
    }
    return true;
  }
};

}  // namespace pybind11::detail
