#include "netcheck/ssh_library.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>

#include "base/dynamic_library.h"

namespace krv::netcheck {
namespace {

using base::BindSymbol;

std::optional<SSHLibrary> Open() {
  void* handle = ::dlopen("libssh.so.4", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::nullopt;
  SSHLibrary lib{};
  int (*init)() = nullptr;
  const bool bound =
      BindSymbol(handle, "ssh_init", init) && BindSymbol(handle, "ssh_new", lib.new_session) &&
      BindSymbol(handle, "ssh_free", lib.free_session) &&
      BindSymbol(handle, "ssh_options_set", lib.options_set) &&
      BindSymbol(handle, "ssh_connect", lib.connect) && BindSymbol(handle, "ssh_disconnect", lib.disconnect) &&
      BindSymbol(handle, "ssh_get_error", lib.get_error) &&
      BindSymbol(handle, "ssh_get_server_publickey", lib.get_server_publickey) &&
      BindSymbol(handle, "ssh_key_free", lib.key_free) && BindSymbol(handle, "ssh_key_cmp", lib.key_cmp) &&
      BindSymbol(handle, "ssh_known_hosts_parse_line", lib.known_hosts_parse_line) &&
      BindSymbol(handle, "ssh_knownhosts_entry_free", lib.knownhosts_entry_free) &&
      BindSymbol(handle, "ssh_pki_import_privkey_base64", lib.pki_import_privkey_base64) &&
      BindSymbol(handle, "ssh_userauth_publickey", lib.userauth_publickey) &&
      BindSymbol(handle, "ssh_channel_new", lib.channel_new) &&
      BindSymbol(handle, "ssh_channel_free", lib.channel_free) &&
      BindSymbol(handle, "ssh_channel_open_session", lib.channel_open_session) &&
      BindSymbol(handle, "ssh_channel_request_exec", lib.channel_request_exec) &&
      BindSymbol(handle, "ssh_channel_send_eof", lib.channel_send_eof) &&
      BindSymbol(handle, "ssh_channel_read_timeout", lib.channel_read_timeout) &&
      BindSymbol(handle, "ssh_channel_is_eof", lib.channel_is_eof) &&
      BindSymbol(handle, "ssh_channel_close", lib.channel_close);
  // A partly bound table is never used; the library stays loaded either way.
  if (!bound || init() != SSH_OK) return std::nullopt;
  return lib;
}

}  // namespace

base::Result<const SSHLibrary*> LoadSSH() {
  static std::once_flag once;
  static std::optional<SSHLibrary> library;
  std::call_once(once, [] { library = Open(); });
  if (!library) return base::Fail("SSH client library is unavailable");
  return &*library;
}

}  // namespace krv::netcheck
