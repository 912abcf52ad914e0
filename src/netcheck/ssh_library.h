#pragma once

// libssh, loaded when the first SSH check runs: it brings GSSAPI and Kerberos
// libraries with it that no other command needs at start-up.

#include <libssh/libssh.h>

#include "base/error.h"

namespace krv::netcheck {

// The libssh entry points the SSH Git check uses.
struct SSHLibrary {
  ssh_session (*new_session)();
  void (*free_session)(ssh_session session);
  int (*options_set)(ssh_session session, enum ssh_options_e type, const void* value);
  int (*connect)(ssh_session session);
  void (*disconnect)(ssh_session session);
  const char* (*get_error)(void* error);
  int (*get_server_publickey)(ssh_session session, ssh_key* key);
  void (*key_free)(ssh_key key);
  int (*key_cmp)(const ssh_key k1, const ssh_key k2, enum ssh_keycmp_e what);
  int (*known_hosts_parse_line)(const char* host, const char* line,
                                struct ssh_knownhosts_entry** entry);
  void (*knownhosts_entry_free)(struct ssh_knownhosts_entry* entry);
  int (*pki_import_privkey_base64)(const char* b64_key, const char* passphrase,
                                   ssh_auth_callback auth_fn, void* auth_data, ssh_key* pkey);
  int (*userauth_publickey)(ssh_session session, const char* username, const ssh_key privkey);
  ssh_channel (*channel_new)(ssh_session session);
  void (*channel_free)(ssh_channel channel);
  int (*channel_open_session)(ssh_channel channel);
  int (*channel_request_exec)(ssh_channel channel, const char* cmd);
  int (*channel_send_eof)(ssh_channel channel);
  int (*channel_read_timeout)(ssh_channel channel, void* dest, uint32_t count, int is_stderr,
                              int timeout_ms);
  int (*channel_is_eof)(ssh_channel channel);
  int (*channel_close)(ssh_channel channel);
};

// Loads libssh once per process; the table stays valid until the process
// ends. Fails with "SSH client library is unavailable".
base::Result<const SSHLibrary*> LoadSSH();

}  // namespace krv::netcheck
