/*
 * Defines the fixed error values of the network check. Each accessor builds its error once as a
 * function-local static and returns a reference to that same object, so callers can test a failure
 * with Is() against it.
 */
#include "netcheck/netcheck.h"

namespace krv::netcheck {

const base::Error& ErrInvalidRemote() {
  static const base::Error e("invalid Git remote");
  return e;
}
const base::Error& ErrRemoteUnavailable() {
  static const base::Error e("remote unavailable");
  return e;
}
const base::Error& ErrInvalidTrust() {
  static const base::Error e("invalid Git trust");
  return e;
}
const base::Error& ErrInvalidCredentials() {
  static const base::Error e("invalid Git credentials");
  return e;
}
const base::Error& ErrRemoteRefused() {
  static const base::Error e("Git remote refused");
  return e;
}
const base::Error& ErrBranchUnavailable() {
  static const base::Error e("Git branch unavailable");
  return e;
}
const base::Error& ErrNonCanonicalSSH() {
  static const base::Error e("use canonical ssh:// remote");
  return e;
}

}  // namespace krv::netcheck
