#pragma once

// Test support: what busybox's tar (Debian's busybox-static, the tar the
// volume import runs) prints for a volume tar stream, held to the entries the
// volume tar reader listed. Not for production code.
//
//   TZ=UTC0 /bin/busybox tar -tvf STREAM
//   -> "drwxr-xr-x 0/0         0 2026-12-17 15:16:26 ./\n" ... one line per entry
//
// The rewritten stream names the root "./", a directory "./NAME/" and a file
// "./NAME"; it carries no owner names, so busybox prints owner numbers.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "backuparchive/volume_tar.h"

namespace krv::backuparchive::testing {

// The permission column (ls style).
inline std::string BusyboxModeString(const VolumeTarEntry& e) {
  const std::uint32_t m = e.Mode;
  std::string s = e.Directory ? "d" : "-";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (m & (0400u >> i)) != 0 ? rwx[i] : '-';
  const auto special = [&](std::size_t at, std::uint32_t bit, char with_x, char without_x) {
    if ((m & bit) != 0) s[at] = s[at] == 'x' ? with_x : without_x;
  };
  special(3, 04000, 's', 'S');
  special(6, 02000, 's', 'S');
  special(9, 01000, 't', 'T');
  return s;
}

// Whether printed, the output of "busybox tar -tvf" with TZ=UTC0, is exactly
// one line per entry, in order: type and permission bits, owner and group
// numbers, size, modification time and the rewritten name. Names may hold
// newlines, so each line is matched against the entry it must be. Busybox
// prints the year as "%4u" of 1900 + tm_year; a time whose year does not fit
// in an int, which it cannot convert, is taken as whatever two words it
// printed.
inline bool BusyboxListsTheEntries(std::string_view printed, const std::vector<VolumeTarEntry>& entries) {
  for (const VolumeTarEntry& e : entries) {
    char field[160];
    std::snprintf(field, sizeof field, "%s %llu/%llu %9llu ", BusyboxModeString(e).c_str(),
                  static_cast<unsigned long long>(e.Uid), static_cast<unsigned long long>(e.Gid),
                  static_cast<unsigned long long>(e.Size));
    std::string head = field;
    const std::time_t t = static_cast<std::time_t>(e.ModifiedAt);
    std::tm tm{};
    const bool dated = ::gmtime_r(&t, &tm) != nullptr;
    if (dated) {
      std::snprintf(field, sizeof field, "%4u-%02u-%02u %02u:%02u:%02u ", static_cast<unsigned>(1900 + tm.tm_year),
                    static_cast<unsigned>(1 + tm.tm_mon), static_cast<unsigned>(tm.tm_mday),
                    static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
                    static_cast<unsigned>(tm.tm_sec));
      head += field;
    }
    if (!printed.starts_with(head)) return false;
    printed.remove_prefix(head.size());
    for (int word = 0; !dated && word < 2; ++word) {
      // The year is padded to four places with spaces.
      const std::size_t start = printed.find_first_not_of(' ');
      const std::size_t space = printed.find(' ', start);
      if (start == std::string_view::npos || space == std::string_view::npos) return false;
      printed.remove_prefix(space + 1);
    }
    const std::string name =
        (e.Name == "." ? std::string("./") : "./" + e.Name + (e.Directory ? "/" : "")) + "\n";
    if (!printed.starts_with(name)) return false;
    printed.remove_prefix(name.size());
  }
  return printed.empty();
}

}  // namespace krv::backuparchive::testing
