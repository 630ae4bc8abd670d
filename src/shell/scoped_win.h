// Owners for Win32 handles. Each is move-only, so a handle is released
// exactly once: copying one would close it twice.
#pragma once

#include <windows.h>

#include <utility>

namespace pixcrate::shell {

template <typename Traits>
class Scoped {
 public:
  using Handle = typename Traits::Handle;

  Scoped() = default;
  explicit Scoped(Handle handle) : handle_(Traits::valid(handle) ? handle : Handle{}) {}
  ~Scoped() { reset(); }

  Scoped(Scoped&& other) noexcept : handle_(std::exchange(other.handle_, Handle{})) {}
  Scoped& operator=(Scoped&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, Handle{});
    }
    return *this;
  }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;

  Handle get() const { return handle_; }
  explicit operator bool() const { return handle_ != Handle{}; }

  // Gives up ownership without closing.
  Handle release() { return std::exchange(handle_, Handle{}); }

  void reset(Handle handle = Handle{}) {
    if (handle_ != Handle{}) Traits::close(handle_);
    handle_ = Traits::valid(handle) ? handle : Handle{};
  }

 private:
  Handle handle_{};
};

// Kernel objects: processes, threads, events, files. Creation functions
// disagree on how they fail (null or INVALID_HANDLE_VALUE); both are stored
// as null.
struct KernelHandleTraits {
  using Handle = HANDLE;
  static bool valid(Handle h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(Handle h) { CloseHandle(h); }
};
using ScopedHandle = Scoped<KernelHandleTraits>;

}  // namespace pixcrate::shell
