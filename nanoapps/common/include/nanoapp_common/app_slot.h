#pragma once

// The one app object of a nanoapp, in static storage: built by the first start and destroyed by
// end, so that no constructor or destructor runs when the module is loaded or unloaded.

#include <new>

namespace nanoapp_common {

template <typename App>
class AppSlot {
 public:
  constexpr AppSlot() = default;
  AppSlot(const AppSlot&) = delete;
  AppSlot& operator=(const AppSlot&) = delete;

  // Builds the app unless it is built already; true if this call built it.
  bool Build() {
    if (built_) return false;
    new (storage_) App();
    built_ = true;
    return true;
  }
  // The app, or nullptr while it is not built.
  App* Get() { return built_ ? std::launder(reinterpret_cast<App*>(storage_)) : nullptr; }
  void Destroy() {
    if (!built_) return;
    Get()->~App();
    built_ = false;
  }

 private:
  alignas(App) unsigned char storage_[sizeof(App)] = {};
  bool built_ = false;
};

}  // namespace nanoapp_common
