#include "backuparchive/volume_tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backuparchive/manifest.h"
#include "base/dynamic_library.h"
#include "base/format.h"

namespace krv::backuparchive {
namespace {

using base::Errorf;
using base::Fail;

// libarchive, loaded when the first volume stream is checked rather than at
// every start: its shared object pulls in compression libraries that have no
// static archives, and only backup and restore read tar streams.
struct ArchiveLibrary {
  struct archive* (*read_new)();
  int (*support_format_tar)(struct archive*);
  int (*read_open)(struct archive*, void*, archive_open_callback*, archive_read_callback*,
                   archive_close_callback*);
  int (*next_header)(struct archive*, struct archive_entry**);
  int (*data_skip)(struct archive*);
  const char* (*error_string)(struct archive*);
  int (*read_free)(struct archive*);
  const char* (*entry_pathname)(struct archive_entry*);
  const char* (*entry_pathname_utf8)(struct archive_entry*);
  const char* (*entry_hardlink)(struct archive_entry*);
  __LA_MODE_T (*entry_filetype)(struct archive_entry*);
};

std::optional<ArchiveLibrary> OpenLibrary() {
  void* handle = ::dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::nullopt;
  ArchiveLibrary lib{};
  const bool bound =
      base::BindSymbol(handle, "archive_read_new", lib.read_new) &&
      base::BindSymbol(handle, "archive_read_support_format_tar", lib.support_format_tar) &&
      base::BindSymbol(handle, "archive_read_open", lib.read_open) &&
      base::BindSymbol(handle, "archive_read_next_header", lib.next_header) &&
      base::BindSymbol(handle, "archive_read_data_skip", lib.data_skip) &&
      base::BindSymbol(handle, "archive_error_string", lib.error_string) &&
      base::BindSymbol(handle, "archive_read_free", lib.read_free) &&
      base::BindSymbol(handle, "archive_entry_pathname", lib.entry_pathname) &&
      base::BindSymbol(handle, "archive_entry_pathname_utf8", lib.entry_pathname_utf8) &&
      base::BindSymbol(handle, "archive_entry_hardlink", lib.entry_hardlink) &&
      base::BindSymbol(handle, "archive_entry_filetype", lib.entry_filetype);
  // A partly bound table is never used; the library stays mapped either way.
  if (!bound) return std::nullopt;
  return lib;
}

base::Result<const ArchiveLibrary*> LoadLibrary() {
  static std::once_flag once;
  static std::optional<ArchiveLibrary> library;
  std::call_once(once, [] { library = OpenLibrary(); });
  if (!library) return Fail("tar reader library is unavailable");
  return &*library;
}

struct Client {
  const StreamReadFunc* read;
  std::vector<char> buffer = std::vector<char>(128 * 1024);
  std::optional<base::Error> error;
};

la_ssize_t ReadCallback(struct archive*, void* data, const void** out) {
  auto* client = static_cast<Client*>(data);
  auto n = (*client->read)(std::span<char>(client->buffer));
  if (!n) {
    client->error = n.error();
    return -1;
  }
  *out = client->buffer.data();
  return static_cast<la_ssize_t>(*n);
}

base::Error ReadError(const ArchiveLibrary& lib, struct archive* a, const Client& client) {
  if (client.error) return Errorf("read volume archive: %w", *client.error);
  const char* message = lib.error_string(a);
  return Errorf("read volume archive: %w",
                base::Error(message != nullptr ? message : "tar stream is invalid"));
}

base::Status CheckEntry(const ArchiveLibrary& lib, struct archive_entry* entry) {
  const char* raw = lib.entry_pathname(entry);
  if (raw == nullptr) raw = lib.entry_pathname_utf8(entry);
  std::string name = raw != nullptr ? raw : "";
  if (!name.empty() && name.back() == '/') name.pop_back();
  const auto type = lib.entry_filetype(entry);
  if (name == ".") {
    if (type != AE_IFDIR) return Fail("volume archive root marker is not a directory");
    return {};
  }
  if (name.starts_with("./")) name.erase(0, 2);
  auto checked = validateArchiveMemberPath(name);
  if (!checked) return Fail(Errorf("volume archive path is unsafe: %w", checked.error()));
  if (lib.entry_hardlink(entry) != nullptr || type == AE_IFLNK) {
    return Fail(Errorf("volume archive contains a link entry %q", name));
  }
  if (type == AE_IFCHR || type == AE_IFBLK || type == AE_IFIFO || type == AE_IFSOCK) {
    return Fail(Errorf("volume archive contains a special entry %q", name));
  }
  return {};
}

}  // namespace

base::Status CheckVolumeTar(const StreamReadFunc& read) {
  auto lib = LoadLibrary();
  if (!lib) return Fail(lib.error());
  const ArchiveLibrary& l = **lib;
  struct archive* a = l.read_new();
  if (a == nullptr) return Fail("tar reader library is unavailable");
  Client client{&read, std::vector<char>(128 * 1024), std::nullopt};
  base::Status result;
  if (l.support_format_tar(a) != ARCHIVE_OK ||
      l.read_open(a, &client, nullptr, &ReadCallback, nullptr) != ARCHIVE_OK) {
    result = Fail(ReadError(l, a, client));
  } else {
    for (;;) {
      struct archive_entry* entry = nullptr;
      const int rc = l.next_header(a, &entry);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
        result = Fail(ReadError(l, a, client));
        break;
      }
      if (auto st = CheckEntry(l, entry); !st) {
        result = st;
        break;
      }
      if (const int skip = l.data_skip(a); skip != ARCHIVE_OK && skip != ARCHIVE_WARN) {
        result = Fail(ReadError(l, a, client));
        break;
      }
    }
  }
  l.read_free(a);
  return result;
}

}  // namespace krv::backuparchive
