/*
 * Each error is a function-local static that is built once on first use and returned by reference,
 * so every caller gets the same object.
 */
#include "authconfig/errors.h"

namespace krv::authconfig {

const base::Error& ErrConfigInvalid() {
  static const base::Error e("authentication configuration is invalid");
  return e;
}

const base::Error& ErrAuthenticationRefused() {
  static const base::Error e("authentication command refused");
  return e;
}

}  // namespace krv::authconfig
