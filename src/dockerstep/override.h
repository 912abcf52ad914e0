#pragma once

// A Compose override file that lives only for one operation: a fresh private
// directory with a random name inside the installation's control directory,
// holding one file "override.yaml" (mode 0600). Removed again on every way
// out; directories of operations that were killed can be swept later by the
// next holder of the lifecycle lock.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/random.h"
#include "base/unique_fd.h"

namespace krv::dockerstep {

inline constexpr const char* kOverrideFileName = "override.yaml";

// The messages of one kind of override, so each operation reports in its own words.
struct OverrideMessages {
  std::string ControlCreate;    // the control directory could not be created
  std::string ControlUnsafe;    // it is not a directory, or a link
  std::string DirectoryCreate;  // the private directory could not be created
  std::string Write;            // the file could not be written
  std::string Remove;           // the file or its directory could not be removed
};

class Override {
 public:
  // Creates the control directory and its parents (mode 0700) when missing,
  // then "<prefix><16 hex digits>/override.yaml" with contents, synchronised.
  // Nothing is left behind when this fails.
  static base::Result<std::unique_ptr<Override>> Create(const std::string& control_directory,
                                                        std::string_view prefix,
                                                        std::string_view contents,
                                                        const OverrideMessages& messages,
                                                        base::RandomSource& random);
  ~Override();  // removes what is left, ignoring errors
  Override(const Override&) = delete;
  Override& operator=(const Override&) = delete;

  // The absolute path of override.yaml.
  const std::string& Path() const { return path_; }

  // Removes the file and its directory; later calls do nothing.
  base::Status Remove();

 private:
  Override(base::UniqueFd control, std::string name, std::string path, std::string remove_message);
  bool Write(std::string_view contents);

  base::UniqueFd control_;
  std::string name_;
  std::string path_;
  std::string remove_message_;
  bool removed_ = false;
};

// Removes the directories "<prefix>*" in the control directory that hold
// nothing but an override file. Only safe while no operation that creates
// them can be running (the caller holds the lifecycle lock).
void SweepOverrides(const std::string& control_directory, std::string_view prefix);

// The override value of an image: a double-quoted YAML (JSON) string.
std::string QuotedImage(const std::string& image);

}  // namespace krv::dockerstep
