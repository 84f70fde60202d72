#pragma once

// A crypto-library object made once on first use and kept for the app's life: it is released when
// the app's statics go (at exit, or when the app module is unloaded).

template <class T, void (*Release)(T*)>
struct crypto_kept {
  T* object;
  ~crypto_kept() { Release(object); }
};
