#pragma once

// The request of the hidden storage command: one JSON object read from
// standard input, decoded strictly and checked against the shape of its
// operation before anything touches the file system.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace krv::authstorage {

// "auth storage request invalid": every refusal of a request.
const base::Error& ErrRequestInvalid();

inline constexpr std::size_t kMaxRequestBytes = 65536;
inline constexpr std::size_t kMaxSessionRecordBytes = 16384;
inline constexpr std::size_t kMaxOIDCRecordBytes = 8192;
inline constexpr std::int64_t kMaxDocumentBytes = 1048576;
inline constexpr std::int64_t kMaxPageEntries = 512;
inline constexpr std::int64_t kDefaultPageEntries = 256;

inline constexpr std::string_view kSessions = "sessions";
inline constexpr std::string_view kOIDC = "oidc";

struct Request {
  std::int64_t Version = 0;
  std::string Operation;
  std::string Root;
  std::string Directory;
  std::string Filename;
  std::string ContentBase64;
  std::int64_t MaximumEntries = 0;
  std::string AfterName;
  bool Continuation = false;
};

// Exactly one JSON object with only the request's keys, each of its type.
base::Result<Request> DecodeRequest(std::string_view text);

// The operation's fields and name patterns; every other field empty, zero or false.
base::Status ValidOperationShape(const Request& request);

// Name patterns, checked without regular expressions.
bool IsRecordName(std::string_view name);    // 64 of [a-f0-9] + ".json"
bool IsClaimName(std::string_view name);     // 64 of [a-f0-9] + ".claim"
bool IsSlotName(std::string_view name);      // "slot-00.json" .. "slot-63.json"
bool IsDocumentName(std::string_view name);  // [A-Za-z0-9][A-Za-z0-9._-]{0,249} + ".yaml"

// The claim name of a record: ".json" replaced by ".claim".
std::string ClaimNameOf(std::string_view record);

// Standard Base64 with padding, strictly; the decoded bytes must be 1 to
// max_bytes long.
base::Result<std::string> DecodeContents(std::string_view base64, std::size_t max_bytes);
std::string EncodeBase64(std::string_view bytes);

}  // namespace krv::authstorage
