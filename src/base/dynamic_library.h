#pragma once

// Binding the entry points of a library loaded with dlopen on first use.

#include <dlfcn.h>

namespace krv::base {

// Sets out to the symbol name of the loaded library handle; false when the
// library has no such symbol (out is then left as it was).
template <class F>
bool BindSymbol(void* handle, const char* name, F& out) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) return false;
  out = reinterpret_cast<F>(symbol);
  return true;
}

}  // namespace krv::base
